/* The TLS client of a TCP transport, over Mbed TLS, driven by the service thread: received TLS bytes
 * are fed in, plaintext and handshake outcomes come out through the owner's hooks, and the owner's
 * plaintext is written into the session (or queued, when the socket is backed up, and written on the
 * next tick). The session trusts exactly the embedded roots, requires a verified certificate that
 * names `domain`, and speaks TLS 1.2 at least.
 *
 * Every hook may reset the handler or let its owner go (the owner then keeps the handler alive until
 * the outermost call returns): the handler checks after each hook and stops. */
#ifndef RTC_TRANSPORT_TRANS_TLS_H
#define RTC_TRANSPORT_TRANS_TLS_H

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "huro_types.h"
#include "ringbuf/ringbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TLS_RBUF_SIZE 1472u
#define TLS_RING_INIT_SIZE 2944u
#define TLS_RING_MAX_SIZE 131072u

typedef struct tls_handler_ops {
    /* Sends TLS bytes: len when all were taken, or -1 with errno (EAGAIN: the socket is backed up and
     * took nothing; anything else ends the session). */
    ssize_t (*send)(void *owner, const uint8_t *buf, size_t len);
    /* Plaintext read from the session, valid only during the call. 0 to go on, -1 when the owner went
     * away or reset the handler. */
    int (*on_data)(void *owner, const uint8_t *data, size_t len);
    /* 1: handshake and verification succeeded. 0: they failed, or the session ended (close-notify,
     * fatal error); the handler has been reset before the call. Same return as on_data. */
    int (*on_connect)(void *owner, int connected);
} tls_handler_ops_t;

typedef struct tls_hander {
    void *trans; /* the owner, handed to the hooks */
    const tls_handler_ops_t *ops;
    char *name;         /* owner's name for log lines */
    char *domain;       /* host name for server name indication and the certificate check */
    huro_timer_t timer; /* the owner's TLS timer; -1 when none (the handler itself never arms it) */
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context ctr_drbg;
    mbedtls_ssl_config conf;
    mbedtls_ssl_context ssl;
    mbedtls_x509_crt cacert;
    uint8_t rbuf[TLS_RBUF_SIZE]; /* plaintext read from the session */
    uint8_t *wbuf;               /* plaintext written from the queue: holds a whole record, sealed or not */
    size_t wbuf_size;
    ringbuf_handle_t ibuf; /* received TLS bytes the library has not consumed */
    ringbuf_handle_t obuf; /* owner plaintext accepted but not yet written into the session */
    size_t sealed;         /* bytes at the head of obuf already sealed into a record the socket has not taken */
    int connected;         /* success was reported for this session */
    int broken;            /* a write failed fatally; the next tick ends the session */
    int active;            /* a session runs: from the first handshake step to its end or a reset */
    uint32_t gen;          /* bumped by every reset */
} tls_handler_t;

/* NULL after logging the failing step (the seeding of the random generator included). */
tls_handler_t *trans_tls_handler_create(const char *name, const char *domain, const tls_handler_ops_t *ops,
                                        void *owner);
/* Empties both rings and resets the session for a fresh handshake; keeps configuration and roots. */
void trans_tls_handler_reset(tls_handler_t *handler);
/* Sends close-notify when a session is up, then frees everything. */
void trans_tls_handler_destroy(tls_handler_t *handler);

/* Starts (or continues) the session on a new connection with one handshake step: 1 done (on_connect(1) was called), 0
 * waiting for bytes, -1 failed (on_connect(0) was called). */
int trans_tls_handshake(tls_handler_t *handler);
int trans_tls_is_handshake_over(tls_handler_t *handler);
/* Received TLS bytes: stored, then a handshake step or the reading of application data. 0, or -1
 * when they had to be dropped. */
int trans_tls_on_input(tls_handler_t *handler, const uint8_t *data, size_t len);
/* Owner plaintext: len when written or queued, -1 when the queue would pass 131072 bytes or the
 * session is not up, or the library's negative error. Queued data is never overtaken. */
int trans_tls_send(tls_handler_t *handler, const uint8_t *data, size_t len);
/* Timer tick: a handshake step while handshaking, else the queue is drained. */
void trans_tls_on_tick(tls_handler_t *handler);
/* Plaintext queued for writing. */
size_t trans_tls_queued(const tls_handler_t *handler);

/* Room for len more bytes in ring (grows x1.5 up to 131072): 0 or -1. */
int trans_tls_ringbuf_adjust_needed(ringbuf_handle_t ring, size_t len);

/* Library hooks. */
int trans_tls_output(void *ctx, const unsigned char *buf, size_t len);
int trans_tls_input(void *ctx, unsigned char *buf, size_t len);
void trans_tls_debug(void *ctx, int level, const char *file, int line, const char *text);

#ifdef VELMO_TESTING
/* Adds a test CA (PEM) to the roots of every handler created afterwards; NULL removes it. */
void trans_tls_test_set_extra_ca(const char *pem);
#endif

#ifdef __cplusplus
}
#endif

#endif
