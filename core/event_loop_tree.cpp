/*
 * A B+ tree keyed by pointer values converted to uintptr_t, storing non-null values in its leaves.
 * Insertion walks down by separator, puts the key in a leaf, and hands any split back up through
 * `Split` until a parent absorbs it or the public insert grows a new root. Erasure removes from a
 * leaf and repairs each underfull child on the way back up by borrowing from or merging with a
 * sibling; the public erase then shrinks an empty root. A null result means "absent" throughout,
 * which is why values may not be null.
 */
#include "core/event_loop_tree.h"

#include "core/check.h"

#include <stdlib.h>
#include <string.h>

namespace {

using Node = TarnEventLoopTreeNode;

constexpr unsigned kMax = TARN_EVENT_LOOP_TREE_MAX_KEYS;
constexpr unsigned kMin = TARN_EVENT_LOOP_TREE_MIN_KEYS;

// A node that split hands its new right half and the separator up.
struct Split {
    Node* right;
    uintptr_t separator;
};

Node* node_alloc(bool leaf) {
    Node* node = (Node*)calloc(1, sizeof(Node));
    node->leaf = leaf;
    return node;
}

// First position whose key is not less than `key`.
unsigned lower_bound(const Node* node, uintptr_t key) {
    // A linear scan is enough: a node holds at most four keys.
    unsigned i = 0;
    while(i < node->count && node->keys[i] < key) i++;
    return i;
}

// The child of an inner node that holds `key`: the number of separators
// that are less than or equal to it.
unsigned child_index(const Node* node, uintptr_t key) {
    // Keys equal to a separator go right, because a separator is the first key of its right
    // subtree. With separators {30, 60}, key 30 gives child 1 and key 75 gives child 2.
    unsigned i = 0;
    while(i < node->count && node->keys[i] <= key) i++;
    return i;
}

// Inserts into the subtree of `node`. Returns false for a key already there.
// When `node` overflows it keeps the lower half and `split` gets the rest.
bool insert_into(Node* node, uintptr_t key, void* value, Split* split) {
    split->right = nullptr;

    if(node->leaf) {
        unsigned pos = lower_bound(node, key);
        if(pos < node->count && node->keys[pos] == key) return false;

        // The node is built in a scratch array one slot larger than a node, so the overflow case
        // can be split from a single sorted sequence.
        uintptr_t keys[kMax + 1];
        void* values[kMax + 1];
        memcpy(keys, node->keys, pos * sizeof(keys[0]));
        memcpy(values, node->values, pos * sizeof(values[0]));
        keys[pos] = key;
        values[pos] = value;
        memcpy(&keys[pos + 1], &node->keys[pos], (node->count - pos) * sizeof(keys[0]));
        memcpy(&values[pos + 1], &node->values[pos], (node->count - pos) * sizeof(values[0]));
        const unsigned total = node->count + 1U;

        if(total <= kMax) {
            memcpy(node->keys, keys, total * sizeof(keys[0]));
            memcpy(node->values, values, total * sizeof(values[0]));
            node->count = (uint8_t)total;
            return true;
        }

        // The left half keeps the larger share: with kMax 4 the total is 5, so left keeps 3 and
        // the new leaf takes 2. Inserting 25 into {10, 20, 30, 40} gives {10, 20, 25} | {30, 40},
        // separator 30.
        const unsigned left = total - total / 2;
        Node* right = node_alloc(true);
        memcpy(node->keys, keys, left * sizeof(keys[0]));
        memcpy(node->values, values, left * sizeof(values[0]));
        node->count = (uint8_t)left;
        memcpy(right->keys, &keys[left], (total - left) * sizeof(keys[0]));
        memcpy(right->values, &values[left], (total - left) * sizeof(values[0]));
        right->count = (uint8_t)(total - left);
        split->right = right;
        // Leaves copy the separator up, so the key stays in the leaf as well.
        split->separator = right->keys[0];
        return true;
    }

    const unsigned index = child_index(node, key);
    Split below;
    // A duplicate found deeper leaves this node untouched, and so does a child that did not split.
    if(!insert_into(node->children[index], key, value, &below)) return false;
    if(!below.right) return true;

    // The child split: its separator goes in at `index`, its right half just
    // after the child.
    uintptr_t keys[kMax + 1];
    Node* children[kMax + 2];
    memcpy(keys, node->keys, index * sizeof(keys[0]));
    keys[index] = below.separator;
    memcpy(&keys[index + 1], &node->keys[index], (node->count - index) * sizeof(keys[0]));
    memcpy(children, node->children, (index + 1) * sizeof(children[0]));
    children[index + 1] = below.right;
    memcpy(&children[index + 2], &node->children[index + 1], (node->count - index) * sizeof(children[0]));
    const unsigned total = node->count + 1U;

    if(total <= kMax) {
        memcpy(node->keys, keys, total * sizeof(keys[0]));
        memcpy(node->children, children, (total + 1) * sizeof(children[0]));
        node->count = (uint8_t)total;
        return true;
    }

    // The middle separator moves up; each half keeps two.
    const unsigned left = total / 2;
    Node* right = node_alloc(false);
    memcpy(node->keys, keys, left * sizeof(keys[0]));
    memcpy(node->children, children, (left + 1) * sizeof(children[0]));
    node->count = (uint8_t)left;
    const unsigned right_count = total - left - 1;
    memcpy(right->keys, &keys[left + 1], right_count * sizeof(keys[0]));
    memcpy(right->children, &children[left + 1], (right_count + 1) * sizeof(children[0]));
    right->count = (uint8_t)right_count;
    // Clears the child slots the left half no longer owns, so they hold no stale pointers to
    // children that now belong to `right`.
    memset(&node->children[left + 1], 0, (kMax - left) * sizeof(children[0]));
    split->right = right;
    split->separator = keys[left];
    return true;
}

void borrow_from_left(Node* parent, unsigned index) {
    Node* child = parent->children[index];
    Node* left = parent->children[index - 1];

    memmove(&child->keys[1], &child->keys[0], child->count * sizeof(child->keys[0]));
    if(child->leaf) {
        memmove(&child->values[1], &child->values[0], child->count * sizeof(child->values[0]));
        child->keys[0] = left->keys[left->count - 1];
        child->values[0] = left->values[left->count - 1];
        // In leaves the separator must track the right child's first key; otherwise child_index
        // would send the moved key to the wrong child.
        parent->keys[index - 1] = child->keys[0];
    } else {
        memmove(&child->children[1], &child->children[0], (child->count + 1) * sizeof(child->children[0]));
        // Inner nodes rotate through the parent: its separator comes down and the left sibling's
        // last separator goes up, keeping every key range intact.
        child->keys[0] = parent->keys[index - 1];
        child->children[0] = left->children[left->count];
        left->children[left->count] = nullptr;
        parent->keys[index - 1] = left->keys[left->count - 1];
    }
    child->count++;
    left->count--;
}

void borrow_from_right(Node* parent, unsigned index) {
    Node* child = parent->children[index];
    Node* right = parent->children[index + 1];

    // Called only when the right sibling has more than kMin entries, so it still has at least kMin
    // after giving one up.
    if(child->leaf) {
        child->keys[child->count] = right->keys[0];
        child->values[child->count] = right->values[0];
        memmove(&right->keys[0], &right->keys[1], (right->count - 1) * sizeof(right->keys[0]));
        memmove(&right->values[0], &right->values[1], (right->count - 1) * sizeof(right->values[0]));
        // The separator becomes the right sibling's new first key, since its old first key moved
        // left.
        parent->keys[index] = right->keys[0];
    } else {
        child->keys[child->count] = parent->keys[index];
        child->children[child->count + 1] = right->children[0];
        parent->keys[index] = right->keys[0];
        memmove(&right->keys[0], &right->keys[1], (right->count - 1) * sizeof(right->keys[0]));
        memmove(&right->children[0], &right->children[1], right->count * sizeof(right->children[0]));
        right->children[right->count] = nullptr;
    }
    child->count++;
    right->count--;
}

// Merges child `index + 1` into child `index` and drops their separator.
void merge(Node* parent, unsigned index) {
    Node* left = parent->children[index];
    Node* right = parent->children[index + 1];

    // Merging happens only when the sibling cannot lend, so the merged node gets 1 + 2 = 3 entries
    // in a leaf, or 1 + 1 + 2 = 4 separators in an inner node.
    if(left->leaf) {
        memcpy(&left->keys[left->count], right->keys, right->count * sizeof(right->keys[0]));
        memcpy(&left->values[left->count], right->values, right->count * sizeof(right->values[0]));
        left->count = (uint8_t)(left->count + right->count);
    } else {
        left->keys[left->count] = parent->keys[index];
        memcpy(&left->keys[left->count + 1], right->keys, right->count * sizeof(right->keys[0]));
        memcpy(&left->children[left->count + 1], right->children, (right->count + 1) * sizeof(right->children[0]));
        left->count = (uint8_t)(left->count + 1 + right->count);
    }
    tarn_check(left->count <= kMax);

    // Drops separator `index` and child `index + 1`; the parent may now be underfull, which its
    // own caller repairs on the way up.
    memmove(&parent->keys[index], &parent->keys[index + 1], (parent->count - index - 1) * sizeof(parent->keys[0]));
    memmove(
        &parent->children[index + 1],
        &parent->children[index + 2],
        (parent->count - index - 1) * sizeof(parent->children[0]));
    parent->children[parent->count] = nullptr;
    parent->count--;
    free(right);
}

// Child `index` fell below the minimum: take an entry from a sibling that
// can spare one, else merge with a sibling.
void rebalance(Node* parent, unsigned index) {
    // Borrowing from the left is tried first, then from the right; `index < parent->count` means a
    // right sibling exists.
    if(index > 0 && parent->children[index - 1]->count > kMin) {
        borrow_from_left(parent, index);
    } else if(index < parent->count && parent->children[index + 1]->count > kMin) {
        borrow_from_right(parent, index);
    } else if(index > 0) {
        merge(parent, index - 1);
    } else {
        merge(parent, index);
    }
}

// Separators are left as they are when their key goes: a stale separator
// still divides the two subtrees correctly.
void* erase_from(Node* node, uintptr_t key) {
    if(node->leaf) {
        unsigned pos = lower_bound(node, key);
        // Returning null for a missing key works only because stored values are never null.
        if(pos == node->count || node->keys[pos] != key) return nullptr;
        void* value = node->values[pos];
        memmove(&node->keys[pos], &node->keys[pos + 1], (node->count - pos - 1) * sizeof(node->keys[0]));
        memmove(&node->values[pos], &node->values[pos + 1], (node->count - pos - 1) * sizeof(node->values[0]));
        node->count--;
        return value;
    }

    const unsigned index = child_index(node, key);
    void* value = erase_from(node->children[index], key);
    // Only a child that lost an entry and fell below kMin is repaired; the root itself is handled
    // by the public erase.
    if(value && node->children[index]->count < kMin) rebalance(node, index);
    return value;
}

void free_subtree(Node* node) {
    if(!node->leaf) {
        for(unsigned i = 0; i <= node->count; i++) free_subtree(node->children[i]);
    }
    free(node);
}

} // namespace

void* tarn_event_loop_tree_find(const TarnEventLoopTree* tree, const void* key) {
    tarn_check(tree);
    const uintptr_t k = (uintptr_t)key;
    const Node* node = tree->root;
    if(!node) return nullptr;
    while(!node->leaf) node = node->children[child_index(node, k)];
    unsigned pos = lower_bound(node, k);
    return (pos < node->count && node->keys[pos] == k) ? node->values[pos] : nullptr;
}

bool tarn_event_loop_tree_insert(TarnEventLoopTree* tree, const void* key, void* value) {
    tarn_check(tree);
    tarn_check(value);

    // The first insert creates a leaf root, so an empty tree holds no nodes.
    if(!tree->root) tree->root = node_alloc(true);

    Split split;
    if(!insert_into(tree->root, (uintptr_t)key, value, &split)) return false;
    // The tree grows only here, at the root, so every leaf stays at the same depth.
    if(split.right) {
        Node* root = node_alloc(false);
        root->count = 1;
        root->keys[0] = split.separator;
        root->children[0] = tree->root;
        root->children[1] = split.right;
        tree->root = root;
    }
    // Reached only for a new key, so `size` counts distinct keys.
    tree->size++;
    return true;
}

void* tarn_event_loop_tree_erase(TarnEventLoopTree* tree, const void* key) {
    tarn_check(tree);
    if(!tree->root) return nullptr;

    void* value = erase_from(tree->root, (uintptr_t)key);
    if(!value) return nullptr;
    tree->size--;

    // The root may run empty: an inner root hands over to its only child, an
    // empty leaf root goes.
    Node* root = tree->root;
    // An inner root is emptied only by a merge, which leaves its first child as the only one left.
    if(root->count == 0) {
        tree->root = root->leaf ? nullptr : root->children[0];
        free(root);
    }
    return value;
}

void tarn_event_loop_tree_clear(TarnEventLoopTree* tree) {
    tarn_check(tree);
    // Only nodes are freed; the caller still owns every stored value.
    if(tree->root) free_subtree(tree->root);
    tree->root = nullptr;
    tree->size = 0;
}
