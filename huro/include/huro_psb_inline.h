/* Inline packet-buffer forms for the platform's hot paths (marshalling, framing).
 * Same checks as the huro_psb_* functions: bounds are tested on size_t before any
 * pointer moves, so no length, however large, can move `data` outside the block. */
#ifndef HURO_PSB_INLINE_H
#define HURO_PSB_INLINE_H

#include <errno.h>

#include "huro_psb.h"

#ifdef __cplusplus
extern "C" {
#endif

static inline size_t psb_headroom(const huro_psb_t *psb)
{
    return (size_t)(psb->data - psb->head);
}

static inline size_t psb_tailroom(const huro_psb_t *psb)
{
    return psb->size - psb_headroom(psb) - psb->len;
}

/* NULL with errno 0 marks a successful 0-length step on a buffer without memory. */
static inline uint8_t *__psb_result(uint8_t *p)
{
    if (p == NULL) errno = 0;
    return p;
}

static inline uint8_t *psb_put(huro_psb_t *psb, size_t n)
{
    if (n > psb_tailroom(psb)) {
        errno = ENOSPC;
        return NULL;
    }
    uint8_t *end = psb->data + psb->len;
    psb->len += n;
    return __psb_result(end);
}

static inline uint8_t *psb_get(huro_psb_t *psb, size_t n)
{
    if (n > psb->len) {
        errno = ENOSPC;
        return NULL;
    }
    uint8_t *front = psb->data;
    psb->data += n;
    psb->len -= n;
    return __psb_result(front);
}

static inline uint8_t *psb_pull(huro_psb_t *psb, size_t n)
{
    if (n > psb->len) {
        errno = ENOSPC;
        return NULL;
    }
    psb->data += n;
    psb->len -= n;
    return __psb_result(psb->data);
}

static inline uint8_t *psb_peek(huro_psb_t *psb, size_t n)
{
    if (n > psb->len) {
        errno = ENOSPC;
        return NULL;
    }
    return __psb_result(psb->data);
}

static inline uint8_t *psb_push(huro_psb_t *psb, size_t n)
{
    if (n > psb_headroom(psb)) {
        errno = ENOSPC;
        return NULL;
    }
    psb->data -= n;
    psb->len += n;
    return __psb_result(psb->data);
}

#ifdef __cplusplus
}
#endif

#endif /* HURO_PSB_INLINE_H */
