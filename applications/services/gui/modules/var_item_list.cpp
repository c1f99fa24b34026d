// Variable-item list: a flex column of items in a group of its own; each
// item owns an editor object with the value, its bounds and its texts.

#include "applications/services/gui/modules/var_item_list.h"

#include "applications/services/gui/widget_i.h"
#include "core/check.h"
#include "lib/lvgl_addons/fonts/lv_fonts.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// The Widget comes first, so a VarItemList* can be used as a Widget* and LVGL can treat it as an
// lv_obj_t*. The group holds only this list's items, so focus moves among them and nowhere else.
struct VarItemList {
    Widget base;
    // Created in list_constructor and deleted in list_destructor. Wrap is off, so Up on the first
    // item and Down on the last move nothing, but the key still counts as consumed.
    lv_group_t* group;
    // The editor in edit mode, or null. Change it only through set_edited, so the EDITED states on
    // the editor and the cursor stay in step with it.
    VarItemEditor* edited;
};

// One row of the list. The cursor, label and editor are LVGL children of the row and are deleted
// with it.
struct VarItem {
    lv_obj_t base;
    lv_obj_t* cursor;
    lv_obj_t* label;
    VarItemEditor* editor;
};

struct VarItemEditor {
    lv_obj_t base;
    lv_obj_t* arrow_left;
    lv_obj_t* text;
    lv_obj_t* arrow_right;
    // min, max and step matter only for spinboxes and timeboxes. For selectors and switches,
    // bounds() works out the range from the type instead.
    int32_t min;
    int32_t max;
    int32_t step;
    int32_t value;
    uint32_t flags;
    // A heap copy owned by the editor. It is freed on replacement and in editor_destructor.
    char* suffix;
    // Null until var_item_set_choices is called. The array and each strdup'd text belong to the
    // editor.
    VarItemSelectorChoices* choices;
    VarItemChangeCallback callback;
    void* context;
    VarItemType type;
    // A back pointer, used to pass the row to the change callback and to reach its cursor from
    // set_edited.
    VarItem* item;
};

namespace {

// Installed as the list's input_feed_callback, so widget_input hands key events to
// var_item_list_input. The cast holds because the Widget is the first member.
bool feed(Widget* widget, const InputEvent* event) {
    return var_item_list_input(reinterpret_cast<VarItemList*>(widget), event);
}

void list_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    VarItemList* list = reinterpret_cast<VarItemList*>(obj);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_COLUMN);
    lv_obj_add_event_cb(obj, widget_jump_on_scroll, LV_EVENT_SCROLL_BEGIN, nullptr);
    list->group = lv_group_create();
    // Without wrap, focus stops at either end of the list instead of jumping to the other end.
    lv_group_set_wrap(list->group, false);
    list->base.input_feed_callback = feed;
}

void list_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    // Only the group needs freeing here, because LVGL deletes the child items, and so runs their
    // editor destructors.
    lv_group_delete(reinterpret_cast<VarItemList*>(obj)->group);
}

void item_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    VarItem* item = reinterpret_cast<VarItem*>(obj);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    // When the group moves focus to a row, the list scrolls to bring that row into view.
    lv_obj_add_flag(obj, LV_OBJ_FLAG_SCROLL_ON_FOCUS);
    item->cursor = widget_create_obj(&var_item_cursor_lvgl_class, obj);
    lv_label_set_text(item->cursor, "\xE2\x96\xB9"); // ▹
    item->label = lv_label_create(obj);
    lv_obj_set_flex_grow(item->label, 1);
    lv_label_set_long_mode(item->label, LV_LABEL_LONG_MODE_WRAP);
    // The editor is created last, so it sits to the right of the label, which is set to grow and
    // takes the spare width.
    item->editor = reinterpret_cast<VarItemEditor*>(widget_create_obj(&var_item_editor_lvgl_class, obj));
    item->editor->item = item;
}

// The base class handles the event first. The row's focus is then copied onto the cursor's FOCUSED
// state, so only the focused row's cursor can be styled as visible.
void item_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    if(lv_obj_event_base(class_p, e) != LV_RESULT_OK) return;
    VarItem* item = reinterpret_cast<VarItem*>(lv_event_get_current_target_obj(e));
    const lv_event_code_t code = lv_event_get_code(e);
    if(code == LV_EVENT_FOCUSED || code == LV_EVENT_DEFOCUSED) {
        lv_obj_set_state(item->cursor, LV_STATE_FOCUSED, code == LV_EVENT_FOCUSED);
    }
}

void editor_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    VarItemEditor* editor = reinterpret_cast<VarItemEditor*>(obj);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    // The front matrix's font has narrow triangles; the back's draws ASCII.
    const bool tiny = lv_theme_get_font_normal(obj) == &lv_font_tiny5_8;
    editor->arrow_left = widget_create_obj(&var_item_arrow_lvgl_class, obj);
    lv_label_set_text(editor->arrow_left, tiny ? "\xE2\x97\x83" : "<"); // ◃
    editor->text = lv_label_create(obj);
    editor->arrow_right = widget_create_obj(&var_item_arrow_lvgl_class, obj);
    lv_label_set_text(editor->arrow_right, tiny ? "\xE2\x96\xB9" : ">"); // ▹
    // Only max and step are set. The other fields stay at the zeroed allocation, so a new editor
    // has the range 0..100, step 1, value 0, and no suffix, choices or callback.
    editor->max = 100;
    editor->step = 1;
}

// Only heap memory is released here. The arrow and text labels are children and LVGL deletes them.
void editor_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    VarItemEditor* editor = reinterpret_cast<VarItemEditor*>(obj);
    free(editor->suffix);
    if(editor->choices) {
        // var_item_set_choices always allocates at least one slot, so text is non-null even when
        // count is 0.
        tarn_check(editor->choices->text);
        for(uint32_t i = 0; i < editor->choices->count; i++) free(editor->choices->text[i]);
        free(editor->choices->text);
        free(editor->choices);
    }
}

VarItemList* checked(VarItemList* list) {
    tarn_check(list);
    return list;
}

VarItemEditor* editor_of(VarItem* item) {
    tarn_check(item);
    return item->editor;
}

// Bounds of the value for the editor's type.
void bounds(const VarItemEditor* editor, int32_t* min, int32_t* max) {
    // A selector's bounds follow its choice count: 3 choices give 0..2, and none give 0..0. A
    // switch is always 0..1.
    switch(editor->type) {
    case VarItemTypeSelector:
        *min = 0;
        *max = editor->choices && editor->choices->count ? (int32_t)editor->choices->count - 1 : 0;
        break;
    case VarItemTypeSwitch:
        *min = 0;
        *max = 1;
        break;
    default:
        *min = editor->min;
        *max = editor->max;
        break;
    }
}

// Clamps the value, then redraws the text and the arrows. Every setter ends here, so the stored
// value always lies within bounds(). Clamping here never calls the change callback.
void refresh(VarItemEditor* editor) {
    int32_t min, max;
    bounds(editor, &min, &max);
    if(editor->value < min) editor->value = min;
    if(editor->value > max) editor->value = max;
    const int32_t v = editor->value;
    const char* suffix = editor->suffix ? editor->suffix : "";
    // For example, with a range of 0..10, VarItemFlagMaxIsInf set and a value of 10, the text is
    // "∞" and not "10".
    const bool inf = (v == min && (editor->flags & VarItemFlagMinIsInf)) ||
                     (v == max && (editor->flags & VarItemFlagMaxIsInf));
    // snprintf cuts off anything longer than 47 bytes, such as a long suffix or choice text.
    char text[48];
    switch(editor->type) {
    case VarItemTypeSpinbox:
        if(inf) {
            snprintf(text, sizeof(text), "\xE2\x88\x9E"); // ∞
        } else {
            snprintf(text, sizeof(text), "%ld%s", (long)v, suffix);
        }
        break;
    case VarItemTypeTimebox:
        if(inf) {
            snprintf(text, sizeof(text), "\xE2\x88\x9E");
        } else {
            // Seconds are shown as minutes and two-digit seconds: a value of 125 shows "2:05".
            snprintf(text, sizeof(text), "%ld:%02ld", (long)(v / 60), (long)(v % 60));
        }
        break;
    case VarItemTypeSelector:
        // With no choices, the clamped value is 0 and the text is empty, so text[v] is read only
        // when v lies within 0..count-1.
        snprintf(text, sizeof(text), "%s", editor->choices && editor->choices->count ? editor->choices->text[v] : "");
        break;
    case VarItemTypeSwitch:
        snprintf(text, sizeof(text), "%s", v ? "On" : "Off");
        break;
    }
    // The label keeps its own copy, so the stack buffer may go out of scope.
    lv_label_set_text(editor->text, text);
    // Each arrow is disabled at its end of the range, which shows that no further step is possible
    // that way.
    lv_obj_set_state(editor->arrow_left, LV_STATE_DISABLED, v <= min);
    lv_obj_set_state(editor->arrow_right, LV_STATE_DISABLED, v >= max);
}

// The sum is taken as 64 bits, so value ± step cannot overflow before clamping. For example, with
// 0..100, step 7 and a value of 98, Right gives 105, which clamps to 100. A further Right leaves
// 100 unchanged and does not call the callback.
void change(VarItemEditor* editor, int64_t value) {
    int32_t min, max;
    bounds(editor, &min, &max);
    const int32_t old = editor->value;
    editor->value = value < min ? min : value > max ? max : (int32_t)value;
    refresh(editor);
    if(editor->value != old && editor->callback) editor->callback(editor->item, editor->context);
}

// Clears EDITED from the previous editor and its cursor, then sets it on the new one. Passing null
// ends edit mode.
void set_edited(VarItemList* list, VarItemEditor* editor) {
    if(list->edited) lv_obj_remove_state(&list->edited->base, LV_STATE_EDITED);
    if(list->edited) lv_obj_remove_state(list->edited->item->cursor, LV_STATE_EDITED);
    list->edited = editor;
    if(editor) lv_obj_add_state(&editor->base, LV_STATE_EDITED);
    if(editor) lv_obj_add_state(editor->item->cursor, LV_STATE_EDITED);
}

} // namespace

extern "C" {
// The list derives from widget_lvgl_class, so it carries the input feed slot. Items and editors
// derive from the plain object class.
const lv_obj_class_t var_item_list_lvgl_class =
    widget_class_make(&widget_lvgl_class, "widget-var-item-list", LV_PCT(100), LV_PCT(100), sizeof(VarItemList),
                      list_constructor, list_destructor);
const lv_obj_class_t var_item_lvgl_class = widget_class_make(&lv_obj_class, "var-item", LV_PCT(100),
                                                             LV_SIZE_CONTENT, sizeof(VarItem), item_constructor,
                                                             nullptr, item_event);
const lv_obj_class_t var_item_editor_lvgl_class =
    widget_class_make(&lv_obj_class, "var-item-editor", LV_SIZE_CONTENT, LV_SIZE_CONTENT, sizeof(VarItemEditor),
                      editor_constructor, editor_destructor);
// Label subclasses with no constructor or destructor of their own.
const lv_obj_class_t var_item_cursor_lvgl_class =
    widget_class_make(&lv_label_class, "var-item-cursor", LV_SIZE_CONTENT, LV_SIZE_CONTENT, 0);
const lv_obj_class_t var_item_arrow_lvgl_class =
    widget_class_make(&lv_label_class, "var-item-arrow", LV_SIZE_CONTENT, LV_SIZE_CONTENT, 0);
}

VarItemList* var_item_list_alloc(Widget* parent) {
    tarn_check(parent);
    return reinterpret_cast<VarItemList*>(widget_create_obj(&var_item_list_lvgl_class, &parent->base));
}

// Deleting the list deletes its items. Their editor destructors free the suffixes and choices, and
// list_destructor frees the group.
void var_item_list_free(VarItemList* list) {
    lv_obj_delete(&checked(list)->base.base);
}

Widget* var_item_list_get_base(VarItemList* list) {
    return &checked(list)->base;
}

// The type must be one of the four enum values. The callback runs only when a key press changes
// the value; the var_item_set_* calls never run it.
VarItem* var_item_list_add_item(VarItemList* list, const char* label, VarItemType type,
                                VarItemChangeCallback callback, void* context) {
    checked(list);
    tarn_check(label);
    tarn_check((unsigned)type <= VarItemTypeSwitch);
    VarItem* item = reinterpret_cast<VarItem*>(widget_create_obj(&var_item_lvgl_class, &list->base.base));
    lv_label_set_text(item->label, label);
    item->editor->type = type;
    item->editor->callback = callback;
    item->editor->context = context;
    // Draws the starting text, "0" or "Off" for example, before the row is shown.
    refresh(item->editor);
    lv_group_add_obj(list->group, &item->base);
    return item;
}

VarItem* var_item_list_get_edited(VarItemList* list) {
    VarItemEditor* editor = checked(list)->edited;
    return editor ? editor->item : nullptr;
}

// Only short presses and repeats are handled. Press, release and long events return false. Repeats
// let a held Left or Right keep stepping.
bool var_item_list_input(VarItemList* list, const InputEvent* event) {
    checked(list);
    tarn_check(event);
    if(event->type != InputTypeShort && event->type != InputTypeRepeat) return false;
    lv_obj_t* focused = lv_group_get_focused(list->group);
    // Every object in the group is a VarItem added by var_item_list_add_item, so the cast is
    // valid. With an empty list nothing is focused and the editor is null.
    VarItemEditor* editor = focused ? reinterpret_cast<VarItem*>(focused)->editor : nullptr;
    if(list->edited) {
        switch(event->key) {
        case InputKeyLeft:
            change(list->edited, (int64_t)list->edited->value - list->edited->step);
            return true;
        case InputKeyRight:
            change(list->edited, (int64_t)list->edited->value + list->edited->step);
            return true;
        case InputKeyOk:
        case InputKeyBack:
            // A repeated OK or Back is left unconsumed and does not end editing.
            if(event->type != InputTypeShort) return false;
            set_edited(list, nullptr);
            return true;
        default:
            return true; // the focus stays while a value is edited
        }
    }
    switch(event->key) {
    case InputKeyUp:
        lv_group_focus_prev(list->group);
        return true;
    case InputKeyDown:
        lv_group_focus_next(list->group);
        return true;
    case InputKeyOk:
        // Returns unconsumed when the list is empty or the OK is a repeat.
        if(!editor || event->type != InputTypeShort) return false;
        if(editor->type == VarItemTypeSwitch) {
            // A switch toggles at once through change(), so its callback fires and it never enters
            // edit mode.
            change(editor, editor->value ? 0 : 1);
        } else {
            set_edited(list, editor);
        }
        return true;
    default:
        return false;
    }
}

// The value is clamped into the new range without a callback. For example, a value of 50 becomes
// 10 after setting the range 0..10.
void var_item_set_range(VarItem* item, int32_t min, int32_t max, int32_t step, uint32_t flags) {
    VarItemEditor* editor = editor_of(item);
    tarn_check(min <= max);
    tarn_check(step > 0);
    editor->min = min;
    editor->max = max;
    editor->step = step;
    editor->flags = flags;
    refresh(editor);
}

void var_item_set_suffix(VarItem* item, const char* suffix) {
    VarItemEditor* editor = editor_of(item);
    free(editor->suffix);
    // Null removes the suffix. The caller's string is copied, so it need not outlive the call.
    editor->suffix = suffix ? strdup(suffix) : nullptr;
    refresh(editor);
}

// The choices struct is reused and only the texts are replaced. At least one slot is allocated, so
// count 0 still leaves a non-null array. refresh then clamps the value to the new count minus 1.
void var_item_set_choices(VarItem* item, const char* const* texts, uint32_t count) {
    VarItemEditor* editor = editor_of(item);
    tarn_check(texts || count == 0);
    if(!editor->choices) {
        editor->choices = static_cast<VarItemSelectorChoices*>(malloc(sizeof(VarItemSelectorChoices)));
    } else {
        for(uint32_t i = 0; i < editor->choices->count; i++) free(editor->choices->text[i]);
        free(editor->choices->text);
    }
    editor->choices->text = static_cast<char**>(malloc((count ? count : 1) * sizeof(char*)));
    for(uint32_t i = 0; i < count; i++) {
        tarn_check(texts[i]);
        editor->choices->text[i] = strdup(texts[i]);
    }
    editor->choices->count = count;
    refresh(editor);
}

// The value is clamped, not rejected. For example, 5 on a selector with 3 choices becomes 2. No
// callback runs.
void var_item_set_value(VarItem* item, int32_t value) {
    VarItemEditor* editor = editor_of(item);
    editor->value = value;
    refresh(editor);
}

int32_t var_item_get_value(VarItem* item) {
    return editor_of(item)->value;
}

// Returns the label's own buffer, which stays valid until the next refresh of this editor.
const char* var_item_get_value_text(VarItem* item) {
    return lv_label_get_text(editor_of(item)->text);
}
