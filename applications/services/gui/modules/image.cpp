// Image: a widget around one of the graphics library's images.

#include "applications/services/gui/modules/image.h"

#include "core/check.h"

// Image begins with its Widget, whose own first member is the graphics object, so the object the
// library allocates (instance_size bytes) can be cast to Image and back.
struct Image {
    Widget base;
    lv_obj_t* image;
};

namespace {

// Palette (4 bytes a colour: blue, green, red, alpha), then rows of 9 bits
// padded to 2 bytes.
const uint8_t load_error_data[] = {
    0x00, 0x00, 0x00, 0x00, // index 0: transparent
    0xFF, 0x00, 0xFF, 0xFF, // index 1: opaque magenta
    0xFF, 0x80, // 111111111
    0x80, 0x80, // 100000001
    0xA2, 0x80, // 101000101
    0x94, 0x80, // 100101001
    0x88, 0x80, // 100010001
    0x94, 0x80, // 100101001
    0xA2, 0x80, // 101000101
    0x80, 0x80, // 100000001
    0xFF, 0x80, // 111111111
};

void image_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    // The picture is a child object of the widget, and the class below sizes the widget to its
    // content.
    reinterpret_cast<Image*>(obj)->image = lv_image_create(obj);
}

Image* checked(Image* image) {
    tarn_check(image);
    return image;
}

} // namespace

// Descriptor for the placeholder: the header's width, height, stride and one-bit indexed format
// tell the library how to read load_error_data, and data_size covers the whole array.
extern "C" const lv_image_dsc_t I_load_error_9x9 = {
    .header = {.magic = LV_IMAGE_HEADER_MAGIC, .cf = LV_COLOR_FORMAT_I1, .flags = 0, .w = 9, .h = 9, .stride = 2,
               .reserved_2 = 0},
    .data_size = sizeof(load_error_data),
    .data = load_error_data,
    .reserved = nullptr,
    .reserved_2 = nullptr,
};

extern "C" const lv_obj_class_t image_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = image_constructor,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "widget-image",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(Image),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

Image* image_alloc(Widget* parent) {
    tarn_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&image_lvgl_class, &parent->base);
    // Creation and initialisation are separate steps; the constructor, and with it the inner
    // image, runs only in the init call.
    lv_obj_class_init_obj(obj);
    return reinterpret_cast<Image*>(obj);
}

void image_free(Image* image) {
    lv_obj_delete(&checked(image)->base.base);
}

Widget* image_get_base(Image* image) {
    return &checked(image)->base;
}

bool image_set_source(Image* image, const char* file_path) {
    checked(image);
    tarn_check(file_path);
    // Clearing the source first means a file that cannot be read leaves no source behind instead
    // of the previous picture, which is what the test below checks. A readable file returns true;
    // otherwise the placeholder is shown and the result is false.
    lv_image_set_src(image->image, nullptr);
    lv_image_set_src(image->image, file_path);
    if(lv_image_get_src(image->image)) return true;
    lv_image_set_src(image->image, &I_load_error_9x9);
    return false;
}
