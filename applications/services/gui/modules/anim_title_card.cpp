// Animated title card: a flex row of an animated icon and a label, with a
// hidden wave animation outside the layout that is mixed in additively.

#include "applications/services/gui/modules/anim_title_card.h"

#include "applications/services/gui/widget_i.h"
#include "core/check.h"

// background_anim_image is the wave; background_anim_frame_idx is the index into kWave of the next
// step to apply.
struct AnimTitleCard {
    Widget base;
    AnimImage* background_anim_image;
    AnimImage* icon_anim_image;
    lv_obj_t* title_label;
    uint32_t background_anim_frame_idx;
};

namespace {

// The wave's frames at which the row moves, and by how much.
struct WaveStep {
    // Wave frame at which the following step is applied.
    uint32_t next_frame;
    // Vertical shift in pixels given to both the title and the icon.
    int32_t offset;
};
// Traced from frame 2 (where the callback is first set): offset 1 at frame 2, 2 at 6, 1 at 8, 0 at
// 12, 1 at 24, 0 at 30; the last step points back to frame 2.
constexpr WaveStep kWave[] = {{6, 1}, {8, 2}, {12, 1}, {24, 0}, {30, 1}, {2, 0}};
constexpr uint32_t kWaveSteps = sizeof(kWave) / sizeof(kWave[0]);

// Applies the current step's offset to the label and icon, advances the step index with
// wrap-around, and returns the frame at which it wants to run next.
uint32_t wave_frame(AnimImage* anim_image, void* context) {
    (void)anim_image;
    AnimTitleCard* card = static_cast<AnimTitleCard*>(context);
    const WaveStep& step = kWave[card->background_anim_frame_idx % kWaveSteps];
    card->background_anim_frame_idx = (card->background_anim_frame_idx + 1) % kWaveSteps;
    lv_obj_set_style_translate_y(card->title_label, step.offset, LV_PART_MAIN);
    lv_obj_set_style_translate_y(&anim_image_get_base(card->icon_anim_image)->base, step.offset, LV_PART_MAIN);
    return step.next_frame;
}

// Hides the wave once it has played out; the row keeps the last offset applied.
void wave_completed(AnimImage* anim_image, void* context) {
    (void)context;
    lv_obj_add_flag(&anim_image_get_base(anim_image)->base, LV_OBJ_FLAG_HIDDEN);
}

// The icon is created before the label, so the row shows the icon then the title. The wave is
// created last and ignores the flex layout, so it does not take a slot in the row. The additive
// blend brightens whatever lies under it. set_source starts the wave, and the stop call pauses it
// and closes its file until play_background.
void anim_title_card_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    AnimTitleCard* card = reinterpret_cast<AnimTitleCard*>(obj);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    card->icon_anim_image = anim_image_alloc(&card->base);
    card->title_label = widget_create_obj(&anim_title_card_label_lvgl_class, obj);
    lv_label_set_text(card->title_label, "");
    lv_obj_set_style_text_color(card->title_label, lv_color_white(), LV_PART_MAIN);

    card->background_anim_image = anim_image_alloc(&card->base);
    lv_obj_t* wave = &anim_image_get_base(card->background_anim_image)->base;
    lv_obj_add_flag(wave, LV_OBJ_FLAG_IGNORE_LAYOUT);
    lv_obj_add_flag(wave, LV_OBJ_FLAG_HIDDEN);
    lv_obj_set_style_blend_mode(wave, LV_BLEND_MODE_ADDITIVE, LV_PART_MAIN);
    anim_image_set_source(card->background_anim_image, ANIM_TITLE_CARD_WAVE_PATH);
    anim_image_set_frame_callback(card->background_anim_image, 2, wave_frame, card);
    anim_image_set_completed_callback(card->background_anim_image, wave_completed, card);
    anim_image_set_loop(card->background_anim_image, false);
    anim_image_stop(card->background_anim_image);
}

// Returns its argument after the check, so one-line accessors can chain on it.
AnimTitleCard* checked(AnimTitleCard* card) {
    tarn_check(card);
    return card;
}

} // namespace

extern "C" {
// Fills its parent; the label class below lets the theme style the title separately.
const lv_obj_class_t anim_title_card_lvgl_class =
    widget_class_make(&widget_lvgl_class, "widget-anim-title-card", LV_PCT(100), LV_PCT(100),
                      sizeof(AnimTitleCard), anim_title_card_constructor);
const lv_obj_class_t anim_title_card_label_lvgl_class =
    widget_class_make(&lv_label_class, "anim-title-card-label", LV_SIZE_CONTENT, LV_SIZE_CONTENT, 0);
}

AnimTitleCard* anim_title_card_alloc(Widget* parent) {
    tarn_check(parent);
    return reinterpret_cast<AnimTitleCard*>(widget_create_obj(&anim_title_card_lvgl_class, &parent->base));
}

void anim_title_card_free(AnimTitleCard* card) {
    lv_obj_delete(&checked(card)->base.base);
}

Widget* anim_title_card_get_base(AnimTitleCard* card) {
    return &checked(card)->base;
}

void anim_title_card_set_title(AnimTitleCard* card, const char* title) {
    checked(card);
    tarn_check(title);
    lv_label_set_text(card->title_label, title);
}

bool anim_title_card_set_icon(AnimTitleCard* card, const char* file_path) {
    checked(card);
    return anim_image_set_source(card->icon_anim_image, file_path);
}

// The step index and frame callback are reset because a previous play may have ended mid-table.
// UINT32_MAX is clamped to the wave's last frame; non-looping and immediate, so frame 0 shows now
// and wave_completed hides the wave at the end.
void anim_title_card_play_background(AnimTitleCard* card) {
    checked(card);
    lv_obj_remove_flag(&anim_image_get_base(card->background_anim_image)->base, LV_OBJ_FLAG_HIDDEN);
    card->background_anim_frame_idx = 0;
    anim_image_set_frame_callback(card->background_anim_image, 2, wave_frame, card);
    anim_image_set_range(card->background_anim_image, 0, UINT32_MAX, false, false);
}

// The label and icon always get the same offset, so the label's value stands for the row.
int32_t anim_title_card_get_offset(AnimTitleCard* card) {
    return lv_obj_get_style_translate_y(checked(card)->title_label, LV_PART_MAIN);
}
