/* Compiled as C11: the platform's thread, lock, system and bit-array headers stay usable from C units that ask for
 * POSIX.1-2008, which the reader-writer lock type needs. */
#define _POSIX_C_SOURCE 200809L
#include "huro_bitmap.h"
#include "huro_lock.h"
#include "huro_sys.h"
#include "huro_thread.h"

int velmo_c_base_header_check(void);
int velmo_c_base_header_check(void)
{
    k_rwlock_t rw;
    k_sync_t sync;
    k_thread_create_args_t args = {0};
    uint64_t map[2] = {0, 0};
    return (int)sizeof(rw) + (int)sizeof(sync) + args.pri + (int)find_next_zero_bit(map, 128, 0);
}
