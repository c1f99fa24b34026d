// Flex layout: a widget with a flex flow.

#include "applications/services/gui/modules/flex_layout.h"

#include "core/check.h"

// A plain widget; the flex behaviour lives in flex_layout_event and the setters below.
struct FlexLayout {
    Widget base;
};

namespace {

// Handles child creation on this object itself, not on deeper descendants: in a column each new
// child takes full width, in a row full height. Only the exact COLUMN or ROW flows size children,
// so wrap or reverse variants do not. Children created before the flow was set are not touched.
void flex_layout_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    if(lv_obj_event_base(class_p, e) != LV_RESULT_OK) return;
    lv_obj_t* obj = lv_event_get_current_target_obj(e);
    if(lv_event_get_code(e) != LV_EVENT_CHILD_CREATED || lv_event_get_target_obj(e) != obj) return;
    lv_obj_t* child = static_cast<lv_obj_t*>(lv_event_get_param(e));
    if(!child) return;
    const lv_flex_flow_t flow = lv_obj_get_style_flex_flow(obj, LV_PART_MAIN);
    if(flow == LV_FLEX_FLOW_COLUMN) {
        lv_obj_set_width(child, LV_PCT(100));
    } else if(flow == LV_FLEX_FLOW_ROW) {
        lv_obj_set_height(child, LV_PCT(100));
    }
}

// Checks the pointer and returns the underlying object for the library calls.
lv_obj_t* obj_of(FlexLayout* flex_layout) {
    tarn_check(flex_layout);
    return &flex_layout->base.base;
}

} // namespace

extern "C" const lv_obj_class_t flex_layout_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = nullptr,
    .destructor_cb = nullptr,
    .event_cb = flex_layout_event,
    .user_data = nullptr,
    .name = "widget-flex-layout",
    .width_def = LV_PCT(100),
    .height_def = LV_PCT(100),
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(FlexLayout),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

// The flow is set after init; children created before that point get no automatic sizing.
FlexLayout* flex_layout_alloc(Widget* parent, FlexLayoutType type) {
    tarn_check(parent);
    tarn_check((unsigned)type < FlexLayoutTypeMax);
    lv_obj_t* obj = lv_obj_class_create_obj(&flex_layout_lvgl_class, &parent->base);
    lv_obj_class_init_obj(obj);
    lv_obj_set_flex_flow(obj, type == FlexLayoutTypeRow ? LV_FLEX_FLOW_ROW : LV_FLEX_FLOW_COLUMN);
    return reinterpret_cast<FlexLayout*>(obj);
}

void flex_layout_free(FlexLayout* flex_layout) {
    lv_obj_delete(obj_of(flex_layout));
}

Widget* flex_layout_get_base(FlexLayout* flex_layout) {
    tarn_check(flex_layout);
    return &flex_layout->base;
}

// A column stacks items vertically, so the gap is pad_row; a row uses pad_column. The COLUMN bit
// test also covers the wrap and reverse variants. A later change of direction leaves the gap on
// the old axis.
void flex_layout_set_spacing(FlexLayout* flex_layout, int32_t spacing) {
    lv_obj_t* obj = obj_of(flex_layout);
    if(lv_obj_get_style_flex_flow(obj, LV_PART_MAIN) & LV_FLEX_COLUMN) {
        lv_obj_set_style_pad_row(obj, spacing, LV_PART_MAIN);
    } else {
        lv_obj_set_style_pad_column(obj, spacing, LV_PART_MAIN);
    }
}

// Values are cast straight to lv_flex_align_t, so FlexLayoutAlign's order must match the
// library's. Cross alignment stops at Center, while main and track alignment go up to
// SpaceBetween.
void flex_layout_set_align(FlexLayout* flex_layout, FlexLayoutAlign main, FlexLayoutAlign cross,
                           FlexLayoutAlign track_cross) {
    lv_obj_t* obj = obj_of(flex_layout);
    tarn_check((unsigned)main <= FlexLayoutAlignSpaceBetween);
    tarn_check((unsigned)cross <= FlexLayoutAlignCenter);
    tarn_check((unsigned)track_cross <= FlexLayoutAlignSpaceBetween);
    lv_obj_set_flex_align(obj, (lv_flex_align_t)main, (lv_flex_align_t)cross, (lv_flex_align_t)track_cross);
}

// Toggles only the wrap bit and keeps direction and reverse, e.g. ROW plus wrap becomes ROW_WRAP.
void flex_layout_set_wrap(FlexLayout* flex_layout, bool wrap) {
    lv_obj_t* obj = obj_of(flex_layout);
    uint32_t flow = lv_obj_get_style_flex_flow(obj, LV_PART_MAIN);
    flow = wrap ? (flow | LV_FLEX_WRAP) : (flow & ~(uint32_t)LV_FLEX_WRAP);
    lv_obj_set_flex_flow(obj, (lv_flex_flow_t)flow);
}

// Toggles only the reverse bit, the same way as flex_layout_set_wrap.
void flex_layout_set_reverse(FlexLayout* flex_layout, bool reverse) {
    lv_obj_t* obj = obj_of(flex_layout);
    uint32_t flow = lv_obj_get_style_flex_flow(obj, LV_PART_MAIN);
    flow = reverse ? (flow | LV_FLEX_REVERSE) : (flow & ~(uint32_t)LV_FLEX_REVERSE);
    lv_obj_set_flex_flow(obj, (lv_flex_flow_t)flow);
}

// Only a direct child may grow; grow 0 keeps the child's own size, and larger values share the
// free space in proportion.
void flex_layout_set_child_widget_grow(FlexLayout* flex_layout, Widget* child, uint8_t grow) {
    lv_obj_t* obj = obj_of(flex_layout);
    tarn_check(child);
    tarn_check(lv_obj_get_parent(&child->base) == obj);
    lv_obj_set_flex_grow(&child->base, grow);
}
