// Tasks, the platform's own layer (C++ only): closing a frame's prepare and resume calls, used by the
// queues after every function they run, and the start-up hook that plugs this into the loop.
#pragma once

#include <stdint.h>

#include "huro_list.h"
#include "huro_task.h"
#include "huro_types.h"

extern "C" {

struct resume_calls;

// Gives up one hold on a resume group; the last one runs its resume calls.
void resume_calls_put(struct resume_calls *group, huro_ts_t queued_ts);
// Calls every prepare call of the list with free_only 1 and frees the list.
void free_prepare_calls(struct list_head *list, huro_ts_t queued_ts);

// Platform start-up: installs the frame-closing hook of the queues.
void k_task_init(void);

#ifdef VELMO_TESTING
// The sequence number the task gives its next operation (0 is never used).
int task_test_set_next_seq(huro_ref_t task, uintptr_t seq);
#endif

}  // extern "C"
