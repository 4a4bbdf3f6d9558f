/*
 * Runs a TLS client session over Mbed TLS on bytes the owner moves in and out. Received TLS bytes
 * are stored in ibuf and pulled by the library through trans_tls_input, and records leave through
 * trans_tls_output to the owner's send hook. Decrypted data and handshake outcomes come back
 * through on_data and on_connect. Plaintext the socket cannot take waits in obuf for _drain on
 * later ticks, while `sealed` remembers a record the library already built so the same bytes are
 * offered again. After each hook, `gen` (bumped by every reset) is compared so loops stop once the
 * owner resets or leaves; input is only stored after trans_tls_handshake sets `active`.
 */
#include "transport/trans_tls.h"

#include <errno.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <string.h>

#include <string>

#include "crypto/mbedtls_compat.h"
#include "huro_mm.h"
#include "rtc_log.h"
#include "transport/tls_roots.h"

namespace {

// Shared by every handler: all of them run on the service thread.
char s_tls_err[100];

#ifdef VELMO_TESTING
// A function-local static holds the test PEM for the life of the process and is built on first
// use.
std::string &_test_extra_ca()
{
    static std::string pem;
    return pem;
}
#endif

// Each call overwrites s_tls_err, so the returned text is valid only until the next call; every
// caller passes it straight into one log line.
const char *_tls_err_str(int ret)
{
    mbedtls_strerror(ret, s_tls_err, sizeof(s_tls_err));
    return s_tls_err;
}

// Log lines get an empty name when the handler has none.
const char *_name(const tls_handler_t *h)
{
    return h->name ? h->name : "";
}

bool _handshake_over(tls_handler_t *h)
{
    return rtc_mbedtls_ssl_handshake_over(&h->ssl) != 0;
}

// Ends the session: reset, then tell the owner. false when the owner went away or reset meanwhile.
bool _fail(tls_handler_t *h)
{
    // Reset comes first, so on_connect(0) sees a handler ready for a fresh handshake; gen is read
    // after the reset, so only a further reset made by the hook counts as a change.
    trans_tls_handler_reset(h);
    const uint32_t gen = h->gen;
    const int rc = h->ops->on_connect(h->trans, 0);
    return rc == 0 && h->gen == gen;
}

// Application data already decrypted or arriving in ibuf. false when the session ended or the owner
// went away.
bool _read_app_data(tls_handler_t *h)
{
    // Captured once: an on_data call that resets the handler bumps gen, and the loop stops before
    // the library is used again.
    const uint32_t gen = h->gen;
    for (;;) {
        // Reads repeat until the library asks for more input, so every whole record already in
        // ibuf is drained in one call; each chunk handed to on_data is at most sizeof(rbuf) bytes.
        const int ret = mbedtls_ssl_read(&h->ssl, h->rbuf, sizeof(h->rbuf));
        if (ret > 0) {
            if (h->ops->on_data(h->trans, h->rbuf, (size_t)ret) != 0 || h->gen != gen) return false;
            continue;
        }
        if (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE) return true;
        // Return codes the wrapper classes as ticket messages carry no application data, and
        // reading simply goes on.
        if (rtc_mbedtls_ssl_read_is_ticket(ret)) continue;
        // A read of 0 is the end of the stream; close-notify and every other error end the session:
        // the library must not be used again before a reset.
        if (ret == 0 || ret == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY)
            RTC_LOGN(LM_TRANS, "[%s] tls session closed by peer\n", _name(h));
        else
            RTC_LOGE(LM_TRANS, "[%s] tls read failed ret=0x%x/%s\n", _name(h), (unsigned)-ret, _tls_err_str(ret));
        // Its result is not needed here: false is returned whether or not the owner stayed.
        _fail(h);
        return false;
    }
}

// Writes up to len bytes into the session: the count taken, 0 when the socket is backed up (the
// first record is then sealed and counted in `sealed`), or the library's fatal error.
int _write_some(tls_handler_t *h, const uint8_t *data, size_t len)
{
    // A record never outgrows wbuf, where a record held back by the socket is kept for its retry.
    const int max_payload = mbedtls_ssl_get_max_out_record_payload(&h->ssl);
    // Example: with a record payload limit of 4096, a call with len 10000 offers at most 4096
    // bytes, and the callers loop or queue the rest.
    if (max_payload > 0 && len > (size_t)max_payload) len = (size_t)max_payload;
    // Capping at wbuf_size keeps any record that _drain may later have to offer again within what
    // wbuf can hold.
    if (len > h->wbuf_size) len = h->wbuf_size;
    const int ret = mbedtls_ssl_write(&h->ssl, data, len);
    if (ret >= 0) return ret;
    // The record was sealed; the library expects the same bytes again once the socket drains.
    if (ret == MBEDTLS_ERR_SSL_WANT_WRITE) {
        // The clamped length is kept, since it is the exact count the library expects on the
        // retry.
        h->sealed = len;
        return 0;
    }
    RTC_LOGE(LM_TRANS, "tls write failed ret=0x%x/%s\n", (unsigned)-ret, _tls_err_str(ret));
    // broken makes trans_tls_send refuse further data and the next tick end the session through
    // _fail.
    h->broken = 1;
    return ret;
}

void _drain(tls_handler_t *h)
{
    while (ringbuf_getdatasize(h->obuf) > 0) {
        size_t n = (size_t)ringbuf_getdatasize(h->obuf);
        // A sealed record must be retried with exactly the bytes it was sealed from, so n becomes
        // the sealed count; otherwise at most wbuf_size queued bytes are taken.
        if (h->sealed)
            n = h->sealed;
        else if (n > h->wbuf_size)
            n = h->wbuf_size;
        // Peek rather than read: bytes leave obuf only after the library has taken them, below.
        ringbuf_peek(h->wbuf, n, h->obuf);
        const size_t sealed_before = h->sealed;
        // Cleared before the write so _write_some can record a new count; when the retry backs up
        // again, the earlier count is put back.
        h->sealed = 0;
        const int ret = _write_some(h, h->wbuf, n);
        if (ret < 0) return;
        if (ret == 0) {
            if (sealed_before) h->sealed = sealed_before;
            return;
        }
        ringbuf_pull(h->obuf, (size_t)ret);
        // A short take, such as a record limit below n, leaves the rest in obuf for the next tick.
        if ((size_t)ret < n) return;
    }
}

// One handshake step on bytes that arrived or a tick: 1 done, 0 waiting, -1 failed.
int _handshake_step(tls_handler_t *h)
{
    // After success was reported, further steps answer done without calling the library.
    if (h->connected) return 1;
    if (ringbuf_getdatasize(h->ibuf) > 0) RTC_LOGN(LM_TRANS, "tls handshake\n");
    int ret = mbedtls_ssl_handshake(&h->ssl);
    if (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE) return 0;
    if (ret != 0) {
        RTC_LOGE(LM_TRANS, "tls handshake failed ret=0x%x/%s\n", (unsigned)-ret, _tls_err_str(ret));
        _fail(h);
        return -1;
    }
    RTC_LOGN(LM_TRANS, "tls handshake success\n");
    // Verification flags are checked after a completed handshake as well; any flag set ends the
    // session through _fail.
    const uint32_t flags = mbedtls_ssl_get_verify_result(&h->ssl);
    if (flags != 0) {
        RTC_LOGE(LM_TRANS, "tls verify failed ret=0x%x/%s\n", flags, "certificate not trusted for this host");
        _fail(h);
        return -1;
    }
    RTC_LOGN(LM_TRANS, "tls verify cert success\n");
    h->connected = 1;
    const uint32_t gen = h->gen;
    // A hook that resets the handler or leaves ends the step here; 1 is still returned because
    // success was already reported.
    if (h->ops->on_connect(h->trans, 1) != 0 || h->gen != gen) return 1;
    // Application data may arrive in the same input as the last handshake flight, so it is read
    // now instead of waiting for more bytes.
    _read_app_data(h);
    return 1;
}

}  // namespace

extern "C" {

#ifdef VELMO_TESTING
void trans_tls_test_set_extra_ca(const char *pem)
{
    // A null pem stores an empty string, which handler creation treats as no extra root.
    _test_extra_ca() = pem ? pem : "";
}
#endif

int trans_tls_ringbuf_adjust_needed(ringbuf_handle_t ring, size_t len)
{
    // Free space must exceed len strictly; exactly len bytes free still makes the ring grow.
    if ((size_t)ringbuf_getfreesize(ring) > len) return 0;
    const size_t need = len + (size_t)ringbuf_getdatasize(ring);
    if (need > TLS_RING_MAX_SIZE) {
        RTC_LOGE(LM_TRANS, "reach ringbuf max_size\n");
        return -1;
    }
    // Example: 2000 bytes stored and 3000 more coming give need 5000 and a new size of 7500,
    // capped at TLS_RING_MAX_SIZE; a need above the cap fails without growing.
    size_t new_size = need + need / 2;
    if (new_size > TLS_RING_MAX_SIZE) new_size = TLS_RING_MAX_SIZE;
    if (ringbuf_expand(ring, new_size) != 0) {
        RTC_LOGE(LM_TRANS, "ringbuf expand failed, new_size=%u\n", (unsigned)new_size);
        return -1;
    }
    RTC_LOGN(LM_TRANS, "expand ringbuf to size=%u\n", (unsigned)new_size);
    return 0;
}

int trans_tls_output(void *ctx, const unsigned char *buf, size_t len)
{
    auto *h = static_cast<tls_handler_t *>(ctx);
    const ssize_t slen = h->ops->send(h->trans, buf, len);
    // Only a full take counts as sent; a short count or an error other than EAGAIN becomes
    // MBEDTLS_ERR_NET_SEND_FAILED, which _write_some then treats as fatal.
    if (slen == (ssize_t)len) {
        RTC_LOGD(LM_TRANS, "tls output data, len=%u slen=%d\n", (unsigned)len, (int)slen);
        return (int)len;
    }
    // A backed-up socket is not a broken session: the library retries the same record later.
    if (slen < 0 && errno == EAGAIN) return MBEDTLS_ERR_SSL_WANT_WRITE;
    RTC_LOGE(LM_TRANS, "tls output error, len=%u slen=%d\n", (unsigned)len, (int)slen);
    return MBEDTLS_ERR_NET_SEND_FAILED;
}

int trans_tls_input(void *ctx, unsigned char *buf, size_t len)
{
    auto *h = static_cast<tls_handler_t *>(ctx);
    const size_t stored = (size_t)ringbuf_getdatasize(h->ibuf);
    // An empty ibuf tells the library to wait; trans_tls_on_input refills it and steps again.
    if (stored == 0) return MBEDTLS_ERR_SSL_WANT_READ;
    const size_t n = len < stored ? len : stored;
    // At most len bytes are handed over, and the rest stays in ibuf for the library's next read.
    ringbuf_read(buf, n, h->ibuf);
    RTC_LOGD(LM_TRANS, "tls input data len=%u all=%u\n", (unsigned)n, (unsigned)stored);
    return (int)n;
}

void trans_tls_debug(void *ctx, int level, const char *file, int line, const char *text)
{
    (void)level;
    (void)file;
    (void)line;
    RTC_LOGD(LM_TRANS, "[tls][%s]%s", _name(static_cast<tls_handler_t *>(ctx)), text);
}

tls_handler_t *trans_tls_handler_create(const char *name, const char *domain, const tls_handler_ops_t *ops, void *owner)
{
    // Without ops or a domain there is nothing to report to or verify against, so no handler is
    // built.
    if (ops == nullptr || domain == nullptr) return nullptr;
    auto *h = static_cast<tls_handler_t *>(huro_calloc(1, sizeof(tls_handler_t)));
    h->trans = owner;
    h->ops = ops;
    h->timer = -1;
    h->name = huro_strdup(name ? name : "");
    h->domain = huro_strdup(domain);
    // Every library context is initialised before the first jump to fail, so
    // trans_tls_handler_destroy can free each of them whichever step failed.
    mbedtls_ssl_config_init(&h->conf);
    mbedtls_entropy_init(&h->entropy);
    mbedtls_ctr_drbg_init(&h->ctr_drbg);
    mbedtls_x509_crt_init(&h->cacert);
    mbedtls_ssl_init(&h->ssl);

    int ret = 0;
    h->ibuf = ringbuf_create(TLS_RING_INIT_SIZE);
    h->obuf = ringbuf_create(TLS_RING_INIT_SIZE);
    // wbuf matches the library's outgoing content length, so a whole record's plaintext fits in
    // it.
    h->wbuf_size = MBEDTLS_SSL_OUT_CONTENT_LEN;
    h->wbuf = static_cast<uint8_t *>(huro_malloc(h->wbuf_size));
    if (h->ibuf == nullptr || h->obuf == nullptr || h->wbuf == nullptr) {
        if (h->ibuf == nullptr)
            RTC_LOGE(LM_TRANS, "ibuf init failed\n");
        else if (h->obuf == nullptr)
            RTC_LOGE(LM_TRANS, "obuf init failed\n");
        else
            RTC_LOGE(LM_TRANS, "wbuf init failed\n");
        goto fail;
    }
    if ((ret = rtc_mbedtls_tls_global_init()) != 0 ||
        (ret = mbedtls_ctr_drbg_seed(&h->ctr_drbg, mbedtls_entropy_func, &h->entropy, nullptr, 0)) != 0) {
        RTC_LOGE(LM_TRANS, "tls seed failed ret=0x%x/%s\n", (unsigned)-ret, _tls_err_str(ret));
        goto fail;
    }
    // The two embedded root certificates are the only trust anchors, plus the test root when one
    // is set.
    if (mbedtls_x509_crt_parse(&h->cacert, reinterpret_cast<const unsigned char *>(GoDaddyRootG2), GoDaddyRootG2_len) !=
            0 ||
        mbedtls_x509_crt_parse(&h->cacert, reinterpret_cast<const unsigned char *>(DigiCertGlobalRootCA),
                               DigiCertGlobalRootCA_len) != 0) {
        RTC_LOGE(LM_TRANS, "tls parse cert failed\n");
        goto fail;
    }
#ifdef VELMO_TESTING
    if (!_test_extra_ca().empty() &&
        mbedtls_x509_crt_parse(&h->cacert, reinterpret_cast<const unsigned char *>(_test_extra_ca().c_str()),
                               _test_extra_ca().size() + 1) != 0) {
        RTC_LOGE(LM_TRANS, "tls parse cert failed\n");
        goto fail;
    }
#endif
    if ((ret = mbedtls_ssl_config_defaults(&h->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                           MBEDTLS_SSL_PRESET_DEFAULT)) != 0) {
        RTC_LOGE(LM_TRANS, "tls config failed\n");
        RTC_LOGE(LM_TRANS, "tls error, ret=%d/%s\n", ret, _tls_err_str(ret));
        goto fail;
    }
    // Required verification together with the host name set below makes both the chain and the
    // certificate's name part of the handshake.
    mbedtls_ssl_conf_authmode(&h->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    rtc_mbedtls_ssl_conf_min_tls12(&h->conf);
    mbedtls_ssl_conf_ca_chain(&h->conf, &h->cacert, nullptr);
    mbedtls_ssl_conf_rng(&h->conf, mbedtls_ctr_drbg_random, &h->ctr_drbg);
    mbedtls_ssl_conf_dbg(&h->conf, trans_tls_debug, h);
    if ((ret = mbedtls_ssl_setup(&h->ssl, &h->conf)) != 0 ||
        (ret = mbedtls_ssl_set_hostname(&h->ssl, h->domain)) != 0) {
        RTC_LOGE(LM_TRANS, "tls error, ret=%d/%s\n", ret, _tls_err_str(ret));
        goto fail;
    }
    // The handler itself is the I/O context, so both hooks reach its rings and the owner's send
    // hook; no receive-with-timeout hook is given.
    mbedtls_ssl_set_bio(&h->ssl, h, trans_tls_output, trans_tls_input, nullptr);
    return h;

fail:
    trans_tls_handler_destroy(h);
    return nullptr;
}

void trans_tls_handler_reset(tls_handler_t *h)
{
    if (h == nullptr) return;
    RTC_LOGN(LM_TRANS, "tls handler reset\n");
    // Emptying both rings keeps bytes of the old session away from the new one; configuration,
    // roots and the timer field are left as they are.
    ringbuf_clear(h->ibuf);
    ringbuf_clear(h->obuf);
    mbedtls_ssl_session_reset(&h->ssl);
    h->sealed = 0;
    h->connected = 0;
    h->broken = 0;
    h->active = 0;
    // Callers compare gen before and after a hook to notice this reset.
    ++h->gen;
}

void trans_tls_handler_destroy(tls_handler_t *h)
{
    if (h == nullptr) return;
    // close-notify is attempted only for a session reported connected whose writes have not
    // failed; it goes out through trans_tls_output and so through the owner's send hook.
    if (h->connected && !h->broken) mbedtls_ssl_close_notify(&h->ssl);
    if (h->ibuf) ringbuf_destroy(h->ibuf);
    if (h->obuf) ringbuf_destroy(h->obuf);
    huro_free(h->wbuf);
    mbedtls_x509_crt_free(&h->cacert);
    mbedtls_ssl_free(&h->ssl);
    mbedtls_ssl_config_free(&h->conf);
    mbedtls_ctr_drbg_free(&h->ctr_drbg);
    mbedtls_entropy_free(&h->entropy);
    huro_free(h->domain);
    huro_free(h->name);
    huro_free(h);
}

int trans_tls_is_handshake_over(tls_handler_t *h)
{
    return h != nullptr && _handshake_over(h);
}

int trans_tls_handshake(tls_handler_t *h)
{
    if (h == nullptr) return -1;
    // active lets trans_tls_on_input store bytes and lets ticks run steps; any reset clears it
    // again.
    h->active = 1;
    return _handshake_step(h);
}

int trans_tls_on_input(tls_handler_t *h, const uint8_t *data, size_t len)
{
    if (h == nullptr || data == nullptr || len == 0) return -1;
    // Bytes after the end of a session (an alert, the rest of a flight) wait for no one.
    if (!h->active) return 0;
    // Bytes that cannot be stored would leave a hole in the record stream: the session ends instead.
    if (trans_tls_ringbuf_adjust_needed(h->ibuf, len) != 0) {
        RTC_LOGE(LM_TRANS, "ibuf adjust failed!!!\n");
        _fail(h);
        return -1;
    }
    if (ringbuf_write(h->ibuf, data, len) < 0) {
        RTC_LOGE(LM_TRANS, "push data into ibuf failed\n");
        _fail(h);
        return -1;
    }
    // Once the handshake is over, stored input can only be application data.
    if (_handshake_over(h)) {
        _read_app_data(h);
        return 0;
    }
    // A session already reported connected whose handshake state reads as not over is ended
    // instead of being stepped again.
    if (h->connected) {
        _fail(h);
        return 0;
    }
    // The step's outcome reaches the owner through on_connect, so the input counts as accepted
    // either way.
    _handshake_step(h);
    return 0;
}

int trans_tls_send(tls_handler_t *h, const uint8_t *data, size_t len)
{
    if (h == nullptr || !h->connected || h->broken) return -1;
    const size_t queued = (size_t)ringbuf_getdatasize(h->obuf);
    // Queued plus new bytes are checked first, so a call that could not be queued whole is refused
    // before anything is written.
    if (queued + len > TLS_RING_MAX_SIZE) return -1;
    size_t done = 0;
    // Direct writes happen only with an empty queue, so new data never overtakes queued data.
    if (queued == 0) {
        while (done < len) {
            const int ret = _write_some(h, data + done, len - done);
            if (ret < 0) return ret;
            // The socket is backed up: a record covering data + done was sealed, and those bytes
            // lead obuf once the rest is queued below.
            if (ret == 0) break;
            done += (size_t)ret;
        }
        if (done == len) return (int)len;
    }
    // What was not written goes behind what is queued; a record sealed but not sent leads the queue.
    if (trans_tls_ringbuf_adjust_needed(h->obuf, len - done) != 0) return -1;
    if (ringbuf_write(h->obuf, data + done, len - done) < 0) return -1;
    return (int)len;
}

void trans_tls_on_tick(tls_handler_t *h)
{
    if (h == nullptr || !h->active) return;
    if (h->broken) {
        // A fatal write seen in trans_tls_send or _drain ends the session here on the timer,
        // outside the caller's send.
        _fail(h);
        return;
    }
    if (!_handshake_over(h)) {
        _handshake_step(h);
        return;
    }
    _drain(h);
}

size_t trans_tls_queued(const tls_handler_t *h)
{
    // A null handler reports nothing queued.
    return h ? (size_t)ringbuf_getdatasize(h->obuf) : 0;
}

}  // extern "C"
