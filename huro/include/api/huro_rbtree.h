/*
 * Intrusive red-black tree.
 *
 * The caller embeds a huro_rb_node in its own record; the tree never allocates. The comparator lives in the
 * root, so every operation on one tree orders its nodes the same way. A search key is either a node of the
 * caller's record type or, when the key node is NULL, the extra (variadic) arguments of the operation.
 *
 * One tree has one owner: nothing here locks.
 */
#ifndef HURO_RBTREE_H
#define HURO_RBTREE_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HURO_RB_RED 0u
#define HURO_RB_BLACK 1u

/* Parent address with the colour in bit 0, so nodes must be at least 4-byte aligned. */
typedef struct huro_rb_node {
    uintptr_t rb_parent_color;
    struct huro_rb_node *rb_right;
    struct huro_rb_node *rb_left;
} huro_rb_node;

/*
 * Compares a tree node with the key: > 0 when the tree node sorts after the key (the search goes left),
 * < 0 when it sorts before it (the search goes right), 0 when equal. With key_node NULL the key is read from
 * args, which is a fresh copy of the operation's extra arguments for every call.
 */
typedef int (*huro_rb_node_cmp_t)(const struct huro_rb_node *tree_node, const struct huro_rb_node *key_node,
                                  va_list args);

typedef struct huro_rb_root {
    struct huro_rb_node *rb_node;
    huro_rb_node_cmp_t rb_cmp;
    uintptr_t count;
} huro_rb_root;

/* Called once per visited node; a non-zero result ends the walk. */
typedef int (*huro_rb_walk_func_t)(struct huro_rb_node *node, void *arg);

/* The record that embeds `ptr` as its field `member`. */
#define huro_rb_entry(ptr, type, member) ((type *)((char *)(ptr)-offsetof(type, member)))

static inline struct huro_rb_node *huro_rb_parent(const struct huro_rb_node *node)
{
    return (struct huro_rb_node *)(node->rb_parent_color & ~(uintptr_t)3);
}

static inline unsigned huro_rb_color(const struct huro_rb_node *node)
{
    return (unsigned)(node->rb_parent_color & 1u);
}

void huro_rb_root_init(struct huro_rb_root *root, huro_rb_node_cmp_t cmp);

/* Links `node` after every node that compares equal to it, then rebalances. */
void huro_rb_insert_node(struct huro_rb_root *root, struct huro_rb_node *node, ...);

/* The first node on the search path that compares equal, or NULL. */
struct huro_rb_node *huro_find_rb_node(const struct huro_rb_root *root, const struct huro_rb_node *key, ...);
struct huro_rb_node *huro_vfind_rb_node(const struct huro_rb_root *root, const struct huro_rb_node *key, va_list args);

/* Finds as huro_find_rb_node and erases what it found; NULL (tree unchanged) when nothing matches. */
struct huro_rb_node *huro_rb_remove(struct huro_rb_root *root, const struct huro_rb_node *key, ...);

/*
 * The child link where a node with this key would be inserted (after all equal nodes). Stores the future parent,
 * the nearest node sorting before or equal to the key and the nearest one sorting after it; NULL out pointers
 * are skipped.
 */
struct huro_rb_node **huro_find_rb_links(struct huro_rb_root *root, struct huro_rb_node **parent,
                                         struct huro_rb_node **prev, struct huro_rb_node **next,
                                         const struct huro_rb_node *key, ...);
struct huro_rb_node **huro_vfind_rb_links(struct huro_rb_root *root, struct huro_rb_node **parent,
                                          struct huro_rb_node **prev, struct huro_rb_node **next,
                                          const struct huro_rb_node *key, va_list args);

/*
 * Rebalances after the caller linked `node` itself: parent word = parent address (red), both children NULL,
 * stored in the link from huro_find_rb_links. Counts the node.
 */
void huro_rb_insert_color(struct huro_rb_node *node, struct huro_rb_root *root);

/* Unlinks a node that is in the tree and rebalances. */
void huro_rb_erase(struct huro_rb_root *root, struct huro_rb_node *node);

struct huro_rb_node *huro_rb_first(const struct huro_rb_root *root);
struct huro_rb_node *huro_rb_last(const struct huro_rb_root *root);

/* In-order neighbours; NULL at either end and for a node whose parent word points to itself (not in a tree). */
struct huro_rb_node *huro_rb_next(const struct huro_rb_node *node);
struct huro_rb_node *huro_rb_prev(const struct huro_rb_node *node);

/* Puts `new_node` where `victim` is, colour and children included; the caller guarantees the order holds. */
void huro_rb_replace_node(struct huro_rb_node *victim, struct huro_rb_node *new_node, struct huro_rb_root *root);

/*
 * Post-order iteration: every node comes after both its subtrees, so a caller can free the nodes as it goes
 * (fetch the next node before freeing the current one).
 */
struct huro_rb_node *rb_first_postorder(const struct huro_rb_root *root);
struct huro_rb_node *rb_next_postorder(const struct huro_rb_node *node);

/* Recursive walks: pre-order (node, left, right), in-order (ascending) and post-order (left, right, node). */
void huro_rb_traverse_dlr(struct huro_rb_root *root, huro_rb_walk_func_t func, void *arg);
void huro_rb_traverse_ldr(struct huro_rb_root *root, huro_rb_walk_func_t func, void *arg);
void huro_rb_traverse_lrd(struct huro_rb_root *root, huro_rb_walk_func_t func, void *arg);

#ifdef __cplusplus
}
#endif

#endif /* HURO_RBTREE_H */
