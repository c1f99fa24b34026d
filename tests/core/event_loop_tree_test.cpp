// The event loop's subscription map: random inserts and erases checked
// against std::map, with the tree's shape checked after every change (every
// leaf at one depth, nodes between half and full, separators bounding their
// subtrees), so splits, borrows and merges are all exercised.

#include "core/event_loop_tree.h"

#include "core/memmgr_heap.h"
#include "tests/core/support/runtime_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

namespace {

// Checks the subtree of `node` for keys in [low, high) and returns its
// depth; adds its keys in order to `keys`.
int check_node(
    const TarnEventLoopTreeNode* node,
    bool is_root,
    uintptr_t low,
    uintptr_t high,
    std::vector<uintptr_t>& keys) {
    EXPECT_LE(node->count, TARN_EVENT_LOOP_TREE_MAX_KEYS);
    if(!is_root) {
        EXPECT_GE(node->count, TARN_EVENT_LOOP_TREE_MIN_KEYS);
    }
    for(unsigned i = 0; i < node->count; i++) {
        EXPECT_GE(node->keys[i], low);
        EXPECT_LT(node->keys[i], high);
        if(i > 0) {
            EXPECT_LT(node->keys[i - 1], node->keys[i]);
        }
    }
    if(node->leaf) {
        keys.insert(keys.end(), node->keys, node->keys + node->count);
        return 1;
    }
    EXPECT_GE(node->count, 1u);
    int depth = -1;
    for(unsigned i = 0; i <= node->count; i++) {
        const uintptr_t child_low = i == 0 ? low : node->keys[i - 1];
        const uintptr_t child_high = i == node->count ? high : node->keys[i];
        int d = check_node(node->children[i], false, child_low, child_high, keys);
        if(depth < 0) depth = d;
        EXPECT_EQ(d, depth) << "leaves at different depths";
    }
    return depth + 1;
}

void check_tree(const TarnEventLoopTree& tree, const std::map<uintptr_t, void*>& model) {
    ASSERT_EQ(tree.size, model.size());
    if(model.empty()) {
        EXPECT_EQ(tree.root, nullptr);
        return;
    }
    ASSERT_NE(tree.root, nullptr);
    std::vector<uintptr_t> keys;
    check_node(tree.root, true, 0, UINTPTR_MAX, keys);
    std::vector<uintptr_t> expected;
    for(const auto& [key, value] : model) expected.push_back(key);
    EXPECT_EQ(keys, expected);
}

void* value_for(uintptr_t key) {
    return (void*)(key * 2 + 1);
}

} // namespace

TEST(EventLoopTree, RandomInsertsAndErasesMatchAnOrderedMap) {
    runtime_harness::run([] {
        std::mt19937 random(1234);
        TarnEventLoopTree tree = {};
        std::map<uintptr_t, void*> model;
        // Object addresses are aligned; a small key range makes repeats and
        // misses common.
        std::uniform_int_distribution<uintptr_t> key_of(1, 300);

        for(int step = 0; step < 4000 && !testing::Test::HasFailure(); step++) {
            const uintptr_t key = key_of(random) * 8;
            // Grow for the first half, then shrink back down to empty.
            const bool insert = step < 2000 ? random() % 3 != 0 : random() % 3 == 0;
            if(insert) {
                const bool fresh = model.find(key) == model.end();
                EXPECT_EQ(tarn_event_loop_tree_insert(&tree, (void*)key, value_for(key)), fresh);
                model.emplace(key, value_for(key));
            } else {
                const auto it = model.find(key);
                EXPECT_EQ(tarn_event_loop_tree_erase(&tree, (void*)key), it == model.end() ? nullptr : it->second);
                if(it != model.end()) model.erase(it);
            }
            const uintptr_t probe = key_of(random) * 8;
            const auto found = model.find(probe);
            EXPECT_EQ(tarn_event_loop_tree_find(&tree, (void*)probe), found == model.end() ? nullptr : found->second);
            check_tree(tree, model);
        }

        // Whatever is left goes one by one, in a shuffled order.
        std::vector<uintptr_t> left;
        for(const auto& [key, value] : model) left.push_back(key);
        std::shuffle(left.begin(), left.end(), random);
        for(uintptr_t key : left) {
            EXPECT_EQ(tarn_event_loop_tree_erase(&tree, (void*)key), value_for(key));
            model.erase(key);
            check_tree(tree, model);
        }
        EXPECT_EQ(tree.root, nullptr);
    });
}

TEST(EventLoopTree, ClearGivesEveryNodeBack) {
    runtime_harness::run([] {
        const size_t free_before = xPortGetFreeHeapSize();
        TarnEventLoopTree tree = {};
        for(uintptr_t key = 1; key <= 200; key++) {
            ASSERT_TRUE(tarn_event_loop_tree_insert(&tree, (void*)(key * 16), value_for(key)));
        }
        EXPECT_LT(xPortGetFreeHeapSize(), free_before);
        tarn_event_loop_tree_clear(&tree);
        EXPECT_EQ(xPortGetFreeHeapSize(), free_before);
        EXPECT_EQ(tree.root, nullptr);
        EXPECT_EQ(tree.size, 0u);
        EXPECT_EQ(tarn_event_loop_tree_find(&tree, (void*)16), nullptr);
    });
}
