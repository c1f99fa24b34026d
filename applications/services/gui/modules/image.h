#pragma once

// Image: a widget showing a picture file (the graphics library's binary
// format or PNG), or the 9 x 9 placeholder when the file cannot be read.

#include "applications/services/gui/widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Image Image;

extern const lv_obj_class_t image_lvgl_class;

// The placeholder for pictures that cannot be shown: a 9 x 9 framed cross,
// one bit a pixel, magenta on transparent.
extern const lv_image_dsc_t I_load_error_9x9;

Image* image_alloc(Widget* parent);
void image_free(Image* image);
Widget* image_get_base(Image* image);
// False, with the placeholder shown, when the file could not be read.
bool image_set_source(Image* image, const char* file_path);

#ifdef __cplusplus
}
#endif
