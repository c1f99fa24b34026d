#pragma once

// Variable-item list: a column of settings, each a label and an editor of a
// value (a number, a time, a choice or a switch). Up and down move the
// focus; OK flips a switch or starts and ends editing; while editing, left
// and right step the value and Back ends editing.

#include "applications/services/gui/widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VarItemList VarItemList;
typedef struct VarItem VarItem;
typedef struct VarItemEditor VarItemEditor;
typedef void (*VarItemChangeCallback)(VarItem* item, void* context);

typedef enum {
    VarItemTypeSpinbox = 0,  // a number with an optional suffix
    VarItemTypeTimebox = 1,  // seconds, shown as minutes:seconds
    VarItemTypeSelector = 2, // an index into the choices
    VarItemTypeSwitch = 3,   // 0 off, 1 on
} VarItemType;

typedef enum {
    VarItemFlagMinIsInf = 1, // the minimum shows as "∞"
    VarItemFlagMaxIsInf = 2, // the maximum shows as "∞"
} VarItemFlag;

typedef struct {
    char** text;
    uint32_t count;
} VarItemSelectorChoices;

typedef struct {
    const char* key;
    int32_t value;
} VarItemKeyValue;

extern const lv_obj_class_t var_item_list_lvgl_class;
extern const lv_obj_class_t var_item_lvgl_class;
extern const lv_obj_class_t var_item_editor_lvgl_class;
extern const lv_obj_class_t var_item_cursor_lvgl_class;
extern const lv_obj_class_t var_item_arrow_lvgl_class;

VarItemList* var_item_list_alloc(Widget* parent);
void var_item_list_free(VarItemList* list);
Widget* var_item_list_get_base(VarItemList* list);
VarItem* var_item_list_add_item(VarItemList* list, const char* label, VarItemType type,
                                VarItemChangeCallback callback, void* context);
bool var_item_list_input(VarItemList* list, const InputEvent* event);
// The item being edited, or null.
VarItem* var_item_list_get_edited(VarItemList* list);

// Spinbox and timebox bounds and step (the value is clamped into them).
void var_item_set_range(VarItem* item, int32_t min, int32_t max, int32_t step, uint32_t flags);
void var_item_set_suffix(VarItem* item, const char* suffix);
// Copies the texts; the selector's value indexes them.
void var_item_set_choices(VarItem* item, const char* const* texts, uint32_t count);
void var_item_set_value(VarItem* item, int32_t value);
int32_t var_item_get_value(VarItem* item);
// The text the editor shows.
const char* var_item_get_value_text(VarItem* item);

#ifdef __cplusplus
}
#endif
