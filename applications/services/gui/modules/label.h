#pragma once

// Label: a widget with one text line (or several, wrapped). It owns its
// text: the caller's string may go as soon as a setter returns.

#include "applications/services/gui/widget.h"

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Label Label;

typedef enum {
    LabelLongContentModeWrap = 0,
    LabelLongContentModeDots = 1,
    LabelLongContentModeScroll = 2,
    LabelLongContentModeScrollCircular = 3,
    LabelLongContentModeClip = 4,
    LabelLongContentModeCount = 5,
} LabelLongContentMode;

typedef enum {
    LabelFontSizeSmall = 0,
    LabelFontSizeNormal = 1,
    LabelFontSizeLarge = 2,
} LabelFontSize;

typedef enum {
    TextAlignAuto = 0,
    TextAlignLeft = 1,
    TextAlignCenter = 2,
    TextAlignRight = 3,
} TextAlign;

extern const lv_obj_class_t label_lvgl_class;

Label* label_alloc(Widget* parent);
void label_free(Label* label);
Widget* label_get_base(Label* label);
void label_set_text(Label* label, const char* text);
void label_set_text_fmt(Label* label, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
const char* label_get_text(Label* label);
void label_set_text_color(Label* label, Color color);
// The display theme's small, normal or large font.
void label_set_text_font_size(Label* label, LabelFontSize size);
// A typeface by name (ignored for typefaces the system has no font for).
void label_set_font(Label* label, GuiFont font);
void label_set_text_align(Label* label, TextAlign align);
void label_set_line_spacing(Label* label, int32_t spacing);
// `duration`: the scrolling modes' speed style (see the graphics library).
void label_set_long_content_mode(Label* label, LabelLongContentMode mode, uint32_t duration);
// A scroll duration that moves the text at `speed` pixels a second.
uint32_t label_calculate_scroll_duration(Label* label, uint32_t speed);

#ifdef __cplusplus
}
#endif
