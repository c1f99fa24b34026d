// Animated image: a canvas over one frame's buffer, refilled from the open
// file on a timer. Frames are read one after the other; the only seek is at
// the start of each pass over a range.

#include "applications/services/gui/modules/anim_image.h"

#include "applications/services/gui/modules/image.h"
#include "applications/services/storage/storage.h"
#include "core/check.h"
#include "core/log.h"
#include "core/record.h"

#include <stdlib.h>
#include <string.h>

namespace {
// Tag for this module's lines in the system log.
constexpr const char* TAG = "AnimImage";
}

// Widget base comes first, so the lv_obj_t* the class machinery hands out can be cast straight to
// AnimImage*; instance_size in anim_image_lvgl_class makes the library allocate the whole struct.
struct AnimImage {
    Widget base;
    // Child canvas whose pixel buffer is canvas_buf, or the 9x9 placeholder image after a failed
    // load.
    lv_obj_t* canvas;
    // Drives frame_update; created paused with a placeholder period, and set_source gives it
    // 1000/fps ms.
    lv_timer_t* timer;
    // One frame's pixels (frame_size bytes), shared with the canvas; realloc'ed by each successful
    // set_source and kept across failed ones.
    uint8_t* canvas_buf;
    // Heap copy of the last path given to set_source, kept so reopen can open the file again after
    // stop or a finished range closed it.
    char* file_path;
    // Allocated once in the constructor; opened and closed many times over the widget's life.
    File* file;
    AnimImageCompletedCallback completed_callback;
    void* completed_callback_context;
    // Frame index whose read triggers frame_callback; each call replaces it with the callback's
    // return value.
    uint32_t frame_callback_idx;
    AnimImageFrameCallback frame_callback;
    void* frame_callback_context;
    uint32_t frame_rate;
    uint32_t frame_count;
    size_t frame_size;
    // The next frame to be read, not the one on screen; frame_update advances it after each read.
    uint32_t current_idx;
    AnimImageRange current_range;
    // Queued by set_range with wait_end and taken only when the current range plays past its
    // end_idx.
    AnimImageRange waiting_range;
    bool has_waiting_range;
    // True only after a header has passed validation; the public calls below do nothing while it
    // is false.
    bool is_loaded;
};

namespace {

// Returns its argument after the check, so one-line getters can chain on it.
AnimImage* checked(AnimImage* anim_image) {
    tarn_check(anim_image);
    return anim_image;
}

// Guarded by is_open so error paths, stop and completion can all call it without tracking state.
void close_file(AnimImage* anim_image) {
    if(storage_file_is_open(anim_image->file)) storage_file_close(anim_image->file);
}

// Reads frame current_idx into canvas_buf. The seek happens only at a range's first frame, because
// frames inside a range lie back to back and each read leaves the position at the next one.
// Example: 72x16 L8 frames are 1152 bytes, so frame 3 starts at 28 + 3*1152 = 3484.
void frame_update(AnimImage* anim_image) {
    if(anim_image->current_idx == anim_image->current_range.begin_idx) {
        const uint64_t offset =
            ANIM_IMAGE_HEADER_SIZE + (uint64_t)anim_image->current_idx * anim_image->frame_size;
        // The offset is worked out in 64 bits and refused above 32 bits because seek takes a
        // 32-bit position; the file is closed so a later start or set_range goes through reopen.
        if(offset > UINT32_MAX || !storage_file_seek(anim_image->file, (uint32_t)offset, true)) {
            TARN_LOG_E(TAG, "Failed to seek file %s", anim_image->file_path ? anim_image->file_path : "");
            close_file(anim_image);
            return;
        }
    }
    // The callback runs before that frame is read, and its return value picks the next frame index
    // that will trigger it.
    if(anim_image->frame_callback && anim_image->current_idx == anim_image->frame_callback_idx) {
        anim_image->frame_callback_idx =
            anim_image->frame_callback(anim_image, anim_image->frame_callback_context);
    }
    // A short read leaves the canvas showing the last good frame.
    if(storage_file_read(anim_image->file, anim_image->canvas_buf, anim_image->frame_size) !=
       anim_image->frame_size) {
        TARN_LOG_E(TAG, "Failed to read a frame from file");
        close_file(anim_image);
        return;
    }
    // The canvas is not told that its buffer changed, so it is marked for redraw here.
    lv_obj_invalidate(anim_image->canvas);
    anim_image->current_idx++;
    // end_idx is inclusive: for range 0..5, reading frame 5 makes current_idx 6, which is past the
    // end and falls through to the handling below.
    if(anim_image->current_idx <= anim_image->current_range.end_idx) return;

    // The range has played out.
    const bool took_waiting = anim_image->has_waiting_range;
    // A queued range replaces the current one and keeps playing even when the old range did not
    // loop.
    if(took_waiting) {
        anim_image->has_waiting_range = false;
        anim_image->current_range = anim_image->waiting_range;
    }
    // Back at begin_idx, so the next frame_update seeks, whether it comes from the timer, a
    // restart or start.
    anim_image->current_idx = anim_image->current_range.begin_idx;
    if(took_waiting || anim_image->current_range.loop) return;
    // The timer is paused before the completed callback, so the callback may start playback again
    // without its restart being undone.
    lv_timer_pause(anim_image->timer);
    close_file(anim_image);
    if(anim_image->completed_callback) {
        anim_image->completed_callback(anim_image, anim_image->completed_callback_context);
    }
}

// The user data is the AnimImage passed to lv_timer_create in the constructor.
void frame_timer_callback(lv_timer_t* timer) {
    frame_update(static_cast<AnimImage*>(lv_timer_get_user_data(timer)));
}

// Clamps both ends to the last frame: with 30 frames, set_range(0, UINT32_MAX) plays 0..29.
// frame_count is never 0 here, because validation rejects it. Immediate ranges show their first
// frame at once through frame_update. A one-frame range 4..4 reads frame 4, wraps current_idx back
// to 4, and since 4 < 4 fails the timer stays paused.
void set_range(AnimImage* anim_image, uint32_t begin, uint32_t end, bool loop, bool wait_end) {
    const uint32_t last = anim_image->frame_count - 1;
    const AnimImageRange range = {.begin_idx = begin < last ? begin : last, .end_idx = end < last ? end : last,
                                  .loop = loop};
    if(wait_end) {
        anim_image->waiting_range = range;
        anim_image->has_waiting_range = true;
    } else {
        anim_image->current_range = range;
        anim_image->current_idx = range.begin_idx;
        anim_image->has_waiting_range = false;
        frame_update(anim_image);
    }
    // A still image (0 frames a second) shows its first frame and no more.
    if(anim_image->frame_rate > 0 && anim_image->current_idx < anim_image->current_range.end_idx &&
       lv_timer_get_paused(anim_image->timer)) {
        lv_timer_resume(anim_image->timer);
    }
}

// Points the canvas at the built-in 9x9 1-bit image; canvas_buf is left allocated for a later
// set_source to reuse.
void show_placeholder(AnimImage* anim_image) {
    lv_canvas_set_buffer(anim_image->canvas, const_cast<uint8_t*>(I_load_error_9x9.data), 9, 9,
                         LV_COLOR_FORMAT_I1);
    lv_obj_invalidate(anim_image->canvas);
}

// Opens the stored path again if stop or completion closed it. It does not seek: start seeks
// itself, and set_range relies on frame_update seeking at begin_idx.
bool reopen(AnimImage* anim_image) {
    if(storage_file_is_open(anim_image->file)) return true;
    if(!anim_image->file_path) return false;
    if(storage_file_open(anim_image->file, anim_image->file_path, FSAM_READ, FSOM_OPEN_EXISTING)) return true;
    TARN_LOG_E(TAG, "Failed to open file %s", anim_image->file_path);
    storage_file_close(anim_image->file);
    return false;
}

// The timer starts paused with an unused period; a repeat count of -1 makes it run until deleted.
// The storage record opened here is closed in the destructor.
void anim_image_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    AnimImage* anim_image = reinterpret_cast<AnimImage*>(obj);
    anim_image->canvas = lv_canvas_create(obj);
    anim_image->timer = lv_timer_create(frame_timer_callback, 0xFFFFFFFF, anim_image);
    lv_timer_set_repeat_count(anim_image->timer, -1);
    lv_timer_pause(anim_image->timer);
    anim_image->file = storage_file_alloc(static_cast<Storage*>(tarn_record_open(RECORD_STORAGE)));
}

// The timer goes first, so no frame callback can run against the buffers freed after it.
void anim_image_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    AnimImage* anim_image = reinterpret_cast<AnimImage*>(obj);
    lv_timer_delete(anim_image->timer);
    free(anim_image->canvas_buf);
    free(anim_image->file_path);
    storage_file_free(anim_image->file);
    tarn_record_close(RECORD_STORAGE);
}

} // namespace

// Derives from the base widget class; the library runs anim_image_constructor after the base
// constructor and anim_image_destructor on deletion.
extern "C" const lv_obj_class_t anim_image_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = anim_image_constructor,
    .destructor_cb = anim_image_destructor,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "widget-anim-image",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(AnimImage),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

// Checks run in order and only the first failure is logged in detail. fps 0 and fps 100 both pass.
// Size example: 72x16 L8 with 30 frames expects 28 + 1*30*72*16 = 34588 bytes.
bool anim_image_validate_header(const AnimImageFileHeader* header, uint64_t file_size) {
    tarn_check(header);
    bool valid = false;
    if(header->magic != ANIM_IMAGE_MAGIC) {
        TARN_LOG_E(TAG, "Invalid magic num: %ld", (long)header->magic);
    } else if(header->format_version != ANIM_IMAGE_FORMAT_VERSION) {
        TARN_LOG_E(TAG, "Invalid  format version: %ld", (long)header->format_version);
    } else if(header->fps > ANIM_IMAGE_MAX_FPS) {
        TARN_LOG_E(TAG, "Unsupported fps: %ld. Must be less than %d", (long)header->fps, ANIM_IMAGE_MAX_FPS);
    } else if(header->bytes_per_pixel != 3 && header->bytes_per_pixel != 1) {
        TARN_LOG_E(TAG, "Unsupported bytes per pixel: %lu. Must be 3 (RGB888) or 1 (L8)",
                   (unsigned long)header->bytes_per_pixel);
    } else {
        // In 64 bits, so that large fields cannot wrap round to the file's
        // size; a file without pixels or frames has nothing to show.
        const uint64_t expected = ANIM_IMAGE_HEADER_SIZE + (uint64_t)header->bytes_per_pixel *
                                                               header->frame_count * header->width *
                                                               header->height;
        const bool empty = header->width == 0 || header->height == 0 || header->frame_count == 0;
        if(empty || expected != file_size) {
            TARN_LOG_E(TAG, "Frames: %ld, BPP: %ld, Width: %ld, Height: %ld", (long)header->frame_count,
                       (long)header->bytes_per_pixel, (long)header->width, (long)header->height);
            TARN_LOG_E(TAG, "Incorrect file size: %llu. Expected size: %llu", (unsigned long long)file_size,
                       (unsigned long long)expected);
        } else {
            valid = true;
        }
    }
    if(!valid) TARN_LOG_E(TAG, "Corrupt or invalid file");
    return valid;
}

// create_obj allocates the object and init_obj runs the constructor chain, so the canvas, timer
// and file handle exist on return.
AnimImage* anim_image_alloc(Widget* parent) {
    tarn_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&anim_image_lvgl_class, &parent->base);
    lv_obj_class_init_obj(obj);
    return reinterpret_cast<AnimImage*>(obj);
}

// Deleting the object runs anim_image_destructor, which releases the timer, buffers, file and
// storage record.
void anim_image_free(AnimImage* anim_image) {
    lv_obj_delete(&checked(anim_image)->base.base);
}

Widget* anim_image_get_base(AnimImage* anim_image) {
    return &checked(anim_image)->base;
}

// is_loaded is cleared first, so a failed load leaves start, stop, rewind and set_range inert. The
// previous file is closed before the new one is opened.
bool anim_image_set_source(AnimImage* anim_image, const char* file_path) {
    checked(anim_image);
    anim_image->is_loaded = false;
    free(anim_image->file_path);
    anim_image->file_path = file_path ? strdup(file_path) : nullptr;
    close_file(anim_image);

    AnimImageFileHeader header = {};
    if(!file_path || !storage_file_open(anim_image->file, file_path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        TARN_LOG_E(TAG, "Failed to open file %s", file_path ? file_path : "");
        storage_file_close(anim_image->file);
    } else if(storage_file_read(anim_image->file, &header, sizeof(header)) != sizeof(header)) {
        TARN_LOG_E(TAG, "Failed to read file header");
    } else {
        // The header read leaves the position at 28; set_range below seeks anyway.
        anim_image->is_loaded = anim_image_validate_header(&header, storage_file_size(anim_image->file));
    }

    if(!anim_image->is_loaded) {
        close_file(anim_image);
        show_placeholder(anim_image);
        return false;
    }

    // A failed load returns before this point, so frame_size, frame_rate and frame_count keep the
    // last valid header's values.
    anim_image->frame_size = (size_t)header.height * header.width * header.bytes_per_pixel;
    anim_image->frame_rate = header.fps;
    anim_image->frame_count = header.frame_count;
    anim_image->canvas_buf = static_cast<uint8_t*>(realloc(anim_image->canvas_buf, anim_image->frame_size));
    lv_canvas_set_buffer(anim_image->canvas, anim_image->canvas_buf, (int32_t)header.width, (int32_t)header.height,
                         header.bytes_per_pixel == 3 ? LV_COLOR_FORMAT_RGB888 : LV_COLOR_FORMAT_L8);
    // Period in whole milliseconds: 30 fps gives 1000/30 = 33 ms.
    if(header.fps > 0) {
        lv_timer_set_period(anim_image->timer, 1000 / header.fps);
    } else {
        // With fps 0 the resume test in set_range never holds, so only frame 0 is drawn.
        lv_timer_pause(anim_image->timer);
    }
    // Looping over every frame, applied at once: frame 0 is drawn now and the timer resumes when
    // fps > 0.
    set_range(anim_image, 0, header.frame_count - 1, true, false);
    return true;
}

// Changes only the current range; a queued range keeps its own loop flag. It takes effect when the
// current pass ends, and nothing restarts an animation that has already completed.
void anim_image_set_loop(AnimImage* anim_image, bool set) {
    checked(anim_image)->current_range.loop = set;
}

// The file may have been closed by stop or by a finished range, hence reopen first.
void anim_image_set_range(AnimImage* anim_image, uint32_t begin, uint32_t end, bool loop, bool wait_end) {
    checked(anim_image);
    if(!anim_image->is_loaded || !reopen(anim_image)) return;
    set_range(anim_image, begin, end, loop, wait_end);
}

// Seeks here when current_idx is mid-range, because frame_update seeks only at begin_idx and a
// reopened file sits at offset 0. On seek failure the timer stays paused.
void anim_image_start(AnimImage* anim_image) {
    checked(anim_image);
    if(!anim_image->is_loaded || anim_image->frame_rate == 0 || !reopen(anim_image)) return;
    // The file was closed: the next frame is read after a seek.
    if(anim_image->current_idx != anim_image->current_range.begin_idx) {
        const uint64_t offset =
            ANIM_IMAGE_HEADER_SIZE + (uint64_t)anim_image->current_idx * anim_image->frame_size;
        if(offset > UINT32_MAX || !storage_file_seek(anim_image->file, (uint32_t)offset, true)) return;
    }
    lv_timer_resume(anim_image->timer);
}

// current_idx is kept, so start resumes from the frame that would have come next.
void anim_image_stop(AnimImage* anim_image) {
    checked(anim_image);
    if(!anim_image->is_loaded) return;
    lv_timer_pause(anim_image->timer);
    close_file(anim_image);
}

// Reapplies the current range at once, which also drops any queued range and redraws its first
// frame.
void anim_image_rewind(AnimImage* anim_image) {
    checked(anim_image);
    if(!anim_image->is_loaded || !reopen(anim_image)) return;
    set_range(anim_image, anim_image->current_range.begin_idx, anim_image->current_range.end_idx,
              anim_image->current_range.loop, false);
}

// frame_idx is compared with the index about to be read, so it fires just before that frame is
// drawn.
void anim_image_set_frame_callback(AnimImage* anim_image, uint32_t frame_idx, AnimImageFrameCallback callback,
                                   void* context) {
    checked(anim_image);
    anim_image->frame_callback_idx = frame_idx;
    anim_image->frame_callback = callback;
    anim_image->frame_callback_context = context;
}

void anim_image_set_completed_callback(AnimImage* anim_image, AnimImageCompletedCallback callback, void* context) {
    checked(anim_image);
    anim_image->completed_callback = callback;
    anim_image->completed_callback_context = context;
}

// Value from the last valid header.
uint32_t anim_image_get_frame_count(AnimImage* anim_image) {
    return checked(anim_image)->frame_count;
}

uint32_t anim_image_get_frame_rate(AnimImage* anim_image) {
    return checked(anim_image)->frame_rate;
}
