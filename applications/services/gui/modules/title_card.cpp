// Title card: a flex row of an image and a label.

#include "applications/services/gui/modules/title_card.h"

#include "applications/services/gui/modules/image.h"
#include "applications/services/gui/widget_i.h"
#include "core/check.h"

// TitleCard begins with its Widget so the library object casts to it; icon_image and title_label
// are its two children in row order.
struct TitleCard {
    Widget base;
    lv_obj_t* icon_image;
    lv_obj_t* title_label;
};

namespace {

void title_card_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    TitleCard* card = reinterpret_cast<TitleCard*>(obj);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    // Centring on the main axis, the cross axis and the track places icon and title together in
    // the middle of the card.
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    card->icon_image = lv_image_create(obj);
    card->title_label = widget_create_obj(&title_card_label_lvgl_class, obj);
    // The label starts with empty text and a white text colour.
    lv_label_set_text(card->title_label, "");
    lv_obj_set_style_text_color(card->title_label, lv_color_white(), LV_PART_MAIN);
}

TitleCard* checked(TitleCard* card) {
    tarn_check(card);
    return card;
}

} // namespace

extern "C" {
const lv_obj_class_t title_card_lvgl_class =
    widget_class_make(&widget_lvgl_class, "widget-title-card", LV_PCT(100), LV_PCT(100), sizeof(TitleCard),
                      title_card_constructor);
const lv_obj_class_t title_card_label_lvgl_class =
    widget_class_make(&lv_label_class, "title-card-label", LV_SIZE_CONTENT, LV_SIZE_CONTENT, 0);
}

TitleCard* title_card_alloc(Widget* parent) {
    tarn_check(parent);
    return reinterpret_cast<TitleCard*>(widget_create_obj(&title_card_lvgl_class, &parent->base));
}

void title_card_free(TitleCard* card) {
    lv_obj_delete(&checked(card)->base.base);
}

Widget* title_card_get_base(TitleCard* card) {
    return &checked(card)->base;
}

void title_card_set_title(TitleCard* card, const char* title) {
    checked(card);
    tarn_check(title);
    // The library copies the title, so the caller's string may go afterwards.
    lv_label_set_text(card->title_label, title);
}

bool title_card_set_icon(TitleCard* card, const char* file_path) {
    checked(card);
    tarn_check(file_path);
    // As in image_set_source, clearing first leaves no source behind when the file cannot be read;
    // then the placeholder is shown and the result is false.
    lv_image_set_src(card->icon_image, nullptr);
    lv_image_set_src(card->icon_image, file_path);
    if(lv_image_get_src(card->icon_image)) return true;
    lv_image_set_src(card->icon_image, &I_load_error_9x9);
    return false;
}
