// I/O descriptors, the platform's own layer (C++ only): the descriptor record and the registration and
// write entry points that the socket and route units build on.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "huro_fileobj.h"
#include "huro_list.h"
#include "huro_mpq_internal.h"
#include "huro_mpq_net.h"

// flags of struct iofd. The first three are the callers'; the rest are the unit's own.
#define IOFD_F_NOT_READY 0x1u  // a non-blocking connect is in progress: nothing is written directly
#define IOFD_F_LISTEN 0x2u     // a listening socket
#define IOFD_F_EOS 0x4u        // end of stream seen
#define IOFD_F_CALLER_MASK 0x3u
#define IOFD_F_MESSAGES 0x100u     // message-oriented (datagram) socket: a 0-byte read is an empty packet
#define IOFD_F_READ_MORE 0x200u    // a continuation of the read loop is queued on the owner
#define IOFD_F_HUP_PENDING 0x400u  // a hang-up waits for that continuation to finish reading

// Reads handled by one dispatch of a descriptor; the rest continues on the next loop turn, so that a
// flood on one descriptor cannot starve the queue's timers and queued work.
#define IOFD_READS_PER_DISPATCH 64

struct iofd;

// Delivers one packet with the side area (the source address of a datagram), NULL when there is none.
typedef void (*iofd_data_t)(void *data, size_t len, uintptr_t argc, uintptr_t *argv, void *side);
// Post-processing of a packet before delivery (no registration path of the platform sets it).
typedef void (*iofd_post_process_t)(void *data, size_t len, uintptr_t argc, uintptr_t *argv);
// A direct write from the caller's buffer with the side data of the request: bytes written or -errno.
typedef ssize_t (*iofd_direct_write_t)(huro_fd_t fd, const void *buf, size_t len, const void *side, size_t side_len);

// One backlog entry; its bytes follow it, then, at the next multiple of 8, w_extra_size bytes of side
// data (send flags, destination address).
struct w_buffer_node {
    struct w_buffer_node *next;
    uint8_t *w_data;  // first unwritten byte
    uint8_t *w_tail;  // end of the bytes
    size_t w_extra_size;
};

struct w_queue_t {
    struct w_buffer_node *head, *tail;
    size_t count;      // nodes
    size_t total_len;  // bytes not yet written
    size_t held;       // bytes the nodes occupy (headers, bytes, padding, side data): what the limit bounds
};

// Size of the backlog node that holds len bytes with side_len bytes of side data.
static inline size_t iofd_backlog_node_size(size_t len, size_t side_len)
{
    return ((sizeof(struct w_buffer_node) + len + 7) & ~(size_t)7) + side_len;
}

// One allocation holds the record, then the argv words, then the read buffer, then the side area.
struct iofd {
    struct file_obj fobj;   // fd is -1 once the descriptor is closed or detached
    struct list_head node;  // in the owning queue's iofds
    uint32_t flags;
    huro_mpq_t q;
    huro_timer_t timer;   // connect time-out, -1 when none
    size_t max_pkt_size;  // raised to a multiple of 8
    uint8_t *r_head, *r_data, *r_tail;
    size_t r_extra_size;
    struct w_queue_t w_q;
    huro_fd_read_t read_f;
    huro_fd_write_t write_f;
    huro_check_packet_t chk_pkt_f;
    iofd_post_process_t post_f;
    iofd_data_t data_f;
    huro_fd_data_t pub_data_f;  // the public registration's callback, used when data_f is NULL
    huro_fd_event_t event_f;
    uintptr_t argc;
    uintptr_t *argv;
};

extern "C" {

// The common registration, run on q's thread. not_ready_timeo: milliseconds of the connect time-out
// (with IOFD_F_NOT_READY), negative for none. read_f/write_f may be the HURO_FD_DEFAULT_ values.
// Returns 0 or a negative errno (EBADF for a negative fd).
int __mpq_add_fd_argv(struct mp_queue *q, huro_fd_t fd, int not_ready_timeo, size_t max_pkt_size, size_t extra_bytes,
                      uint32_t flags, huro_fd_read_t read_f, huro_fd_write_t write_f, huro_check_packet_t chk_pkt_f,
                      iofd_post_process_t post_f, iofd_data_t data_f, huro_fd_event_t event_f, uintptr_t argc,
                      const uintptr_t *argv);

// The write algorithm on the owning queue (limits, direct write, backlog); side data is copied into a
// backlog node. direct NULL means write(2). Returns len or a negative errno.
ssize_t __iofd_write(struct iofd *f, const void *buf, size_t len, const void *side, size_t side_len,
                     iofd_direct_write_t direct);
// The same from any thread: finds fd's descriptor and runs __iofd_write on its owner by a synchronous
// call named f_name. Returns len, or -1 with errno (EINVAL: not an I/O descriptor or its queue gone).
ssize_t iofd_write_on_owner(huro_fd_t fd, const char *f_name, const void *buf, size_t len, const void *side,
                            size_t side_len, iofd_direct_write_t direct);

// The event loop's entry points (on the owning queue): flush the backlog, read, end with an event.
// The first two return 0, or a negative value when the descriptor was ended.
int __iofd_write_data(struct mp_queue *q, struct iofd *f);
int __iofd_read_data(struct mp_queue *q, struct iofd *f);
void f_event_and_close(struct mp_queue *q, struct iofd *f, int err);

// Counts a datagram dropped because it did not fit its read buffer (huro_dgram_truncated_count), for a unit
// that reads a registered socket itself.
void iofd_count_truncated_dgram(void);

// Sets non-blocking and close-on-exec: 0 or -errno.
int make_fd_nb_clex(huro_fd_t fd);
ssize_t __default_read(huro_fd_t fd, void *buf, size_t len, size_t extra_size, uintptr_t argc, uintptr_t *argv);
ssize_t __default_write(huro_fd_t fd, const void *buf, size_t len, size_t extra_size, uintptr_t argc, uintptr_t *argv);
int __close_fd(huro_fd_t fd);
// Detaches fd (without closing it) on q: 0, -ENOENT (not in the table), -EBADF (not an I/O descriptor),
// -EPERM (it belongs to another queue).
int __mpq_del_fd(struct mp_queue *q, huro_fd_t fd);
// The body of huro_close: 0 or -errno.
int __iofd_close(huro_fd_t fd);

void mpq_init_iofds(struct mp_queue *q);
void mpq_fini_iofds(struct mp_queue *q);
// Platform start-up: plugs the descriptor dispatch into the loop.
void iofd_init(void);

#ifdef VELMO_TESTING
// Hands one poller event (data: (life id << 32) | descriptor) to the descriptor dispatch, as the loop
// would; run on q's thread.
void iofd_test_dispatch(struct mp_queue *q, uint64_t data, uint32_t events);
#endif

}  // extern "C"
