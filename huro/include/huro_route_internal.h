// Route monitor, between its portable part (route sets, change decision, subscription state) and the
// operating-system part (route dumps, the event socket, the interface table). C++ only.
#pragma once

#include "huro_route.h"

extern "C" {

// Reads both default routes into def_rt: the number of families found, or -1 when the system could not
// be asked or did not answer whole (a socket could not be opened, an error reply, a failed receive, an
// interrupted dump), in which case nothing is known about the routes.
int os_get_def_rt(huro_def_rt_t *def_rt);
// One family: 1 found, 0 none, -1 not asked (see above).
int __af_get_default_rt(int af, huro_rt_t *rt);

// On the subscriber's queue, under the module's write lock: creates the event socket (its route
// messages run check_report_def_rt_change_event(f, arg)) and fills the interface table. 0 or -errno.
int os_subscribe_net_events(huro_net_ev_func_t f, void *arg);
// Closes the event socket and empties the interface table.
void os_unsubscribe_net_events(void);
// On the subscriber's queue: the routes could not be read; the change decision runs again a little later
// (once, however often this is asked meanwhile).
void os_recheck_routes_later(huro_net_ev_func_t f, void *arg);

// The change decision: re-reads the routes, updates the route sets and reports an event to f.
void check_report_def_rt_change_event(huro_net_ev_func_t f, void *arg);

// The interface table.
void netifs_hash_init(void);
void netifs_hash_fini(void);

#ifdef VELMO_TESTING
// Descriptor of the event socket (-1 without a subscription), the number of route messages that
// reached the change decision, the number of link messages that did (a link went away, came up or went down),
// the number of routes read again later by the re-check timer, and the number of datagrams dropped because no
// kernel sent them.
int huro_route_test_event_fd(void);
unsigned long huro_route_test_route_msgs(void);
unsigned long huro_route_test_link_changes(void);
unsigned long huro_route_test_rechecks(void);
unsigned long huro_route_test_foreign_msgs(void);
// While fail is set, every netlink socket fails to open (EMFILE).
void huro_route_test_fail_opens(int fail);
// The next count route dumps get a damaged answer: an error reply (EBUSY) in place of the routes, the
// routes marked as an interrupted dump, or the end of a dump that failed part way (the end message carries
// ENOMEM). Returns how many of the previous faults were not used.
#define HURO_ROUTE_FAULT_NONE 0
#define HURO_ROUTE_FAULT_ERROR_REPLY 1
#define HURO_ROUTE_FAULT_INTERRUPTED 2
#define HURO_ROUTE_FAULT_FAILED_END 3
int huro_route_test_dump_faults(int fault, int count);
// On the subscriber's queue: the datagram data reaches the event socket from the kernel.
void huro_route_test_kernel_message(void *data, size_t len, huro_net_ev_func_t f, void *arg);
// On the subscriber's queue: the event socket reports error err, as the descriptor unit would.
void huro_route_test_event_socket_error(int err, huro_net_ev_func_t f, void *arg);
#endif

}  // extern "C"
