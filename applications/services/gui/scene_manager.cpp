// Scene manager: a table of scenes and a stack of their ids.

#include "applications/services/gui/scene_manager.h"

#include "core/check.h"

#include <stdlib.h>
#include <string.h>

namespace {

// A growable array of scene ids; the last is the current scene.
struct SceneIdStack {
    // ids is heap storage of capacity slots. The first count of them are in use, and ids[count -
    // 1] is the current scene.
    uint32_t* ids;
    size_t count;
    size_t capacity;
};

// Capacity grows 0 → 4 → 8 → 16 and so on, doubling only when every slot is in use.
void stack_push(SceneIdStack* stack, uint32_t id) {
    if(stack->count == stack->capacity) {
        stack->capacity = stack->capacity ? stack->capacity * 2 : 4;
        stack->ids = static_cast<uint32_t*>(realloc(stack->ids, stack->capacity * sizeof(uint32_t)));
    }
    stack->ids[stack->count++] = id;
}

// An empty stack is fatal here, so get_current_scene_id needs at least one scene entered.
uint32_t stack_top(const SceneIdStack* stack) {
    tarn_check(stack->count > 0);
    return stack->ids[stack->count - 1];
}

} // namespace

struct SceneManager {
    // The caller's table is kept by pointer, so it must outlive the manager. scene_data has one
    // slot per scene id, and the slot is null for scenes of data_size 0.
    const SceneArray* scenes;
    SceneData** scene_data;
    uint32_t scene_count;
    SceneIdStack scene_id_stack;
    void* context;
};

namespace {

// Does no bounds check. Ids are checked against scene_count before they are pushed or placed on
// the stack.
const Scene* scene_of(const SceneManager* instance, uint32_t id) {
    return instance->scenes[id];
}

bool has_current(const SceneManager* instance) {
    return instance->scene_id_stack.count > 0;
}

void exit_current(SceneManager* instance) {
    const Scene* scene = scene_of(instance, stack_top(&instance->scene_id_stack));
    if(scene->exit_callback) scene->exit_callback(instance->context);
}

void enter_current(SceneManager* instance) {
    const Scene* scene = scene_of(instance, stack_top(&instance->scene_id_stack));
    if(scene->enter_callback) scene->enter_callback(instance->context);
}

// Returns false when the stack is empty or the scene has no event handler.
bool send_event(SceneManager* instance, const SceneManagerEvent* event) {
    if(!has_current(instance)) return false;
    const Scene* scene = scene_of(instance, stack_top(&instance->scene_id_stack));
    return scene->event_callback ? scene->event_callback(event, instance->context) : false;
}

} // namespace

SceneManager* scene_manager_alloc(const SceneArray* scenes, uint32_t scene_count, void* context) {
    tarn_check(scenes);
    tarn_check(scene_count > 0);
    SceneManager* instance = static_cast<SceneManager*>(malloc(sizeof(SceneManager)));
    instance->scenes = scenes;
    instance->scene_count = scene_count;
    instance->context = context;
    instance->scene_data = static_cast<SceneData**>(malloc(scene_count * sizeof(SceneData*)));
    for(uint32_t i = 0; i < scene_count; i++) {
        tarn_check(scenes[i]);
        const size_t size = scenes[i]->data_size;
        instance->scene_data[i] = size ? malloc(size) : nullptr;
    }
    return instance;
}

void scene_manager_free(SceneManager* instance) {
    tarn_check(instance);
    // Only the top scene's exit handler runs. Scenes lower on the stack are dropped without
    // exiting.
    if(has_current(instance)) exit_current(instance);
    instance->scene_id_stack.count = 0;
    free(instance->scene_id_stack.ids);
    for(uint32_t i = 0; i < instance->scene_count; i++) free(instance->scene_data[i]);
    free(instance->scene_data);
    free(instance);
}

void scene_manager_next_scene(SceneManager* instance, uint32_t scene_id) {
    tarn_check(instance);
    tarn_check(scene_id < instance->scene_count);
    // The old scene exits before the push, because exit_current acts on the stack top.
    if(has_current(instance)) exit_current(instance);
    stack_push(&instance->scene_id_stack, scene_id);
    enter_current(instance);
}

bool scene_manager_replace_current_scene(SceneManager* instance, uint32_t scene_id) {
    tarn_check(instance);
    tarn_check(scene_id < instance->scene_count);
    if(!has_current(instance)) return false;
    exit_current(instance);
    // The depth stays the same: the top id is overwritten, not pushed.
    instance->scene_id_stack.ids[instance->scene_id_stack.count - 1] = scene_id;
    enter_current(instance);
    return true;
}

bool scene_manager_previous_scene(SceneManager* instance) {
    tarn_check(instance);
    // With a single scene there is nothing beneath to enter, so the root scene stays current.
    if(instance->scene_id_stack.count < 2) return false;
    // Exit comes before the pop, while the leaving scene is still on top.
    exit_current(instance);
    instance->scene_id_stack.count--;
    enter_current(instance);
    return true;
}

bool scene_manager_has_previous_scene(const SceneManager* instance, uint32_t scene_id) {
    tarn_check(instance);
    const SceneIdStack* stack = &instance->scene_id_stack;
    // i + 1 < count leaves out the top, so the current scene never counts as previous. An empty
    // stack runs no iterations.
    for(size_t i = 0; i + 1 < stack->count; i++) {
        if(stack->ids[i] == scene_id) return true;
    }
    return false;
}

bool scene_manager_search_and_switch_to_previous_scene(SceneManager* instance, uint32_t scene_id) {
    tarn_check(instance);
    if(!scene_manager_has_previous_scene(instance, scene_id)) return false;
    exit_current(instance);
    SceneIdStack* stack = &instance->scene_id_stack;
    // Drops the current scene, then pops down to the nearest copy of scene_id. For example,
    // searching [0,2,5,2,7] for 2 leaves [0,2,5,2]. The loop ends because the check above found
    // scene_id below the top.
    stack->count--;
    while(stack_top(stack) != scene_id) stack->count--;
    enter_current(instance);
    return true;
}

bool scene_manager_handle_custom_event(SceneManager* instance, uint32_t custom_event) {
    tarn_check(instance);
    const SceneManagerEvent event = {.type = SceneManagerEventTypeCustom, .event = custom_event};
    return send_event(instance, &event);
}

bool scene_manager_handle_back_event(SceneManager* instance) {
    tarn_check(instance);
    const SceneManagerEvent event = {.type = SceneManagerEventTypeBack, .event = 0};
    // The scene's handler gets the back event first. Only if it declines is the stack popped, and
    // that pop returns false at the root scene.
    if(send_event(instance, &event)) return true;
    return scene_manager_previous_scene(instance);
}

void scene_manager_handle_tick_event(SceneManager* instance) {
    tarn_check(instance);
    const SceneManagerEvent event = {.type = SceneManagerEventTypeTick, .event = 0};
    // Ticks go only to the current scene, and whether they were consumed is ignored.
    send_event(instance, &event);
}

uint32_t scene_manager_get_current_scene_id(const SceneManager* instance) {
    tarn_check(instance);
    return stack_top(&instance->scene_id_stack);
}

SceneData* scene_manager_get_scene_data(const SceneManager* instance, uint32_t scene_id) {
    tarn_check(instance);
    tarn_check(has_current(instance) && scene_id == stack_top(&instance->scene_id_stack));
    // Only the current scene's block can be fetched; asking with an empty stack or a different id
    // is fatal.
    return instance->scene_data[scene_id];
}
