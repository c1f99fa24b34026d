#pragma once

// Animated title card: an animated icon and a title in one centred row, over
// a wave animation that plays once on request and nudges the row up and
// down with it.

#include "applications/services/gui/modules/anim_image.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ANIM_TITLE_CARD_WAVE_PATH "/ext/apps_assets/gui/animations/wave_invitation_72x16.anim"

typedef struct AnimTitleCard AnimTitleCard;

extern const lv_obj_class_t anim_title_card_lvgl_class;
extern const lv_obj_class_t anim_title_card_label_lvgl_class;

AnimTitleCard* anim_title_card_alloc(Widget* parent);
void anim_title_card_free(AnimTitleCard* card);
Widget* anim_title_card_get_base(AnimTitleCard* card);
void anim_title_card_set_title(AnimTitleCard* card, const char* title);
bool anim_title_card_set_icon(AnimTitleCard* card, const char* file_path);
// Shows the wave and plays it once from its first frame.
void anim_title_card_play_background(AnimTitleCard* card);
// The vertical offset the wave gives the row now (pixels).
int32_t anim_title_card_get_offset(AnimTitleCard* card);

#ifdef __cplusplus
}
#endif
