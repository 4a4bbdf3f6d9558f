/*
 * Tests the huro_rbtree intrusive red-black tree with items that embed a huro_rb_node and are
 * ordered by key through _cmp_item, which reads the key from a key node or from one extra
 * argument. _rb_valid walks the whole tree and checks colours, parent links, key order, black
 * heights and the stored count. The fixture owns every item, so the tree only links and unlinks
 * them. The tests cover empty and missing-key cases, neighbours at the ends, the order of equal
 * keys, both search forms, extra arguments, replacement, the three walks with early stop, freeing
 * in post-order, and a long random run against std::multimap.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "huro_rbtree.h"

namespace {

struct item {
    huro_rb_node node;
    intptr_t key;
    int id;
};

// Recovers the item from its embedded node.
item *_item(const huro_rb_node *n)
{
    return huro_rb_entry(n, item, node);
}

/* Key from the key node's record, or one pointer-sized extra argument. */
int _cmp_item(const huro_rb_node *tree_node, const huro_rb_node *key_node, va_list args)
{
    // A null key node means the key comes from one extra argument, which callers pass as intptr_t
    // so va_arg reads the right type.
    intptr_t key = key_node != nullptr ? _item(key_node)->key : va_arg(args, intptr_t);
    intptr_t mine = _item(tree_node)->key;
    // Compares rather than subtracts, so large keys cannot overflow.
    return mine > key ? 1 : (mine < key ? -1 : 0);
}

/* Checks the red-black rules, parent links, key order and colour-word layout of a subtree; returns its black
 * height, or -1 with a reason on the first violation. */
int _check_subtree(const huro_rb_node *n, const huro_rb_node *parent, size_t *count, const char **why)
{
    // An empty link counts as black height 1.
    if (n == nullptr) return 1;
    ++*count;
    // The parent word keeps the colour in its low bits; bit 1 must stay clear.
    if ((n->rb_parent_color & 2u) != 0) return *why = "bit 1 of the parent word set", -1;
    if (huro_rb_parent(n) != parent) return *why = "wrong parent link", -1;
    if (huro_rb_color(n) == HURO_RB_RED && ((n->rb_left != nullptr && huro_rb_color(n->rb_left) == HURO_RB_RED) ||
                                            (n->rb_right != nullptr && huro_rb_color(n->rb_right) == HURO_RB_RED)))
        return *why = "red node with a red child", -1;
    // Equal keys may sit on either side, so only strictly wrong order is a violation.
    if (n->rb_left != nullptr && _item(n->rb_left)->key > _item(n)->key) return *why = "left child sorts after", -1;
    if (n->rb_right != nullptr && _item(n->rb_right)->key < _item(n)->key) return *why = "right child sorts before", -1;
    int lh = _check_subtree(n->rb_left, n, count, why);
    if (lh < 0) return -1;
    int rh = _check_subtree(n->rb_right, n, count, why);
    if (rh < 0) return -1;
    if (lh != rh) return *why = "unequal black heights", -1;
    // A black node adds one to the height of its subtrees.
    return lh + (huro_rb_color(n) == HURO_RB_BLACK ? 1 : 0);
}

::testing::AssertionResult _rb_valid(const huro_rb_root *root)
{
    // The root must be black and have no parent.
    if (root->rb_node != nullptr &&
        (huro_rb_color(root->rb_node) != HURO_RB_BLACK || huro_rb_parent(root->rb_node) != nullptr))
        return ::testing::AssertionFailure() << "root not black or has a parent";
    size_t count = 0;
    const char *why = "";
    if (_check_subtree(root->rb_node, nullptr, &count, &why) < 0) return ::testing::AssertionFailure() << why;
    // The tree's own count must equal the nodes reached.
    if (root->count != count)
        return ::testing::AssertionFailure() << "count " << root->count << " but " << count << " nodes";
    return ::testing::AssertionSuccess();
}

std::vector<std::pair<intptr_t, int>> _in_order(const huro_rb_root *root)
{
    std::vector<std::pair<intptr_t, int>> out;
    for (huro_rb_node *n = huro_rb_first(root); n != nullptr; n = huro_rb_next(n))
        out.emplace_back(_item(n)->key, _item(n)->id);
    return out;
}

std::vector<std::pair<intptr_t, int>> _in_order_backwards(const huro_rb_root *root)
{
    std::vector<std::pair<intptr_t, int>> out;
    for (huro_rb_node *n = huro_rb_last(root); n != nullptr; n = huro_rb_prev(n))
        out.emplace_back(_item(n)->key, _item(n)->id);
    // The reversed list must equal the forward walk.
    return {out.rbegin(), out.rend()};
}

class RbTree : public ::testing::Test {
   protected:
    // Every tree starts empty with _cmp_item as its comparator.
    void SetUp() override { huro_rb_root_init(&root_, _cmp_item); }

    item *make(intptr_t key)
    {
        // Each item lives in its own heap block, so node pointers stay valid while the vector
        // grows.
        items_.push_back(std::make_unique<item>());
        item *it = items_.back().get();
        it->key = key;
        it->id = next_id_++;
        return it;
    }

    item *insert(intptr_t key)
    {
        item *it = make(key);
        huro_rb_insert_node(&root_, &it->node);
        return it;
    }

    huro_rb_root root_{};
    std::vector<std::unique_ptr<item>> items_;
    int next_id_ = 0;
};

TEST_F(RbTree, EmptyTreeHasNoEnds)
{
    EXPECT_EQ(huro_rb_first(&root_), nullptr);
    EXPECT_EQ(huro_rb_last(&root_), nullptr);
    EXPECT_EQ(rb_first_postorder(&root_), nullptr);
    EXPECT_EQ(rb_next_postorder(nullptr), nullptr);
    EXPECT_EQ(huro_find_rb_node(&root_, nullptr, intptr_t{1}), nullptr);
    EXPECT_EQ(huro_rb_remove(&root_, nullptr, intptr_t{1}), nullptr);
    EXPECT_EQ(root_.count, 0u);
}

TEST_F(RbTree, MissingKeyLeavesTreeUnchanged)
{
    for (intptr_t k : {5, 1, 9}) insert(k);
    auto before = _in_order(&root_);
    EXPECT_EQ(huro_find_rb_node(&root_, nullptr, intptr_t{4}), nullptr);
    EXPECT_EQ(huro_rb_remove(&root_, nullptr, intptr_t{4}), nullptr);
    // Removing by a node that was never inserted, with key 10 absent, finds nothing.
    EXPECT_EQ(huro_rb_remove(&root_, &make(10)->node), nullptr);
    EXPECT_EQ(_in_order(&root_), before);
    EXPECT_EQ(root_.count, 3u);
}

TEST_F(RbTree, EndsHaveNoNeighbours)
{
    for (intptr_t k : {3, 1, 2}) insert(k);
    EXPECT_EQ(huro_rb_next(huro_rb_last(&root_)), nullptr);
    EXPECT_EQ(huro_rb_prev(huro_rb_first(&root_)), nullptr);

    item *loose = make(7);
    // A node outside any tree whose parent word holds its own address has no neighbours.
    loose->node.rb_parent_color = reinterpret_cast<uintptr_t>(&loose->node);
    EXPECT_EQ(huro_rb_next(&loose->node), nullptr);
    EXPECT_EQ(huro_rb_prev(&loose->node), nullptr);
}

TEST_F(RbTree, EqualKeysKeepInsertionOrder)
{
    std::vector<int> ids;
    for (int i = 0; i < 40; ++i) {
        // Every third i, 14 items from 0 to 39, gets key 1000, and their ids are noted in
        // insertion order.
        insert(i % 3 == 0 ? 1000 : i);
        if (i % 3 == 0) ids.push_back(items_.back()->id);
    }
    std::vector<int> seen;
    for (auto &[key, id] : _in_order(&root_))
        if (key == 1000) seen.push_back(id);
    EXPECT_EQ(seen, ids);

    // Some node with key 1000 is found; which one is not checked.
    huro_rb_node *found = huro_find_rb_node(&root_, nullptr, intptr_t{1000});
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(_item(found)->key, 1000);
    EXPECT_TRUE(_rb_valid(&root_));
}

TEST_F(RbTree, KeyNodeAndExtraArgumentSearchAgree)
{
    // Even keys 0 to 98 are inserted; probes run from -1 to 101.
    for (intptr_t k = 0; k < 100; k += 2) insert(k);
    for (intptr_t k = -1; k < 102; ++k) {
        item *probe = make(k);
        EXPECT_EQ(huro_find_rb_node(&root_, &probe->node), huro_find_rb_node(&root_, nullptr, k)) << k;

        huro_rb_node *p1, *prev1, *next1, *p2, *prev2, *next2;
        // Returns the link where the key would go, with its parent and its neighbours in order.
        huro_rb_node **l1 = huro_find_rb_links(&root_, &p1, &prev1, &next1, &probe->node);
        huro_rb_node **l2 = huro_find_rb_links(&root_, &p2, &prev2, &next2, nullptr, k);
        EXPECT_EQ(l1, l2);
        EXPECT_EQ(p1, p2);
        EXPECT_EQ(prev1, prev2);
        EXPECT_EQ(next1, next2);
        // prev is the greatest key <= k, next the smallest key > k.
        intptr_t want_prev = k < 0 ? -1 : (k >= 98 ? 98 : k - (k & 1));
        intptr_t want_next = k >= 98 ? -1 : (k < 0 ? 0 : k - (k & 1) + 2);
        EXPECT_EQ(prev1 == nullptr ? -1 : _item(prev1)->key, want_prev) << k;
        EXPECT_EQ(next1 == nullptr ? -1 : _item(next1)->key, want_next) << k;
    }
}

/* Reads two extra arguments: each comparison must see them from the first one on. */
int _cmp_two_args(const huro_rb_node *tree_node, const huro_rb_node *, va_list args)
{
    intptr_t key = va_arg(args, intptr_t);
    intptr_t check = va_arg(args, intptr_t);
    // A second word of 3 × key shows each comparison read both arguments from the start.
    EXPECT_EQ(check, key * 3);
    intptr_t mine = _item(tree_node)->key;
    return mine > key ? 1 : (mine < key ? -1 : 0);
}

TEST_F(RbTree, EveryComparisonGetsFreshExtraArguments)
{
    for (intptr_t k = 0; k < 64; ++k) insert(k);
    // The comparator is swapped only after the inserts, so they used the one-argument form.
    root_.rb_cmp = _cmp_two_args;
    for (intptr_t k = 0; k < 64; ++k) {
        huro_rb_node *n = huro_find_rb_node(&root_, nullptr, k, k * 3);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(_item(n)->key, k);
    }
    huro_rb_node *removed = huro_rb_remove(&root_, nullptr, intptr_t{10}, intptr_t{30});
    ASSERT_NE(removed, nullptr);
    EXPECT_EQ(_item(removed)->key, 10);
    root_.rb_cmp = _cmp_item;
    EXPECT_TRUE(_rb_valid(&root_));
}

TEST_F(RbTree, ReplaceNodeTakesPlaceAndColour)
{
    for (intptr_t k = 0; k < 20; ++k) insert(k);
    item *victim = items_[9].get();
    item *fresh = make(9);
    // The fresh item with the same key 9 takes the victim's place and colour, and the count stays
    // 20.
    huro_rb_replace_node(&victim->node, &fresh->node, &root_);
    EXPECT_EQ(huro_find_rb_node(&root_, nullptr, intptr_t{9}), &fresh->node);
    EXPECT_EQ(root_.count, 20u);
    EXPECT_TRUE(_rb_valid(&root_));
}

struct walk_log {
    std::vector<intptr_t> keys;
    size_t stop_at;
};

int _log_walk(huro_rb_node *n, void *arg)
{
    auto *log = static_cast<walk_log *>(arg);
    log->keys.push_back(_item(n)->key);
    // Returning 1 stops the walk; a stop_at of 0 never matches because the size is at least 1
    // after the push.
    return log->keys.size() == log->stop_at ? 1 : 0;
}

void _expect_pre_order(const huro_rb_node *n, std::vector<intptr_t> *out)
{
    if (n == nullptr) return;
    out->push_back(_item(n)->key);
    _expect_pre_order(n->rb_left, out);
    _expect_pre_order(n->rb_right, out);
}

void _expect_post_order(const huro_rb_node *n, std::vector<intptr_t> *out)
{
    if (n == nullptr) return;
    _expect_post_order(n->rb_left, out);
    _expect_post_order(n->rb_right, out);
    out->push_back(_item(n)->key);
}

TEST_F(RbTree, WalksVisitInOrderAndStopEarly)
{
    // The expected orders are taken from the tree's actual shape after these 15 inserts.
    for (intptr_t k : {50, 20, 80, 10, 30, 70, 90, 5, 15, 25, 35, 60, 75, 85, 95}) insert(k);

    std::vector<intptr_t> pre, in, post;
    _expect_pre_order(root_.rb_node, &pre);
    _expect_post_order(root_.rb_node, &post);
    for (auto &[key, id] : _in_order(&root_)) in.push_back(key);

    using traverse_fn = void (*)(huro_rb_root *, huro_rb_walk_func_t, void *);
    const struct {
        const char *name;
        traverse_fn fn;
        const std::vector<intptr_t> &want;
    } cases[] = {
        {"dlr", huro_rb_traverse_dlr, pre},
        {"ldr", huro_rb_traverse_ldr, in},
        {"lrd", huro_rb_traverse_lrd, post},
    };
    for (const auto &c : cases) {
        walk_log full{{}, 0};
        c.fn(&root_, _log_walk, &full);
        EXPECT_EQ(full.keys, c.want) << c.name;
        // For each k the walk must stop after exactly k visits, and what it saw must be the first
        // k of the full order.
        for (size_t k = 1; k <= c.want.size(); ++k) {
            walk_log part{{}, k};
            c.fn(&root_, _log_walk, &part);
            ASSERT_EQ(part.keys.size(), k) << c.name;
            EXPECT_TRUE(std::equal(part.keys.begin(), part.keys.end(), c.want.begin())) << c.name;
        }
    }
}

TEST(RbTreePostorder, FreesEveryNodeAfterItsSubtrees)
{
    huro_rb_root root;
    huro_rb_root_init(&root, _cmp_item);
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; ++i) {
        auto *it = static_cast<item *>(malloc(sizeof(item)));
        // Keys 0 to 499 over 2000 inserts, so many repeat.
        it->key = static_cast<intptr_t>(rng() % 500);
        it->id = i;
        huro_rb_insert_node(&root, &it->node);
    }
    std::vector<intptr_t> want;
    _expect_post_order(root.rb_node, &want);

    std::vector<intptr_t> seen;
    huro_rb_node *n = rb_first_postorder(&root);
    while (n != nullptr) {
        // next is taken before the free, since the freed block holds the node.
        huro_rb_node *next = rb_next_postorder(n);
        seen.push_back(_item(n)->key);
        free(_item(n));
        n = next;
    }
    EXPECT_EQ(seen, want);
}

/* Random inserts, removals by key and erasures by node against std::multimap, which also places an equal
 * key after the existing ones; the red-black rules are checked after every step. */
TEST_F(RbTree, MatchesMultimapUnderRandomOperations)
{
    std::multimap<intptr_t, int> model;
    std::map<int, item *> live;
    std::mt19937 rng(20261214);
    constexpr int kOps = 100000;
    constexpr intptr_t kKeys = 400;

    // Among equal keys, removes exactly the entry with the given id.
    auto model_erase = [&](intptr_t key, int id) {
        auto range = model.equal_range(key);
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second == id) {
                model.erase(it);
                return true;
            }
        }
        return false;
    };

    for (int op = 0; op < kOps; ++op) {
        unsigned choice = rng() % 100;
        // Grow towards a few hundred nodes, then hover there.
        if (model.size() < 300 ? choice < 60 : choice < 45) {
            item *it = make(static_cast<intptr_t>(rng() % kKeys));
            // Even choices insert in one call; odd ones link the node by hand and then let
            // insert_color balance the tree.
            if (choice % 2 == 0) {
                huro_rb_insert_node(&root_, &it->node);
            } else {
                huro_rb_node *parent;
                huro_rb_node **link = huro_find_rb_links(&root_, &parent, nullptr, nullptr, nullptr, it->key);
                // The parent address goes into the parent word with the low bits left zero, and
                // insert_color sets the colour.
                it->node.rb_parent_color = reinterpret_cast<uintptr_t>(parent);
                it->node.rb_left = it->node.rb_right = nullptr;
                *link = &it->node;
                huro_rb_insert_color(&it->node, &root_);
            }
            model.emplace(it->key, it->id);
            live[it->id] = it;
        } else if (choice < 80) {
            intptr_t key = static_cast<intptr_t>(rng() % kKeys);
            huro_rb_node *n = huro_rb_remove(&root_, nullptr, key);
            // Removal by key must succeed exactly when the model holds that key, and the id then
            // shows which equal-key entry went.
            ASSERT_EQ(n != nullptr, model.count(key) != 0);
            if (n != nullptr) {
                ASSERT_EQ(_item(n)->key, key);
                ASSERT_TRUE(model_erase(key, _item(n)->id));
                live.erase(_item(n)->id);
            }
        } else if (!live.empty()) {
            auto pick = live.begin();
            // Picks a random live item to erase by node.
            std::advance(pick, rng() % live.size());
            item *it = pick->second;
            huro_rb_erase(&root_, &it->node);
            ASSERT_TRUE(model_erase(it->key, it->id));
            live.erase(pick);
        }

        ASSERT_TRUE(_rb_valid(&root_)) << "op " << op;
        ASSERT_EQ(root_.count, model.size());
        // The full order is compared every 16 operations, and on every operation while the tree is
        // small.
        if (op % 16 == 0 || model.size() < 8) {
            std::vector<std::pair<intptr_t, int>> want(model.begin(), model.end());
            ASSERT_EQ(_in_order(&root_), want) << "op " << op;
            ASSERT_EQ(_in_order_backwards(&root_), want) << "op " << op;
        }
    }
}

}  // namespace
