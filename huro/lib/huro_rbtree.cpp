/*
 * Implements an intrusive red-black tree whose nodes pack the parent pointer and a colour bit into
 * one word. Lookups and insertion descend with the root's comparator, which also receives the
 * caller's variadic extras. Insertion finds a link with huro_vfind_rb_links, links the node there,
 * then calls huro_rb_insert_color to rebalance. Erase unlinks the node and repairs black height
 * through _erase_color. The root's count rises in huro_rb_insert_color and falls in huro_rb_erase,
 * so callers that link nodes themselves must still call huro_rb_insert_color. Successor,
 * predecessor, post-order and callback walks provide iteration.
 */
#include "huro_rbtree.h"

namespace {

using node_t = huro_rb_node;

constexpr uintptr_t kColorMask = 1;
// Parent addresses must have their two low bits clear, because the parent is recovered by masking
// those bits off.
constexpr uintptr_t kParentMask = ~static_cast<uintptr_t>(3);

node_t *_parent(const node_t *n)
{
    return reinterpret_cast<node_t *>(n->rb_parent_color & kParentMask);
}

bool _is_red(const node_t *n)
{
    // A null node counts as black, which lets the fix-up loops test missing uncles and nephews
    // without separate null checks.
    return n != nullptr && (n->rb_parent_color & kColorMask) == HURO_RB_RED;
}

bool _is_black(const node_t *n)
{
    return !_is_red(n);
}

void _set_red(node_t *n)
{
    n->rb_parent_color &= ~kColorMask;
}

void _set_black(node_t *n)
{
    n->rb_parent_color |= kColorMask;
}

void _set_color(node_t *n, uintptr_t color)
{
    n->rb_parent_color = (n->rb_parent_color & ~kColorMask) | color;
}

void _set_parent(node_t *n, node_t *parent)
{
    // Replaces the parent while keeping the existing colour bit.
    n->rb_parent_color = (n->rb_parent_color & kColorMask) | reinterpret_cast<uintptr_t>(parent);
}

/* Points whatever linked `old_child` (its parent, or the root) at `new_child`. */
void _change_child(node_t *old_child, node_t *new_child, node_t *parent, huro_rb_root *root)
{
    if (parent == nullptr)
        root->rb_node = new_child;
    else if (parent->rb_left == old_child)
        parent->rb_left = new_child;
    else
        parent->rb_right = new_child;
}

void _rotate_left(node_t *x, huro_rb_root *root)
{
    // Lifts x's right child y into x's place: y's left subtree becomes x's right, and x becomes
    // y's left child. Colours are untouched and the callers recolour. x must have a right child.
    node_t *y = x->rb_right;
    node_t *parent = _parent(x);

    x->rb_right = y->rb_left;
    if (y->rb_left != nullptr) _set_parent(y->rb_left, x);
    y->rb_left = x;
    _set_parent(y, parent);
    _change_child(x, y, parent, root);
    _set_parent(x, y);
}

void _rotate_right(node_t *x, huro_rb_root *root)
{
    // Mirror of _rotate_left: x's left child is lifted, and x must have one.
    node_t *y = x->rb_left;
    node_t *parent = _parent(x);

    x->rb_left = y->rb_right;
    if (y->rb_right != nullptr) _set_parent(y->rb_right, x);
    y->rb_right = x;
    _set_parent(y, parent);
    _change_child(x, y, parent, root);
    _set_parent(x, y);
}

/* Restores the black height after a black node left the tree; `child` took its place under `parent`. */
void _erase_color(node_t *child, node_t *parent, huro_rb_root *root)
{
    // Runs while child's position is short one black; a red child or reaching the root ends it,
    // and the last line paints child black to absorb the deficit.
    while (_is_black(child) && child != root->rb_node) {
        if (parent->rb_left == child) {
            node_t *sibling = parent->rb_right;
            // A red sibling is turned into a black one by rotating at parent, so the cases below
            // always see a black sibling.
            if (_is_red(sibling)) {
                _set_black(sibling);
                _set_red(parent);
                _rotate_left(parent, root);
                sibling = parent->rb_right;
            }
            // Both nephews black: turning the sibling red removes a black from its side too, so
            // the deficit moves up to parent.
            if (_is_black(sibling->rb_left) && _is_black(sibling->rb_right)) {
                _set_red(sibling);
                child = parent;
                parent = _parent(child);
                continue;
            }
            // Near nephew red and far nephew black: rotating at the sibling makes the red nephew
            // the far one.
            if (_is_black(sibling->rb_right)) {
                _set_black(sibling->rb_left);
                _set_red(sibling);
                _rotate_right(sibling, root);
                sibling = parent->rb_right;
            }
            // The sibling takes parent's colour, parent and the far nephew go black, and the
            // rotation restores black height; setting child to the root then ends the loop.
            _set_color(sibling, parent->rb_parent_color & kColorMask);
            _set_black(parent);
            _set_black(sibling->rb_right);
            _rotate_left(parent, root);
        } else {
            // Mirror of the branch above with left and right swapped.
            node_t *sibling = parent->rb_left;
            if (_is_red(sibling)) {
                _set_black(sibling);
                _set_red(parent);
                _rotate_right(parent, root);
                sibling = parent->rb_left;
            }
            if (_is_black(sibling->rb_left) && _is_black(sibling->rb_right)) {
                _set_red(sibling);
                child = parent;
                parent = _parent(child);
                continue;
            }
            if (_is_black(sibling->rb_left)) {
                _set_black(sibling->rb_right);
                _set_red(sibling);
                _rotate_left(sibling, root);
                sibling = parent->rb_left;
            }
            _set_color(sibling, parent->rb_parent_color & kColorMask);
            _set_black(parent);
            _set_black(sibling->rb_left);
            _rotate_right(parent, root);
        }
        child = root->rb_node;
        break;
    }
    if (child != nullptr) _set_black(child);
}

/* Every comparison gets its own copy of the extra arguments, positioned at the first of them. */
int _compare(const huro_rb_root *root, const node_t *tree_node, const node_t *key, va_list args)
{
    va_list copy;
    // Each comparator call gets a fresh copy, so a comparator that reads with va_arg does not
    // shift the arguments seen by later comparisons on the same descent.
    va_copy(copy, args);
    int r = root->rb_cmp(tree_node, key, copy);
    va_end(copy);
    return r;
}

node_t *_leftmost(node_t *n)
{
    while (n->rb_left != nullptr) n = n->rb_left;
    return n;
}

node_t *_rightmost(node_t *n)
{
    while (n->rb_right != nullptr) n = n->rb_right;
    return n;
}

/* The first node of a post-order walk of the subtree at `n`. */
node_t *_deepest_first(node_t *n)
{
    // Goes left when it can and right only when there is no left child, so the result is always a
    // leaf.
    for (;;) {
        if (n->rb_left != nullptr)
            n = n->rb_left;
        else if (n->rb_right != nullptr)
            n = n->rb_right;
        else
            return n;
    }
}

enum class walk_order { pre, in, post };

/* Children are read before the callback runs, so a callback may free the node it is given. */
template <walk_order Order>
void _walk(node_t *n, huro_rb_walk_func_t func, void *arg, int *stop)
{
    // stop is shared across the whole recursion, so once any callback returns non-zero, no later
    // callback runs.
    if (n == nullptr || *stop != 0) return;
    node_t *left = n->rb_left;
    node_t *right = n->rb_right;
    if constexpr (Order == walk_order::pre) {
        *stop = func(n, arg);
        _walk<Order>(left, func, arg, stop);
        _walk<Order>(right, func, arg, stop);
    } else if constexpr (Order == walk_order::in) {
        _walk<Order>(left, func, arg, stop);
        if (*stop != 0) return;
        *stop = func(n, arg);
        _walk<Order>(right, func, arg, stop);
    } else {
        _walk<Order>(left, func, arg, stop);
        _walk<Order>(right, func, arg, stop);
        if (*stop != 0) return;
        *stop = func(n, arg);
    }
}

template <walk_order Order>
void _traverse(huro_rb_root *root, huro_rb_walk_func_t func, void *arg)
{
    int stop = 0;
    _walk<Order>(root->rb_node, func, arg, &stop);
}

}  // namespace

extern "C" {

void huro_rb_root_init(huro_rb_root *root, huro_rb_node_cmp_t cmp)
{
    root->rb_node = nullptr;
    root->rb_cmp = cmp;
    root->count = 0;
}

void huro_rb_insert_node(huro_rb_root *root, huro_rb_node *node, ...)
{
    va_list args;
    va_start(args, node);
    node_t *parent = nullptr;
    // parent receives the last node visited, or null for an empty tree, and link is the empty slot
    // to fill; equal keys descend right, so the new node sorts after existing equals.
    node_t **link = huro_vfind_rb_links(root, &parent, nullptr, nullptr, node, args);
    va_end(args);

    // Storing the bare parent pointer leaves the colour bit clear, the same state _set_red
    // produces, as the insert fix-up expects.
    node->rb_parent_color = reinterpret_cast<uintptr_t>(parent);
    node->rb_left = nullptr;
    node->rb_right = nullptr;
    *link = node;
    huro_rb_insert_color(node, root);
}

huro_rb_node *huro_vfind_rb_node(const huro_rb_root *root, const huro_rb_node *key, va_list args)
{
    node_t *n = root->rb_node;
    while (n != nullptr) {
        int r = _compare(root, n, key, args);
        if (r == 0) return n;
        // A positive result means the tree node sorts after the key, so the search goes left.
        n = r > 0 ? n->rb_left : n->rb_right;
    }
    return nullptr;
}

huro_rb_node *huro_find_rb_node(const huro_rb_root *root, const huro_rb_node *key, ...)
{
    va_list args;
    va_start(args, key);
    node_t *n = huro_vfind_rb_node(root, key, args);
    va_end(args);
    return n;
}

huro_rb_node *huro_rb_remove(huro_rb_root *root, const huro_rb_node *key, ...)
{
    va_list args;
    va_start(args, key);
    node_t *n = huro_vfind_rb_node(root, key, args);
    va_end(args);
    // The node is only unlinked; its memory stays with the caller. With duplicate keys, the match
    // removed is the first one met on the descent.
    if (n != nullptr) huro_rb_erase(root, n);
    return n;
}

huro_rb_node **huro_vfind_rb_links(huro_rb_root *root, huro_rb_node **parent, huro_rb_node **prev, huro_rb_node **next,
                                   const huro_rb_node *key, va_list args)
{
    node_t **link = &root->rb_node;
    node_t *last = nullptr;
    node_t *before = nullptr;
    node_t *after = nullptr;

    while (*link != nullptr) {
        last = *link;
        // before ends as the last node that sorts at or before the key, and after as the first
        // that sorts after it. Example: for the tree 10, 20, 30 and key 25, the root 20 sets
        // before and goes right, then 30 sets after and goes left to null.
        if (_compare(root, last, key, args) > 0) {
            after = last;
            link = &last->rb_left;
        } else {
            /* Equal keys go right, so nodes with one key stay in insertion order. */
            before = last;
            link = &last->rb_right;
        }
    }
    if (parent != nullptr) *parent = last;
    if (prev != nullptr) *prev = before;
    if (next != nullptr) *next = after;
    return link;
}

huro_rb_node **huro_find_rb_links(huro_rb_root *root, huro_rb_node **parent, huro_rb_node **prev, huro_rb_node **next,
                                  const huro_rb_node *key, ...)
{
    va_list args;
    va_start(args, key);
    node_t **link = huro_vfind_rb_links(root, parent, prev, next, key, args);
    va_end(args);
    return link;
}

void huro_rb_insert_color(huro_rb_node *node, huro_rb_root *root)
{
    node_t *parent;
    // Loops while node and its parent are both red; the root is kept black, so a red parent is
    // never the root and gparent exists.
    while ((parent = _parent(node)) != nullptr && _is_red(parent)) {
        node_t *gparent = _parent(parent);
        if (parent == gparent->rb_left) {
            node_t *uncle = gparent->rb_right;
            // Red uncle: recolouring moves the red-red conflict up two levels to gparent.
            if (_is_red(uncle)) {
                _set_black(uncle);
                _set_black(parent);
                _set_red(gparent);
                node = gparent;
                continue;
            }
            // Inner grandchild: rotating at parent makes it an outer one, and swapping the names
            // makes parent the upper of the two again.
            if (parent->rb_right == node) {
                _rotate_left(parent, root);
                node_t *former = parent;
                parent = node;
                node = former;
            }
            // Outer grandchild: the recolour and rotation at gparent leave a black top, and the
            // black parent ends the loop.
            _set_black(parent);
            _set_red(gparent);
            _rotate_right(gparent, root);
        } else {
            node_t *uncle = gparent->rb_left;
            if (_is_red(uncle)) {
                _set_black(uncle);
                _set_black(parent);
                _set_red(gparent);
                node = gparent;
                continue;
            }
            if (parent->rb_left == node) {
                _rotate_right(parent, root);
                node_t *former = parent;
                parent = node;
                node = former;
            }
            _set_black(parent);
            _set_red(gparent);
            _rotate_left(gparent, root);
        }
    }
    // Forces the root black every time, which covers recolouring that reached the root.
    _set_black(root->rb_node);
    root->count++;
}

void huro_rb_erase(huro_rb_root *root, huro_rb_node *node)
{
    node_t *child;
    node_t *parent;
    uintptr_t removed_color;

    if (node->rb_left == nullptr || node->rb_right == nullptr) {
        // At most one child: that child, possibly null, is spliced into node's position.
        child = node->rb_left != nullptr ? node->rb_left : node->rb_right;
        parent = _parent(node);
        removed_color = node->rb_parent_color & kColorMask;
        if (child != nullptr) _set_parent(child, parent);
        _change_child(node, child, parent, root);
    } else {
        /* Two children: the in-order successor takes the node's place, colour and children. */
        node_t *succ = _leftmost(node->rb_right);
        child = succ->rb_right;
        parent = _parent(succ);
        removed_color = succ->rb_parent_color & kColorMask;

        _change_child(node, succ, _parent(node), root);
        // When the successor is node's own right child, it keeps its right subtree and the fix-up
        // starts at the successor.
        if (parent == node) {
            parent = succ;
        } else {
            // Otherwise the successor's right subtree takes its place as its parent's left child,
            // and the successor adopts node's right subtree.
            if (child != nullptr) _set_parent(child, parent);
            parent->rb_left = child;
            succ->rb_right = node->rb_right;
            _set_parent(node->rb_right, succ);
        }
        // Copying the whole word gives the successor node's parent and colour in one step.
        succ->rb_parent_color = node->rb_parent_color;
        succ->rb_left = node->rb_left;
        _set_parent(node->rb_left, succ);
    }
    // Only losing a black changes black height; in the two-child case the colour checked is the
    // successor's, since its old position is the one that vanished.
    if (removed_color == HURO_RB_BLACK) _erase_color(child, parent, root);
    root->count--;
}

huro_rb_node *huro_rb_first(const huro_rb_root *root)
{
    return root->rb_node != nullptr ? _leftmost(root->rb_node) : nullptr;
}

huro_rb_node *huro_rb_last(const huro_rb_root *root)
{
    return root->rb_node != nullptr ? _rightmost(root->rb_node) : nullptr;
}

huro_rb_node *huro_rb_next(const huro_rb_node *node)
{
    // A node whose parent word holds its own address yields null.
    if (node->rb_parent_color == reinterpret_cast<uintptr_t>(node)) return nullptr;
    if (node->rb_right != nullptr) return _leftmost(node->rb_right);
    node_t *parent;
    while ((parent = _parent(node)) != nullptr && node == parent->rb_right) node = parent;
    return parent;
}

huro_rb_node *huro_rb_prev(const huro_rb_node *node)
{
    if (node->rb_parent_color == reinterpret_cast<uintptr_t>(node)) return nullptr;
    if (node->rb_left != nullptr) return _rightmost(node->rb_left);
    node_t *parent;
    while ((parent = _parent(node)) != nullptr && node == parent->rb_left) node = parent;
    return parent;
}

void huro_rb_replace_node(huro_rb_node *victim, huro_rb_node *new_node, huro_rb_root *root)
{
    _change_child(victim, new_node, _parent(victim), root);
    if (victim->rb_left != nullptr) _set_parent(victim->rb_left, new_node);
    if (victim->rb_right != nullptr) _set_parent(victim->rb_right, new_node);
    *new_node = *victim;
}

huro_rb_node *rb_first_postorder(const huro_rb_root *root)
{
    return root->rb_node != nullptr ? _deepest_first(root->rb_node) : nullptr;
}

huro_rb_node *rb_next_postorder(const huro_rb_node *node)
{
    if (node == nullptr) return nullptr;
    node_t *parent = _parent(node);
    // After a left child with a right sibling, the next node is the deepest-first node of that
    // sibling's subtree; otherwise it is the parent.
    if (parent != nullptr && node == parent->rb_left && parent->rb_right != nullptr)
        return _deepest_first(parent->rb_right);
    return parent;
}

void huro_rb_traverse_dlr(huro_rb_root *root, huro_rb_walk_func_t func, void *arg)
{
    _traverse<walk_order::pre>(root, func, arg);
}

void huro_rb_traverse_ldr(huro_rb_root *root, huro_rb_walk_func_t func, void *arg)
{
    _traverse<walk_order::in>(root, func, arg);
}

void huro_rb_traverse_lrd(huro_rb_root *root, huro_rb_walk_func_t func, void *arg)
{
    _traverse<walk_order::post>(root, func, arg);
}

}  // extern "C"
