// Process-wide handle tables of queues, timers and reference objects (C++ only, platform-internal).
//
// A handle is (16-bit life id << 16) | slot index; a handle with bit 15 set means none. A table is a
// pointer array and a bitmap of used slots, both static (8 slots) at first and grown by 64 slots while
// below the table's limit, plus a life-id counter (1..0xFFFF, 0 skipped), all under one reader-writer
// lock. Registration is two steps: reserve() takes a slot (its bit), publish() stores the object and
// gives it its handle. Removal is the mirror: unpublish() clears the pointer, so lookups fail at once,
// and release() frees the bit once the object is really gone, so the slot is not reused earlier.
// A lookup compares the whole handle and takes a usage reference under the shared lock.
#pragma once

#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <atomic>

#include "huro_bitmap.h"
#include "huro_lock.h"
#include "huro_log.h"
#include "huro_mm.h"
#include "huro_types.h"

namespace huro {

template <typename T, int32_t T::*Id, std::atomic<int> T::*Usage, uint32_t GrowLimit>
class handle_table {
public:
    static constexpr uint32_t kStaticSlots = 8;
    static constexpr uint32_t kGrowStep = 64;

    // Platform start: static slots cleared, lock created. Idempotent per process start only.
    void init()
    {
        memset(static_slots_, 0, sizeof(static_slots_));
        static_bits_[0] = 0;
        slots_ = static_slots_;
        bits_ = static_bits_;
        size_ = kStaticSlots;
        count_ = 0;
        life_id_ = 1;
        k_rwlock_init(&lock_);
    }

    // Takes the lowest free slot; -EOVERFLOW when the table is full and may not grow.
    int reserve(uint32_t *slot)
    {
        write_guard g(&lock_);
        for (;;) {
            unsigned long i = find_next_zero_bit(bits_, size_, 0);
            if (i < size_) {
                bits_[i / 64] |= 1ull << (i % 64);
                ++count_;
                *slot = (uint32_t)i;
                return 0;
            }
            if (size_ >= limit_) return -EOVERFLOW;
            _grow();
        }
    }

    // Stores the object in its reserved slot and gives it its handle.
    int32_t publish(uint32_t slot, T *obj)
    {
        write_guard g(&lock_);
        HURO_BUG_ON(slot >= size_ || slots_[slot] != nullptr);
        slots_[slot] = obj;
        int32_t h = huro_handle_make(life_id_, slot);
        obj->*Id = h;
        life_id_ = (uint16_t)(life_id_ + 1);
        if (life_id_ == 0) life_id_ = 1;
        return h;
    }

    // Clears the slot when it still holds obj; true when it did. Lookups fail from now on.
    bool unpublish(T *obj)
    {
        write_guard g(&lock_);
        uint32_t slot = huro_handle_index(obj->*Id);
        HURO_BUG_ON(slot >= size_);
        if (slots_[slot] != obj) return false;
        slots_[slot] = nullptr;
        return true;
    }

    // Frees the slot's bit once its object is gone.
    void release(uint32_t slot)
    {
        write_guard g(&lock_);
        HURO_BUG_ON(slot >= size_);
        bits_[slot / 64] &= ~(1ull << (slot % 64));
        --count_;
    }

    // The live object of the handle with a usage reference taken, or nullptr.
    T *get(int32_t h)
    {
        if (huro_handle_is_none(h)) return nullptr;
        uint32_t slot = huro_handle_index(h);
        read_guard g(&lock_);
        if (slot >= size_) return nullptr;
        T *obj = slots_[slot];
        if (obj == nullptr || obj->*Id != h) return nullptr;
        (obj->*Usage).fetch_add(1, std::memory_order_relaxed);
        return obj;
    }

    uint32_t count()
    {
        read_guard g(&lock_);
        return count_;
    }

#ifdef VELMO_TESTING
    // Test seams: the next life id, and a smaller growth limit.
    void test_set_life_id(uint16_t life)
    {
        write_guard g(&lock_);
        life_id_ = life == 0 ? 1 : life;
    }
    void test_set_limit(uint32_t limit)
    {
        write_guard g(&lock_);
        limit_ = limit;
    }
#endif

private:
    void _grow()
    {
        uint32_t nsize = size_ + kGrowStep;
        uint64_t *nbits = alloc_bitmap(nsize);
        T **nslots = static_cast<T **>(huro_calloc(nsize, sizeof(T *)));
        memcpy(nbits, bits_, ((size_ + 63) / 64) * sizeof(uint64_t));
        memcpy(nslots, slots_, size_ * sizeof(T *));
        if (bits_ != static_bits_) free_bitmap(bits_);
        if (slots_ != static_slots_) huro_free(slots_);
        bits_ = nbits;
        slots_ = nslots;
        size_ = nsize;
    }

    T *static_slots_[kStaticSlots] = {};
    uint64_t static_bits_[1] = {};
    T **slots_ = static_slots_;
    uint64_t *bits_ = static_bits_;
    uint32_t size_ = kStaticSlots;
    uint32_t count_ = 0;
    uint32_t limit_ = GrowLimit;
    uint16_t life_id_ = 1;
    k_rwlock_t lock_{};
};

}  // namespace huro
