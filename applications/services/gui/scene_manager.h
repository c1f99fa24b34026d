#pragma once

// Scene manager: a screen flow as a table of scenes (enter, event and exit
// handlers with a block of private data each) and a stack of scene ids
// whose top is the current scene. It draws nothing and takes no lock; it is
// used from one thread at a time.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    SceneManagerEventTypeCustom = 0,
    SceneManagerEventTypeBack = 1,
    SceneManagerEventTypeTick = 2,
} SceneManagerEventType;

typedef struct {
    SceneManagerEventType type;
    uint32_t event;
} SceneManagerEvent;

typedef void (*SceneEnterCallback)(void* context);
typedef void (*SceneExitCallback)(void* context);
// True when the event was consumed.
typedef bool (*SceneEventCallback)(const SceneManagerEvent* event, void* context);

typedef struct {
    SceneEnterCallback enter_callback;
    SceneExitCallback exit_callback;
    SceneEventCallback event_callback;
    size_t data_size; // bytes of private data, 0 for none
} Scene;

typedef const Scene* SceneArray;
typedef void SceneData;
typedef struct SceneManager SceneManager;

// No handler runs; the stack starts empty. Every scene with data gets a
// zero-filled block that lives until the manager is freed.
SceneManager* scene_manager_alloc(const SceneArray* scenes, uint32_t scene_count, void* context);
// Exits the current scene, if any, and frees everything.
void scene_manager_free(SceneManager* instance);

// Exits the current scene (if any), pushes `scene_id` and enters it.
void scene_manager_next_scene(SceneManager* instance, uint32_t scene_id);
// Exits the current scene and enters `scene_id` in its place; false (and
// nothing done) when there is no current scene.
bool scene_manager_replace_current_scene(SceneManager* instance, uint32_t scene_id);
// Pops the current scene and enters the one beneath; false when there is none.
bool scene_manager_previous_scene(SceneManager* instance);
bool scene_manager_has_previous_scene(const SceneManager* instance, uint32_t scene_id);
// Pops scenes down to `scene_id` (kept) and enters it; false, with nothing
// changed, when it is not on the stack below the current scene.
bool scene_manager_search_and_switch_to_previous_scene(SceneManager* instance, uint32_t scene_id);

// Events to the current scene's handler (false without a current scene).
// A back event nobody consumes goes to the previous scene.
bool scene_manager_handle_custom_event(SceneManager* instance, uint32_t custom_event);
bool scene_manager_handle_back_event(SceneManager* instance);
void scene_manager_handle_tick_event(SceneManager* instance);

uint32_t scene_manager_get_current_scene_id(const SceneManager* instance);
// The current scene's data block (asking for any other scene's is fatal).
SceneData* scene_manager_get_scene_data(const SceneManager* instance, uint32_t scene_id);

#ifdef __cplusplus
}
#endif
