// Menu: a flex column of items in a group of its own.

#include "applications/services/gui/modules/menu.h"

#include "applications/services/gui/widget_i.h"
#include "core/check.h"

// Menu begins with its Widget so the library object casts to it; group holds the items in focus
// order and belongs to this menu alone.
struct Menu {
    Widget base;
    lv_group_t* group;
};

namespace {

// Each item begins with its lv_obj_t so the object the group returns can be cast back to MenuItem;
// index, callback and context are the caller's values from menu_add_item.
struct MenuItem {
    lv_obj_t base;
    lv_obj_t* icon;
    lv_obj_t* label;
    lv_obj_t* sub_label;
    lv_obj_t* arrow;
    uint32_t index;
    MenuItemCallback callback;
    void* context;
};

// Installed as the widget's input callback so input delivered to the base widget reaches
// menu_input.
bool feed(Widget* widget, const InputEvent* event) {
    return menu_input(reinterpret_cast<Menu*>(widget), event);
}

void menu_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    Menu* menu = reinterpret_cast<Menu*>(obj);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_COLUMN);
    lv_obj_add_event_cb(obj, widget_jump_on_scroll, LV_EVENT_SCROLL_BEGIN, nullptr);
    // A group of its own keeps the focus inside this menu; with wrapping off, Down on the last
    // item and Up on the first leave the focus where it is.
    menu->group = lv_group_create();
    lv_group_set_wrap(menu->group, false);
    menu->base.input_feed_callback = feed;
}

void menu_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    // Only the group needs freeing here; the items are child objects the library deletes with the
    // menu.
    lv_group_delete(reinterpret_cast<Menu*>(obj)->group);
}

void menu_item_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    MenuItem* item = reinterpret_cast<MenuItem*>(obj);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_set_style_flex_cross_place(obj, LV_FLEX_ALIGN_CENTER, LV_PART_MAIN);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    // Focusing an item scrolls the menu so the item comes into view.
    lv_obj_add_flag(obj, LV_OBJ_FLAG_SCROLL_ON_FOCUS);
    item->icon = widget_create_obj(&menu_icon_lvgl_class, obj);
    item->label = lv_label_create(obj);
    // The label takes all free space in the row, which pushes the sub-label and arrow to the right
    // edge.
    lv_obj_set_flex_grow(item->label, 1);
    item->sub_label = widget_create_obj(&menu_sublabel_lvgl_class, obj);
    lv_label_set_long_mode(item->sub_label, LV_LABEL_LONG_MODE_CLIP);
    item->arrow = widget_create_obj(&menu_arrow_lvgl_class, obj);
}

void menu_item_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    if(lv_obj_event_base(class_p, e) != LV_RESULT_OK) return;
    MenuItem* item = reinterpret_cast<MenuItem*>(lv_event_get_current_target_obj(e));
    const lv_event_code_t code = lv_event_get_code(e);
    if(code != LV_EVENT_FOCUSED && code != LV_EVENT_DEFOCUSED) return;
    const bool focused = code == LV_EVENT_FOCUSED;
    lv_obj_t* parts[] = {item->icon, item->sub_label, item->arrow};
    // Focus is copied onto icon, sub-label and arrow so their styles can follow the item; the main
    // label gets no state.
    for(lv_obj_t* part : parts) lv_obj_set_state(part, LV_STATE_FOCUSED, focused);
}

Menu* checked(Menu* menu) {
    tarn_check(menu);
    return menu;
}

} // namespace

extern "C" {
// The menu fills its parent; each item spans the menu's width and is as tall as its content.
const lv_obj_class_t menu_lvgl_class = widget_class_make(&widget_lvgl_class, "widget-menu", LV_PCT(100), LV_PCT(100),
                                                  sizeof(Menu), menu_constructor, menu_destructor);
const lv_obj_class_t menu_item_lvgl_class =
    widget_class_make(&lv_obj_class, "menu-item", LV_PCT(100), LV_SIZE_CONTENT, sizeof(MenuItem), menu_item_constructor,
               nullptr, menu_item_event);
const lv_obj_class_t menu_icon_lvgl_class =
    widget_class_make(&lv_image_class, "menu-icon", LV_SIZE_CONTENT, LV_SIZE_CONTENT, 0);
const lv_obj_class_t menu_sublabel_lvgl_class =
    widget_class_make(&lv_label_class, "menu-sublabel", LV_SIZE_CONTENT, LV_SIZE_CONTENT, 0);
const lv_obj_class_t menu_arrow_lvgl_class =
    widget_class_make(&lv_label_class, "menu-arrow", LV_SIZE_CONTENT, LV_SIZE_CONTENT, 0);
}

Menu* menu_alloc(Widget* parent) {
    tarn_check(parent);
    return reinterpret_cast<Menu*>(widget_create_obj(&menu_lvgl_class, &parent->base));
}

void menu_free(Menu* menu) {
    lv_obj_delete(&checked(menu)->base.base);
}

Widget* menu_get_base(Menu* menu) {
    return &checked(menu)->base;
}

void menu_add_item(Menu* menu, const char* icon_path, const char* label, const char* sub_label, uint32_t index,
                   MenuItemCallback callback, void* context) {
    checked(menu);
    tarn_check(label);
    // Items become children of the menu in call order, which is also their order in the column and
    // in the group.
    MenuItem* item = reinterpret_cast<MenuItem*>(widget_create_obj(&menu_item_lvgl_class, &menu->base.base));
    item->index = index;
    item->callback = callback;
    item->context = context;
    if(icon_path) lv_image_set_src(item->icon, icon_path);
    lv_label_set_text(item->label, label);
    // A null sub-label shows as empty text.
    lv_label_set_text(item->sub_label, sub_label ? sub_label : "");
    lv_label_set_text(item->arrow, ">");
    lv_group_add_obj(menu->group, &item->base);
}

uint32_t menu_get_focused_index(Menu* menu) {
    lv_obj_t* focused = lv_group_get_focused(checked(menu)->group);
    // Gives the caller's index, not the position; with nothing focused the result is 0, the same
    // as for an item whose index is 0.
    return focused ? reinterpret_cast<MenuItem*>(focused)->index : 0;
}

bool menu_input(Menu* menu, const InputEvent* event) {
    checked(menu);
    tarn_check(event);
    // Only short presses and repeats count, so holding Up or Down keeps moving the focus; any
    // other type returns false.
    if(event->type != InputTypeShort && event->type != InputTypeRepeat) return false;
    switch(event->key) {
    case InputKeyUp:
        lv_group_focus_prev(menu->group);
        return true;
    case InputKeyDown:
        lv_group_focus_next(menu->group);
        return true;
    case InputKeyOk: {
        // OK acts on a short press only, so a held OK does not call the callback again and again.
        if(event->type != InputTypeShort) return false;
        lv_obj_t* focused = lv_group_get_focused(menu->group);
        if(!focused) return false;
        MenuItem* item = reinterpret_cast<MenuItem*>(focused);
        // An item without a callback still consumes OK.
        if(item->callback) item->callback(item->index, item->context);
        return true;
    }
    default:
        return false;
    }
}
