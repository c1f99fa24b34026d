#pragma once

// Title card: an icon and a title in one centred row.

#include "applications/services/gui/widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TitleCard TitleCard;

extern const lv_obj_class_t title_card_lvgl_class;
extern const lv_obj_class_t title_card_label_lvgl_class;

TitleCard* title_card_alloc(Widget* parent);
void title_card_free(TitleCard* card);
Widget* title_card_get_base(TitleCard* card);
void title_card_set_title(TitleCard* card, const char* title);
// False (the placeholder shown) when the picture cannot be read.
bool title_card_set_icon(TitleCard* card, const char* file_path);

#ifdef __cplusplus
}
#endif
