// Sockets on message queues: registration of connecting, listening, datagram and stream sockets as I/O
// descriptors, the send paths from any thread, and dual-stack socket pairs.
#include <errno.h>
#include <stdarg.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "huro_fail.h"
#include "huro_iofd_internal.h"
#include "huro_mpq_internal.h"
#include "huro_socket.h"

namespace {

// Side data of a queued send. huro_send keeps only the flags; huro_sendto the whole record.
struct send_side {
    // The caller's send flags, and the only field of the record that huro_send passes along.
    // _sk_send_node ORs them with MSG_DONTWAIT, while _sk_send_direct uses them unchanged.
    uint32_t flags;
    uint32_t pad;
    // The destination, copied by value by huro_sendto. An addrlen of 0 sends with send() to the
    // connected peer instead of sendto().
    huro_sk_addr_t addr;
    uint32_t addrlen;
    uint32_t pad2;
};
// The asserts tie this layout to the side size the iofd reserves. Both send paths compare the side
// length against HURO_SENDTO_SIDE_SIZE to tell a full sendto record from the shorter flags-only
// side that huro_send hands over.
static_assert(sizeof(send_side) == HURO_SENDTO_SIDE_SIZE, "send side data is 144 bytes");
// Flags must stay first, because huro_send copies only sizeof(flags) bytes. The destination then
// begins at the 8-byte boundary that follows them.
static_assert(offsetof(send_side, addr) == 8, "the destination starts 8 bytes in");

// Side area of a datagram socket's read buffer.
struct dgram_side {
    // Filled by recvmsg with the datagram's source. addrlen holds the length the kernel reported,
    // and it is written only for a datagram that arrived whole.
    huro_sk_addr_t addr;
    uint32_t addrlen;
    uint32_t pad;
};
// Ties the layout to the side area that the dgram registration reserves behind each read buffer.
static_assert(sizeof(dgram_side) == HURO_DGRAM_SIDE_SIZE, "datagram side area is 136 bytes");

// A flood of oversized datagrams must not hold the queue inside one read call.
constexpr int kMaxDropsPerRead = 64;

// A process-wide count of datagrams dropped for MSG_TRUNC. It uses relaxed ordering because
// readers only take the number, through huro_dgram_truncated_count.
std::atomic<uint64_t> g_truncated_dgrams{0};

// Rounds up to the next multiple of 8. For example 13 gives 16, and 16 stays 16.
constexpr size_t _round8(size_t n)
{
    return (n + 7) & ~(size_t)7;
}

/* ---- read and write functions of the registrations ---- */

ssize_t _sk_recv(huro_fd_t fd, void *buf, size_t len, size_t, uintptr_t, uintptr_t *)
{
    // MSG_DONTWAIT keeps a read from blocking the queue's thread even on a blocking descriptor.
    // Errors come back as negative errno, and 0 (orderly shutdown on a stream) passes through
    // unchanged.
    ssize_t n = recv(fd, buf, len, MSG_DONTWAIT);
    return n < 0 ? -errno : n;
}

// With edge-triggered polling, giving up before EAGAIN needs the readiness re-armed, or the rest of the
// socket's queue would wait for the next datagram to arrive.
void _rearm_read(huro_fd_t fd)
{
    // Re-arms only a descriptor registered with the queue of the calling thread (q->qid matches
    // f->q). Any other descriptor is left alone.
    struct mp_queue *q = __mpq_this();
    struct file_obj *fo = fget(fd);
    if (!fo) return;
    auto *f = reinterpret_cast<struct iofd *>(fo);
    if (q && fo->mpq_fd && f->q == q->qid) {
        // EPOLL_CTL_MOD replaces the whole event mask, so EPOLLOUT is put back whenever a write
        // function is set. Without it, write readiness would be lost.
        uint32_t events = (uint32_t)EPOLLET | EPOLLIN | (f->write_f ? (uint32_t)EPOLLOUT : 0u);
        // The event data packs life_id in the upper 32 bits and the fd in the lower 32. For
        // example, life_id 3 and fd 9 give 0x0000000300000009.
        os_mp_ctl(q, EPOLL_CTL_MOD, fd, events, ((uint64_t)fo->life_id << 32) | (uint32_t)fd);
    }
    // Releases the reference that fget took.
    fput(fo);
}

// One datagram with its source address in the side area behind the buffer. A datagram that did not fit
// is dropped: delivering its first bytes as if complete would feed a decoder corrupt data.
ssize_t _sk_recvfrom(huro_fd_t fd, void *buf, size_t len, size_t extra_size, uintptr_t, uintptr_t *)
{
    // Without room for the address the datagram is read without one.
    auto *side = extra_size >= HURO_DGRAM_SIDE_SIZE ? reinterpret_cast<dgram_side *>(static_cast<uint8_t *>(buf) + len)
                                                    : nullptr;
    // Each turn either returns (a whole datagram or an error) or drops one truncated datagram. At
    // most kMaxDropsPerRead drops happen per call.
    for (int drops = 0; drops < kMaxDropsPerRead; drops++) {
        struct iovec iov = {buf, len};
        struct msghdr msg = {};
        if (side) {
            msg.msg_name = &side->addr;
            // recvmsg may store up to the full huro_sk_addr_t. msg is rebuilt each turn, so the
            // capacity is reset before every call.
            msg.msg_namelen = sizeof(side->addr);
        }
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        // MSG_TRUNC in msg_flags means the datagram was longer than len and the kernel discarded
        // the rest.
        ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
        if (n < 0) return -errno;
        if (!(msg.msg_flags & MSG_TRUNC)) {
            // Without a side area the address is not kept, and the datagram is still returned.
            if (side) side->addrlen = msg.msg_namelen;
            return n;
        }
        // The truncated datagram is already consumed by recvmsg. It is only counted, and the loop
        // reads the next one.
        iofd_count_truncated_dgram();
    }
    // After the limit, returning -EAGAIN makes the queue treat the socket as drained. The re-arm
    // makes the datagrams still queued raise a fresh edge.
    _rearm_read(fd);
    return -EAGAIN;
}

// The send record sits at the first 8-byte boundary after the payload. For example, buf at 0x1000
// with len 13 ends at 0x100d, so the record is at 0x1010. No side data gives null.
const send_side *_side_of(const void *buf, size_t len, size_t extra_size)
{
    if (extra_size == 0) return nullptr;
    auto end = reinterpret_cast<uintptr_t>(buf) + len;
    return reinterpret_cast<const send_side *>(_round8(end));
}

// Sends one backlog node: to its stored destination when it has one, with its stored flags.
ssize_t _sk_send_node(huro_fd_t fd, const void *buf, size_t len, size_t extra_size, uintptr_t, uintptr_t *)
{
    const send_side *side = _side_of(buf, len, extra_size);
    // MSG_DONTWAIT is added to the stored flags so a backlog flush never blocks the queue's
    // thread.
    int flags = MSG_DONTWAIT | (side ? (int)side->flags : 0);
    ssize_t n;
    // sendto is used only when the node holds a full record with a nonzero addrlen. A node queued
    // by huro_send carries a shorter side and goes through send().
    if (side && extra_size >= HURO_SENDTO_SIDE_SIZE && side->addrlen) {
        n = sendto(fd, buf, len, flags, &side->addr.sa, side->addrlen);
    } else {
        n = send(fd, buf, len, flags);
    }
    return n < 0 ? -errno : n;
}

// The direct send of huro_send/huro_sendto, with the caller's flags as given.
ssize_t _sk_send_direct(huro_fd_t fd, const void *buf, size_t len, const void *side_p, size_t side_len)
{
    // Both callers in this file pass a record, so side is read without a null check.
    auto *side = static_cast<const send_side *>(side_p);
    ssize_t n;
    // huro_send passes only sizeof(flags), so its sends always take send(). huro_sendto with
    // addrlen 0 also ends there.
    if (side_len >= HURO_SENDTO_SIDE_SIZE && side->addrlen) {
        n = sendto(fd, buf, len, (int)side->flags, &side->addr.sa, side->addrlen);
    } else {
        n = send(fd, buf, len, (int)side->flags);
    }
    return n < 0 ? -errno : n;
}

// accept(2) into the record at the read position; one record per connection.
ssize_t _sk_accept(huro_fd_t fd, void *buf, size_t len, size_t, uintptr_t, uintptr_t *)
{
    // Refuses a read position too small for one whole record, so no partial record is ever
    // written.
    if (len < sizeof(huro_accept_data_t)) return -EINVAL;
    auto *rec = static_cast<huro_accept_data_t *>(buf);
    for (;;) {
        // addrlen is reset before each try because accept() overwrites it with the actual length,
        // and a retry after EINTR needs the full capacity again.
        rec->addrlen = sizeof(rec->addr);
        huro_fd_t newsk = accept(fd, &rec->addr.sa, &rec->addrlen);
        if (newsk >= 0) {
            rec->newsk = newsk;
            // Returning exactly the record size advances the read position by one record per
            // accepted connection.
            return sizeof(huro_accept_data_t);
        }
        // A connection that its peer aborted while it waited ends nothing but itself.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Any other error returns as a negative errno. This includes EAGAIN when no connection is
        // pending.
        return -errno;
    }
}

// An empty data callback, passed at registration by the connect, listen and stream forms.
// _use_plain_data_f then clears the slot and installs the caller's callback.
void _no_data(void *, size_t, uintptr_t, uintptr_t *, void *) {}

/* ---- registration ---- */

enum class sk_kind { connect, listen, dgram, stream };

// Carries one registration's arguments, possibly to another queue's thread. It is built by the
// _*_req helpers, its argv is filled by _register_words, and its result is written back by
// _register_on_target.
struct sk_req {
    sk_kind kind;
    huro_fd_t fd;
    const huro_sk_addr_t *dest_addr;
    socklen_t addrlen;
    int timeo;
    int backlog;
    size_t max_pkt_size;
    huro_check_packet_t chk_pkt_f;
    // Stored untyped because each kind has its own callback signature. _register casts it back
    // according to kind.
    void *data_f;  // the kind's own callback type
    huro_fd_event_t event_f;
    uintptr_t argc;
    const uintptr_t *argv;
    // Holds _register's return value when registration runs through __mpq_call_argv on the target
    // queue.
    int result;
};

// Hands delivery to a callback without the side area (the stream and listen forms).
void _use_plain_data_f(huro_fd_t fd, huro_fd_data_t data_f)
{
    // Must follow a successful registration, since it takes the iofd by fd. Clearing data_f and
    // setting pub_data_f makes delivery skip the side area.
    auto *f = reinterpret_cast<struct iofd *>(fget(fd));
    f->data_f = nullptr;
    f->pub_data_f = data_f;
    fput(&f->fobj);
}

int _register(struct mp_queue *q, const sk_req *r)
{
    // Every kind requires a data callback, so a null one fails before anything is registered.
    if (!r->data_f) return -EINVAL;
    switch (r->kind) {
        case sk_kind::connect: {
            // The destination must fit in huro_sk_addr_t.
            if (!r->dest_addr || r->addrlen > sizeof(huro_sk_addr_t)) return -EINVAL;
            // The socket is registered before connect(), with IOFD_F_NOT_READY. Writes made before
            // the connection completes are then held as backlog, as the comment below relies on.
            int ret = __mpq_add_fd_argv(q, r->fd, r->timeo, r->max_pkt_size, 0, IOFD_F_NOT_READY, _sk_recv,
                                        _sk_send_node, r->chk_pkt_f, nullptr, _no_data, r->event_f, r->argc, r->argv);
            if (ret < 0) return ret;
            _use_plain_data_f(r->fd, reinterpret_cast<huro_fd_data_t>(r->data_f));
            // connect() succeeds immediately with 0. An in-progress result takes the EINPROGRESS
            // path below.
            if (connect(r->fd, &r->dest_addr->sa, r->addrlen) == 0) {
                // Connected at once: the flush clears the not-ready state and reports the writable event.
                auto *f = reinterpret_cast<struct iofd *>(fget(r->fd));
                __iofd_write_data(q, f);
                fput(&f->fobj);
                return 0;
            }
            // errno is saved before __mpq_del_fd, which could overwrite it.
            int err = errno;
            // EINPROGRESS keeps the registration in place, and completion arrives later through
            // the queue.
            if (err == EINPROGRESS) return 0;
            // Any other connect error removes the registration again, so the fd is left
            // unregistered on failure.
            __mpq_del_fd(q, r->fd);
            return -err;
        }
        case sk_kind::listen: {
            // listen() runs first, so a failing listen leaves nothing registered.
            if (listen(r->fd, r->backlog) != 0) return -errno;
            // A listener has no timeout and no write function. Each read is one accept record of
            // HURO_LISTEN_PKT_SIZE.
            int ret = __mpq_add_fd_argv(q, r->fd, -1, HURO_LISTEN_PKT_SIZE, 0, IOFD_F_LISTEN, _sk_accept, nullptr,
                                        nullptr, nullptr, _no_data, r->event_f, r->argc, r->argv);
            if (ret < 0) return ret;
            _use_plain_data_f(r->fd, reinterpret_cast<huro_fd_data_t>(r->data_f));
            return 0;
        }
        // Unlike the other kinds, dgram keeps data_f as the iofd's own callback, so it receives
        // the side area with the source address.
        case sk_kind::dgram:
            // The source address goes to the side area, which the iofd hands to its data callback.
            return __mpq_add_fd_argv(q, r->fd, -1, r->max_pkt_size, HURO_DGRAM_SIDE_SIZE, 0, _sk_recvfrom,
                                     _sk_send_node, nullptr, nullptr, reinterpret_cast<iofd_data_t>(r->data_f),
                                     r->event_f, r->argc, r->argv);
        // Same as connect but without the not-ready state or connect(). The socket is taken as
        // already usable.
        case sk_kind::stream: {
            int ret = __mpq_add_fd_argv(q, r->fd, -1, r->max_pkt_size, 0, 0, _sk_recv, _sk_send_node, r->chk_pkt_f,
                                        nullptr, _no_data, r->event_f, r->argc, r->argv);
            if (ret < 0) return ret;
            _use_plain_data_f(r->fd, reinterpret_cast<huro_fd_data_t>(r->data_f));
            return 0;
        }
    }
    // Reached only for a kind value outside the enum.
    return -EINVAL;
}

// Runs on the target queue's thread. argv[0] carries the caller's sk_req pointer, and the result
// is written into it.
void _register_on_target(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *argv)
{
    auto *req = reinterpret_cast<sk_req *>(argv[0]);
    req->result = _register(__mpq_this(), req);
}

// The label passed to __mpq_call_argv for each kind's cross-queue registration.
const char *_target_name(sk_kind kind)
{
    switch (kind) {
        case sk_kind::connect:
            return "____target_q_connect";
        case sk_kind::listen:
            return "____target_q_listen";
        case sk_kind::dgram:
            return "____target_q_add_dgram_sk";
        case sk_kind::stream:
            return "____target_q_add_stream_sk";
    }
    return nullptr;
}

// Runs the registration on the calling thread's queue (on_q false) or on queue qid.
int _register_words(bool on_q, huro_mpq_t qid, sk_req *req, va_list args)
{
    // argc is checked before any va_arg read, so no more than HURO_MPQ_MAX_ARGS words are ever
    // taken.
    if (req->argc > HURO_MPQ_MAX_ARGS) return huro::fail_neg(-E2BIG);
    if (req->fd < 0) return huro::fail_neg(-EBADF);
    // req->argv points into this frame. Both branches below finish with req before returning.
    uintptr_t words[HURO_MPQ_MAX_ARGS];
    // Each variadic word is read as uintptr_t, so callers must pass argc values of that size.
    for (uintptr_t i = 0; i < req->argc; i++) words[i] = va_arg(args, uintptr_t);
    req->argv = words;
    if (!on_q) {
        // Without on_q, the calling thread's queue is used (created if it has none) and
        // registration runs directly.
        struct mp_queue *q = __get_or_create_current();
        if (!q) return huro::fail_neg(-EINVAL);
        int ret = _register(q, req);
        return ret < 0 ? huro::fail_neg(ret) : 0;
    }
    // A none handle is refused. __mpq_get_or_this takes the queue and __mpq_put_or_this releases
    // it after the call.
    struct mp_queue *q = huro_handle_is_none(qid) ? nullptr : __mpq_get_or_this(qid);
    if (!q) return huro::fail_neg(-EINVAL);
    uintptr_t call_words[1] = {(uintptr_t)req};
    int ret = __mpq_call_argv(q, HURO_HANDLE_NONE, _target_name(req->kind), _register_on_target, 1, call_words);
    __mpq_put_or_this(q);
    // A failed call returns -1 as it is, without passing through fail_neg.
    if (ret < 0) return -1;
    // Otherwise the outcome is the registration's own result, taken from req.
    return req->result < 0 ? huro::fail_neg(req->result) : 0;
}

/* ---- dual-stack choice ---- */

// The socket of the pair and the destination it sends to, translated with the calling queue's prefix.
int _choose(const huro_ip_sk_t *sk, const huro_sk_addr_t *dest, huro_fd_t *fd, huro_sk_addr_t *out)
{
    // An IPv6 destination prefers the v6 socket. Without one, it uses the v4 socket only if
    // ipv6_sk_addr_to_ipv4 converts the address (returns 0).
    if (dest->sa.sa_family == AF_INET6) {
        if (sk->v6 >= 0) {
            *fd = sk->v6;
            *out = *dest;
            return 0;
        }
        if (sk->v4 >= 0 && ipv6_sk_addr_to_ipv4(out, dest) == 0) {
            *fd = sk->v4;
            return 0;
        }
        return -EINVAL;
    }
    // An IPv4 destination prefers the v4 socket, or else is rewritten into IPv6 form for the v6
    // socket. That conversion's result is not checked.
    if (dest->sa.sa_family == AF_INET) {
        if (sk->v4 >= 0) {
            *fd = sk->v4;
            *out = *dest;
            return 0;
        }
        if (sk->v6 >= 0) {
            ipv6_sk_addr_from_ipv4(out, dest);
            *fd = sk->v6;
            return 0;
        }
    }
    // Other families, or no fitting socket, give -EINVAL.
    return -EINVAL;
}

// One request record per kind of socket registration.
sk_req _connect_req(huro_fd_t fd, const huro_sk_addr_t *dest_addr, socklen_t addrlen, int timeo, size_t max_pkt_size,
                    huro_check_packet_t chk_pkt_f, huro_fd_data_t data_f, huro_fd_event_t event_f, uintptr_t argc)
{
    // Fields follow sk_req's order. backlog is 0, argv stays null until _register_words fills it,
    // and result starts at 0.
    return sk_req{sk_kind::connect, fd, dest_addr, addrlen, timeo, 0, max_pkt_size, chk_pkt_f,
                  reinterpret_cast<void *>(data_f), event_f, argc, nullptr, 0};
}

sk_req _listen_req(huro_fd_t fd, int backlog, huro_sk_accepted_t accepted_f, huro_fd_event_t event_f, uintptr_t argc)
{
    // A listener has no timeout and no packet check, and its packet size is fixed to one accept
    // record.
    return sk_req{sk_kind::listen, fd, nullptr, 0, -1, backlog, HURO_LISTEN_PKT_SIZE, nullptr,
                  reinterpret_cast<void *>(accepted_f), event_f, argc, nullptr, 0};
}

sk_req _dgram_req(huro_fd_t fd, size_t max_pkt_size, huro_dgram_sk_data_t data_f, huro_fd_event_t event_f,
                  uintptr_t argc)
{
    // A datagram socket has no timeout, no packet check and no destination.
    return sk_req{sk_kind::dgram, fd, nullptr, 0, -1, 0, max_pkt_size, nullptr, reinterpret_cast<void *>(data_f),
                  event_f, argc, nullptr, 0};
}

sk_req _stream_req(huro_fd_t fd, size_t max_pkt_size, huro_check_packet_t chk_pkt_f, huro_fd_data_t data_f,
                   huro_fd_event_t event_f, uintptr_t argc)
{
    return sk_req{sk_kind::stream, fd, nullptr, 0, -1, 0, max_pkt_size, chk_pkt_f, reinterpret_cast<void *>(data_f),
                  event_f, argc, nullptr, 0};
}

// dest is a local here. req points at it, which holds because _register_words finishes before this
// frame ends.
int _ip_sk_connect(bool on_q, huro_mpq_t qid, const huro_ip_sk_t *sk, const huro_sk_addr_t *dest_addr, int timeo,
                   size_t max_pkt_size, huro_check_packet_t chk_pkt_f, huro_fd_data_t data_f, huro_fd_event_t event_f,
                   uintptr_t argc, va_list args)
{
    huro_fd_t fd;
    huro_sk_addr_t dest;
    int ret = _choose(sk, dest_addr, &fd, &dest);
    if (ret < 0) return huro::fail_neg(ret);
    sk_req req =
        _connect_req(fd, &dest, huro_sk_addr_len(&dest), timeo, max_pkt_size, chk_pkt_f, data_f, event_f, argc);
    return _register_words(on_q, qid, &req, args);
}

}  // namespace

extern "C" {

// These wrappers return the system call's result unchanged: -1 with errno on failure.
huro_fd_t huro_socket(int domain, int type, int protocol)
{
    return socket(domain, type, protocol);
}

int huro_bind(huro_fd_t sockfd, const huro_sk_addr_t *addr, socklen_t addrlen)
{
    return bind(sockfd, &addr->sa, addrlen);
}

int huro_getsockname(huro_fd_t sockfd, huro_sk_addr_t *addr, socklen_t *addrlen)
{
    return getsockname(sockfd, &addr->sa, addrlen);
}

int huro_getpeername(huro_fd_t sockfd, huro_sk_addr_t *addr, socklen_t *addrlen)
{
    return getpeername(sockfd, &addr->sa, addrlen);
}

int huro_getsockopt(huro_fd_t sockfd, int level, int optname, void *optval, socklen_t *optlen)
{
    return getsockopt(sockfd, level, optname, optval, optlen);
}

int huro_setsockopt(huro_fd_t sockfd, int level, int optname, const void *optval, socklen_t optlen)
{
    return setsockopt(sockfd, level, optname, optval, optlen);
}

// Each registration and its _on_q form differ only in the queue that takes the socket.
#define HURO_SK_REGISTER(on_q, qid, req)                       \
    do {                                                       \
        va_list args;                                          \
        va_start(args, argc);                                  \
        int ret = _register_words((on_q), (qid), &(req), args); \
        va_end(args);                                          \
        return ret;                                            \
    } while (0)

// Registers on the calling thread's queue.
int huro_mpq_connect(huro_fd_t fd, const huro_sk_addr_t *dest_addr, socklen_t addrlen, int timeo, size_t max_pkt_size,
                     huro_check_packet_t chk_pkt_f, huro_fd_data_t data_f, huro_fd_event_t event_f, uintptr_t argc, ...)
{
    sk_req req = _connect_req(fd, dest_addr, addrlen, timeo, max_pkt_size, chk_pkt_f, data_f, event_f, argc);
    HURO_SK_REGISTER(false, HURO_HANDLE_NONE, req);
}

// Registers on queue qid, running the registration on that queue's thread.
int huro_mpq_connect_on_q(huro_mpq_t qid, huro_fd_t fd, const huro_sk_addr_t *dest_addr, socklen_t addrlen, int timeo,
                          size_t max_pkt_size, huro_check_packet_t chk_pkt_f, huro_fd_data_t data_f,
                          huro_fd_event_t event_f, uintptr_t argc, ...)
{
    sk_req req = _connect_req(fd, dest_addr, addrlen, timeo, max_pkt_size, chk_pkt_f, data_f, event_f, argc);
    HURO_SK_REGISTER(true, qid, req);
}

// accepted_f is stored as a plain callback, and each accepted connection arrives as one
// huro_accept_data_t record.
int huro_mpq_listen(huro_fd_t fd, int backlog, huro_sk_accepted_t accepted_f, huro_fd_event_t event_f, uintptr_t argc,
                    ...)
{
    sk_req req = _listen_req(fd, backlog, accepted_f, event_f, argc);
    HURO_SK_REGISTER(false, HURO_HANDLE_NONE, req);
}

int huro_mpq_listen_on_q(huro_mpq_t qid, huro_fd_t fd, int backlog, huro_sk_accepted_t accepted_f,
                         huro_fd_event_t event_f, uintptr_t argc, ...)
{
    sk_req req = _listen_req(fd, backlog, accepted_f, event_f, argc);
    HURO_SK_REGISTER(true, qid, req);
}

// data_f receives each datagram together with the side area holding its source address.
int huro_mpq_add_dgram_socket(huro_fd_t fd, size_t max_pkt_size, huro_dgram_sk_data_t data_f, huro_fd_event_t event_f,
                              uintptr_t argc, ...)
{
    sk_req req = _dgram_req(fd, max_pkt_size, data_f, event_f, argc);
    HURO_SK_REGISTER(false, HURO_HANDLE_NONE, req);
}

int huro_mpq_add_dgram_socket_on_q(huro_mpq_t qid, huro_fd_t fd, size_t max_pkt_size, huro_dgram_sk_data_t data_f,
                                   huro_fd_event_t event_f, uintptr_t argc, ...)
{
    sk_req req = _dgram_req(fd, max_pkt_size, data_f, event_f, argc);
    HURO_SK_REGISTER(true, qid, req);
}

// chk_pkt_f is passed through to the iofd registration for packet checking.
int huro_mpq_add_stream_socket(huro_fd_t fd, size_t max_pkt_size, huro_check_packet_t chk_pkt_f, huro_fd_data_t data_f,
                               huro_fd_event_t event_f, uintptr_t argc, ...)
{
    sk_req req = _stream_req(fd, max_pkt_size, chk_pkt_f, data_f, event_f, argc);
    HURO_SK_REGISTER(false, HURO_HANDLE_NONE, req);
}

int huro_mpq_add_stream_socket_on_q(huro_mpq_t qid, huro_fd_t fd, size_t max_pkt_size, huro_check_packet_t chk_pkt_f,
                                    huro_fd_data_t data_f, huro_fd_event_t event_f, uintptr_t argc, ...)
{
    sk_req req = _stream_req(fd, max_pkt_size, chk_pkt_f, data_f, event_f, argc);
    HURO_SK_REGISTER(true, qid, req);
}

#undef HURO_SK_REGISTER

// Called by _sk_recvfrom once per dropped datagram.
void iofd_count_truncated_dgram(void)
{
    g_truncated_dgrams.fetch_add(1, std::memory_order_relaxed);
}

// The total since process start. It is never reset here.
uint64_t huro_dgram_truncated_count(void)
{
    return g_truncated_dgrams.load(std::memory_order_relaxed);
}

ssize_t huro_send(huro_fd_t fd, const void *buf, size_t len, int flags)
{
    // The record is zeroed, but only sizeof(flags) is passed, so the backlog node keeps just the
    // flags and sends go through send().
    send_side side = {};
    side.flags = (uint32_t)flags;
    // iofd_write_on_owner takes the labelled call for the owner queue and _sk_send_direct for a
    // direct send.
    return iofd_write_on_owner(fd, "____target_q_send", buf, len, &side, sizeof(side.flags), _sk_send_direct);
}

ssize_t huro_sendto(huro_fd_t fd, const void *buf, size_t len, int flags, const huro_sk_addr_t *dest_addr,
                    socklen_t addrlen)
{
    // The destination is kept by value in a fixed slot of the backlog node.
    if (addrlen > sizeof(huro_sk_addr_t) || (addrlen && !dest_addr)) return huro::fail_neg(-EINVAL);
    // Zeroed, so bytes past addrlen and the padding carry no stale data.
    send_side side = {};
    side.flags = (uint32_t)flags;
    // Only addrlen bytes are copied. A 16-byte sockaddr_in fills the start of addr, and the rest
    // stays zero.
    if (addrlen) memcpy(&side.addr, dest_addr, addrlen);
    side.addrlen = addrlen;
    // The whole record goes along, so the send path sees addrlen and uses sendto.
    return iofd_write_on_owner(fd, "____target_q_sendto", buf, len, &side, sizeof(side), _sk_send_direct);
}

void huro_ip_addr_init(huro_ip_addr_t *addr)
{
    // A zero family marks that half as unset, and huro_ip_sk_bind then skips it.
    memset(addr, 0, sizeof(*addr));
}

// Binds each open socket whose address has a family set. It returns the number of successful binds
// (1 or 2), or -1 when none succeeded. One failure is hidden if the other bind works.
int huro_ip_sk_bind(const huro_ip_sk_t *sk, const huro_ip_addr_t *addr)
{
    int binds = 0;
    if (sk->v4 >= 0 && addr->v4.sin_family != 0 &&
        bind(sk->v4, reinterpret_cast<const struct sockaddr *>(&addr->v4), sizeof(addr->v4)) == 0)
        binds++;
    if (sk->v6 >= 0 && addr->v6.sin6_family != 0 &&
        bind(sk->v6, reinterpret_cast<const struct sockaddr *>(&addr->v6), sizeof(addr->v6)) == 0)
        binds++;
    return binds ? binds : -1;
}

int huro_ip_sk_addr_init_with_port(huro_sk_addr_t *sk_addr, int af, uint16_t port)
{
    // Only AF_INET and AF_INET6 are accepted.
    if (af != AF_INET && af != AF_INET6) return huro::fail_neg(-EINVAL);
    // Zeroing leaves the wildcard address, and the port is stored in network byte order.
    memset(sk_addr, 0, sizeof(*sk_addr));
    if (af == AF_INET) {
        sk_addr->in.sin_family = AF_INET;
        sk_addr->in.sin_port = htons(port);
    } else {
        sk_addr->in6.sin6_family = AF_INET6;
        sk_addr->in6.sin6_port = htons(port);
    }
    return 0;
}

int huro_ip_sk_bind_port_only(huro_fd_t fd, int af, uint16_t port)
{
    huro_sk_addr_t addr;
    if (huro_ip_sk_addr_init_with_port(&addr, af, port) < 0) return -1;
    // The length comes from the address family, so a v4 bind passes the shorter form.
    return bind(fd, &addr.sa, huro_sk_addr_len(&addr));
}

// _ip_sk_connect picks the pair's socket and converts the destination, then registers a connect on
// the calling thread's queue.
int huro_mpq_ip_sk_connect(const huro_ip_sk_t *sk, const huro_sk_addr_t *dest_addr, int timeo, size_t max_pkt_size,
                           huro_check_packet_t chk_pkt_f, huro_fd_data_t data_f, huro_fd_event_t event_f,
                           uintptr_t argc, ...)
{
    va_list args;
    va_start(args, argc);
    int ret = _ip_sk_connect(false, HURO_HANDLE_NONE, sk, dest_addr, timeo, max_pkt_size, chk_pkt_f, data_f, event_f,
                             argc, args);
    va_end(args);
    return ret;
}

// Same as huro_mpq_ip_sk_connect, but registers on queue qid.
int huro_mpq_ip_sk_connect_on_q(huro_mpq_t qid, const huro_ip_sk_t *sk, const huro_sk_addr_t *dest_addr, int timeo,
                                size_t max_pkt_size, huro_check_packet_t chk_pkt_f, huro_fd_data_t data_f,
                                huro_fd_event_t event_f, uintptr_t argc, ...)
{
    va_list args;
    va_start(args, argc);
    int ret = _ip_sk_connect(true, qid, sk, dest_addr, timeo, max_pkt_size, chk_pkt_f, data_f, event_f, argc, args);
    va_end(args);
    return ret;
}

// _choose picks the pair's socket and converts the destination, then sends through huro_sendto
// with the converted address and its own length.
ssize_t huro_ip_sk_sendto(const huro_ip_sk_t *sk, const void *buf, size_t len, int flags,
                          const huro_sk_addr_t *dest_addr)
{
    huro_fd_t fd;
    huro_sk_addr_t dest;
    int ret = _choose(sk, dest_addr, &fd, &dest);
    if (ret < 0) return huro::fail_neg(ret);
    return huro_sendto(fd, buf, len, flags, &dest, huro_sk_addr_len(&dest));
}

// Closes each open socket and marks both -1, so a second call closes nothing.
void huro_ip_sk_close(huro_ip_sk_t *sk)
{
    if (sk->v4 >= 0) huro_close(sk->v4);
    if (sk->v6 >= 0) huro_close(sk->v6);
    sk->v4 = -1;
    sk->v6 = -1;
}

}  // extern "C"
