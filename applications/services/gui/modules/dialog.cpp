// Dialog: a text label and a container of two options in a group of their
// own (without wrapping).

#include "applications/services/gui/modules/dialog.h"

#include "applications/services/gui/widget_i.h"
#include "core/check.h"

// Fixed number of options; dialog_set_option_text checks its index against it.
#define DIALOG_OPTION_COUNT 2

// options_group is the dialog's own focus group, so focus moves only between its two options.
struct Dialog {
    Widget base;
    lv_obj_t* text;
    lv_obj_t* options_cont;
    lv_group_t* options_group;
    DialogCallback callback;
    void* context;
};

namespace {

// lv_obj_t base comes first so objects from dialog_option_lvgl_class cast to DialogOption*; index
// is the option's position, set once in dialog_constructor.
struct DialogOption {
    lv_obj_t base;
    lv_obj_t* label;
    lv_obj_t* arrow;
    uint8_t index;
};

// Adapter with the Widget input_feed_callback signature; the cast holds because Dialog begins with
// Widget.
bool feed(Widget* widget, const InputEvent* event) {
    return dialog_input(reinterpret_cast<Dialog*>(widget), event);
}

// The arrow is created before the label, so it sits to its left; the label scrolls when the text
// is too long and otherwise takes its text's width.
void option_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    DialogOption* option = reinterpret_cast<DialogOption*>(obj);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_set_style_flex_cross_place(obj, LV_FLEX_ALIGN_CENTER, LV_PART_MAIN);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    option->arrow = widget_create_obj(&dialog_cursor_lvgl_class, obj);
    lv_label_set_text(option->arrow, "\xE2\x96\xB6"); // ▶
    option->label = lv_label_create(obj);
    lv_label_set_long_mode(option->label, LV_LABEL_LONG_MODE_SCROLL);
    lv_obj_set_width(option->label, LV_SIZE_CONTENT);
}

// Runs the base handler first, then copies the option's focus onto the arrow and label, so
// focused-state styles apply to them; other events are ignored.
void option_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    if(lv_obj_event_base(class_p, e) != LV_RESULT_OK) return;
    DialogOption* option = reinterpret_cast<DialogOption*>(lv_event_get_current_target_obj(e));
    const lv_event_code_t code = lv_event_get_code(e);
    if(code != LV_EVENT_FOCUSED && code != LV_EVENT_DEFOCUSED) return;
    lv_obj_set_state(option->arrow, LV_STATE_FOCUSED, code == LV_EVENT_FOCUSED);
    lv_obj_set_state(option->label, LV_STATE_FOCUSED, code == LV_EVENT_FOCUSED);
}

// Options are created and added to the group in the same order, so child index, group order and
// option index all match.
void dialog_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    Dialog* dialog = reinterpret_cast<Dialog*>(obj);
    lv_obj_set_scrollbar_mode(obj, LV_SCROLLBAR_MODE_OFF);
    dialog->text = widget_create_obj(&dialog_text_lvgl_class, obj);
    lv_label_set_text(dialog->text, "");
    dialog->options_cont = lv_obj_create(obj);
    lv_obj_set_flex_flow(dialog->options_cont, LV_FLEX_FLOW_COLUMN);
    // The theme sets the dialog's flow: options under the text span the
    // width, options beside it take what they need.
    const bool column = lv_obj_get_style_flex_flow(obj, LV_PART_MAIN) & LV_FLEX_COLUMN;
    lv_obj_set_size(dialog->options_cont, column ? LV_PCT(100) : LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    dialog->options_group = lv_group_create();
    // Without wrap, Up on the first option or Down on the last leaves focus where it is.
    lv_group_set_wrap(dialog->options_group, false);
    for(uint8_t i = 0; i < DIALOG_OPTION_COUNT; i++) {
        DialogOption* option =
            reinterpret_cast<DialogOption*>(widget_create_obj(&dialog_option_lvgl_class, dialog->options_cont));
        option->index = i;
        lv_label_set_text(option->label, "");
        lv_group_add_obj(dialog->options_group, &option->base);
    }
    // Lets the GUI's input routing reach dialog_input through the widget base.
    dialog->base.input_feed_callback = feed;
}

// Only the group needs freeing here; the options are child objects and are deleted with the
// dialog.
void dialog_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    lv_group_delete(reinterpret_cast<Dialog*>(obj)->options_group);
}

Dialog* checked(Dialog* dialog) {
    tarn_check(dialog);
    return dialog;
}

} // namespace

extern "C" {
const lv_obj_class_t dialog_lvgl_class = widget_class_make(&widget_lvgl_class, "widget-dialog", LV_PCT(100),
                                                           LV_PCT(100), sizeof(Dialog), dialog_constructor,
                                                           dialog_destructor);
const lv_obj_class_t dialog_text_lvgl_class =
    widget_class_make(&lv_label_class, "dialog-text", LV_SIZE_CONTENT, LV_SIZE_CONTENT, 0);
// Options get their own event handler for the focus mirroring in option_event.
const lv_obj_class_t dialog_option_lvgl_class =
    widget_class_make(&lv_obj_class, "dialog-option", LV_SIZE_CONTENT, LV_SIZE_CONTENT, sizeof(DialogOption),
                      option_constructor, nullptr, option_event);
const lv_obj_class_t dialog_cursor_lvgl_class =
    widget_class_make(&lv_label_class, "dialog-cursor", LV_SIZE_CONTENT, LV_SIZE_CONTENT, 0);
}

Dialog* dialog_alloc(Widget* parent) {
    tarn_check(parent);
    return reinterpret_cast<Dialog*>(widget_create_obj(&dialog_lvgl_class, &parent->base));
}

void dialog_free(Dialog* dialog) {
    lv_obj_delete(&checked(dialog)->base.base);
}

Widget* dialog_get_base(Dialog* dialog) {
    return &checked(dialog)->base;
}

void dialog_set_text(Dialog* dialog, const char* text) {
    checked(dialog);
    tarn_check(text);
    lv_label_set_text(dialog->text, text);
}

// Finds the option by child position, which relies on options_cont holding only the options in
// creation order.
void dialog_set_option_text(Dialog* dialog, uint8_t index, const char* text) {
    checked(dialog);
    tarn_check(text);
    tarn_check(index < DIALOG_OPTION_COUNT);
    DialogOption* option = reinterpret_cast<DialogOption*>(lv_obj_get_child(dialog->options_cont, index));
    lv_label_set_text(option->label, text);
}

void dialog_set_callback(Dialog* dialog, DialogCallback callback, void* context) {
    checked(dialog);
    dialog->callback = callback;
    dialog->context = context;
}

// Returns 0 when nothing in the group is focused.
uint8_t dialog_get_focused_index(Dialog* dialog) {
    lv_obj_t* focused = lv_group_get_focused(checked(dialog)->options_group);
    return focused ? reinterpret_cast<DialogOption*>(focused)->index : 0;
}

// Only short presses count; other press types return false so they can go elsewhere. Handled keys
// return true even when focus cannot move or no callback is set.
bool dialog_input(Dialog* dialog, const InputEvent* event) {
    checked(dialog);
    tarn_check(event);
    if(event->type != InputTypeShort) return false;
    switch(event->key) {
    case InputKeyUp:
    case InputKeyLeft:
        lv_group_focus_prev(dialog->options_group);
        return true;
    case InputKeyDown:
    case InputKeyRight:
        lv_group_focus_next(dialog->options_group);
        return true;
    case InputKeyOk:
        if(dialog->callback) dialog->callback(dialog_get_focused_index(dialog), dialog->context);
        return true;
    default:
        return false;
    }
}
