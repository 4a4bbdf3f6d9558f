/* I/O descriptors: an operating-system descriptor (socket, pipe, netlink socket) attached to one message
 * queue. The queue's epoll loop reports readiness; the descriptor then reads into its own buffer, cuts
 * the bytes into packets (with a framing function for streams, one read per packet otherwise), hands
 * each packet to a data callback on the owning queue's thread, keeps a bounded backlog of bytes that the
 * system did not take at once, and reports events to an event callback.
 *
 * Any error ends the descriptor: the event callback runs and the descriptor is closed. All work happens
 * on the owning queue's thread; huro_close, huro_mpq_del_fd, huro_write and huro_mpq_add_fd_on_q may be
 * called from any thread and block until the owner has done the work (inline on the owner itself).
 *
 * Results: 0 (or a byte count), or -1 with errno. */
#ifndef HURO_MPQ_NET_H
#define HURO_MPQ_NET_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "huro_mpq.h"
#include "huro_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Events passed to the event callback. Every other event is negative (an errno value, or the framing
 * function's own code) and is followed by the close of the descriptor:
 *   -ETIMEDOUT  the connect time-out ran out;
 *   -EINVAL     the framing function returned more than the bytes it was shown;
 *   -EMSGSIZE   a frame does not fit the read buffer (twice max_pkt_size);
 *   -errno      of the read or write function, or the pending socket error of an error condition
 *               (-EIO when the condition carries no error, HURO_FD_EV_SOERROR_UNKNOWN when it cannot
 *               be read). */
#define HURO_FD_EV_WRITABLE 1 /* the backlog became empty on a writable notification (also: connected) */
#define HURO_FD_EV_HUP 2      /* the peer hung up; reported after any reading; closed */
#define HURO_FD_EV_SOERROR_UNKNOWN (-20000)

/* Bounds of a registration and of writes. */
#define HURO_FD_MAX_PKT_SIZE 4194304u
#define HURO_FD_MIN_FRAMED_PKT_SIZE 1024u
#define HURO_FD_MAX_EXTRA_BYTES 4095u
#define HURO_FD_MAX_WRITE 131072u   /* bytes one write may carry */
#define HURO_FD_MAX_BACKLOG 131072u /* bytes the backlog may hold */

/* Reads into buf (len bytes of room; the side area of extra_size bytes follows at buf + len): the bytes
 * read, 0 at end of stream (or an empty datagram), or a negative errno. */
typedef ssize_t (*huro_fd_read_t)(huro_fd_t fd, void *buf, size_t len, size_t extra_size, uintptr_t argc,
                                  uintptr_t *argv);
/* Writes a backlog node's bytes (its side data of extra_size bytes begins at the first multiple of 8 at
 * or after buf + len): the bytes written or a negative errno. */
typedef ssize_t (*huro_fd_write_t)(huro_fd_t fd, const void *buf, size_t len, size_t extra_size, uintptr_t argc,
                                   uintptr_t *argv);
/* Framing: the length of the first complete packet in data, 0 when more bytes are needed, or a negative
 * error code (reported as the event, then the descriptor is closed). */
typedef ssize_t (*huro_check_packet_t)(const void *data, size_t len, uintptr_t argc, uintptr_t *argv);
/* One packet, valid only during the call. */
typedef void (*huro_fd_data_t)(void *data, size_t len, uintptr_t argc, uintptr_t *argv);
typedef void (*huro_fd_event_t)(huro_fd_t fd, int event, uintptr_t argc, uintptr_t *argv);

/* read_f / write_f given as these select read(2) / write(2); NULL leaves that direction out. */
#define HURO_FD_DEFAULT_READ ((huro_fd_read_t)(uintptr_t)1)
#define HURO_FD_DEFAULT_WRITE ((huro_fd_write_t)(uintptr_t)1)

/* Registers the open descriptor fd on the calling thread's queue (a thread without one gets a foreign
 * queue object). max_pkt_size is the largest packet (at most 4 MiB; at least 1024 with a framing
 * function); the words are copied and passed to every callback. EINVAL for a refused registration,
 * EEXIST when fd is already registered, E2BIG above 64 words. */
int huro_mpq_add_fd(huro_fd_t fd, size_t max_pkt_size, huro_fd_read_t read_f, huro_fd_write_t write_f,
                    huro_check_packet_t chk_pkt_f, huro_fd_data_t data_f, huro_fd_event_t event_f, uintptr_t argc, ...);
/* The same on queue qid, carried out there (EINVAL: no such queue). */
int huro_mpq_add_fd_on_q(huro_mpq_t qid, huro_fd_t fd, size_t max_pkt_size, huro_fd_read_t read_f,
                         huro_fd_write_t write_f, huro_check_packet_t chk_pkt_f, huro_fd_data_t data_f,
                         huro_fd_event_t event_f, uintptr_t argc, ...);

/* Closes fd; an I/O descriptor is detached and closed on its owning queue (EINVAL: that queue is gone).
 * A descriptor the platform does not watch is simply closed. */
int huro_close(huro_fd_t fd);
/* Detaches an I/O descriptor without closing it. EBADF: not an I/O descriptor; EINVAL: its queue is
 * gone; EPERM: it changed owner meanwhile. */
int huro_mpq_del_fd(huro_fd_t fd);
/* Writes through the descriptor's backlog: straight to the descriptor while no backlog exists and no
 * connect is in progress, the rest (or all) into the backlog. Returns len. EMSGSIZE above 128 KiB;
 * EAGAIN (nothing queued) when the backlog has no room for all of it, or when the direct write finds
 * the descriptor full; EINVAL: not an I/O descriptor, or its queue is gone; EBADF: it was closed on its
 * queue while this call was on its way there. A 0-byte write succeeds. */
ssize_t huro_write(huro_fd_t fd, const void *buf, size_t len);
/* Registration word n. EINVAL: fd is not an I/O descriptor; ENOENT: n is not below the word count. */
int huro_mpq_fd_arg(huro_fd_t fd, uintptr_t n, uintptr_t *arg);

#ifdef __cplusplus
}
#endif

#endif
