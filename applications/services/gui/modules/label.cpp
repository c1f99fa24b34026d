// Label: a widget around one of the graphics library's labels, which shows
// the widget's own string without a copy.

#include "applications/services/gui/modules/label.h"

#include "core/check.h"
#include "core/string.h"

// Label begins with its Widget so the library object casts to it; text is the owned string the
// inner label shows in place, and font is the last typeface label_set_font accepted.
struct Label {
    Widget base;
    lv_obj_t* label;
    TarnString* text;
    GuiFont font;
};

namespace {

void label_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    Label* label = reinterpret_cast<Label*>(obj);
    // The outer widget never scrolls; long text is left to the inner label's long mode.
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    label->label = lv_label_create(obj);
    label->text = tarn_string_alloc();
    // The inner label points at the string's buffer instead of copying it, so every later change
    // to the string goes through show().
    lv_label_set_text_static(label->label, tarn_string_get_cstr(label->text));
}

void label_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    Label* label = reinterpret_cast<Label*>(obj);
    // The string is freed and the pointer cleared when the library destroys the widget, for
    // example through label_free.
    tarn_string_free(label->text);
    label->text = nullptr;
}

// The inner label hugs its text when the widget is content-sized, and fills
// the widget (wrapping in wrap mode) when it has a size of its own.
void label_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    // The base class handles the event first; any result but OK (such as the object having been
    // deleted) ends the handling.
    if(lv_obj_event_base(class_p, e) != LV_RESULT_OK) return;
    lv_obj_t* obj = lv_event_get_current_target_obj(e);
    // Only a size change of the widget itself counts; events whose target is another object are
    // ignored.
    if(lv_event_get_code(e) != LV_EVENT_SIZE_CHANGED || lv_event_get_target_obj(e) != obj) return;
    Label* label = reinterpret_cast<Label*>(obj);
    // Nothing to size until the inner label exists.
    if(!label->label) return;
    const bool width_content = lv_obj_get_style_width(obj, LV_PART_MAIN) == LV_SIZE_CONTENT;
    const bool height_content = lv_obj_get_style_height(obj, LV_PART_MAIN) == LV_SIZE_CONTENT;
    // Example: a widget given a fixed width of 100 and a content height makes the inner label 100%
    // wide and content high, so long text wraps or is cut at the widget's edge, as the long mode
    // decides.
    lv_obj_set_size(label->label, width_content ? LV_SIZE_CONTENT : LV_PCT(100),
                    height_content ? LV_SIZE_CONTENT : LV_PCT(100));
}

Label* checked(Label* label) {
    tarn_check(label);
    return label;
}

void show(Label* label) {
    // Passing the buffer again makes the library re-read and redraw the text; it is called after
    // each change to the string.
    lv_label_set_text_static(label->label, tarn_string_get_cstr(label->text));
}

} // namespace

extern "C" const lv_obj_class_t label_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = label_constructor,
    .destructor_cb = label_destructor,
    .event_cb = label_event,
    .user_data = nullptr,
    .name = "widget-label",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(Label),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_TRUE,
};

Label* label_alloc(Widget* parent) {
    tarn_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&label_lvgl_class, &parent->base);
    lv_obj_class_init_obj(obj);
    return reinterpret_cast<Label*>(obj);
}

void label_free(Label* label) {
    lv_obj_delete(&checked(label)->base.base);
}

Widget* label_get_base(Label* label) {
    return &checked(label)->base;
}

void label_set_text(Label* label, const char* text) {
    checked(label);
    tarn_check(text);
    tarn_string_set_str(label->text, text);
    show(label);
}

void label_set_text_fmt(Label* label, const char* fmt, ...) {
    checked(label);
    tarn_check(fmt);
    va_list args;
    va_start(args, fmt);
    // The formatted result replaces the old text in the owned string.
    tarn_string_vprintf(label->text, fmt, args);
    va_end(args);
    show(label);
}

const char* label_get_text(Label* label) {
    return tarn_string_get_cstr(checked(label)->text);
}

void label_set_text_color(Label* label, Color color) {
    checked(label);
    // The red, green and blue channels set the colour, and the alpha byte becomes the text
    // opacity, both on the inner label.
    lv_obj_set_style_text_color(label->label, lv_color_make(color.r, color.g, color.b), LV_PART_MAIN);
    lv_obj_set_style_text_opa(label->label, color.a, LV_PART_MAIN);
}

void label_set_text_font_size(Label* label, LabelFontSize size) {
    checked(label);
    const lv_font_t* font = nullptr;
    switch(size) {
    case LabelFontSizeSmall:
        font = lv_theme_get_font_small(label->label);
        break;
    case LabelFontSizeNormal:
        font = lv_theme_get_font_normal(label->label);
        break;
    case LabelFontSizeLarge:
        font = lv_theme_get_font_large(label->label);
        break;
    default:
        // Any other value fails the check before the font style is touched.
        tarn_check(false);
    }
    lv_obj_set_style_text_font(label->label, font, LV_PART_MAIN);
}

void label_set_font(Label* label, GuiFont font) {
    checked(label);
    tarn_check((unsigned)font < GuiFontCount);
    const lv_font_t* lv_font = gui_font_to_lvgl(font);
    // A typeface with no font leaves both the style and the stored font unchanged.
    if(!lv_font) return;
    label->font = font;
    lv_obj_set_style_text_font(label->label, lv_font, LV_PART_MAIN);
}

void label_set_text_align(Label* label, TextAlign align) {
    checked(label);
    tarn_check((unsigned)align <= TextAlignRight);
    lv_obj_set_style_text_align(label->label, (lv_text_align_t)align, LV_PART_MAIN);
}

void label_set_line_spacing(Label* label, int32_t spacing) {
    checked(label);
    lv_obj_set_style_text_line_space(label->label, spacing, LV_PART_MAIN);
}

void label_set_long_content_mode(Label* label, LabelLongContentMode mode, uint32_t duration) {
    checked(label);
    tarn_check((unsigned)mode <= LabelLongContentModeClip);
    // The duration becomes the inner label's animation-duration style, which the scrolling modes
    // read.
    lv_obj_set_style_anim_duration(label->label, duration, LV_PART_MAIN);
    lv_label_set_long_mode(label->label, (lv_label_long_mode_t)mode);
}

uint32_t label_calculate_scroll_duration(Label* label, uint32_t speed) {
    checked(label);
    // The graphics library reads the duration of a scrolling label as its
    // speed in pixels a second.
    return speed;
}
