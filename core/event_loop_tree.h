#pragma once

// The event loop's subscription map: object address -> subscription item, a
// B+ tree with at most four keys per node. Only the loop's owner thread
// touches it, so it needs no lock; nodes come from the heap, never on the
// notification path.

#include "core/base.h"

#define TARN_EVENT_LOOP_TREE_MAX_KEYS 4U
#define TARN_EVENT_LOOP_TREE_MIN_KEYS 2U

typedef struct TarnEventLoopTreeNode TarnEventLoopTreeNode;

// Leaves hold the values; inner nodes hold `count` separators and
// `count + 1` children, child i holding the keys in [keys[i - 1], keys[i]).
struct TarnEventLoopTreeNode {
    bool leaf;
    uint8_t count;
    uintptr_t keys[TARN_EVENT_LOOP_TREE_MAX_KEYS];
    void* values[TARN_EVENT_LOOP_TREE_MAX_KEYS];
    TarnEventLoopTreeNode* children[TARN_EVENT_LOOP_TREE_MAX_KEYS + 1];
};

// Zero-initialised is empty.
typedef struct {
    TarnEventLoopTreeNode* root;
    size_t size;
} TarnEventLoopTree;

// The value stored for `key`, or null.
void* tarn_event_loop_tree_find(const TarnEventLoopTree* tree, const void* key);

// Stores `value` for `key`; false (and nothing changed) when the key is there.
bool tarn_event_loop_tree_insert(TarnEventLoopTree* tree, const void* key, void* value);

// Removes `key`; returns its value, or null when it was not there.
void* tarn_event_loop_tree_erase(TarnEventLoopTree* tree, const void* key);

// Releases every node; the values are not touched.
void tarn_event_loop_tree_clear(TarnEventLoopTree* tree);
