/*
 * Keeps reference-counted objects in a global handle table. Each object is looked up by handle
 * with a usage reference and guarded by a stop lock, taken shared to run a function on it and
 * exclusively to modify or destroy it. Each object also keeps a tree of per-thread records, keyed
 * by thread id, that count this thread's gets on caller-free objects and its read-lock depth.
 * Records are created on first use and pruned once the tree grows large and they sit idle. The
 * queue layer binds objects through the two hooks installed at init, and the read and write paths
 * detect that bound case on the calling thread and reuse or upgrade its shared hold. Destroy marks
 * the object under the exclusive lock, and the last usage put runs the destructors and frees the
 * slot.
 */
#include "huro_refobj_kernel.h"

#include <errno.h>
#include <string.h>

#include <new>

#include "huro_handle_table.h"
#include "huro_log.h"
#include "huro_mm.h"
#include "huro_mpq_internal.h"
#include "huro_time.h"

namespace {

// Words of the variadic forms are gathered on the stack up to this many, beyond it on the heap.
constexpr uintptr_t kStackWords = 64;
// Thread records are cleaned up only past this many, and only when idle this long.
constexpr uintptr_t kThreadNodesKept = 64;
constexpr int32_t kThreadNodeIdleMs = 60000;
// The lock_count value of a thread record whose thread holds the write lock; being negative, it
// trips the lock_count < 0 check in refobj_rdlock if a read lock is taken inside a write.
constexpr int32_t kWriteLocked = INT32_MIN;

using refobj_table = huro::handle_table<struct refobj, &refobj::obj_id, &refobj::usage, REFOBJ_TABLE_LIMIT>;
// The table's own reference is the initial usage of 1 set by refobj_ctor; huro_ref_destroy with
// do_delete drops it after unpublishing.
refobj_table g_tab;

uint32_t _flags(const struct refobj *o)
{
    return o->flags.load(std::memory_order_acquire);
}
bool _destroyed(const struct refobj *o)
{
    return (_flags(o) & REFOBJ_F_DESTROYED) != 0;
}
bool _modify_async(const struct refobj *o)
{
    return (_flags(o) & REFOBJ_F_MODIFY_ASYNC) != 0;
}

// The invocation of a function bound to this object already holds its stop lock shared on this thread.
bool _bound_here(struct refobj *o)
{
    return !_modify_async(o) && refobj_on_this_q(o);
}

// Lookup with a usage reference and no per-thread accounting.
struct refobj *_lookup(huro_ref_t ref)
{
    return g_tab.get(ref);
}

// Reached only from the last usage put: the user destructor gets arg first, then the type
// destructor tears down the base (thread records, locks), and only then is the slot released, so
// the index cannot go to a new object mid-teardown.
void _free(struct refobj *o)
{
    if (o->dtor) o->dtor(o->arg);
    if (o->type->dtor) o->type->dtor(o);
    g_tab.release(huro_handle_index(o->obj_id));
    huro_free(o);
}

void _usage_put(struct refobj *o)
{
    // acq_rel makes the thread that drops the last reference see every earlier write before it
    // frees the object.
    if (o->usage.fetch_sub(1, std::memory_order_acq_rel) == 1) _free(o);
}

/* ---- per-thread records ---- */

int _cmp_thread(const struct huro_rb_node *tree_node, const struct huro_rb_node *key_node, va_list)
{
    // Thread ids are compared as unsigned integers to give the tree a three-way order.
    auto a = (uintptr_t)huro_rb_entry(tree_node, struct robj_thread_node, rb_node)->thread_id;
    auto b = (uintptr_t)huro_rb_entry(key_node, struct robj_thread_node, rb_node)->thread_id;
    return a > b ? 1 : (a < b ? -1 : 0);
}

uint32_t _node_usage(struct robj_thread_node *n)
{
    return n->usage.load(std::memory_order_acquire);
}

// The caller must hold thread_nodes_lock, in either mode; the stack key only needs thread_id
// filled in.
struct robj_thread_node *_node_find_locked(struct refobj *o)
{
    struct robj_thread_node key;
    key.thread_id = k_thread_self();
    struct huro_rb_node *found = huro_find_rb_node(&o->thread_nodes, &key.rb_node);
    return found ? huro_rb_entry(found, struct robj_thread_node, rb_node) : nullptr;
}

// The calling thread's record with one use taken, or NULL when it has none and create is false.
struct robj_thread_node *_node_get(struct refobj *o, bool create)
{
    struct robj_thread_node *n;
    // active_ts is written under the tree lock: the clean-up reads it under the exclusive one.
    {
        // Shared mode is enough because each thread only ever finds or changes its own record; the
        // atomic increment keeps the clean-up, which needs usage == 1, from freeing it meanwhile.
        huro::read_guard guard(&o->thread_nodes_lock);
        n = _node_find_locked(o);
        if (n) {
            n->usage.fetch_add(1, std::memory_order_acq_rel);
            n->active_ts = huro_tick_now();
        }
    }
    if (!n && create) {
        // Only this thread inserts its own record, so nobody else can have added it meanwhile.
        n = new (huro_calloc(1, sizeof(*n))) robj_thread_node{};
        n->thread_id = k_thread_self();
        // Two uses: one is the tree's, dropped only when the clean-up erases the record, and one
        // is returned to the caller for its _node_put.
        n->usage.store(2, std::memory_order_relaxed);
        // Inserting changes the tree, so this takes the exclusive lock even though the record is
        // new.
        huro::write_guard guard(&o->thread_nodes_lock);
        n->active_ts = huro_tick_now();
        huro_rb_insert_node(&o->thread_nodes, &n->rb_node);
    }
    return n;
}

void _node_put(struct robj_thread_node *n)
{
    // The record is freed only once both the tree and every caller have let go of it.
    if (n->usage.fetch_sub(1, std::memory_order_acq_rel) == 1) huro_free(n);
}

bool _node_idle(struct robj_thread_node *n, huro_ts_t now)
{
    // Unsigned subtraction then a signed cast survives tick wrap-around: active_ts 0xFFFFFFF0 and
    // now 0x10 give 32 ms idle.
    auto idle_ms = (int32_t)((uint32_t)now - (uint32_t)n->active_ts);
    // Idle means the tree holds the only use, the thread has no gets or locks outstanding, and it
    // has been untouched for at least a minute.
    return _node_usage(n) == 1 && n->get_count == 0 && n->lock_count == 0 && idle_ms >= kThreadNodeIdleMs;
}

void _threads_cleanup(struct refobj *o)
{
    {
        huro::read_guard guard(&o->thread_nodes_lock);
        // A cheap shared check first: with 64 or fewer records nothing is pruned at all.
        if (o->thread_nodes.count <= kThreadNodesKept) return;
    }
    huro_ts_t now = huro_tick_now();
    huro::write_guard guard(&o->thread_nodes_lock);
    struct huro_rb_node *node = huro_rb_first(&o->thread_nodes);
    while (node) {
        // The successor is taken before erasing, because the erased node's links can no longer be
        // followed.
        struct huro_rb_node *next = huro_rb_next(node);
        auto *n = huro_rb_entry(node, struct robj_thread_node, rb_node);
        if (_node_idle(n, now)) {
            huro_rb_erase(&o->thread_nodes, node);
            _node_put(n);
        }
        node = next;
    }
}

/* ---- operations ---- */

// Releases the read lock taken by refobj_rdlock (outside the bound case) on this thread.
void _rdunlock_counted(struct refobj *o, struct robj_thread_node *n)
{
    // Recursive read locks only count up and down; only the outermost unlock releases the rwlock.
    if (--n->lock_count == 0) k_rwlock_rdunlock(&o->stop_lock);
}

// Runs f under the write lock: 0, -EPERM (destroyed) or -EDEADLK (another bound upgrade is in progress).
int _write(struct refobj *o, huro_ref_func_t f, uintptr_t argc, uintptr_t *argv)
{
    // Decided before anything is locked: a bound invocation already holds the stop lock shared and
    // must upgrade rather than lock again.
    bool bound = _bound_here(o);
    struct robj_thread_node *n = _node_get(o, true);
    // A write is refused while this thread holds the object read-locked or write-locked, since the
    // rwlock would then be taken twice by one thread.
    HURO_BUG_ON(n->lock_count != 0);
    n->lock_count = kWriteLocked;
    int ret = 0;
    if (bound) {
        ret = k_rwlock_rd2wrlock(&o->stop_lock);
    } else {
        k_rwlock_wrlock(&o->stop_lock);
    }
    // On a failed upgrade the lock was never made exclusive, so neither f nor a downgrade or
    // unlock runs.
    if (ret == 0) {
        // Checked only once exclusive, so a destroy that finished before this point is always
        // seen.
        if (_destroyed(o)) {
            // A bound hold keeps every destruction away, so a destroyed mark here is a broken invariant.
            HURO_BUG_ON(bound);
            ret = -EPERM;
        } else {
            f(o->arg, argc, argv);
        }
        if (bound) {
            // Downgrading returns to the shared hold the bound invocation still expects to release
            // itself.
            k_rwlock_wr2rdlock(&o->stop_lock);
        } else {
            k_rwlock_wrunlock(&o->stop_lock);
        }
    }
    // Reset on every path, including -EDEADLK, so the record can later go idle and be pruned.
    n->lock_count = 0;
    _node_put(n);
    _threads_cleanup(o);
    return ret;
}

int _read(struct refobj *o, huro_ref_func_t f, uintptr_t argc, uintptr_t *argv)
{
    // refobj_rdlock fails only when the object is already marked destroyed.
    if (refobj_rdlock(o) < 0) return -EPERM;
    f(o->arg, argc, argv);
    refobj_rdunlock(o);
    return 0;
}

int _hold(struct refobj *o, huro_ref_func_t f, uintptr_t argc, uintptr_t *argv)
{
    // Runs f with only the usage reference from the lookup: no stop lock, so it can overlap
    // writers.
    f(o->arg, argc, argv);
    return 0;
}

using op_t = int (*)(struct refobj *, huro_ref_func_t, uintptr_t, uintptr_t *);

// The handle forms take and drop their own reference around the operation and turn a negative
// result into errno plus -1.
int _by_handle(huro_ref_t ref, op_t op, huro_ref_func_t f, uintptr_t argc, uintptr_t *argv)
{
    struct refobj *o = refobj_get(ref);
    if (!o) {
        errno = EINVAL;
        return -1;
    }
    int ret = op(o, f, argc, argv);
    refobj_put(o);
    if (ret < 0) {
        errno = -ret;
        return -1;
    }
    return 0;
}

// Takes no reference of its own: the object must be kept alive by whoever passed the pointer, such
// as the invocation it was bound for.
int _by_pointer(huro_refobj_t robj, op_t op, huro_ref_func_t f, uintptr_t argc, uintptr_t *argv)
{
    if (!robj || robj == HURO_REFOBJ_GONE) {
        errno = EINVAL;
        return -1;
    }
    int ret = op(static_cast<struct refobj *>(robj), f, argc, argv);
    if (ret < 0) {
        errno = -ret;
        return -1;
    }
    return 0;
}

// Gathers the words of a va_list into an array and runs the operation with it.
template <typename Target>
int _with_words(Target target, int (*run)(Target, op_t, huro_ref_func_t, uintptr_t, uintptr_t *), op_t op,
                huro_ref_func_t f, uintptr_t argc, va_list args)
{
    uintptr_t stack_words[kStackWords] = {};
    uintptr_t *words =
        argc <= kStackWords ? stack_words : static_cast<uintptr_t *>(huro_malloc(argc * sizeof(uintptr_t)));
    for (uintptr_t i = 0; i < argc; i++) words[i] = va_arg(args, uintptr_t);
    int ret = run(target, op, f, argc, words);
    if (words != stack_words) {
        // errno is saved across the free so the error set by run reaches the caller.
        int saved = errno;
        huro_free(words);
        errno = saved;
    }
    return ret;
}

huro_refobj_t _bind(huro_ref_t ref, uintptr_t *token)
{
    int locked;
    huro_refobj_t robj = mpq_invoke_refobj_get(ref, &locked);
    *token = (uintptr_t)locked;
    return robj;
}

void _unbind(huro_refobj_t robj, uintptr_t token)
{
    mpq_invoke_refobj_put(robj, (int)token);
}

}  // namespace

extern "C" {

// The base type: no derived part, so obj_size is the bare record and the base constructor and
// destructor are used directly.
const struct refobj_type refobj_type_obj = {sizeof(struct refobj), refobj_ctor, refobj_dtor};

int refobj_ctor(struct refobj *robj, void *arg, huro_ref_dtor_t dtor, int modify_async, int rdlock_recursive,
                int caller_free, va_list)
{
    robj->arg = arg;
    robj->dtor = dtor;
    robj->obj_id = HURO_HANDLE_NONE;
    // This first usage is the table's reference once the object is published.
    robj->usage.store(1, std::memory_order_relaxed);
    k_rwlock_init(&robj->stop_lock);
    robj->flags = (uint32_t)(modify_async ? REFOBJ_F_MODIFY_ASYNC : 0) |
                  (rdlock_recursive ? REFOBJ_F_RDLOCK_RECURSIVE : 0) | (caller_free ? REFOBJ_F_CALLER_FREE : 0);
    k_rwlock_init(&robj->thread_nodes_lock);
    huro_rb_root_init(&robj->thread_nodes, _cmp_thread);
    return 0;
}

void refobj_dtor(struct refobj *robj)
{
    // Postorder visits children before parents, so each record can be freed without rebalancing;
    // records are freed whatever their usage.
    struct huro_rb_node *node = rb_first_postorder(&robj->thread_nodes);
    while (node) {
        struct huro_rb_node *next = rb_next_postorder(node);
        huro_free(huro_rb_entry(node, struct robj_thread_node, rb_node));
        node = next;
    }
    // The root is emptied so nothing reads the freed records through it.
    robj->thread_nodes.rb_node = nullptr;
    robj->thread_nodes.count = 0;
    k_rwlock_destroy(&robj->thread_nodes_lock);
    k_rwlock_destroy(&robj->stop_lock);
}

struct refobj *refobj_create(const struct refobj_type *type, void *arg, huro_ref_dtor_t dtor, int modify_async,
                             int rdlock_recursive, int caller_free, ...)
{
    // Errors come back as a negative errno cast to a pointer, which refobj_is_err and refobj_err
    // decode.
    if (type->obj_size < sizeof(struct refobj)) return reinterpret_cast<struct refobj *>((intptr_t)-EINVAL);
    // The derived part stays raw zeroed memory; the base record's atomics are constructed in place.
    auto *o = static_cast<struct refobj *>(huro_calloc(1, type->obj_size));
    new (o) refobj{};
    o->type = type;
    va_list args;
    va_start(args, caller_free);
    // The variadic tail goes to the type constructor, which reads its own extra arguments (the
    // task type reads five).
    int ret = type->ctor(o, arg, dtor, modify_async, rdlock_recursive, caller_free, args);
    va_end(args);
    if (ret < 0) {
        // A failing constructor is expected to undo its own work, so no type destructor runs here.
        huro_free(o);
        return reinterpret_cast<struct refobj *>((intptr_t)ret);
    }
    uint32_t slot;
    // The slot is reserved and only then published, so a lookup can never reach a half-built
    // object.
    ret = g_tab.reserve(&slot);
    if (ret < 0) {
        if (type->dtor) type->dtor(o);
        huro_free(o);
        return reinterpret_cast<struct refobj *>((intptr_t)ret);
    }
    g_tab.publish(slot, o);
    return o;
}

struct refobj *refobj_get(huro_ref_t ref)
{
    struct refobj *o = _lookup(ref);
    // Gets of caller-free objects are counted per thread, so a destroying thread can tell which of
    // the remaining usage references are its own.
    if (o && (_flags(o) & REFOBJ_F_CALLER_FREE)) {
        struct robj_thread_node *n = _node_get(o, true);
        n->get_count++;
        _node_put(n);
    }
    return o;
}

void refobj_put(struct refobj *robj)
{
    // A caller-free put must happen on the thread that did the get, because its record is the one
    // counted down.
    if (_flags(robj) & REFOBJ_F_CALLER_FREE) {
        struct robj_thread_node *n = _node_get(robj, false);
        HURO_BUG_ON(!n || n->get_count == 0);
        n->get_count--;
        _node_put(n);
    }
    _usage_put(robj);
}

int refobj_rdlock(struct refobj *robj)
{
    // Inside a bound invocation the shared hold already exists, so nothing is locked or counted;
    // refobj_rdunlock skips the same way.
    if (_bound_here(robj)) return 0;
    struct robj_thread_node *n = _node_get(robj, true);
    HURO_BUG_ON(n->lock_count < 0);
    HURO_BUG_ON(n->lock_count > 0 && !(_flags(robj) & REFOBJ_F_RDLOCK_RECURSIVE));
    // Only the first level on this thread takes the rwlock; recursive levels only count.
    if (n->lock_count++ == 0) k_rwlock_rdlock(&robj->stop_lock);
    int ret = 0;
    // Checked with the lock held, so once destroy has set the mark no new reader gets in.
    if (_destroyed(robj)) {
        _rdunlock_counted(robj, n);
        ret = -1;
    }
    _node_put(n);
    // Clean-up runs only on failure here; a successful lock leaves the record busy until
    // refobj_rdunlock.
    if (ret < 0) _threads_cleanup(robj);
    return ret;
}

void refobj_rdunlock(struct refobj *robj)
{
    if (_bound_here(robj)) return;
    struct robj_thread_node *n = _node_get(robj, false);
    HURO_BUG_ON(!n || n->lock_count <= 0);
    _rdunlock_counted(robj, n);
    _node_put(n);
    _threads_cleanup(robj);
}

huro_refobj_t mpq_invoke_refobj_get(huro_ref_t ref, int *locked)
{
    *locked = 0;
    // Returns NULL for the no-handle value and the gone sentinel for a handle that is unknown or
    // destroyed; otherwise the object with a reference and, unless modify-async, its stop lock
    // shared.
    if (huro_handle_is_none(ref)) return nullptr;
    struct refobj *o = refobj_get(ref);
    if (!o) return HURO_REFOBJ_GONE;
    // Modify-async objects are never locked for an invocation, so their writers do not wait for
    // queued functions.
    if (!_modify_async(o)) {
        k_rwlock_rdlock(&o->stop_lock);
        *locked = 1;
    }
    // Checked after locking, so destroy's mark, set under the exclusive lock, is seen.
    if (_destroyed(o)) {
        if (*locked) k_rwlock_rdunlock(&o->stop_lock);
        *locked = 0;
        refobj_put(o);
        return HURO_REFOBJ_GONE;
    }
    return o;
}

void mpq_invoke_refobj_put(huro_refobj_t robj, int locked)
{
    // The NULL and gone results from the get hold nothing to release.
    if (!robj || robj == HURO_REFOBJ_GONE) return;
    auto *o = static_cast<struct refobj *>(robj);
    if (locked) k_rwlock_rdunlock(&o->stop_lock);
    refobj_put(o);
}

void k_refobj_init(void)
{
    // The table must exist before the hooks let the queue layer look objects up.
    g_tab.init();
    mpq_set_refobj_hooks(_bind, _unbind);
}

huro_ref_t huro_ref_create(void *arg, huro_ref_dtor_t dtor, int modify_async, int recursive, int caller_free)
{
    struct refobj *o = refobj_create(&refobj_type_obj, arg, dtor, modify_async, recursive, caller_free);
    if (refobj_is_err(o)) {
        errno = -refobj_err(o);
        return HURO_HANDLE_NONE;
    }
    // The creation's usage stays as the table's reference; only the handle goes back to the
    // caller.
    return o->obj_id;
}

int huro_ref_hold_argv(huro_ref_t ref, huro_ref_func_t f, uintptr_t argc, uintptr_t *argv)
{
    return _by_handle(ref, _hold, f, argc, argv);
}

int huro_ref_hold_args(huro_ref_t ref, huro_ref_func_t f, uintptr_t argc, va_list args)
{
    return _with_words<huro_ref_t>(ref, _by_handle, _hold, f, argc, args);
}

int huro_ref_hold(huro_ref_t ref, huro_ref_func_t f, uintptr_t argc, ...)
{
    va_list args;
    va_start(args, argc);
    int ret = huro_ref_hold_args(ref, f, argc, args);
    va_end(args);
    return ret;
}

int huro_ref_read_argv(huro_ref_t ref, huro_ref_func_t f, uintptr_t argc, uintptr_t *argv)
{
    return _by_handle(ref, _read, f, argc, argv);
}

int huro_ref_read_args(huro_ref_t ref, huro_ref_func_t f, uintptr_t argc, va_list args)
{
    return _with_words<huro_ref_t>(ref, _by_handle, _read, f, argc, args);
}

int huro_ref_read(huro_ref_t ref, huro_ref_func_t f, uintptr_t argc, ...)
{
    va_list args;
    va_start(args, argc);
    int ret = huro_ref_read_args(ref, f, argc, args);
    va_end(args);
    return ret;
}

int huro_ref_write_argv(huro_ref_t ref, huro_ref_func_t f, uintptr_t argc, uintptr_t *argv)
{
    return _by_handle(ref, _write, f, argc, argv);
}

int huro_ref_write_args(huro_ref_t ref, huro_ref_func_t f, uintptr_t argc, va_list args)
{
    return _with_words<huro_ref_t>(ref, _by_handle, _write, f, argc, args);
}

int huro_ref_write(huro_ref_t ref, huro_ref_func_t f, uintptr_t argc, ...)
{
    va_list args;
    va_start(args, argc);
    int ret = huro_ref_write_args(ref, f, argc, args);
    va_end(args);
    return ret;
}

int huro_refobj_read_argv(huro_refobj_t robj, huro_ref_func_t f, uintptr_t argc, uintptr_t *argv)
{
    return _by_pointer(robj, _read, f, argc, argv);
}

int huro_refobj_read_args(huro_refobj_t robj, huro_ref_func_t f, uintptr_t argc, va_list args)
{
    return _with_words<huro_refobj_t>(robj, _by_pointer, _read, f, argc, args);
}

int huro_refobj_read(huro_refobj_t robj, huro_ref_func_t f, uintptr_t argc, ...)
{
    va_list args;
    va_start(args, argc);
    int ret = huro_refobj_read_args(robj, f, argc, args);
    va_end(args);
    return ret;
}

void *huro_refobj_arg(huro_refobj_t robj)
{
    if (!robj || robj == HURO_REFOBJ_GONE) return nullptr;
    return static_cast<struct refobj *>(robj)->arg;
}

huro_ref_t huro_refobj_id(huro_refobj_t robj)
{
    if (!robj || robj == HURO_REFOBJ_GONE) return HURO_HANDLE_NONE;
    return static_cast<struct refobj *>(robj)->obj_id;
}

int huro_ref_destroy(huro_ref_t ref, int do_delete)
{
    struct refobj *o = _lookup(ref);
    if (!o) {
        errno = ENOENT;
        return -1;
    }
    // The exclusive lock below could never be had by a thread that holds the object shared.
    HURO_BUG_ON(_bound_here(o));
    // The lookup's own reference plus every get this thread still holds: these are the references
    // the wait below does not wait for.
    int own = 1;
    if (struct robj_thread_node *n = _node_get(o, false)) {
        HURO_BUG_ON(n->lock_count != 0);
        own += (int)n->get_count;
        _node_put(n);
    }

    if (do_delete) {
        // When unpublish reports failure, only the lookup reference is dropped and the call fails
        // with EINVAL.
        if (!g_tab.unpublish(o)) {
            _usage_put(o);
            errno = EINVAL;
            return -1;
        }
    }

    int ret = 0;
    if (!_destroyed(o)) {
        // Taking the lock exclusively waits for every shared holder (invocations and read locks)
        // to leave, and everyone who locks afterwards sees the mark.
        k_rwlock_wrlock(&o->stop_lock);
        o->flags.fetch_or(REFOBJ_F_DESTROYED, std::memory_order_acq_rel);
        k_rwlock_wrunlock(&o->stop_lock);
    } else if (!do_delete) {
        // A repeated destroy without delete fails with EPERM; with delete it goes on to drop the
        // table's reference.
        ret = EPERM;
    }

    if (do_delete) {
        o->usage.fetch_sub(1, std::memory_order_acq_rel);  // the table's; the lookup still holds one
        // Waits until only this thread's references remain: with two gets of its own, own is 3,
        // and a usage of 4 means another thread still has one.
        if ((_flags(o) & (REFOBJ_F_CALLER_FREE | REFOBJ_F_MODIFY_ASYNC)) == REFOBJ_F_CALLER_FREE) {
            while (o->usage.load(std::memory_order_acquire) > own) huro_msleep(1);
        }
    }
    // Drops the lookup reference, which frees the object when nothing else holds it.
    _usage_put(o);
    if (ret) {
        errno = ret;
        return -1;
    }
    return 0;
}

#ifdef VELMO_TESTING
size_t refobj_test_thread_nodes(huro_ref_t ref)
{
    // Test helper: reports how many thread records the object currently keeps.
    struct refobj *o = _lookup(ref);
    if (!o) return 0;
    size_t count;
    {
        huro::read_guard guard(&o->thread_nodes_lock);
        count = o->thread_nodes.count;
    }
    _usage_put(o);
    return count;
}

void refobj_test_age_thread_nodes(huro_ref_t ref, huro_ts_t ms)
{
    struct refobj *o = _lookup(ref);
    if (!o) return;
    {
        huro::write_guard guard(&o->thread_nodes_lock);
        for (struct huro_rb_node *node = huro_rb_first(&o->thread_nodes); node; node = huro_rb_next(node)) {
            auto *n = huro_rb_entry(node, struct robj_thread_node, rb_node);
            // Only records with usage 1 are aged, so records in use are never made to look idle.
            if (_node_usage(n) == 1) n->active_ts -= ms;
        }
    }
    _usage_put(o);
}

void refobj_test_set_table_limit(uint32_t limit)
{
    // Test helper: changes how many objects the table may hold.
    g_tab.test_set_limit(limit);
}
#endif

}  // extern "C"
