/*
 * Growable array of fixed-size elements kept in one huro_malloc block, behind a C interface that
 * returns 0 on success and -1 on bad arguments or failed allocation. Capacity starts at
 * kMinCapacity or more and reallocation never goes below it; an insert into a full vector doubles
 * capacity, and erase cuts storage to twice the size once size falls to a quarter of capacity.
 * Most calls require a usable vector, one with a nonzero element size and storage; fini,
 * cvector_move and cvector_move_assign leave storage null, and such a vector works again only
 * after cvector_init or cvector_copy. Logging goes through one process-wide callback, unset until
 * cvector_set_log is called.
 */
#include "cvector/cvector.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "huro_mm.h"

namespace {

// Floor applied by init, copy and _reallocate.
constexpr size_t kMinCapacity = 2;

// Atomic so a logger set on one thread is seen by _log on another; the release store in
// cvector_set_log pairs with the acquire load in _log.
std::atomic<cvector_log_t> g_log{nullptr};

// Forwards the arguments as a va_list, which is valid only while the callback runs.
__attribute__((format(printf, 4, 5))) void _log(cvector_log_level_t level, const char *func, unsigned line,
                                                const char *fmt, ...)
{
    cvector_log_t log = g_log.load(std::memory_order_acquire);
    if (log == nullptr) return;
    va_list args;
    va_start(args, fmt);
    log(level, func, line, fmt, args);
    va_end(args);
}

#define CVECTOR_LOG(level, fmt, ...) _log((level), __func__, (unsigned)__LINE__, fmt, ##__VA_ARGS__)

// A vector after fini or a move has no storage and fails this check.
bool _usable(const cvector_t *v)
{
    return v != nullptr && v->element_size != 0 && v->data != nullptr;
}

// No bounds check; callers check the index first.
char *_at(const cvector_t *v, size_t index)
{
    return static_cast<char *>(v->data) + index * v->element_size;
}

/* Storage for `capacity` elements, or nullptr when the byte count does not fit a size_t. */
void *_alloc_elems(size_t capacity, size_t element_size)
{
    if (capacity > SIZE_MAX / element_size) return nullptr;
    return huro_malloc(capacity * element_size);
}

/*
 * Moves the elements to storage of the requested capacity. A request below the minimum leaves a vector
 * that is already at or below it alone, and otherwise asks for the minimum. The caller keeps size <= capacity.
 */
int _reallocate(cvector_t *v, size_t capacity)
{
    if (capacity < kMinCapacity) {
        if (v->capacity <= kMinCapacity) return 0;
        capacity = kMinCapacity;
    }
    if (capacity == v->capacity) return 0;
    // Allocate, copy, then free, so a failed allocation leaves the vector unchanged.
    void *data = _alloc_elems(capacity, v->element_size);
    if (data == nullptr) return -1;
    if (v->size != 0) std::memcpy(data, v->data, v->size * v->element_size);
    huro_free(v->data);
    v->data = data;
    v->capacity = capacity;
    return 0;
}

// Whether p lies in elements [from, to), half open.
bool _points_into(const cvector_t *v, const void *p, size_t from, size_t to)
{
    auto addr = reinterpret_cast<uintptr_t>(p);
    return addr >= reinterpret_cast<uintptr_t>(_at(v, from)) && addr < reinterpret_cast<uintptr_t>(_at(v, to));
}

/* Appends " xx" per byte of a one-byte-element vector. */
void _log_bytes(const char *step, const cvector_t *v)
{
    // Room for 64 " xx" groups plus the terminator; longer vectors show only their first 64 bytes.
    char text[3 * 64 + 1] = "";
    size_t shown = v->size < 64 ? v->size : 64;
    for (size_t i = 0; i < shown; i++)
        snprintf(text + 3 * i, sizeof text - 3 * i, " %02x", static_cast<unsigned char>(*_at(v, i)));
    CVECTOR_LOG(CVECTOR_LOG_DEBUG, "cvector test %s: size=%u capacity=%u data:%s\n", step,
                static_cast<unsigned>(v->size), static_cast<unsigned>(v->capacity), text);
}

}  // namespace

extern "C" {

int cvector_init(cvector_t *vector, size_t capacity, size_t element_size)
{
    if (vector == nullptr || element_size == 0) return -1;
    // Null vector, zero element size or an overflowing byte count fail before the vector is
    // touched.
    if (capacity < kMinCapacity) capacity = kMinCapacity;
    void *data = _alloc_elems(capacity, element_size);
    if (data == nullptr) return -1;
    vector->size = 0;
    vector->capacity = capacity;
    vector->element_size = element_size;
    vector->data = data;
    return 0;
}

// The struct is heap-allocated and goes back through cvector_del; on failure *out is left
// unchanged.
int cvector_new(cvector_t **out, size_t capacity, size_t element_size)
{
    if (out == nullptr) return -1;
    auto *v = static_cast<cvector_t *>(huro_malloc(sizeof(cvector_t)));
    if (cvector_init(v, capacity, element_size) != 0) {
        huro_free(v);
        return -1;
    }
    *out = v;
    return 0;
}

int cvector_fini(cvector_t *vector)
{
    if (vector == nullptr) return -1;
    // element_size is kept, but the vector needs cvector_init or cvector_copy before further use.
    huro_free(vector->data);
    vector->data = nullptr;
    vector->size = 0;
    vector->capacity = 0;
    return 0;
}

int cvector_del(cvector_t *vector)
{
    if (cvector_fini(vector) != 0) return -1;
    huro_free(vector);
    return 0;
}

int cvector_copy(cvector_t *destination, const cvector_t *source)
{
    // destination must have no storage yet (zeroed or after fini), since its fields are
    // overwritten. The copy gets twice the source size: 3 elements give capacity 6, an empty
    // source capacity 2.
    if (destination == nullptr || destination->data != nullptr || !_usable(source)) return -1;
    // Keeps 2 * size from wrapping.
    if (source->size > SIZE_MAX / 2) return -1;
    size_t capacity = 2 * source->size;
    if (capacity < kMinCapacity) capacity = kMinCapacity;
    void *data = _alloc_elems(capacity, source->element_size);
    if (data == nullptr) return -1;
    if (source->size != 0) std::memcpy(data, source->data, source->size * source->element_size);
    destination->size = source->size;
    destination->capacity = capacity;
    destination->element_size = source->element_size;
    destination->data = data;
    return 0;
}

int cvector_copy_assign(cvector_t *destination, const cvector_t *source)
{
    if (!_usable(destination) || !_usable(source)) return -1;
    if (destination == source) return 0;
    /* Copy first, so that a failed copy leaves the destination as it was. */
    cvector_t copy{};
    if (cvector_copy(&copy, source) != 0) return -1;
    huro_free(destination->data);
    *destination = copy;
    return 0;
}

int cvector_move(cvector_t *destination, cvector_t *source)
{
    if (destination == nullptr || source == nullptr) return -1;
    if (destination == source) return 0;
    *destination = *source;
    source->data = nullptr;
    return 0;
}

int cvector_swap(cvector_t *a, cvector_t *b)
{
    if (!_usable(a) || !_usable(b)) return -1;
    // The structs are swapped whole, element sizes included.
    cvector_t t = *a;
    *a = *b;
    *b = t;
    return 0;
}

int cvector_move_assign(cvector_t *destination, cvector_t *source)
{
    if (!_usable(destination) || !_usable(source)) return -1;
    if (destination == source) return 0;
    cvector_swap(destination, source);
    // After the swap the source holds the destination's old storage, which is freed; the source
    // ends empty and unusable.
    huro_free(source->data);
    source->data = nullptr;
    source->size = 0;
    source->capacity = 0;
    return 0;
}

int cvector_insert(cvector_t *vector, size_t index, const void *element)
{
    // Any index from 0 to size is valid; index == size appends.
    if (element == nullptr || !_usable(vector) || index > vector->size) return -1;
    const size_t es = vector->element_size;
    const size_t tail = vector->size - index;

    if (vector->size == vector->capacity) {
        /* Build the grown storage around the new element, so an element read from the old storage stays
         * valid until it is copied. */
        size_t capacity = vector->capacity > SIZE_MAX / 2 ? 0 : 2 * vector->capacity;
        auto *data = static_cast<char *>(capacity != 0 ? _alloc_elems(capacity, es) : nullptr);
        if (data == nullptr) return -1;
        // For capacity 4 and an insert at 1, the new 8-element block gets element 0, the new
        // element, then old elements 1 to 3.
        std::memcpy(data, vector->data, index * es);
        std::memcpy(data + index * es, element, es);
        std::memcpy(data + (index + 1) * es, _at(vector, index), tail * es);
        huro_free(vector->data);
        vector->data = data;
        vector->capacity = capacity;
    } else {
        const char *src = static_cast<const char *>(element);
        // An element inside [index, size) is shifted one slot up by the memmove, so it is read
        // from its new place; inserting element 2 at index 1 reads slot 3.
        if (_points_into(vector, src, index, vector->size)) src += es; /* it moves up with the tail */
        std::memmove(_at(vector, index + 1), _at(vector, index), tail * es);
        std::memmove(_at(vector, index), src, es);
    }
    vector->size++;
    return 0;
}

int cvector_push_back(cvector_t *vector, const void *element)
{
    // Checked here because vector->size is read before insert's own checks.
    if (vector == nullptr) return -1;
    return cvector_insert(vector, vector->size, element);
}

int cvector_push_front(cvector_t *vector, const void *element)
{
    return cvector_insert(vector, 0, element);
}

int cvector_set(cvector_t *vector, size_t index, const void *element)
{
    if (element == nullptr || !_usable(vector) || index >= vector->size) return -1;
    // memmove allows an element that already lives in the vector.
    std::memmove(_at(vector, index), element, vector->element_size);
    return 0;
}

int cvector_set_elems(cvector_t *vector, size_t index, const void *elements, size_t count)
{
    // The range must lie within the current elements; this never grows the vector.
    if (elements == nullptr || count == 0 || !_usable(vector) || index >= vector->size || count > vector->size - index)
        return -1;
    std::memmove(_at(vector, index), elements, count * vector->element_size);
    return 0;
}

int cvector_pop_back(cvector_t *vector)
{
    if (!_usable(vector)) return -1;
    // Popping an empty vector succeeds and does nothing.
    if (vector->size == 0) return 0;
    vector->size--;
    // Storage shrinks only when the vector empties.
    if (vector->size == 0) return _reallocate(vector, kMinCapacity);
    return 0;
}

int cvector_erase(cvector_t *vector, size_t index)
{
    if (!_usable(vector) || index >= vector->size) return -1;
    std::memmove(_at(vector, index), _at(vector, index + 1), (vector->size - index - 1) * vector->element_size);
    vector->size--;
    // Capacity 16 with size falling to 4 gives capacity 8. With capacity 2 the quarter is 0, and
    // _reallocate leaves it at 2.
    if (vector->size == vector->capacity / 4) return _reallocate(vector, 2 * vector->size);
    return 0;
}

int cvector_pop_front(cvector_t *vector)
{
    return cvector_erase(vector, 0);
}

int cvector_clear(cvector_t *vector)
{
    if (!_usable(vector)) return -1;
    vector->size = 0;
    // Storage drops to the minimum unless it is already there.
    return _reallocate(vector, kMinCapacity);
}

int cvector_resize(cvector_t *vector, size_t new_size)
{
    if (!_usable(vector)) return -1;
    if (new_size == 0) return cvector_clear(vector);
    // Growth doubles the requested size: resizing from capacity 8 to size 10 gives 20. Shrinking
    // keeps the storage.
    if (new_size > vector->capacity) {
        if (new_size > SIZE_MAX / 2 || _reallocate(vector, 2 * new_size) != 0) return -1;
    }
    /* Grown elements start as zero bytes, never as stale memory (audio frames are read straight out). */
    if (new_size > vector->size)
        std::memset(_at(vector, vector->size), 0, (new_size - vector->size) * vector->element_size);
    vector->size = new_size;
    return 0;
}

int cvector_reserve(cvector_t *vector, size_t minimum)
{
    if (!_usable(vector)) return -1;
    // Grows to exactly the minimum asked for, with no doubling.
    if (vector->capacity < minimum) return _reallocate(vector, minimum);
    return 0;
}

int cvector_shrink_to_fit(cvector_t *vector)
{
    if (!_usable(vector)) return -1;
    // Down to size, but never below kMinCapacity.
    return _reallocate(vector, vector->size);
}

void *cvector_get(cvector_t *vector, size_t index)
{
    if (!_usable(vector) || index >= vector->size) return nullptr;
    // The pointer stays valid only until the next reallocation, which insert, erase, clear,
    // resize, reserve or shrink_to_fit may cause.
    return _at(vector, index);
}

const void *cvector_const_get(const cvector_t *vector, size_t index)
{
    if (!_usable(vector) || index >= vector->size) return nullptr;
    return _at(vector, index);
}

void *cvector_front(cvector_t *vector)
{
    return cvector_get(vector, 0);
}

void *cvector_back(cvector_t *vector)
{
    // Checked here since size - 1 would wrap for an empty vector.
    if (vector == nullptr || vector->size == 0) return nullptr;
    return cvector_get(vector, vector->size - 1);
}

bool cvector_is_empty(const cvector_t *vector)
{
    // A null vector counts as empty.
    return vector == nullptr || vector->size == 0;
}

size_t cvector_free_space(const cvector_t *vector)
{
    return vector != nullptr && vector->capacity > vector->size ? vector->capacity - vector->size : 0;
}

size_t cvector_byte_size(const cvector_t *vector)
{
    return vector != nullptr ? vector->size * vector->element_size : 0;
}

void cvector_set_log(cvector_log_t log)
{
    g_log.store(log, std::memory_order_release);
}

bool cvector_is_initialized(const cvector_t *vector)
{
    return vector != nullptr && vector->data != nullptr;
}

void cvector_log_info(const cvector_t *vector)
{
    if (vector == nullptr) return;
    CVECTOR_LOG(CVECTOR_LOG_INFO, "cvector info: size=%u capacity=%u data=%p elem_size=%u\n",
                static_cast<unsigned>(vector->size), static_cast<unsigned>(vector->capacity), vector->data,
                static_cast<unsigned>(vector->element_size));
}

// Logs each state of a one-byte vector: pushing a to d grows capacity from 2 to 4, inserting z in
// front grows it to 8 (size 5), resize 10 gives capacity 20 with five zero bytes, reserve 30 sets
// 30, and erase and pop leave size 8.
void cvector_test(void)
{
    cvector_t v{};
    if (cvector_init(&v, 0, 1) != 0) return;
    for (char c = 'a'; c < 'e'; c++) cvector_push_back(&v, &c);
    _log_bytes("push", &v);
    char z = 'z';
    cvector_push_front(&v, &z);
    _log_bytes("insert front", &v);
    cvector_resize(&v, 10);
    _log_bytes("resize 10", &v);
    cvector_reserve(&v, 30);
    _log_bytes("reserve 30", &v);
    cvector_erase(&v, 1);
    _log_bytes("erase 1", &v);
    cvector_pop_back(&v);
    _log_bytes("pop", &v);
    cvector_fini(&v);
}

}  // extern "C"
