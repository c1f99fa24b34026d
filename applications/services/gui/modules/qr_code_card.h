#pragma once

// QR-code card: a QR code on a white card.

#include "applications/services/gui/widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QrCodeCard QrCodeCard;

extern const lv_obj_class_t qr_code_card_lvgl_class;
extern const lv_obj_class_t qr_code_qr_lvgl_class;

QrCodeCard* qr_code_card_alloc(Widget* parent);
void qr_code_card_free(QrCodeCard* card);
Widget* qr_code_card_get_base(QrCodeCard* card);
// The code's side in pixels.
void qr_code_card_set_size(QrCodeCard* card, int32_t size);
// False when the text does not fit a code of that size.
bool qr_code_card_set_data(QrCodeCard* card, const char* data);

#ifdef __cplusplus
}
#endif
