/*
 * Attaches file descriptors to a message queue and runs their I/O on that queue's thread. Each
 * descriptor gets one allocation holding its record, its copied argument words, its read buffer
 * and its side area. That allocation is installed in the descriptor table, registered
 * edge-triggered with the queue's poller and linked on the queue's list. The loop hands poller
 * events to _fd_event, which flushes the write backlog, runs the read loop that frames and
 * delivers packets, and reports errors and hang-ups before closing. Adds on a named queue, writes,
 * closes and removals travel as synchronous calls onto the owning queue, which run inline when
 * that queue is the caller's own.
 */
#include <errno.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "huro_fail.h"
#include "huro_iofd_internal.h"
#include "huro_log.h"
#include "huro_mm.h"
#include "huro_mpq_timer.h"
#include "huro_time.h"

namespace {

// Compaction thresholds of a framed read buffer.
constexpr size_t kMinFreeTail = 1024;
constexpr size_t kSmallRest = 96;

// Rounds up to a multiple of 8: 13 becomes 16 and 16 stays 16. This keeps the argument words,
// buffer and side data 8-aligned within the one allocation.
constexpr size_t _round8(size_t n)
{
    return (n + 7) & ~(size_t)7;
}

// A framed descriptor has twice the packet size of read room, matching the allocation in
// __mpq_add_fd_argv.
size_t _buffer_size(const struct iofd *f)
{
    return f->chk_pkt_f ? 2 * f->max_pkt_size : f->max_pkt_size;
}

// The side area sits right after the read buffer in the record's allocation; there is none without
// extra bytes.
void *_side_area(struct iofd *f)
{
    return f->r_extra_size ? f->r_head + _buffer_size(f) : nullptr;
}

// fd 7 with life id 3 gives (3 << 32) | 7. _fd_event splits this back apart to recognize an event
// for a number that has since been reused.
uint64_t _event_data(const struct iofd *f)
{
    return ((uint64_t)f->fobj.life_id << 32) | (uint32_t)f->fobj.fd;
}

bool _closed(const struct iofd *f)
{
    // _detach sets the number to -1. Code checks this after every callback, because a callback may
    // close its own descriptor.
    return f->fobj.fd < 0;
}

/* ---- record ---- */

void _free_node(struct w_buffer_node *node)
{
    huro_free(node);
}

// The file object's destructor: the backlog goes with the record.
void _iofd_dtor(void *obj)
{
    // Each backlog node was a separate allocation from _queue_bytes, so each is freed here before
    // the record itself goes.
    auto *f = static_cast<struct iofd *>(obj);
    struct w_buffer_node *node = f->w_q.head;
    while (node) {
        struct w_buffer_node *next = node->next;
        _free_node(node);
        node = next;
    }
    f->w_q = {};
}

void _stop_connect_timer(struct iofd *f)
{
    if (huro_handle_is_none(f->timer)) return;
    huro_mpq_kill_timer(f->timer);
    f->timer = HURO_HANDLE_NONE;
}

// Takes the descriptor off its queue: off the poller, out of the table and the queue's list; closes it
// when asked. The table's reference is dropped; the caller still holds its own.
void _detach(struct mp_queue *q, struct iofd *f, bool close_it)
{
    // The number is kept because fobj.fd becomes -1 before the close below.
    huro_fd_t fd = f->fobj.fd;
    _stop_connect_timer(f);
    os_mp_ctl(q, EPOLL_CTL_DEL, fd, 0, 0);
    // The table's reference is dropped only if remove_fd found this record installed.
    bool removed = remove_fd(&f->fobj) == 0;
    list_del(&f->node);
    q->iofd_count--;
    if (close_it) close(fd);
    // The number is cleared before the reference is dropped, so anyone still holding the record
    // sees it closed.
    f->fobj.fd = -1;
    if (removed) fput(&f->fobj);
}

// Closes the descriptor on its owner without reporting an event.
void _close_now(struct mp_queue *q, struct iofd *f)
{
    // The extra reference keeps the record alive across the fput in _detach, which may drop its
    // last other reference; it is dropped right after.
    huro_atomic_inc(&f->fobj.usage);
    _detach(q, f, true);
    fput(&f->fobj);
}

/* ---- reading ---- */

// Moves the bytes not yet delivered to the start of the buffer.
void _compact(struct iofd *f)
{
    // With r_head at 0, r_data at 100 and r_tail at 150, the 50 undelivered bytes move to 0, and
    // r_data becomes 0 and r_tail 50.
    size_t rest = (size_t)(f->r_tail - f->r_data);
    if (f->r_data != f->r_head) memmove(f->r_head, f->r_data, rest);
    f->r_data = f->r_head;
    f->r_tail = f->r_head + rest;
}

bool _framed_needs_compaction(const struct iofd *f)
{
    size_t used = (size_t)(f->r_tail - f->r_head);
    size_t consumed = (size_t)(f->r_data - f->r_head);
    size_t rest = (size_t)(f->r_tail - f->r_data);
    // With max 4096 (capacity 8192): 7300 bytes used leaves 892 free, so it compacts; 5000
    // consumed with 300 left compacts; 80 left with 2100 consumed (at least 2048) compacts too.
    // used never exceeds capacity, so the subtraction cannot wrap.
    return 2 * f->max_pkt_size - used < kMinFreeTail || (consumed > f->max_pkt_size && rest < kMinFreeTail) ||
           (rest <= kSmallRest && consumed >= f->max_pkt_size / 2);
}

enum class deliver_result { more, read_on, stop };

// Hands every complete packet to the owner. read_on: go on reading; stop: the descriptor was ended, a
// callback closed it, or a stream reached its end.
deliver_result _deliver(struct mp_queue *q, struct iofd *f)
{
    for (;;) {
        size_t avail = (size_t)(f->r_tail - f->r_data);
        // Unframed, all bytes on hand form one delivery.
        size_t len = avail;
        if (f->chk_pkt_f) {
            len = 0;
            if (avail > 0) {
                // The framing function returns the length of the first complete packet, 0 while it
                // is incomplete, or a negative error; a length beyond the bytes on hand is refused
                // with -EINVAL.
                ssize_t l = f->chk_pkt_f(f->r_data, avail, f->argc, f->argv);
                if (l < 0) {
                    f_event_and_close(q, f, (int)l);
                    return deliver_result::stop;
                }
                if ((size_t)l > avail) {
                    f_event_and_close(q, f, -EINVAL);
                    return deliver_result::stop;
                }
                len = (size_t)l;
            }
        }
        bool eos = (f->flags & IOFD_F_EOS) != 0;
        // At the end of input with nothing left, the callbacks still run once with length 0 so the
        // owner sees the end.
        if (len > 0 || eos) {
            if (f->post_f) f->post_f(f->r_data, len, f->argc, f->argv);
            if (f->data_f) {
                f->data_f(f->r_data, len, f->argc, f->argv, _side_area(f));
            } else {
                f->pub_data_f(f->r_data, len, f->argc, f->argv);
            }
            mpq_reset_curr_frame(q);
            // This check comes before r_data moves, since a callback may have closed the
            // descriptor.
            if (_closed(f)) return deliver_result::stop;
            f->r_data += len;
        }
        if (len > 0) continue;
        if (eos) {
            // An empty datagram is a packet like any other; a stream that ended is read no more, whether
            // or not its owner closes it (another read would only find the end again).
            if (!(f->flags & IOFD_F_MESSAGES) || f->chk_pkt_f) return deliver_result::stop;
            // For an unframed datagram socket, EOS only marks an empty datagram, so it is cleared
            // and reading goes on.
            f->flags &= ~IOFD_F_EOS;
        }
        return deliver_result::read_on;
    }
}

void ____iofd_read_more(const huro_ts_t *, huro_refobj_t, uintptr_t argc, uintptr_t *argv);

// Leaves the rest of the read loop to the next turn of the queue.
void _read_later(struct mp_queue *q, struct iofd *f)
{
    // At most one deferred read is queued per descriptor.
    if (f->flags & IOFD_F_READ_MORE) return;
    // A queue being torn down drains its functions until none is left: it must not be fed forever.
    if (q->terminated.load(std::memory_order_acquire)) return;
    // The number and life id let the deferred call tell whether the number still names this
    // record.
    uintptr_t words[2] = {(uintptr_t)f->fobj.fd, f->fobj.life_id};
    f->flags |= IOFD_F_READ_MORE;
    // no_fail, because this thread queues onto its own queue, which _wait_for_room refuses with
    // EAGAIN when that queue is full.
    __mpq_queue_no_fail_argv(q, HURO_HANDLE_NONE, HURO_HANDLE_NONE, "____iofd_read_more", ____iofd_read_more, 2, words);
}

// The read loop of one dispatch: 0, 1 when it stopped at its read budget, or a negative value when the
// descriptor was ended.
int _read_loop(struct mp_queue *q, struct iofd *f)
{
    // A stream that reached its end has nothing more to read; datagram sockets go on.
    if ((f->flags & IOFD_F_EOS) && !(f->flags & IOFD_F_MESSAGES)) return 0;
    if (!f->read_f) return 0;
    size_t cap = _buffer_size(f);
    // The poller is edge-triggered, so reading goes on until EAGAIN: bytes left unread bring no
    // new event. Past the budget, the rest is handed to the next turn.
    for (int reads = 0;; reads++) {
        deliver_result d = _deliver(q, f);
        if (d == deliver_result::stop) return _closed(f) ? -1 : 0;
        // Unframed delivery leaves nothing undelivered, so compacting just rewinds the pointers; a
        // framed buffer moves its bytes only past the thresholds.
        if (!f->chk_pkt_f || _framed_needs_compaction(f)) _compact(f);
        if (reads == IOFD_READS_PER_DISPATCH) {
            _read_later(q, f);
            return 1;
        }
        size_t room = cap - (size_t)(f->r_tail - f->r_head);
        if (room == 0) {
            // The framing function still wants more, but the whole buffer holds one unfinished frame.
            f_event_and_close(q, f, -EMSGSIZE);
            return -EMSGSIZE;
        }
        ssize_t n = f->read_f(f->fobj.fd, f->r_tail, room, f->r_extra_size, f->argc, f->argv);
        // Nothing more is on hand; the next edge brings the next read.
        if (n == -EAGAIN || n == -EWOULDBLOCK) return 0;
        if (n < 0) {
            f_event_and_close(q, f, (int)n);
            return (int)n;
        }
        // A 0 read is the end of a stream or an empty datagram; the next pass of the loop delivers
        // it.
        if (n == 0) {
            f->flags |= IOFD_F_EOS;
        } else {
            f->r_tail += n;
        }
    }
}

void ____iofd_read_more(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *argv)
{
    struct mp_queue *q = __mpq_this();
    struct file_obj *fo = fget((int)argv[0]);
    if (!fo) return;
    auto *f = reinterpret_cast<struct iofd *>(fo);
    // Runs only if the number is still an mpq descriptor with the same life and the deferred flag
    // is set; a closed and reused number is left alone.
    if (fo->mpq_fd && fo->life_id == (uint32_t)argv[1] && (f->flags & IOFD_F_READ_MORE)) {
        f->flags &= ~IOFD_F_READ_MORE;
        int ret = _read_loop(q, f);
        // A hang-up held back by _fd_event is reported once the read loop drains (0); if the
        // budget stops it again (1), it stays pending.
        if (ret == 0 && (f->flags & IOFD_F_HUP_PENDING) && !_closed(f)) {
            f->flags &= ~IOFD_F_HUP_PENDING;
            f_event_and_close(q, f, HURO_FD_EV_HUP);
        }
    }
    fput(fo);
}

/* ---- writing ---- */

void _queue_bytes(struct iofd *f, const void *buf, size_t len, const void *side, size_t side_len)
{
    size_t bytes_off = sizeof(struct w_buffer_node);
    // The bytes follow the node header and the side data starts at the next 8-aligned offset; with
    // len 5 after a header of H bytes, the side data starts at round8(H + 5).
    size_t side_off = _round8(bytes_off + len);
    size_t size = iofd_backlog_node_size(len, side_len);
    auto *node = static_cast<struct w_buffer_node *>(huro_malloc(size));
    auto *base = reinterpret_cast<uint8_t *>(node);
    node->next = nullptr;
    node->w_data = base + bytes_off;
    node->w_tail = node->w_data + len;
    node->w_extra_size = side_len;
    if (len) memcpy(node->w_data, buf, len);
    if (side_len) memcpy(base + side_off, side, side_len);
    if (f->w_q.tail) {
        f->w_q.tail->next = node;
    } else {
        f->w_q.head = node;
    }
    f->w_q.tail = node;
    // count and total_len track nodes and unsent bytes; held adds whole node sizes, which the
    // backlog limit in __iofd_write checks.
    f->w_q.count++;
    f->w_q.total_len += len;
    f->w_q.held += size;
}

ssize_t _direct_write(huro_fd_t fd, const void *buf, size_t len, const void *, size_t)
{
    ssize_t n = write(fd, buf, len);
    return n < 0 ? -errno : n;
}

/* ---- synchronous calls onto the owner ---- */

// Finds fd's I/O descriptor and its owning queue; both are held until _owner_put.
int _owner_get(huro_fd_t fd, struct iofd **fp, struct mp_queue **qp)
{
    // Returns -ENOENT when fd is not in the table, -EBADF when it is not a queue descriptor, and
    // -EINVAL when its owning queue is gone; on success both references are held.
    struct file_obj *fo = fget(fd);
    if (!fo) return -ENOENT;
    if (!fo->mpq_fd) {
        fput(fo);
        return -EBADF;
    }
    auto *f = reinterpret_cast<struct iofd *>(fo);
    struct mp_queue *q = __mpq_get_or_this(f->q);
    if (!q) {
        fput(fo);
        return -EINVAL;
    }
    *fp = f;
    *qp = q;
    return 0;
}

void _owner_put(struct iofd *f, struct mp_queue *q)
{
    __mpq_put_or_this(q);
    fput(&f->fobj);
}

struct write_req {
    // Lives on the caller's stack; the synchronous call keeps it alive until the owner has filled
    // in result.
    struct iofd *f;
    const void *buf;
    size_t len;
    const void *side;
    size_t side_len;
    iofd_direct_write_t direct;
    ssize_t result;
};

void ____target_q_write(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *argv)
{
    auto *req = reinterpret_cast<struct write_req *>(argv[0]);
    // The descriptor may have been closed between the caller's lookup and this call.
    req->result =
        _closed(req->f) ? -EBADF : __iofd_write(req->f, req->buf, req->len, req->side, req->side_len, req->direct);
}

void ____target_q_close(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *argv)
{
    // argv[1] points at the caller's result, which outlives this synchronous call.
    auto *f = reinterpret_cast<struct iofd *>(argv[0]);
    auto *result = reinterpret_cast<int *>(argv[1]);
    if (_closed(f)) {
        *result = -EBADF;
        return;
    }
    // Closes without reporting an event to the owner.
    _close_now(__mpq_this(), f);
    *result = 0;
}

void ____target_q_del_fd(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *argv)
{
    auto *result = reinterpret_cast<int *>(argv[1]);
    *result = __mpq_del_fd(__mpq_this(), (huro_fd_t)argv[0]);
}

// Placeholder that passes the non-null data callback check in __mpq_add_fd_argv; _add replaces it
// right after.
void _no_data(void *, size_t, uintptr_t, uintptr_t *, void *) {}

struct add_req {
    huro_fd_t fd;
    size_t max_pkt_size;
    huro_fd_read_t read_f;
    huro_fd_write_t write_f;
    huro_check_packet_t chk_pkt_f;
    huro_fd_data_t data_f;
    huro_fd_event_t event_f;
    uintptr_t argc;
    const uintptr_t *argv;
    int result;
};

int _add(struct mp_queue *q, const struct add_req *r)
{
    // A public add needs a data callback; without one it fails with -EINVAL.
    if (!r->data_f) return -EINVAL;
    int ret = __mpq_add_fd_argv(q, r->fd, -1, r->max_pkt_size, 0, 0, r->read_f, r->write_f, r->chk_pkt_f, nullptr,
                                _no_data, r->event_f, r->argc, r->argv);
    if (ret == 0) {
        // The public data callback takes no side area (there is none): delivery calls it instead.
        auto *f = reinterpret_cast<struct iofd *>(fget(r->fd));
        f->data_f = nullptr;
        f->pub_data_f = r->data_f;
        fput(&f->fobj);
    }
    return ret;
}

void ____target_q_add_fd(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *argv)
{
    auto *req = reinterpret_cast<struct add_req *>(argv[0]);
    req->result = _add(__mpq_this(), req);
}

/* ---- dispatch from the loop ---- */

int _pending_socket_error(huro_fd_t fd)
{
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return HURO_FD_EV_SOERROR_UNKNOWN;
    // An error condition without a pending error still ends the descriptor; 0 is not an error event.
    return err ? -err : -EIO;
}

void _fd_event(struct mp_queue *q, uint64_t data, uint32_t events)
{
    auto fd = (int)(uint32_t)data;
    struct file_obj *fo = fget(fd);
    if (!fo) return;
    auto *f = reinterpret_cast<struct iofd *>(fo);
    // The number may have been closed and reused since the event was queued.
    if (!fo->mpq_fd || fo->life_id != (uint32_t)(data >> 32) || f->q != q->qid) {
        fput(fo);
        return;
    }
    // An error condition ends the descriptor with no further reading or writing.
    if (events & EPOLLERR) {
        f_event_and_close(q, f, _pending_socket_error(fd));
    } else {
        int ret = 0;
        // Writing comes first, because the first writability clears the not-ready state.
        if (events & EPOLLOUT) ret = __iofd_write_data(q, f);
        // Each step runs only if the one before neither failed nor closed the descriptor.
        if ((events & EPOLLIN) && ret >= 0 && !_closed(f)) ret = _read_loop(q, f);
        if ((events & EPOLLHUP) && ret >= 0 && !_closed(f)) {
            if (ret == 1) {
                // Reading goes on next turn; the hang-up is reported when it has read everything.
                f->flags |= IOFD_F_HUP_PENDING;
            } else {
                f_event_and_close(q, f, HURO_FD_EV_HUP);
            }
        }
    }
    fput(fo);
}

void _connect_timeout(huro_timer_t, const huro_ts_t *, uintptr_t, uintptr_t *argv)
{
    // argv[0] is the record passed when the timer was set in __mpq_add_fd_argv.
    auto *f = reinterpret_cast<struct iofd *>(argv[0]);
    // Closing the descriptor kills this timer, so the record is alive while it can fire.
    huro_atomic_inc(&f->fobj.usage);
    // The first writability clears IOFD_F_NOT_READY, so a connection that became writable in time
    // is not ended here.
    if ((f->flags & IOFD_F_NOT_READY) && !_closed(f)) f_event_and_close(__mpq_this(), f, -ETIMEDOUT);
    _stop_connect_timer(f);
    fput(&f->fobj);
}

}  // namespace

extern "C" {

int make_fd_nb_clex(huro_fd_t fd)
{
    // FIONBIO makes the descriptor non-blocking and FIOCLEX sets close-on-exec; returns -errno of
    // the first failure.
    int on = 1;
    if (ioctl(fd, FIONBIO, &on) != 0) return -errno;
    if (ioctl(fd, FIOCLEX) != 0) return -errno;
    return 0;
}

ssize_t __default_read(huro_fd_t fd, void *buf, size_t len, size_t, uintptr_t, uintptr_t *)
{
    ssize_t n = read(fd, buf, len);
    return n < 0 ? -errno : n;
}

ssize_t __default_write(huro_fd_t fd, const void *buf, size_t len, size_t, uintptr_t, uintptr_t *)
{
    ssize_t n = write(fd, buf, len);
    return n < 0 ? -errno : n;
}

int __close_fd(huro_fd_t fd)
{
    return close(fd) == 0 ? 0 : -errno;
}

int __mpq_add_fd_argv(struct mp_queue *q, huro_fd_t fd, int not_ready_timeo, size_t max_pkt_size, size_t extra_bytes,
                      uint32_t flags, huro_fd_read_t read_f, huro_fd_write_t write_f, huro_check_packet_t chk_pkt_f,
                      iofd_post_process_t post_f, iofd_data_t data_f, huro_fd_event_t event_f, uintptr_t argc,
                      const uintptr_t *argv)
{
    if (fd < 0) return -EBADF;
    if (!data_f || extra_bytes > HURO_FD_MAX_EXTRA_BYTES || max_pkt_size > HURO_FD_MAX_PKT_SIZE) return -EINVAL;
    if (chk_pkt_f && max_pkt_size < HURO_FD_MIN_FRAMED_PKT_SIZE) return -EINVAL;
    // A number already in the table gives -EEXIST.
    if (struct file_obj *old = fget(fd)) {
        fput(old);
        return -EEXIST;
    }

    size_t pkt = _round8(max_pkt_size);
    size_t buf_size = chk_pkt_f ? 2 * pkt : pkt;
    size_t argv_off = _round8(sizeof(struct iofd));
    // The record, rounded to 8, comes first, then the argument words, then the read buffer, then
    // the side area. max_pkt_size 1000, framed, with argc 2 and 0 extra bytes gives 16 bytes of
    // words and a 2000-byte buffer.
    size_t buf_off = argv_off + argc * sizeof(uintptr_t);
    auto *f = static_cast<struct iofd *>(huro_calloc(1, buf_off + buf_size + extra_bytes));
    auto *base = reinterpret_cast<uint8_t *>(f);
    // The number stays -1 until every field is set, and is only then set to fd.
    f->fobj.fd = -1;
    f->fobj.usage = 1;
    f->fobj.mpq_fd = 1;
    f->fobj.dtor = _iofd_dtor;
    // Caller flags are masked; IOFD_F_MESSAGES is derived from the socket type below.
    f->flags = flags & IOFD_F_CALLER_MASK;
    f->q = q->qid;
    f->timer = HURO_HANDLE_NONE;
    f->max_pkt_size = pkt;
    f->r_head = f->r_data = f->r_tail = base + buf_off;
    f->r_extra_size = extra_bytes;
    f->read_f = read_f == HURO_FD_DEFAULT_READ ? __default_read : read_f;
    f->write_f = write_f == HURO_FD_DEFAULT_WRITE ? __default_write : write_f;
    f->chk_pkt_f = chk_pkt_f;
    f->post_f = post_f;
    f->data_f = data_f;
    f->event_f = event_f;
    f->argc = argc;
    f->argv = reinterpret_cast<uintptr_t *>(base + argv_off);
    if (argc) memcpy(f->argv, argv, argc * sizeof(uintptr_t));

    f->fobj.fd = fd;
    make_fd_nb_clex(fd);  // a descriptor that refuses is still watched
    int type = 0;
    socklen_t type_len = sizeof(type);
    // A descriptor that is not a socket fails getsockopt and stays a stream.
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) == 0 && (type == SOCK_DGRAM || type == SOCK_RAW))
        f->flags |= IOFD_F_MESSAGES;

    int ret = install_fd(fd, &f->fobj);
    if (ret < 0) {
        huro_free(f);
        // -EBUSY is reported as -EEXIST, the same answer as the earlier table check.
        return ret == -EBUSY ? -EEXIST : ret;
    }
    // Edge-triggered, with input and output watched only when the matching callback exists.
    uint32_t events = EPOLLET;
    if (f->read_f) events |= EPOLLIN;
    if (f->write_f) events |= EPOLLOUT;
    ret = os_mp_ctl(q, EPOLL_CTL_ADD, fd, events, _event_data(f));
    if (ret < 0) {
        // The install is undone and the initial reference dropped; the descriptor is not closed
        // and stays the caller's.
        remove_fd(&f->fobj);
        f->fobj.fd = -1;
        fput(&f->fobj);
        return ret;
    }
    list_add_tail(&f->node, &q->iofds);
    q->iofd_count++;

    // The timeout is in huro_tick_now units; a negative value sets no timer.
    if ((f->flags & IOFD_F_NOT_READY) && not_ready_timeo >= 0) {
        f->timer = huro_mpq_set_oneshot_timer(huro_tick_now() + (huro_ts_t)not_ready_timeo, _connect_timeout, nullptr,
                                              1, (uintptr_t)f);
    }
    return 0;
}

ssize_t __iofd_write(struct iofd *f, const void *buf, size_t len, const void *side, size_t side_len,
                     iofd_direct_write_t direct)
{
    if (len > HURO_FD_MAX_WRITE) return -EMSGSIZE;
    // The limit bounds what the backlog holds, node headers and side data included, so that many small or
    // empty sends stop at it as well. An empty backlog takes one write of any allowed length.
    size_t room = f->w_q.held >= HURO_FD_MAX_BACKLOG ? 0 : HURO_FD_MAX_BACKLOG - f->w_q.held;
    // With held at the limit minus 100, a node of 120 bytes gives -EAGAIN, while the same write is
    // taken when the backlog is empty.
    if (f->w_q.count != 0 && iofd_backlog_node_size(len, side_len) > room) return -EAGAIN;
    // Direct writes happen only with an empty backlog, or later bytes would overtake queued ones;
    // before the descriptor is ready, everything is queued.
    if (f->w_q.count == 0 && !(f->flags & IOFD_F_NOT_READY)) {
        ssize_t n = (direct ? direct : _direct_write)(f->fobj.fd, buf, len, side, side_len);
        // Any negative result, -EAGAIN included, goes back to the caller as is.
        if (n < 0) return n;
        // After a partial write, the rest is queued and the full length is reported.
        if ((size_t)n >= len) return (ssize_t)len;
        _queue_bytes(f, static_cast<const uint8_t *>(buf) + n, len - (size_t)n, side, side_len);
        return (ssize_t)len;
    }
    _queue_bytes(f, buf, len, side, side_len);
    return (ssize_t)len;
}

ssize_t iofd_write_on_owner(huro_fd_t fd, const char *f_name, const void *buf, size_t len, const void *side,
                            size_t side_len, iofd_direct_write_t direct)
{
    struct iofd *f;
    struct mp_queue *q;
    int ret = _owner_get(fd, &f, &q);
    // Every lookup failure is reported as -EINVAL.
    if (ret < 0) return huro::fail_neg(-EINVAL);
    struct write_req req = {f, buf, len, side, side_len, direct, 0};
    uintptr_t words[1] = {(uintptr_t)&req};
    // Runs inline when the caller is the owning queue.
    ret = __mpq_call_argv(q, HURO_HANDLE_NONE, f_name, ____target_q_write, 1, words);
    _owner_put(f, q);
    if (ret < 0) return -1;
    if (req.result < 0) return huro::fail_neg((int)req.result);
    return req.result;
}

int __iofd_write_data(struct mp_queue *q, struct iofd *f)
{
    if (f->flags & IOFD_F_NOT_READY) {
        f->flags &= ~IOFD_F_NOT_READY;
        _stop_connect_timer(f);
    }
    huro_fd_write_t write_f = f->write_f ? f->write_f : __default_write;
    while (struct w_buffer_node *node = f->w_q.head) {
        size_t left = (size_t)(node->w_tail - node->w_data);
        ssize_t n = write_f(f->fobj.fd, node->w_data, left, node->w_extra_size, f->argc, f->argv);
        if (n == -EAGAIN || n == -EWOULDBLOCK) return 0;
        if (n < 0) {
            f_event_and_close(q, f, (int)n);
            return (int)n;
        }
        // total_len falls by the bytes written, never by more than the node held.
        f->w_q.total_len -= (size_t)n < left ? (size_t)n : left;
        if ((size_t)n < left) {
            node->w_data += n;
            return 0;
        }
        f->w_q.head = node->next;
        if (!f->w_q.head) f->w_q.tail = nullptr;
        f->w_q.count--;
        f->w_q.held -=
            iofd_backlog_node_size((size_t)(node->w_tail - reinterpret_cast<uint8_t *>(node + 1)), node->w_extra_size);
        _free_node(node);
    }
    // WRITABLE is reported each time the backlog empties.
    if (f->event_f) {
        f->event_f(f->fobj.fd, HURO_FD_EV_WRITABLE, f->argc, f->argv);
        mpq_reset_curr_frame(q);
        if (_closed(f)) return -1;
    }
    return 0;
}

int __iofd_read_data(struct mp_queue *q, struct iofd *f)
{
    int ret = _read_loop(q, f);
    // A read loop stopped at its budget (1) counts as success here.
    return ret < 0 ? ret : 0;
}

void f_event_and_close(struct mp_queue *q, struct iofd *f, int err)
{
    if (_closed(f)) return;
    // The event callback may close the descriptor itself, in which case no second close follows.
    if (f->event_f) {
        f->event_f(f->fobj.fd, err, f->argc, f->argv);
        mpq_reset_curr_frame(q);
        if (_closed(f)) return;
    }
    _close_now(q, f);
}

int __mpq_del_fd(struct mp_queue *q, huro_fd_t fd)
{
    struct file_obj *fo = fget(fd);
    if (!fo) return -ENOENT;
    int ret = 0;
    auto *f = reinterpret_cast<struct iofd *>(fo);
    if (!fo->mpq_fd) {
        ret = -EBADF;
    } else if (f->q != q->qid) {
        ret = -EPERM;
    } else {
        // Detached without a close: the descriptor stays open for the caller.
        _detach(q, f, false);
    }
    fput(fo);
    return ret;
}

int __iofd_close(huro_fd_t fd)
{
    struct iofd *f;
    struct mp_queue *q;
    int ret = _owner_get(fd, &f, &q);
    // A number that is not a queue descriptor is closed plainly.
    if (ret == -ENOENT || ret == -EBADF) return __close_fd(fd);
    if (ret < 0) return ret;
    int result = 0;
    uintptr_t words[2] = {(uintptr_t)f, (uintptr_t)&result};
    ret = __mpq_call_argv(q, HURO_HANDLE_NONE, "____target_q_close", ____target_q_close, 2, words);
    _owner_put(f, q);
    if (ret < 0) return -errno;
    return result;
}

void mpq_init_iofds(struct mp_queue *q)
{
    INIT_LIST_HEAD(&q->iofds);
    q->iofd_count = 0;
}

// Closes every descriptor without events; each _close_now unlinks its record, so the list shrinks
// until it is empty.
void mpq_fini_iofds(struct mp_queue *q)
{
    while (!list_empty(&q->iofds)) _close_now(q, list_entry(q->iofds.next, struct iofd, node));
}

void iofd_init(void)
{
    // Makes _fd_event the queue's dispatcher for poller events and mpq_fini_iofds its teardown of
    // descriptors.
    mpq_set_fd_hooks(_fd_event, mpq_fini_iofds);
}

#ifdef VELMO_TESTING
void iofd_test_dispatch(struct mp_queue *q, uint64_t data, uint32_t events)
{
    _fd_event(q, data, events);
}
#endif

int huro_mpq_add_fd(huro_fd_t fd, size_t max_pkt_size, huro_fd_read_t read_f, huro_fd_write_t write_f,
                    huro_check_packet_t chk_pkt_f, huro_fd_data_t data_f, huro_fd_event_t event_f, uintptr_t argc, ...)
{
    // The count is checked before the words are copied into the fixed array.
    if (argc > HURO_MPQ_MAX_ARGS) return huro::fail_neg(-E2BIG);
    if (fd < 0) return huro::fail_neg(-EBADF);
    // Adds on the queue __get_or_create_current returns, directly on this thread and without a
    // call.
    struct mp_queue *q = __get_or_create_current();
    if (!q) return huro::fail_neg(-EINVAL);
    uintptr_t words[HURO_MPQ_MAX_ARGS];
    va_list args;
    va_start(args, argc);
    for (uintptr_t i = 0; i < argc; i++) words[i] = va_arg(args, uintptr_t);
    va_end(args);
    struct add_req req = {fd, max_pkt_size, read_f, write_f, chk_pkt_f, data_f, event_f, argc, words, 0};
    int ret = _add(q, &req);
    return ret < 0 ? huro::fail_neg(ret) : 0;
}

int huro_mpq_add_fd_on_q(huro_mpq_t qid, huro_fd_t fd, size_t max_pkt_size, huro_fd_read_t read_f,
                         huro_fd_write_t write_f, huro_check_packet_t chk_pkt_f, huro_fd_data_t data_f,
                         huro_fd_event_t event_f, uintptr_t argc, ...)
{
    if (argc > HURO_MPQ_MAX_ARGS) return huro::fail_neg(-E2BIG);
    if (fd < 0) return huro::fail_neg(-EBADF);
    // HURO_HANDLE_NONE is refused before any lookup.
    struct mp_queue *q = huro_handle_is_none(qid) ? nullptr : __mpq_get_or_this(qid);
    if (!q) return huro::fail_neg(-EINVAL);
    uintptr_t words[HURO_MPQ_MAX_ARGS];
    va_list args;
    va_start(args, argc);
    for (uintptr_t i = 0; i < argc; i++) words[i] = va_arg(args, uintptr_t);
    va_end(args);
    struct add_req req = {fd, max_pkt_size, read_f, write_f, chk_pkt_f, data_f, event_f, argc, words, 0};
    uintptr_t call_words[1] = {(uintptr_t)&req};
    // The add runs on the target queue's thread; req lives on this stack until the synchronous
    // call returns.
    int ret = __mpq_call_argv(q, HURO_HANDLE_NONE, "____target_q_add_fd", ____target_q_add_fd, 1, call_words);
    __mpq_put_or_this(q);
    if (ret < 0) return -1;
    return req.result < 0 ? huro::fail_neg(req.result) : 0;
}

int huro_close(huro_fd_t fd)
{
    int ret = __iofd_close(fd);
    return ret < 0 ? huro::fail_neg(ret) : 0;
}

int huro_mpq_del_fd(huro_fd_t fd)
{
    struct iofd *f;
    struct mp_queue *q;
    int ret = _owner_get(fd, &f, &q);
    // A number missing from the table is reported as -EBADF.
    if (ret == -ENOENT) ret = -EBADF;
    if (ret < 0) return huro::fail_neg(ret);
    int result = 0;
    uintptr_t words[2] = {(uintptr_t)fd, (uintptr_t)&result};
    ret = __mpq_call_argv(q, HURO_HANDLE_NONE, "____target_q_del_fd", ____target_q_del_fd, 2, words);
    _owner_put(f, q);
    if (ret < 0) return -1;
    return result < 0 ? huro::fail_neg(result) : 0;
}

ssize_t huro_write(huro_fd_t fd, const void *buf, size_t len)
{
    return iofd_write_on_owner(fd, "____target_q_write", buf, len, nullptr, 0, nullptr);
}

int huro_mpq_fd_arg(huro_fd_t fd, uintptr_t n, uintptr_t *arg)
{
    // Works from any thread: the argument words are fixed once the descriptor is added.
    struct file_obj *fo = fget(fd);
    if (!fo) return huro::fail_neg(-EINVAL);
    int ret = 0;
    auto *f = reinterpret_cast<struct iofd *>(fo);
    if (!fo->mpq_fd) {
        ret = -EINVAL;
    } else if (n >= f->argc) {
        ret = -ENOENT;
    } else if (arg) {
        *arg = f->argv[n];
    }
    fput(fo);
    return ret < 0 ? huro::fail_neg(ret) : 0;
}

}  // extern "C"
