// The scene manager: which handlers run, in which order, with which stack,
// for tables of operations; data blocks that outlive visits; misuse that is
// fatal.

#include "applications/services/gui/scene_manager.h"

#include "core/check.h"
#include "tests/core/support/crash_capture.h"
#include "tests/storage/support/storage_harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

CRASH_CAPTURE_THREADSAFE_DEATH_TESTS();

namespace {

// The journal of handler calls: "enter 1", "exit 0", "event 2:7".
std::vector<std::string> journal;
// The value every event handler returns. The Back step sets it to false so that the manager's
// default back behaviour runs.
bool consume = true;

struct SceneBlock {
    uint32_t visits;
    uint32_t seen_in_enter; // the block's id as its own enter handler found it current
};

// Global so that the handlers, which receive only the journal as context, can query the manager.
SceneManager* manager = nullptr;

template <uint32_t Id>
void on_enter(void* context) {
    journal.push_back("enter " + std::to_string(Id));
    EXPECT_EQ(context, &journal);
    // The stack already shows the new scene: its data is reachable.
    EXPECT_EQ(scene_manager_get_current_scene_id(manager), Id);
    // Scene 2 declares no data block, so it is skipped.
    if(Id != 2) {
        auto* block = static_cast<SceneBlock*>(scene_manager_get_scene_data(manager, Id));
        block->visits++;
        block->seen_in_enter = Id;
    }
}

template <uint32_t Id>
void on_exit(void* context) {
    journal.push_back("exit " + std::to_string(Id));
    EXPECT_EQ(context, &journal);
    // During exit the leaving scene is still the current one.
    EXPECT_EQ(scene_manager_get_current_scene_id(manager), Id);
}

template <uint32_t Id>
bool on_event(const SceneManagerEvent* event, void* context) {
    EXPECT_EQ(context, &journal);
    // The journal entries show the event types: custom is 0, back is 1 and tick is 2, as in "event
    // 2:1/0".
    journal.push_back("event " + std::to_string(Id) + ":" + std::to_string(event->type) + "/" +
                      std::to_string(event->event));
    return consume;
}

// Scene 2 has no data.
const Scene scene0 = {on_enter<0>, on_exit<0>, on_event<0>, sizeof(SceneBlock)};
const Scene scene1 = {on_enter<1>, on_exit<1>, on_event<1>, sizeof(SceneBlock)};
const Scene scene2 = {on_enter<2>, on_exit<2>, on_event<2>, 0};
// The array's index is the scene id, and the 3 passed to alloc must match its length.
const SceneArray scenes[] = {&scene0, &scene1, &scene2};

enum Op { Next, Replace, Custom, Previous, Back, Tick, Search };
struct Step {
    Op op;
    uint32_t arg;
    // Next and Tick return nothing, so run_step treats their result as true.
    bool result;                     // for the operations that return one
    std::vector<std::string> calls;  // the handlers it ran
    int top;                         // the current scene after it, -1 for none
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

// In the double-Next case the stack is [1, 1], so one Previous re-enters 1 and a second Previous
// fails. Search for 2 with [0, 1, 2] fails because the search ignores the current scene. Search
// for 0 pops two scenes but runs only "exit 2" and "enter 0"; scene 1 is skipped.
const Case cases[] = {
    {"replace and events need a current scene",
     {{Replace, 1, false, {}, -1},
      {Custom, 5, false, {}, -1},
      {Back, 0, false, {}, -1},
      {Previous, 0, false, {}, -1}}},
    {"next exits the old scene before entering the new one",
     {{Next, 0, true, {"enter 0"}, 0},
      {Next, 1, true, {"exit 0", "enter 1"}, 1},
      {Custom, 7, true, {"event 1:0/7"}, 1}}},
    {"next to the current scene exits and re-enters it and stacks it twice",
     {{Next, 1, true, {"enter 1"}, 1},
      {Next, 1, true, {"exit 1", "enter 1"}, 1},
      {Previous, 0, true, {"exit 1", "enter 1"}, 1},
      {Previous, 0, false, {}, 1}}},
    {"replace keeps the stack's depth",
     {{Next, 0, true, {"enter 0"}, 0},
      {Next, 1, true, {"exit 0", "enter 1"}, 1},
      {Replace, 2, true, {"exit 1", "enter 2"}, 2},
      {Replace, 2, true, {"exit 2", "enter 2"}, 2},
      {Previous, 0, true, {"exit 2", "enter 0"}, 0},
      {Previous, 0, false, {}, 0}}},
    {"an unconsumed back event goes to the previous scene",
     {{Next, 0, true, {"enter 0"}, 0},
      {Next, 2, true, {"exit 0", "enter 2"}, 2},
      {Back, 0, true, {"event 2:1/0", "exit 2", "enter 0"}, 0},
      {Tick, 0, true, {"event 0:2/0"}, 0}}},
    {"search pops down to the scene asked for",
     {{Next, 0, true, {"enter 0"}, 0},
      {Next, 1, true, {"exit 0", "enter 1"}, 1},
      {Next, 2, true, {"exit 1", "enter 2"}, 2},
      {Search, 2, false, {}, 2},
      {Search, 0, true, {"exit 2", "enter 0"}, 0}}},
};

void run_step(const Step& step) {
    journal.clear();
    bool result = true;
    switch(step.op) {
    case Next:
        scene_manager_next_scene(manager, step.arg);
        break;
    case Replace:
        result = scene_manager_replace_current_scene(manager, step.arg);
        break;
    case Custom:
        result = scene_manager_handle_custom_event(manager, step.arg);
        break;
    case Previous:
        result = scene_manager_previous_scene(manager);
        break;
    case Back:
        // Restored right after so that later events are consumed again.
        consume = false;
        result = scene_manager_handle_back_event(manager);
        consume = true;
        break;
    case Tick:
        scene_manager_handle_tick_event(manager);
        break;
    case Search:
        result = scene_manager_search_and_switch_to_previous_scene(manager, step.arg);
        break;
    }
    EXPECT_EQ(result, step.result);
    EXPECT_EQ(journal, step.calls);
    // -1 skips the check: reading the current id with an empty stack is fatal.
    if(step.top >= 0) EXPECT_EQ(scene_manager_get_current_scene_id(manager), (uint32_t)step.top);
}

TEST(SceneManager, OperationsRunTheirHandlersInOrder) {
    storage_harness::run([] {
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            manager = scene_manager_alloc(scenes, 3, &journal);
            for(size_t i = 0; i < c.steps.size(); i++) {
                SCOPED_TRACE("step " + std::to_string(i));
                run_step(c.steps[i]);
            }
            journal.clear();
            // Only the first case starts with Replace and so ends with an empty stack. In every
            // other case the first step is Next, which leaves a scene current.
            const bool had_scene = !c.steps.empty() && c.steps.front().op == Next;
            scene_manager_free(manager);
            // Free exits the current scene once.
            EXPECT_EQ(journal.size(), had_scene ? 1u : 0u);
            manager = nullptr;
        }
    });
}

TEST(SceneManager, DataBlocksStartZeroedAndKeepTheirValuesBetweenVisits) {
    storage_harness::run([] {
        manager = scene_manager_alloc(scenes, 3, &journal);
        // The visits go as follows: Next 0 makes scene 0's count 1; Replace 1 makes scene 1's
        // count 1; Replace 0 makes scene 0's count 2. Blocks must therefore start at zero and
        // survive a scene being replaced.
        scene_manager_next_scene(manager, 0);
        scene_manager_replace_current_scene(manager, 1);
        scene_manager_replace_current_scene(manager, 0);
        auto* block0 = static_cast<SceneBlock*>(scene_manager_get_scene_data(manager, 0));
        EXPECT_EQ(block0->visits, 2u);
        scene_manager_replace_current_scene(manager, 1);
        auto* block1 = static_cast<SceneBlock*>(scene_manager_get_scene_data(manager, 1));
        // The next Replace 1 brings scene 1's count to 2.
        EXPECT_EQ(block1->visits, 2u);
        EXPECT_EQ(block1->seen_in_enter, 1u);
        scene_manager_replace_current_scene(manager, 2);
        // With a data size of 0, the current scene 2 gets no block.
        EXPECT_EQ(scene_manager_get_scene_data(manager, 2), nullptr);
        scene_manager_free(manager);
        manager = nullptr;
    });
}

TEST(SceneManagerDeathTest, MisuseIsFatal) {
    const auto crashes = testing::ExitedWithCode(TARN_CRASH_HOST_EXIT_STATUS);
    // Each EXPECT_EXIT runs in a child process, so the managers allocated inside these blocks are
    // never freed.
    EXPECT_EXIT(scene_manager_alloc(nullptr, 3, nullptr), crashes, "");
    EXPECT_EXIT(scene_manager_alloc(scenes, 0, nullptr), crashes, "");
    EXPECT_EXIT(scene_manager_next_scene(nullptr, 0), crashes, "");
    EXPECT_EXIT(
        {
            SceneManager* m = scene_manager_alloc(scenes, 3, &journal);
            scene_manager_next_scene(m, 3);
        },
        crashes, "");
    EXPECT_EXIT(
        {
            SceneManager* m = scene_manager_alloc(scenes, 3, &journal);
            scene_manager_replace_current_scene(m, 7);
        },
        crashes, "");
    // A scene reaches its data only while it is current.
    EXPECT_EXIT(
        {
            manager = scene_manager_alloc(scenes, 3, &journal);
            scene_manager_next_scene(manager, 0);
            scene_manager_get_scene_data(manager, 1);
        },
        crashes, "");
    EXPECT_EXIT(
        {
            SceneManager* m = scene_manager_alloc(scenes, 3, &journal);
            scene_manager_get_current_scene_id(m);
        },
        crashes, "");
}

} // namespace
