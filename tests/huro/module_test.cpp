// Module registry and shared-object registry.
// test-labels: tsan
#include "huro_module.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "huro_log.h"
#include "huro_mpq.h"
#include "test_support.h"

namespace {

// A zero count with a non-null argv returns -100, so a result of 0 for no words shows the registry
// passed argv as NULL.
int sum_entry(uintptr_t argc, uintptr_t *argv)
{
    int s = 0;
    for (uintptr_t i = 0; i < argc; ++i) s += (int)argv[i];
    return argc == 0 && argv != nullptr ? -100 : s;
}

// Builds a real va_list so huro_module_call_args can be driven with a chosen count.
int forward_va(huro_module_t m, uintptr_t argc, ...)
{
    va_list args;
    va_start(args, argc);
    int r = huro_module_call_args(m, argc, args);
    va_end(args);
    return r;
}

TEST(ModuleRegistry, RegisterTwiceGivesEexistAndAgainAfterUnregister)
{
    // A second registration under a live name fails with EEXIST; after unregister the same name
    // can be taken again.
    ASSERT_EQ(0, huro_module_register("twice", sum_entry));
    errno = 0;
    EXPECT_EQ(-1, huro_module_register("twice", sum_entry));
    EXPECT_EQ(EEXIST, errno);
    EXPECT_EQ(0, huro_module_unregister("twice"));
    EXPECT_EQ(0, huro_module_register("twice", sum_entry));
    EXPECT_EQ(0, huro_module_unregister("twice"));
}

TEST(ModuleRegistry, RefusedArguments)
{
    struct row {
        const char *name;
        huro_module_call_t entry;
    };
    // Null name, empty name and null entry are each refused with EINVAL.
    for (const row &r : {row{nullptr, sum_entry}, row{"", sum_entry}, row{"x", nullptr}}) {
        errno = 0;
        EXPECT_EQ(-1, huro_module_register(r.name, r.entry));
        EXPECT_EQ(EINVAL, errno);
    }
    errno = 0;
    EXPECT_EQ(-1, huro_module_unregister("never-registered"));
    EXPECT_EQ(ENOENT, errno);
    errno = 0;
    // An empty name is EINVAL, unlike the ENOENT given for a well-formed name that was never
    // registered.
    EXPECT_EQ(-1, huro_module_unregister(""));
    EXPECT_EQ(EINVAL, errno);
    errno = 0;
    EXPECT_EQ(nullptr, huro_module_get(nullptr));
    EXPECT_EQ(EINVAL, errno);
}

TEST(ModuleRegistry, GetOfUnknownNameLeavesErrno)
{
    // The sentinel shows a miss returns nullptr without touching errno, unlike the EINVAL for a
    // null name.
    errno = 1234;
    EXPECT_EQ(nullptr, huro_module_get("unknown-module"));
    EXPECT_EQ(1234, errno);
}

TEST(ModuleRegistry, CallFormsAndWordLimit)
{
    ASSERT_EQ(0, huro_module_register("sum", sum_entry));
    huro_module_t m = huro_module_get("sum");
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(6, huro_module_call(m, 3, (uintptr_t)1, (uintptr_t)2, (uintptr_t)3));
    EXPECT_EQ(0, huro_module_call(m, 0));  // argv NULL for no words
    // The argv form takes 100 words here, well past the 65 that the va_list form refuses below.
    std::vector<uintptr_t> ones(100, 1);
    EXPECT_EQ(100, huro_module_call_argv(m, ones.size(), ones.data()));
    errno = 0;
    // No words follow the count of 65, so the count must be refused with E2BIG before any word is
    // read.
    EXPECT_EQ(-1, forward_va(m, 65));
    EXPECT_EQ(E2BIG, errno);
    // The reference taken by get is released before unregister, which would otherwise wait for it.
    huro_module_put(m);
    EXPECT_EQ(0, huro_module_unregister("sum"));
}

TEST(ModuleRegistry, NamesOrderByBytesNotSign)
{
    // Names that differ in the first byte above 0x7F must still be told apart and found.
    const char *names[] = {"\xC3\xA9t\xC3\xA9", "alpha", "\x7Fz", "beta"};
    for (const char *n : names) ASSERT_EQ(0, huro_module_register(n, sum_entry));
    for (const char *n : names) {
        huro_module_t m = huro_module_get(n);
        ASSERT_NE(nullptr, m) << n;
        huro_module_put(m);
    }
    for (const char *n : names) EXPECT_EQ(0, huro_module_unregister(n));
}

TEST(ModuleRegistry, UnregisterWaitsForHolder)
{
    ASSERT_EQ(0, huro_module_register("held", sum_entry));
    huro_module_t m = huro_module_get("held");
    ASSERT_NE(nullptr, m);
    std::atomic<bool> put_done{false};
    std::atomic<bool> unregistered{false};
    // After 100 ms the holder checks that unregister has not returned yet, showing unregister
    // blocks while a reference from get is still held.
    std::thread holder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(unregistered.load());
        EXPECT_EQ(3, huro_module_call(m, 2, (uintptr_t)1, (uintptr_t)2));
        // Set before the put, so once unregister returns the main thread must see it true.
        put_done = true;
        huro_module_put(m);
    });
    EXPECT_EQ(0, huro_module_unregister("held"));
    unregistered = true;
    EXPECT_TRUE(put_done.load());
    holder.join();
    // After unregister the name is no longer found.
    EXPECT_EQ(nullptr, huro_module_get("held"));
}

// ---- Shared objects ----

std::mutex g_log_mutex;
// Lines written by capture_vlog; every access goes through g_log_mutex since logging may come from
// other threads.
std::vector<std::string> g_log_lines;

void capture_vlog(int, const char *fmt, va_list args)
{
    char line[256];
    // Messages longer than the 256-byte buffer are cut short, which is enough for the substring
    // checks.
    vsnprintf(line, sizeof(line), fmt, args);
    std::lock_guard<std::mutex> guard(g_log_mutex);
    g_log_lines.emplace_back(line);
}

// Scoped log capture: clears earlier lines, routes logging to capture_vlog, lets a test search the
// lines, and puts the earlier log function back on destruction.
struct captured_log {
    // The member initializer runs before the constructor body, so saved holds the previous
    // function before capture_vlog replaces it.
    huro_vlog_t saved = huro_get_vlog_func();
    captured_log()
    {
        std::lock_guard<std::mutex> guard(g_log_mutex);
        g_log_lines.clear();
        huro_set_vlog_func(capture_vlog);
    }
    ~captured_log() { huro_set_vlog_func(saved); }
    bool contains(const std::string &text)
    {
        std::lock_guard<std::mutex> guard(g_log_mutex);
        for (const std::string &l : g_log_lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

// For its lifetime, points the shared-object lookup at a file under the test data directory, and
// clears that override on destruction.
struct maps_fixture {
    std::string path;
    explicit maps_fixture(const char *name) : path(velmo_test::data_path(std::string("so_module/") + name))
    {
        so_module_test_set_maps_path(path.c_str());
    }
    ~maps_fixture() { so_module_test_set_maps_path(nullptr); }
};

// Runs first (file order): a failed lookup in a later test would clear the mark for the whole process.
TEST(SoModule, OwnCodeIsFoundAsHuro)
{
    // huro_ctor is called explicitly before the loaded mark is read; its code address must fall in
    // a record named huro.
    huro_ctor();
    EXPECT_EQ(1, check_so_modules_loaded());
    struct so_module *m = find_so_module_by_addr((uintptr_t)&so_module_init);
    ASSERT_NE(nullptr, m);
    EXPECT_STREQ("huro", m->module_name);
    EXPECT_LE(m->start, (uintptr_t)&so_module_init);
    EXPECT_GT(m->end, (uintptr_t)&so_module_init);
    // Address 0 lies in no record.
    EXPECT_EQ(nullptr, find_so_module_by_addr(0));
}

TEST(SoModule, RegisterRecordsTheMappingOfAnAddress)
{
    // Static storage gives an address in the program's data mapping that stays valid after the
    // test ends.
    static const char name[] = "test-stack";
    static int in_data = 5;
    ASSERT_EQ(0, huro_so_register(name, &in_data));
    struct so_module *m = find_so_module_by_addr((uintptr_t)&in_data);
    ASSERT_NE(nullptr, m);
    // The program's own data may share no mapping with the library code in a static build, but when
    // it does, the first record wins; either way the address lies inside the record found.
    EXPECT_LE(m->start, (uintptr_t)&in_data);
    EXPECT_GT(m->end, (uintptr_t)&in_data);
}

// The maps fixtures hold 64-bit addresses, which a 32-bit process cannot have.
#define SKIP_WITHOUT_64_BIT_ADDRESSES()                                                  \
    if (sizeof(uintptr_t) < 8) GTEST_SKIP() << "the maps fixtures hold 64-bit addresses"

// An address of the fixtures; a 32-bit build skips before using one.
constexpr uintptr_t fixture_addr(uint64_t a)
{
    return static_cast<uintptr_t>(a);
}

TEST(SoModule, FixtureRangeLookup)
{
    SKIP_WITHOUT_64_BIT_ADDRESSES();
    maps_fixture maps("two_lines.maps");
    uintptr_t start = 0, end = 0;
    // 0x55d0c0a03000 lies in the fixture range from 0x55d0c0a02000 up to 0x55d0c0a08000, and both
    // bounds come back.
    ASSERT_EQ(0, so_module_test_lookup(fixture_addr(0x55d0c0a03000u), &start, &end));
    EXPECT_EQ(fixture_addr(0x55d0c0a02000u), start);
    EXPECT_EQ(fixture_addr(0x55d0c0a08000u), end);
    // Null output pointers are accepted; this address is below the first range yet found, so it
    // falls in the fixture's other line.
    EXPECT_EQ(0, so_module_test_lookup(fixture_addr(0x55d0c0a00000u), nullptr, nullptr));
    EXPECT_EQ(-1, so_module_test_lookup(fixture_addr(0x55d0c0a08000u), &start, &end));  // end is outside the range
}

TEST(SoModule, BadFieldsFailWithTheirLine)
{
    SKIP_WITHOUT_64_BIT_ADDRESSES();
    struct row {
        const char *fixture;
        const char *message;
    };
    // Each malformed fixture must fail the lookup and log the number of the line that broke
    // parsing.
    for (const row &r : {row{"bad_end_field.maps", "Error parsing maps file(line: 165), give up."},
                         row{"bad_start_field.maps", "Error parsing maps file(line: 155), give up."}}) {
        maps_fixture maps(r.fixture);
        captured_log log;
        EXPECT_EQ(-1, so_module_test_lookup(fixture_addr(0x55d0c0a03000u), nullptr, nullptr)) << r.fixture;
        EXPECT_TRUE(log.contains(r.message)) << r.fixture;
    }
    EXPECT_EQ(0, check_so_modules_loaded());
}

TEST(SoModule, MissingMapsFileIsLogged)
{
    maps_fixture maps("no-such-file.maps");
    captured_log log;
    EXPECT_EQ(-1, so_module_test_lookup(0x1000, nullptr, nullptr));
    EXPECT_TRUE(log.contains("open system maps failed with err=2"));
    // Registering also fails when the maps file cannot be opened, and the loaded mark stays 0.
    EXPECT_EQ(-1, huro_so_register("missing", &maps));
    EXPECT_EQ(0, check_so_modules_loaded());
}

}  // namespace
