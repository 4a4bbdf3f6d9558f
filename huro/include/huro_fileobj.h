/* The process-wide file-object table: descriptor number -> the platform's object for it.
 *
 * Every descriptor that the platform watches has a file_obj at the start of its record (an I/O
 * descriptor, or an asynchronous file record). Installing gives the object a fresh 32-bit life id; the
 * event loop carries that id in the poller's event data, so an event of a closed descriptor whose number
 * was reused meanwhile is recognised and skipped.
 *
 * Objects are reference counted: the table holds one reference while the object is installed, and every
 * fget holds one until its fput. The last fput runs dtor (when set) and frees the object with huro_free. */
#ifndef HURO_FILEOBJ_H
#define HURO_FILEOBJ_H

#include <stdint.h>

#include "huro_atomic.h"
#include "huro_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct file_obj {
    huro_fd_t fd;
    huro_atomic_t usage;
    /* 1 for an I/O descriptor bound to a queue, 0 for an asynchronous file record. */
    int32_t mpq_fd;
    uint32_t life_id;
    /* Runs on the object when its last reference goes, before huro_free. */
    k_obj_dtor_t dtor;
};

/* 0; -EBADF for a negative fd; -EBUSY when the number already has an object. */
int install_fd(int fd, struct file_obj *f);
/* 0; -ENOENT when the entry for f->fd is not f. Drops no reference. */
int remove_fd(struct file_obj *f);
/* The object installed for fd with a new reference, or NULL. */
struct file_obj *fget(int fd);
/* Drops a reference; the last one runs dtor and frees the object. */
void fput(struct file_obj *f);

/* Platform start-up hooks. */
void fileobj_init(void);
void k_file_init(void);

#ifdef VELMO_TESTING
/* Entries the table's array holds now (0 before the first install). */
int fileobj_test_alloc_entries(void);
/* Highest installed descriptor number, -1 when none. */
int fileobj_test_max_fd(void);
/* Frees the array of an empty table, so a test can watch its growth from the start. -EBUSY when any
 * object is installed. */
int fileobj_test_reset(void);
#endif

#ifdef __cplusplus
}
#endif

#endif
