/* One entry of a build-order seam table: written when a unit (or a test) installs it, read on any thread
 * with a single atomic load, never a lock or a copy of the table. */
#ifndef SEAM_SLOT_H
#define SEAM_SLOT_H

template <typename F>
inline void seam_slot_store(F &slot, F f)
{
    __atomic_store_n(&slot, f, __ATOMIC_RELEASE);
}

/* Installs f unless it is empty, so that one unit's install keeps the entries of the others. */
template <typename F>
inline void seam_slot_take(F &slot, F f)
{
    if (f != nullptr) seam_slot_store(slot, f);
}

#endif
