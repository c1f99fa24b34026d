// Submenu: a flex column of items in a group of its own.

#include "applications/services/gui/modules/submenu.h"

#include "applications/services/gui/widget_i.h"
#include "core/check.h"

// Submenu begins with its Widget so the library object casts to it; group holds the items in focus
// order and belongs to this submenu alone.
struct Submenu {
    Widget base;
    lv_group_t* group;
};

namespace {

// Each item begins with its lv_obj_t so the object the group returns can be cast back to
// SubmenuItem; cursor is the label shown before the text.
struct SubmenuItem {
    lv_obj_t base;
    lv_obj_t* cursor;
    lv_obj_t* label;
    uint32_t index;
    SubmenuItemCallback callback;
    void* context;
};

// Installed as the widget's input callback so input delivered to the base widget reaches
// submenu_input.
bool feed(Widget* widget, const InputEvent* event) {
    return submenu_input(reinterpret_cast<Submenu*>(widget), event);
}

void submenu_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    Submenu* submenu = reinterpret_cast<Submenu*>(obj);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_COLUMN);
    lv_obj_add_event_cb(obj, widget_jump_on_scroll, LV_EVENT_SCROLL_BEGIN, nullptr);
    // A group of its own keeps the focus inside this submenu; with wrapping off, Down on the last
    // item and Up on the first leave the focus where it is.
    submenu->group = lv_group_create();
    lv_group_set_wrap(submenu->group, false);
    submenu->base.input_feed_callback = feed;
}

void submenu_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    // Only the group needs freeing here; the items are child objects the library deletes with the
    // submenu.
    lv_group_delete(reinterpret_cast<Submenu*>(obj)->group);
}

void submenu_item_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    SubmenuItem* item = reinterpret_cast<SubmenuItem*>(obj);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    // Focusing an item scrolls the submenu so the item comes into view.
    lv_obj_add_flag(obj, LV_OBJ_FLAG_SCROLL_ON_FOCUS);
    item->cursor = widget_create_obj(&submenu_cursor_lvgl_class, obj);
    lv_label_set_text(item->cursor, "\xE2\x96\xB9"); // ▹
    item->label = lv_label_create(obj);
    // Long item text wraps onto further lines, and the item, being content high, grows with it.
    lv_label_set_long_mode(item->label, LV_LABEL_LONG_MODE_WRAP);
}

void submenu_item_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    if(lv_obj_event_base(class_p, e) != LV_RESULT_OK) return;
    SubmenuItem* item = reinterpret_cast<SubmenuItem*>(lv_event_get_current_target_obj(e));
    const lv_event_code_t code = lv_event_get_code(e);
    if(code == LV_EVENT_FOCUSED || code == LV_EVENT_DEFOCUSED) {
        // Only the cursor takes the focus state, so its style can show it for the focused item
        // alone.
        lv_obj_set_state(item->cursor, LV_STATE_FOCUSED, code == LV_EVENT_FOCUSED);
    }
}

Submenu* checked(Submenu* submenu) {
    tarn_check(submenu);
    return submenu;
}

} // namespace

extern "C" {
const lv_obj_class_t submenu_lvgl_class =
    widget_class_make(&widget_lvgl_class, "widget-submenu", LV_PCT(100), LV_PCT(100), sizeof(Submenu),
                      submenu_constructor, submenu_destructor);
const lv_obj_class_t submenu_item_lvgl_class =
    widget_class_make(&lv_obj_class, "submenu-item", LV_PCT(100), LV_SIZE_CONTENT, sizeof(SubmenuItem),
                      submenu_item_constructor, nullptr, submenu_item_event);
const lv_obj_class_t submenu_cursor_lvgl_class =
    widget_class_make(&lv_label_class, "submenu-cursor", LV_SIZE_CONTENT, LV_SIZE_CONTENT, 0);
}

Submenu* submenu_alloc(Widget* parent) {
    tarn_check(parent);
    return reinterpret_cast<Submenu*>(widget_create_obj(&submenu_lvgl_class, &parent->base));
}

void submenu_free(Submenu* submenu) {
    lv_obj_delete(&checked(submenu)->base.base);
}

Widget* submenu_get_base(Submenu* submenu) {
    return &checked(submenu)->base;
}

void submenu_add_item(Submenu* submenu, const char* label, uint32_t index, SubmenuItemCallback callback,
                      void* context) {
    checked(submenu);
    tarn_check(label);
    SubmenuItem* item =
        reinterpret_cast<SubmenuItem*>(widget_create_obj(&submenu_item_lvgl_class, &submenu->base.base));
    item->index = index;
    item->callback = callback;
    item->context = context;
    lv_label_set_text(item->label, label);
    lv_group_add_obj(submenu->group, &item->base);
}

uint32_t submenu_get_focused_index(Submenu* submenu) {
    lv_obj_t* focused = lv_group_get_focused(checked(submenu)->group);
    // Gives the caller's index, not the position; with nothing focused the result is 0, the same
    // as for an item whose index is 0.
    return focused ? reinterpret_cast<SubmenuItem*>(focused)->index : 0;
}

bool submenu_input(Submenu* submenu, const InputEvent* event) {
    checked(submenu);
    tarn_check(event);
    // Only short presses and repeats count, so holding Up or Down keeps moving the focus; any
    // other type returns false.
    if(event->type != InputTypeShort && event->type != InputTypeRepeat) return false;
    switch(event->key) {
    case InputKeyUp:
        lv_group_focus_prev(submenu->group);
        return true;
    case InputKeyDown:
        lv_group_focus_next(submenu->group);
        return true;
    case InputKeyOk: {
        // OK acts on a short press only; an item without a callback still consumes it.
        if(event->type != InputTypeShort) return false;
        lv_obj_t* focused = lv_group_get_focused(submenu->group);
        if(!focused) return false;
        SubmenuItem* item = reinterpret_cast<SubmenuItem*>(focused);
        if(item->callback) item->callback(item->index, item->context);
        return true;
    }
    default:
        return false;
    }
}
