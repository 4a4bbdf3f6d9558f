// The shared-object registry: address ranges of mapped files, read from the process's memory map.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "huro_lock.h"
#include "huro_log.h"
#include "huro_mm.h"
#include "huro_module.h"

namespace {

constexpr size_t kMapsBuf = 2048;
// Line numbers of the parser that the failure message carries (callers and tests know them).
constexpr int kBadStartField = 155;
constexpr int kBadEndField = 165;

struct so_module_list_t {
    struct so_module *head, *tail;
    uintptr_t count;
};

struct so_module __this_module = {"huro", nullptr, 0, 0};
so_module_list_t so_modules = {&__this_module, &__this_module, 1};
k_rwlock_t so_modules_lock;
std::atomic<uint8_t> so_modules_loaded_ok{0};

#ifdef VELMO_TESTING
std::atomic<const char *> g_maps_path{nullptr};
#endif

const char *_maps_path()
{
#ifdef VELMO_TESTING
    if (const char *p = g_maps_path.load(std::memory_order_acquire)) return p;
#endif
    return "/proc/self/maps";
}

int _hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads hex digits from p up to end; the number of digits taken (0 when none).
size_t _parse_hex(const char *p, const char *end, uintptr_t *value)
{
    uintptr_t v = 0;
    size_t n = 0;
    for (; p + n < end; ++n) {
        int d = _hex_digit(p[n]);
        if (d < 0) break;
        v = (v << 4) | (uintptr_t)d;
    }
    *value = v;
    return n;
}

bool _is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// One line "start-end ...": 0 and the range, or the parser's failure line number.
int _parse_line(const char *line, const char *end, uintptr_t *start, uintptr_t *stop)
{
    size_t n = _parse_hex(line, end, start);
    if (n == 0 || line + n >= end || line[n] != '-') return kBadStartField;
    line += n + 1;
    n = _parse_hex(line, end, stop);
    if (n == 0 || line + n >= end || !_is_space(line[n])) return kBadEndField;
    return 0;
}

// The mapping that holds addr: 0 with its range, -1 when the map cannot be read or parsed or has none.
void _mark_failed()
{
    so_modules_loaded_ok.store(1, std::memory_order_release);
}

int _lookup(uintptr_t addr, uintptr_t *start_p, uintptr_t *end_p);

// Every failed lookup leaves the mark set for the rest of the process.
int get_so_module_loadaddr(uintptr_t addr, uintptr_t *start_p, uintptr_t *end_p)
{
    int ret = _lookup(addr, start_p, end_p);
    if (ret != 0) _mark_failed();
    return ret;
}

int _lookup(uintptr_t addr, uintptr_t *start_p, uintptr_t *end_p)
{
    int fd = open(_maps_path(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        huro_printf("open system maps failed with err=%d\n", errno);
        return -1;
    }
    char buf[kMapsBuf];
    size_t held = 0;
    int ret = -1;
    for (bool done = false; !done;) {
        ssize_t r = read(fd, buf + held, sizeof(buf) - held);
        if (r <= 0) break;  // end of the map, an error, or a line longer than the buffer
        held += (size_t)r;
        char *line = buf;
        char *stop = buf + held;
        for (char *nl; (nl = static_cast<char *>(memchr(line, '\n', (size_t)(stop - line)))) != nullptr;
             line = nl + 1) {
            uintptr_t start, end;
            // The newline belongs to the line: an end field at the very end of a line is still closed by it.
            if (int bad = _parse_line(line, nl + 1, &start, &end)) {
                huro_printf("Error parsing maps file(line: %d), give up.\n", bad);
                done = true;
                break;
            }
            if (start <= addr && addr < end) {
                if (start_p) *start_p = start;
                if (end_p) *end_p = end;
                ret = 0;
                done = true;
                break;
            }
        }
        if (!done) {
            held = (size_t)(stop - line);
            memmove(buf, line, held);
        }
    }
    close(fd);
    return ret;
}

}  // namespace

extern "C" {

void so_module_init(void)
{
    k_rwlock_init(&so_modules_lock);
    uintptr_t start, end;
    if (get_so_module_loadaddr((uintptr_t)&so_module_init, &start, &end) == 0) {
        huro::write_guard guard(&so_modules_lock);
        __this_module.start = start;
        __this_module.end = end;
    }
}

int huro_so_register(const char *name, const void *addr)
{
    uintptr_t start, end;
    if (get_so_module_loadaddr((uintptr_t)addr, &start, &end) != 0) {
        errno = ENOENT;
        return -1;
    }
    auto *m = static_cast<struct so_module *>(huro_calloc(1, sizeof(struct so_module)));
    m->module_name = name;
    m->start = start;
    m->end = end;
    huro::write_guard guard(&so_modules_lock);
    so_modules.tail->next = m;
    so_modules.tail = m;
    so_modules.count++;
    return 0;
}

struct so_module *find_so_module_by_addr(uintptr_t addr)
{
    huro::read_guard guard(&so_modules_lock);
    for (struct so_module *m = so_modules.head; m != nullptr; m = m->next)
        if (m->start <= addr && addr < m->end) return m;
    return nullptr;
}

// The mark is set by a failure, so "loaded ok" is its negation.
int check_so_modules_loaded(void)
{
    return so_modules_loaded_ok.load(std::memory_order_acquire) == 0;
}

#ifdef VELMO_TESTING
void so_module_test_set_maps_path(const char *path)
{
    g_maps_path.store(path, std::memory_order_release);
}

int so_module_test_lookup(uintptr_t addr, uintptr_t *start_p, uintptr_t *end_p)
{
    return get_so_module_loadaddr(addr, start_p, end_p);
}
#endif

}  // extern "C"
