#pragma once

// Animated image: plays the raw frames of a `.anim` file from the card, one
// frame at a time into a canvas, on a timer of the graphics library (in the
// GUI thread). It loops over a range of frames or stops at its end.
//
// `.anim` file, little-endian: seven 32-bit fields (magic 105, format
// version 0, frames per second up to 100, bytes per pixel 3 for RGB888 or
// 1 for L8, width, height, frame count), then the frames back to back, each
// width x height pixels, rows top first. An fps of 0 makes a still image:
// the range's first frame is shown and the timer never runs.

#include "applications/services/gui/widget.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ANIM_IMAGE_MAGIC 105
#define ANIM_IMAGE_FORMAT_VERSION 0
#define ANIM_IMAGE_MAX_FPS 100
#define ANIM_IMAGE_HEADER_SIZE 28

typedef struct {
    uint32_t magic;
    uint32_t format_version;
    uint32_t fps;
    uint32_t bytes_per_pixel;
    uint32_t width;
    uint32_t height;
    uint32_t frame_count;
} AnimImageFileHeader;

typedef struct {
    uint32_t begin_idx;
    uint32_t end_idx; // inclusive
    bool loop;
} AnimImageRange;

typedef struct AnimImage AnimImage;
typedef void (*AnimImageCompletedCallback)(AnimImage* anim_image, void* context);
// Returns the next frame index at which it wants to be called.
typedef uint32_t (*AnimImageFrameCallback)(AnimImage* anim_image, void* context);

extern const lv_obj_class_t anim_image_lvgl_class;

AnimImage* anim_image_alloc(Widget* parent);
void anim_image_free(AnimImage* anim_image);
Widget* anim_image_get_base(AnimImage* anim_image);
// Loads a file and plays it from frame 0 in a loop; false (the placeholder
// shown) when the file is missing or not a valid `.anim` file.
bool anim_image_set_source(AnimImage* anim_image, const char* file_path);
void anim_image_set_loop(AnimImage* anim_image, bool set);
// Plays frames `begin` to `end` (clamped to the file); with `wait_end` after
// the current range has played out, otherwise at once.
void anim_image_set_range(AnimImage* anim_image, uint32_t begin, uint32_t end, bool loop, bool wait_end);
// Resumes a stopped animation where it stood.
void anim_image_start(AnimImage* anim_image);
// Pauses and closes the file; the position is kept.
void anim_image_stop(AnimImage* anim_image);
// Back to the first frame of the current range.
void anim_image_rewind(AnimImage* anim_image);
void anim_image_set_frame_callback(AnimImage* anim_image, uint32_t frame_idx, AnimImageFrameCallback callback,
                                   void* context);
void anim_image_set_completed_callback(AnimImage* anim_image, AnimImageCompletedCallback callback, void* context);
uint32_t anim_image_get_frame_count(AnimImage* anim_image);
uint32_t anim_image_get_frame_rate(AnimImage* anim_image);

// Checks a header against the file's size; true when the file can be played.
// Logs why not.
bool anim_image_validate_header(const AnimImageFileHeader* header, uint64_t file_size);

#ifdef __cplusplus
}
#endif
