/*
 * Manages buffer records: each record points at a block (head), a data cursor inside it and a
 * length, and records chain through next into lists. A record owns its block, taken from
 * huro_malloc, unless it was created with HURO_PSB_F_USER_BUF. _release_block honours that flag on
 * free, attach and detach.
 */
#include "huro_psb.h"

#include <cerrno>

#include "huro_mm.h"
#include "huro_psb_inline.h"

namespace {

void _release_block(huro_psb_t *psb)
{
    // A zero size always goes with a null head (see _set_block), so there is nothing to free.
    if (psb->size != 0 && !(psb->flags & HURO_PSB_F_USER_BUF)) huro_free(psb->head);
}

void _set_block(huro_psb_t *psb, void *buf, size_t bufsz)
{
    // An empty block is stored as a null head even if buf is non-null, which lets _release_block
    // test size alone.
    psb->head = bufsz ? static_cast<uint8_t *>(buf) : nullptr;
    psb->data = psb->head;
    psb->size = bufsz;
    psb->len = 0;
}

huro_psb_t *_new_record(void *buf, size_t bufsz, uint32_t flags)
{
    auto *psb = static_cast<huro_psb_t *>(huro_malloc(sizeof(huro_psb_t)));
    _set_block(psb, buf, bufsz);
    psb->next = nullptr;
    psb->flags = flags;
    return psb;
}

}  // namespace

extern "C" {

huro_psb_t *huro_alloc_psb(size_t size)
{
    if (size > HURO_PSB_MAX_ALLOC) {
        errno = E2BIG;
        return nullptr;
    }
    return _new_record(size ? huro_malloc(size) : nullptr, size, 0);
}

huro_psb_t *huro_alloc_user_psb(void *buf, size_t bufsz)
{
    return _new_record(buf, bufsz, HURO_PSB_F_USER_BUF);
}

void huro_free_psb_list(huro_psb_t *psb)
{
    while (psb) {
        huro_psb_t *next = psb->next;
        _release_block(psb);
        huro_free(psb);
        psb = next;
    }
}

int huro_psb_attach_buf(huro_psb_t *psb, void *buf, size_t bufsz)
{
    // Flags are left unchanged, so whether the new block is freed later depends on the ownership
    // flag the record was created with.
    _release_block(psb);
    _set_block(psb, buf, bufsz);
    return 0;
}

int huro_psb_detach_buf(huro_psb_t *psb)
{
    // Detaching from an empty record does nothing and succeeds.
    if (psb->size == 0) return 0;
    _release_block(psb);
    _set_block(psb, nullptr, 0);
    return 0;
}

size_t huro_psb_headroom(const huro_psb_t *psb)
{
    return psb_headroom(psb);
}
size_t huro_psb_tailroom(const huro_psb_t *psb)
{
    return psb_tailroom(psb);
}
uint8_t *huro_psb_data(const huro_psb_t *psb)
{
    return psb->data;
}
size_t huro_psb_len(const huro_psb_t *psb)
{
    return psb->len;
}
int huro_psb_single(const huro_psb_t *psb)
{
    return psb->next == nullptr;
}

size_t huro_psb_total_len(const huro_psb_t *psb)
{
    size_t total = 0;
    for (; psb; psb = psb->next) total += psb->len;
    return total;
}

int huro_psb_reserve(huro_psb_t *psb, size_t n)
{
    // Headroom can only be reserved while the record holds no data, since moving data would
    // misplace bytes already counted in len.
    if (psb->len != 0) {
        errno = EPERM;
        return -1;
    }
    // Example: with size 64 and 16 bytes already reserved, the headroom is 16, so any n up to 48
    // succeeds.
    if (n > psb->size - psb_headroom(psb)) {
        errno = ENOSPC;
        return -1;
    }
    psb->data += n;
    return 0;
}

uint8_t *huro_psb_put(huro_psb_t *psb, size_t n)
{
    return psb_put(psb, n);
}
uint8_t *huro_psb_get(huro_psb_t *psb, size_t n)
{
    return psb_get(psb, n);
}
uint8_t *huro_psb_peek(huro_psb_t *psb, size_t n)
{
    return psb_peek(psb, n);
}
uint8_t *huro_psb_push(huro_psb_t *psb, size_t n)
{
    return psb_push(psb, n);
}
uint8_t *huro_psb_pull(huro_psb_t *psb, size_t n)
{
    return psb_pull(psb, n);
}

void huro_psb_reset(huro_psb_t *psb)
{
    // Clears every record in the list but keeps each block attached.
    for (; psb; psb = psb->next) {
        psb->data = psb->head;
        psb->len = 0;
    }
}

}  // extern "C"
