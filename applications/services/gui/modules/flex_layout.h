#pragma once

// Flex layout: a widget that lays its children out in a row or a column
// and stretches each new child across itself (full width in a column, full
// height in a row); a child that should be compact sets its size after.

#include "applications/services/gui/widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FlexLayout FlexLayout;

typedef enum {
    FlexLayoutTypeRow = 0,
    FlexLayoutTypeColumn = 1,
    FlexLayoutTypeMax = 2,
} FlexLayoutType;

typedef enum {
    FlexLayoutAlignStart = 0,
    FlexLayoutAlignEnd = 1,
    FlexLayoutAlignCenter = 2,
    FlexLayoutAlignSpaceEvenly = 3,
    FlexLayoutAlignSpaceAround = 4,
    FlexLayoutAlignSpaceBetween = 5,
} FlexLayoutAlign;

extern const lv_obj_class_t flex_layout_lvgl_class;

FlexLayout* flex_layout_alloc(Widget* parent, FlexLayoutType type);
void flex_layout_free(FlexLayout* flex_layout);
Widget* flex_layout_get_base(FlexLayout* flex_layout);
// The gap between children: the row gap of a column, the column gap of a row.
void flex_layout_set_spacing(FlexLayout* flex_layout, int32_t spacing);
void flex_layout_set_align(FlexLayout* flex_layout, FlexLayoutAlign main, FlexLayoutAlign cross,
                           FlexLayoutAlign track_cross);
void flex_layout_set_wrap(FlexLayout* flex_layout, bool wrap);
void flex_layout_set_reverse(FlexLayout* flex_layout, bool reverse);
// Lets a child take a share of the free space along the main axis (0: none).
void flex_layout_set_child_widget_grow(FlexLayout* flex_layout, Widget* child, uint8_t grow);

#ifdef __cplusplus
}
#endif
