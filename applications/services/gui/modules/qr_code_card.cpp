// QR-code card: a widget around the graphics library's QR-code object.

#include "applications/services/gui/modules/qr_code_card.h"

#include "applications/services/gui/widget_i.h"
#include "core/check.h"

// QrCodeCard begins with its Widget so the library object casts to it; qr_code is the child that
// draws the code.
struct QrCodeCard {
    Widget base;
    lv_obj_t* qr_code;
};

namespace {

void qr_code_card_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    reinterpret_cast<QrCodeCard*>(obj)->qr_code = widget_create_obj(&qr_code_qr_lvgl_class, obj);
}

QrCodeCard* checked(QrCodeCard* card) {
    tarn_check(card);
    return card;
}

} // namespace

extern "C" {
// Card and code both size to their content, so the card follows the side set through
// qr_code_card_set_size.
const lv_obj_class_t qr_code_card_lvgl_class =
    widget_class_make(&widget_lvgl_class, "widget-qr_code", LV_SIZE_CONTENT, LV_SIZE_CONTENT, sizeof(QrCodeCard),
                      qr_code_card_constructor);
const lv_obj_class_t qr_code_qr_lvgl_class =
    widget_class_make(&lv_qrcode_class, "qr_code-qr", LV_SIZE_CONTENT, LV_SIZE_CONTENT, 0);
}

QrCodeCard* qr_code_card_alloc(Widget* parent) {
    tarn_check(parent);
    return reinterpret_cast<QrCodeCard*>(widget_create_obj(&qr_code_card_lvgl_class, &parent->base));
}

void qr_code_card_free(QrCodeCard* card) {
    lv_obj_delete(&checked(card)->base.base);
}

Widget* qr_code_card_get_base(QrCodeCard* card) {
    return &checked(card)->base;
}

void qr_code_card_set_size(QrCodeCard* card, int32_t size) {
    checked(card);
    // A side of zero or less fails the check.
    tarn_check(size > 0);
    lv_qrcode_set_size(card->qr_code, size);
}

bool qr_code_card_set_data(QrCodeCard* card, const char* data) {
    checked(card);
    tarn_check(data);
    // The library's result is passed on: true only when it accepted the text.
    return lv_qrcode_set_data(card->qr_code, data) == LV_RESULT_OK;
}
