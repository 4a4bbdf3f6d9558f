/* Packet buffers: a window of bytes inside one memory block, with head room in
 * front of the data and tail room behind it. Buffers chain through `next`; a
 * chain is one byte stream. No lock, no reference count: one thread at a time. */
#ifndef HURO_PSB_H
#define HURO_PSB_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The memory block belongs to the caller and is never released here. */
#define HURO_PSB_F_USER_BUF 0x800000u

/* Largest block the library allocates for a buffer (8 MiB, inclusive). */
#define HURO_PSB_MAX_ALLOC (8u * 1024u * 1024u)

/* Callers read `data`, `len` and `next`; `head`, `size` and `flags` belong to the
 * platform layer (use the headroom/tailroom accessors). */
typedef struct _____psb {
    uint8_t *data;         /* first valid byte; head <= data */
    size_t len;            /* valid bytes of this buffer only */
    struct _____psb *next; /* next buffer of the chain, or NULL */
    uint8_t *head;         /* start of the block, NULL when there is none */
    size_t size;           /* size of the block */
    uint32_t flags;        /* HURO_PSB_F_USER_BUF or 0 */
} huro_psb_t;

/* Pointer results are NULL with errno on failure; int results are 0 or -1 with
 * errno. A length of 0 on a buffer without memory gives NULL with errno 0. */
huro_psb_t *huro_alloc_psb(size_t size);
huro_psb_t *huro_alloc_user_psb(void *buf, size_t bufsz);
void huro_free_psb_list(huro_psb_t *psb);

int huro_psb_attach_buf(huro_psb_t *psb, void *buf, size_t bufsz);
int huro_psb_detach_buf(huro_psb_t *psb);

size_t huro_psb_headroom(const huro_psb_t *psb);
size_t huro_psb_tailroom(const huro_psb_t *psb);
uint8_t *huro_psb_data(const huro_psb_t *psb);
size_t huro_psb_len(const huro_psb_t *psb);
size_t huro_psb_total_len(const huro_psb_t *psb);
int huro_psb_single(const huro_psb_t *psb);

int huro_psb_reserve(huro_psb_t *psb, size_t n);
uint8_t *huro_psb_put(huro_psb_t *psb, size_t n);
uint8_t *huro_psb_get(huro_psb_t *psb, size_t n);
uint8_t *huro_psb_peek(huro_psb_t *psb, size_t n);
uint8_t *huro_psb_push(huro_psb_t *psb, size_t n);
uint8_t *huro_psb_pull(huro_psb_t *psb, size_t n);
void huro_psb_reset(huro_psb_t *psb);

#ifdef __cplusplus
}
#endif

#endif /* HURO_PSB_H */
