/*
 * Tests the cvector container, a vector of fixed-size untyped elements, mostly through Vec, which
 * owns one vector of uint32_t. The tests fix its capacity policy: a minimum of 2, doubling when a
 * push or insert finds it full, dropping to twice the size when an erase brings the size to a
 * quarter of capacity, and back to 2 when emptied. They also fix its -1 returns for uninitialised,
 * null or out-of-range input, which leave the contents unchanged. Further tests cover storage
 * transfer by copy, move and swap, and log output that goes only through an installed hook. A last
 * test runs 20,000 random operations against std::vector and a restated capacity model.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "cvector/cvector.h"
#include "huro_mm.h"

namespace {

/* Owns one initialised vector of uint32_t elements. */
class Vec {
   public:
    // Requested capacities 0 and 1 still yield capacity 2, as the first test shows.
    explicit Vec(size_t capacity = 0) { EXPECT_EQ(cvector_init(&v, capacity, sizeof(uint32_t)), 0); }
    ~Vec() { cvector_fini(&v); }
    Vec(const Vec &) = delete;
    Vec &operator=(const Vec &) = delete;

    // A failed push ends only this helper, not the calling test, so the checks that follow still
    // run and report the mismatch.
    void push(uint32_t x) { ASSERT_EQ(cvector_push_back(&v, &x), 0); }
    // No null check: cvector_get returns nullptr for an index at or past size and for a moved-from
    // vector, so callers keep i below size.
    uint32_t at(size_t i) { return *static_cast<uint32_t *>(cvector_get(&v, i)); }
    std::vector<uint32_t> items()
    {
        std::vector<uint32_t> out;
        for (size_t i = 0; i < v.size; i++) out.push_back(at(i));
        return out;
    }

    // Zeroed so the fields are defined before cvector_init fills them.
    cvector_t v{};
};

TEST(CVector, InitTakesAtLeastTwoAndThirdPushDoubles)
{
    for (size_t initial : {0, 1, 2}) {
        Vec a(initial);
        EXPECT_EQ(a.v.capacity, 2u) << initial;
        a.push(1);
        a.push(2);
        EXPECT_EQ(a.v.capacity, 2u);
        a.push(3);
        EXPECT_EQ(a.v.capacity, 4u);
        EXPECT_EQ(a.items(), (std::vector<uint32_t>{1, 2, 3}));
    }
    cvector_t z{};
    // Element size 0 is refused, and so is a null vector pointer.
    EXPECT_EQ(cvector_init(&z, 4, 0), -1);
    EXPECT_EQ(cvector_init(nullptr, 4, 4), -1);
}

TEST(CVector, ShrinksAtAQuarterAndWhenEmptied)
{
    Vec a(8);
    for (uint32_t i = 0; i < 3; i++) a.push(i);
    EXPECT_EQ(a.v.capacity, 8u);
    EXPECT_EQ(cvector_erase(&a.v, 0), 0);
    // Erasing one of 3 leaves size 2, which is a quarter of 8, so capacity becomes 2 × 2 = 4.
    EXPECT_EQ(a.v.capacity, 4u);
    EXPECT_EQ(a.items(), (std::vector<uint32_t>{1, 2}));

    Vec b(16);
    b.push(7);
    EXPECT_EQ(cvector_pop_back(&b.v), 0);
    // Popping the only element empties the vector, which drops capacity from 16 straight to the
    // minimum 2.
    EXPECT_EQ(b.v.capacity, 2u);
    EXPECT_EQ(cvector_pop_back(&b.v), 0);  // an empty vector stays empty
    EXPECT_EQ(b.v.size, 0u);
}

TEST(CVector, CopyTakesTwiceTheSize)
{
    Vec empty;
    cvector_t c{};
    ASSERT_EQ(cvector_copy(&c, &empty.v), 0);
    // Twice size 0 would be 0, so the minimum of 2 applies.
    EXPECT_EQ(c.capacity, 2u);
    uint32_t x = 9;
    EXPECT_EQ(cvector_push_back(&c, &x), 0);
    EXPECT_EQ(cvector_copy(&c, &empty.v), -1);  // destination already initialised
    cvector_fini(&c);

    Vec five;
    for (uint32_t i = 0; i < 5; i++) five.push(i * 11);
    cvector_t d{};
    ASSERT_EQ(cvector_copy(&d, &five.v), 0);
    // Five elements give a copy with capacity 2 × 5 = 10.
    EXPECT_EQ(d.capacity, 10u);
    EXPECT_EQ(d.size, 5u);
    EXPECT_EQ(memcmp(d.data, five.v.data, 5 * sizeof(uint32_t)), 0);

    Vec other;
    other.push(1);
    // copy_assign replaces the contents of an already initialised vector; assigning a vector to
    // itself leaves it as it was.
    ASSERT_EQ(cvector_copy_assign(&other.v, &d), 0);
    EXPECT_EQ(other.items(), five.items());
    EXPECT_EQ(cvector_copy_assign(&other.v, &other.v), 0);
    EXPECT_EQ(other.items(), five.items());
    cvector_fini(&d);
}

TEST(CVector, MoveAndSwapTransferStorage)
{
    Vec src;
    for (uint32_t i = 0; i < 3; i++) src.push(i);
    void *storage = src.v.data;

    cvector_t uninit{};
    // move_assign needs an initialised destination; the refusal leaves the source untouched.
    EXPECT_EQ(cvector_move_assign(&uninit, &src.v), -1);
    EXPECT_EQ(src.items(), (std::vector<uint32_t>{0, 1, 2}));

    cvector_t moved{};
    // Move into an uninitialised destination hands over the same buffer pointer and leaves the
    // source uninitialised.
    ASSERT_EQ(cvector_move(&moved, &src.v), 0);
    EXPECT_EQ(moved.data, storage);
    EXPECT_EQ(moved.size, 3u);
    EXPECT_FALSE(cvector_is_initialized(&src.v));
    EXPECT_EQ(cvector_get(&src.v, 0), nullptr);  // size kept, but no storage to point into

    Vec dst;
    dst.push(42);
    ASSERT_EQ(cvector_move_assign(&dst.v, &moved), 0);
    EXPECT_EQ(dst.items(), (std::vector<uint32_t>{0, 1, 2}));
    // After move_assign the source is fully zeroed, which makes it an uninitialised vector that
    // swap then refuses.
    EXPECT_EQ(moved.data, nullptr);
    EXPECT_EQ(moved.size, 0u);
    EXPECT_EQ(moved.capacity, 0u);

    Vec a, b;
    a.push(1);
    b.push(2);
    b.push(3);
    ASSERT_EQ(cvector_swap(&a.v, &b.v), 0);
    EXPECT_EQ(a.items(), (std::vector<uint32_t>{2, 3}));
    EXPECT_EQ(b.items(), (std::vector<uint32_t>{1}));
    EXPECT_EQ(cvector_swap(&a.v, &moved), -1);
}

TEST(CVector, InsertAtSizeAppendsBeyondFails)
{
    Vec a;
    a.push(1);
    uint32_t x = 5;
    // Index equal to size (1) appends; after that the size is 2, so index 3 is past the end and is
    // refused.
    EXPECT_EQ(cvector_insert(&a.v, 1, &x), 0);
    EXPECT_EQ(cvector_insert(&a.v, 3, &x), -1);
    x = 0;
    EXPECT_EQ(cvector_push_front(&a.v, &x), 0);
    EXPECT_EQ(a.items(), (std::vector<uint32_t>{0, 1, 5}));
    // A null element pointer is refused.
    EXPECT_EQ(cvector_insert(&a.v, 0, nullptr), -1);
}

TEST(CVector, ElementFromTheVectorItselfSurvivesGrowthAndShift)
{
    Vec a;
    a.push(10);
    a.push(20);
    ASSERT_EQ(a.v.size, a.v.capacity);
    // Trace: {10,20} is full, so the push of element 0 must still copy 10 after the buffer moves,
    // giving {10,20,10}; inserting element 1 (20) at 0 then gives {20,10,20,10}.
    ASSERT_EQ(cvector_push_back(&a.v, cvector_get(&a.v, 0)), 0);  // storage is replaced during this call
    ASSERT_EQ(cvector_insert(&a.v, 0, cvector_get(&a.v, 1)), 0);  // element shifts during this call
    EXPECT_EQ(a.items(), (std::vector<uint32_t>{20, 10, 20, 10}));
}

TEST(CVector, ResizeZeroFillsGrownElements)
{
    Vec a;
    for (int i = 0; i < 4; i++) a.push(0xFFFFFFFFu);
    // Resizing down keeps the capacity even when the size falls to a quarter, unlike erase.
    ASSERT_EQ(cvector_resize(&a.v, 1), 0);
    EXPECT_EQ(a.v.capacity, 4u);
    ASSERT_EQ(cvector_resize(&a.v, 4), 0);
    // Elements regrown from size 1 to 4 read as 0, not the old 0xFFFFFFFF.
    EXPECT_EQ(a.items(), (std::vector<uint32_t>{0xFFFFFFFFu, 0, 0, 0}));
    ASSERT_EQ(cvector_resize(&a.v, 5), 0);
    // 5 exceeds capacity 4, so capacity becomes 2 × 5 = 10.
    EXPECT_EQ(a.v.capacity, 10u);
    EXPECT_EQ(a.at(4), 0u);
    ASSERT_EQ(cvector_resize(&a.v, 0), 0);
    EXPECT_EQ(a.v.capacity, 2u);
}

TEST(CVector, RangeChecksRefuseAndChangeNothing)
{
    Vec a;
    for (uint32_t i = 0; i < 4; i++) a.push(i);
    uint32_t src[3] = {7, 8, 9};
    const struct {
        size_t index, count;
        int want;
    } cases[] = {{0, 0, -1}, {4, 1, -1}, {2, 3, -1}, {SIZE_MAX, 2, -1}, {1, SIZE_MAX, -1}, {1, 3, 0}};
    for (const auto &c : cases) {
        // A fresh vector per case, so any partial write by a refused call would show in the
        // comparison.
        Vec b;
        for (uint32_t i = 0; i < 4; i++) b.push(i);
        EXPECT_EQ(cvector_set_elems(&b.v, c.index, src, c.count), c.want) << c.index << "+" << c.count;
        if (c.want != 0) {
            EXPECT_EQ(b.items(), a.items());
        }
    }
    // Overlapping source: shift elements 0..2 onto 1..3.
    ASSERT_EQ(cvector_set_elems(&a.v, 1, cvector_get(&a.v, 0), 3), 0);
    // {0,0,1,2} means the overlap is copied as with memmove; copying forward one element at a time
    // would give {0,0,0,0}.
    EXPECT_EQ(a.items(), (std::vector<uint32_t>{0, 0, 1, 2}));

    uint32_t x = 1;
    // Index 4 equals the size, so set, erase and both getters refuse it.
    EXPECT_EQ(cvector_set(&a.v, 4, &x), -1);
    EXPECT_EQ(cvector_erase(&a.v, 4), -1);
    EXPECT_EQ(cvector_get(&a.v, 4), nullptr);
    EXPECT_EQ(cvector_const_get(&a.v, 4), nullptr);
    EXPECT_EQ(*static_cast<uint32_t *>(cvector_back(&a.v)), 2u);
    EXPECT_EQ(*static_cast<uint32_t *>(cvector_front(&a.v)), 0u);

    Vec empty;
    EXPECT_EQ(cvector_front(&empty.v), nullptr);
    EXPECT_EQ(cvector_back(&empty.v), nullptr);
    EXPECT_TRUE(cvector_is_empty(&empty.v));
    // Free space is capacity minus size: 2 − 0.
    EXPECT_EQ(cvector_free_space(&empty.v), 2u);
    // Four elements of 4 bytes each.
    EXPECT_EQ(cvector_byte_size(&a.v), 16u);
}

TEST(CVector, UninitialisedVectorIsRefused)
{
    Vec a;
    a.push(1);
    // After fini, element_size is kept, but every mutating call on the vector returns -1.
    ASSERT_EQ(cvector_fini(&a.v), 0);
    EXPECT_EQ(a.v.element_size, sizeof(uint32_t));
    uint32_t x = 3;
    EXPECT_EQ(cvector_push_back(&a.v, &x), -1);
    EXPECT_EQ(cvector_insert(&a.v, 0, &x), -1);
    EXPECT_EQ(cvector_resize(&a.v, 3), -1);
    EXPECT_EQ(cvector_reserve(&a.v, 3), -1);
    EXPECT_EQ(cvector_clear(&a.v), -1);
    EXPECT_EQ(cvector_pop_back(&a.v), -1);
    EXPECT_EQ(cvector_fini(nullptr), -1);
    EXPECT_EQ(cvector_del(nullptr), -1);
}

TEST(CVector, NewAndDelOwnTheVectorObject)
{
    cvector_t *v = nullptr;
    // A failed cvector_new leaves the out pointer null.
    EXPECT_EQ(cvector_new(&v, 3, 0), -1);
    EXPECT_EQ(v, nullptr);
    ASSERT_EQ(cvector_new(&v, 3, 8), 0);
    // The requested capacity 3 is kept as is, not raised to a power of two.
    EXPECT_EQ(v->capacity, 3u);
    uint64_t x = 1;
    EXPECT_EQ(cvector_push_back(v, &x), 0);
    EXPECT_EQ(cvector_del(v), 0);

    // cvector_del also accepts a vector object allocated with huro_malloc and initialised in
    // place.
    auto *own = static_cast<cvector_t *>(huro_malloc(sizeof(cvector_t)));
    ASSERT_EQ(cvector_init(own, 0, 1), 0);
    EXPECT_EQ(cvector_del(own), 0);
}

// Lines the vector hands to its log hook: level and text.
std::vector<std::pair<cvector_log_level_t, std::string>> g_lines;

// The two unnamed parameters are ignored; text longer than 511 characters is truncated by
// vsnprintf.
void _capture(cvector_log_level_t level, const char *, unsigned, const char *fmt, va_list args)
{
    char buf[512];
    vsnprintf(buf, sizeof buf, fmt, args);
    g_lines.emplace_back(level, buf);
}

TEST(CVector, LogsThroughItsHookOnly)
{
    Vec a;
    a.push(1);
    cvector_log_info(&a.v);  // no hook: dropped

    cvector_set_log(_capture);
    g_lines.clear();
    cvector_log_info(&a.v);
    // A null vector logs nothing, which is why exactly one line is expected.
    cvector_log_info(nullptr);
    ASSERT_EQ(g_lines.size(), 1u);
    char want[128];
    // The expected text uses the same %p formatting, so the pointer printed by the library must
    // match it.
    snprintf(want, sizeof want, "cvector info: size=1 capacity=2 data=%p elem_size=4\n", a.v.data);
    EXPECT_EQ(g_lines[0].first, CVECTOR_LOG_INFO);
    EXPECT_EQ(g_lines[0].second, want);

    g_lines.clear();
    cvector_test();
    // cvector_test must emit exactly six debug lines, each beginning with "cvector test", and the
    // second must carry the byte dump checked below.
    ASSERT_EQ(g_lines.size(), 6u);
    for (const auto &line : g_lines) {
        EXPECT_EQ(line.first, CVECTOR_LOG_DEBUG) << line.second;
        EXPECT_EQ(line.second.rfind("cvector test", 0), 0u) << line.second;
    }
    EXPECT_NE(g_lines[1].second.find(" 7a 61 62 63 64"), std::string::npos) << g_lines[1].second;
    // Removes the hook so later tests do not append to g_lines.
    cvector_set_log(nullptr);
}

/* The capacity rules restated: requests below the minimum keep a small vector, otherwise give 2. */
struct capacity_model {
    // Tracks the capacity the vector should have; starts at 2.
    size_t cap;
    void request(size_t want)
    {
        // A request below 2 only ever lowers cap to 2 and never raises it, e.g. cap 8 with
        // request(0) gives 2, and cap 2 stays 2.
        if (want < 2) {
            if (cap > 2) cap = 2;
        } else {
            cap = want;
        }
    }
};

/* Random operations against std::vector, with the capacity checked after each one. */
TEST(CVector, MatchesModelUnderRandomOperations)
{
    // A fixed seed makes every run the same sequence, so the op number in a failure message points
    // to a reproducible step.
    std::mt19937 rng(1214);
    Vec a;
    std::vector<uint32_t> model;
    capacity_model cap{2};

    for (int op = 0; op < 20000; op++) {
        uint32_t x = rng();
        size_t n = model.size();
        switch (rng() % 10) {
            case 0:
            case 1:
            case 2:
                // Doubling happens only when the vector is already full before the push or insert.
                if (n == cap.cap) cap.request(2 * cap.cap);
                ASSERT_EQ(cvector_push_back(&a.v, &x), 0);
                model.push_back(x);
                break;
            case 3: {
                size_t at = rng() % (n + 1);
                if (n == cap.cap) cap.request(2 * cap.cap);
                ASSERT_EQ(cvector_insert(&a.v, at, &x), 0);
                model.insert(model.begin() + at, x);
                break;
            }
            case 4:
            case 5:
                if (n == 0) {
                    ASSERT_EQ(cvector_erase(&a.v, 0), -1);
                    break;
                }
                {
                    size_t at = rng() % n;
                    ASSERT_EQ(cvector_erase(&a.v, at), 0);
                    model.erase(model.begin() + at);
                    // cap / 4 uses integer division: cap 8 with size 2 gives cap 4, while cap 2
                    // has cap / 4 = 0, so emptying it asks for 0 and stays at 2.
                    if (model.size() == cap.cap / 4) cap.request(2 * model.size());
                }
                break;
            case 6:
                // Popping an empty vector succeeds and changes nothing.
                ASSERT_EQ(cvector_pop_back(&a.v), 0);
                if (n != 0) {
                    model.pop_back();
                    if (model.empty()) cap.request(2);
                }
                break;
            case 7: {
                size_t want = rng() % 64;
                ASSERT_EQ(cvector_resize(&a.v, want), 0);
                // Resize to 0 resets capacity to 2, growing past capacity gives twice the new
                // size, and any other resize keeps the capacity.
                if (want == 0) {
                    cap.request(2);
                } else if (want > cap.cap) {
                    cap.request(2 * want);
                }
                model.resize(want, 0);
                break;
            }
            case 8: {
                size_t want = rng() % 80;
                ASSERT_EQ(cvector_reserve(&a.v, want), 0);
                // reserve only grows, and to exactly the requested count, not to a doubled one.
                if (cap.cap < want) cap.request(want);
                break;
            }
            default:
                if (rng() % 8 == 0) {
                    ASSERT_EQ(cvector_shrink_to_fit(&a.v), 0);
                    // shrink_to_fit takes capacity to the size, but the model keeps it at 2 for
                    // sizes 0 and 1.
                    cap.request(model.size());
                } else {
                    size_t at = n == 0 ? 0 : rng() % n;
                    // set on an empty vector is refused.
                    ASSERT_EQ(cvector_set(&a.v, at, &x), n == 0 ? -1 : 0);
                    if (n != 0) model[at] = x;
                }
                break;
        }
        ASSERT_EQ(a.v.size, model.size()) << "op " << op;
        ASSERT_EQ(a.v.capacity, cap.cap) << "op " << op;
        ASSERT_GE(a.v.capacity, 2u);
        ASSERT_EQ(a.items(), model) << "op " << op;
    }
}

}  // namespace
