// Fuzz target: received USB PD messages, any bytes, through the sink's
// message handler, as the receive interrupt would hand them over. The sink
// runs started on a simulated UCPD1 with a cable attached; its answers go
// out through the peripheral model. It must never crash, read beyond the
// message, or leave the power thread waiting for ever.
//
// Input: pieces of up to 33 bytes, each a length byte (the message's
// length is taken modulo 33) followed by the message: its first byte is
// the ordered set (modulo 8), the rest the received bytes, header first.

#include "applications/services/power/power_service/power_i.h"
#include "applications/services/power/power_service/power_usb_pd.h"

#include "targets/host/models/ucpd_model.h"
#include "targets/include/tarn_hal_bus.h"
#include "targets/include/tarn_hal_dma.h"
#include "targets/include/tarn_hal_resources.h"
#include "tests/hal/support/hal_chip.h"
#include "tests/storage/support/storage_harness.h"

#include "core/record.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct Sink {
    Power* power = nullptr;
    PowerUsbPd* pd = nullptr;
    TarnMessageQueue* queue = nullptr;
};

// The power service's record stands in as a queue the target drains.
Sink& sink() {
    static Sink s;
    return s;
}

void drain(Sink& s) {
    while(tarn_message_queue_get_count(s.queue) > 0) power_usb_pd_msg_handler(s.queue, s.pd);
    PowerMessage report;
    while(tarn_message_queue_get(s.power->message_queue, &report, 0) == TarnStatusOk) {
    }
}

void set_up() {
    Sink& s = sink();
    hal_chip::reset_and_boot();
    tarn_hal_bus_init_early();
    tarn_hal_dma_init_early();
    tarn_hal_resources_init_early();
    ucpd_model_set_cc(3, 0);
    s.power = (Power*)calloc(1, sizeof(Power));
    s.power->message_queue = tarn_message_queue_alloc(8, sizeof(PowerMessage));
    tarn_record_create(RECORD_POWER, s.power);
    s.pd = power_usb_pd_alloc(&s.queue);
    power_usb_pd_start(s.pd);
    drain(s);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    storage_harness::run([&] {
        static bool ready = [] {
            set_up();
            return true;
        }();
        (void)ready;
        Sink& s = sink();
        size_t i = 0;
        while(i < size) {
            size_t n = data[i++] % 34;
            if(n > size - i) n = size - i;
            PdMessage msg = {};
            msg.event = PdEventIdRxDone;
            if(n > 0) {
                msg.rx_done.ord_set_type = data[i] % 8;
                std::memcpy(msg.rx_done.data, data + i + 1, n - 1);
            }
            i += n;
            if(tarn_message_queue_put(s.queue, &msg, 0) == TarnStatusOk) drain(s);
        }
    });
    return 0;
}
