// How long do an insertion and an erasure take in a tree of 10^3 or 10^5 nodes?
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "huro_rbtree.h"

namespace {

// The node is embedded in the item, and huro_rb_entry recovers the item from a node pointer.
struct item {
    huro_rb_node node;
    uint64_t key;
};

// The key comes from key_node when one is given; otherwise it is the next uint64_t vararg, as in a
// find. For example, mine 5 against key 9 gives -1.
int _cmp(const huro_rb_node *tree_node, const huro_rb_node *key_node, va_list args)
{
    uint64_t key = key_node != nullptr ? huro_rb_entry(key_node, item, node)->key : va_arg(args, uint64_t);
    uint64_t mine = huro_rb_entry(tree_node, item, node)->key;
    return mine > key ? 1 : (mine < key ? -1 : 0);
}

/* A tree of n nodes with random keys, plus n more nodes to insert and erase around that size. */
struct tree_fixture {
    explicit tree_fixture(size_t n) : base(n), extra(n)
    {
        // Seeding with n makes the keys the same on every run of a given size.
        std::mt19937_64 rng(n);
        huro_rb_root_init(&root, _cmp);
        for (auto &it : base) {
            it.key = rng();
            huro_rb_insert_node(&root, &it.node);
        }
        // The extra keys are drawn now but inserted only by the benchmarks.
        for (auto &it : extra) it.key = rng();
    }
    void insert_extra()
    {
        for (auto &it : extra) huro_rb_insert_node(&root, &it.node);
    }
    void erase_extra()
    {
        for (auto &it : extra) huro_rb_erase(&root, &it.node);
    }

    huro_rb_root root;
    std::vector<item> base, extra;
};

// The tree grows from n toward 2n nodes. Once every extra node is in, the extras are erased
// untimed and the tree returns to n.
void BM_RbInsert(benchmark::State &state)
{
    tree_fixture f(static_cast<size_t>(state.range(0)));
    size_t i = 0;
    for (auto _ : state) {
        huro_rb_insert_node(&f.root, &f.extra[i].node);
        if (++i == f.extra.size()) {
            state.PauseTiming();
            f.erase_extra();
            i = 0;
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// This starts at 2n nodes and erases down to n, then reinserts the extras untimed.
void BM_RbErase(benchmark::State &state)
{
    tree_fixture f(static_cast<size_t>(state.range(0)));
    f.insert_extra();
    size_t i = 0;
    for (auto _ : state) {
        huro_rb_erase(&f.root, &f.extra[i].node);
        if (++i == f.extra.size()) {
            state.PauseTiming();
            f.insert_extra();
            i = 0;
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RbFind(benchmark::State &state)
{
    tree_fixture f(static_cast<size_t>(state.range(0)));
    size_t i = 0;
    for (auto _ : state) {
        // A null key node makes _cmp read the key from the varargs. Every base key is present, so
        // each find should succeed.
        benchmark::DoNotOptimize(huro_find_rb_node(&f.root, nullptr, f.base[i].key));
        if (++i == f.base.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RbInsert)->Arg(1000)->Arg(100000);
BENCHMARK(BM_RbErase)->Arg(1000)->Arg(100000);
BENCHMARK(BM_RbFind)->Arg(1000)->Arg(100000);

}  // namespace
