/* The intrusive doubly linked list. A list is a circular chain through a head link that is not an
 * element. A deleted element carries the poison values below, so it can be told from a linked one. */
#ifndef HURO_LIST_H
#define HURO_LIST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct list_head {
    struct list_head *next, *prev;
};

#define HURO_LIST_POISON1 ((struct list_head *)(uintptr_t)0x100101)
#define HURO_LIST_POISON2 ((struct list_head *)(uintptr_t)0x200203)

#define LIST_HEAD_INIT(name) {&(name), &(name)}
#define LIST_HEAD(name) struct list_head name = LIST_HEAD_INIT(name)

static inline void INIT_LIST_HEAD(struct list_head *list)
{
    list->next = list;
    list->prev = list;
}

static inline void __list_add(struct list_head *item, struct list_head *prev, struct list_head *next)
{
    next->prev = item;
    item->next = next;
    item->prev = prev;
    prev->next = item;
}

/* Adds at the front (after the head). */
static inline void list_add(struct list_head *item, struct list_head *head) { __list_add(item, head, head->next); }

/* Adds at the tail (before the head). */
static inline void list_add_tail(struct list_head *item, struct list_head *head)
{
    __list_add(item, head->prev, head);
}

static inline void __list_del(struct list_head *prev, struct list_head *next)
{
    next->prev = prev;
    prev->next = next;
}

static inline void list_del(struct list_head *entry)
{
    __list_del(entry->prev, entry->next);
    entry->next = HURO_LIST_POISON1;
    entry->prev = HURO_LIST_POISON2;
}

static inline void list_del_init(struct list_head *entry)
{
    __list_del(entry->prev, entry->next);
    INIT_LIST_HEAD(entry);
}

/* True for an element that list_del unlinked. */
static inline int list_is_poisoned(const struct list_head *entry)
{
    return entry->next == HURO_LIST_POISON1 && entry->prev == HURO_LIST_POISON2;
}

static inline int list_empty(const struct list_head *head) { return head->next == head; }

static inline void list_move_tail(struct list_head *entry, struct list_head *head)
{
    __list_del(entry->prev, entry->next);
    list_add_tail(entry, head);
}

/* Moves every element of list to the front of head; list becomes empty. */
static inline void list_splice_init(struct list_head *list, struct list_head *head)
{
    if (list_empty(list)) return;
    struct list_head *first = list->next, *last = list->prev, *at = head->next;
    first->prev = head;
    head->next = first;
    last->next = at;
    at->prev = last;
    INIT_LIST_HEAD(list);
}

#define list_entry(ptr, type, member) ((type *)((char *)(ptr) - offsetof(type, member)))
#define list_first_entry(ptr, type, member) list_entry((ptr)->next, type, member)
#define list_for_each(pos, head) for (pos = (head)->next; pos != (head); pos = pos->next)
#define list_for_each_safe(pos, n, head) \
    for (pos = (head)->next, n = pos->next; pos != (head); pos = n, n = pos->next)

#ifdef __cplusplus
}
#endif

#endif
