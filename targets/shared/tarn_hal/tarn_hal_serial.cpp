// Serial port operations: argument and state checks, the per-port driver
// state and the receive interrupt's dispatch to the holder's callback. The
// register work is done by the target's port layer.

#include "targets/shared/tarn_hal/tarn_hal_serial_port.h"

#include "core/check.h"
#include "core/critical.h"

#include <stdlib.h>

#define SERIAL_BAUD_RATE_MIN 10U
#define SERIAL_BAUD_RATE_MAX 20000000U

namespace {

// Driver state of an initialised port.
struct TarnHalSerial {
    TarnHalSerialHandle* handle;
    void* periph_ptr; // the port's registers (none on the host)
    TarnHalSerialRxCallback rx_callback;
    TarnHalSerialTxCallback tx_callback;
    void* callback_context;
    uint32_t dma_rx_channel;
    uint32_t dma_tx_channel;
};

TarnHalSerial* volatile serial_ports[TarnHalSerialIdMax] = {};

TarnHalSerial* serial_get(TarnHalSerialHandle* handle) {
    if(!handle) tarn_crash("Serial: handle is NULL");
    if((uint32_t)handle->id >= TarnHalSerialIdMax) tarn_crash("Invalid serial id");
    TarnHalSerial* serial = serial_ports[handle->id];
    if(!serial) tarn_crash("Serial: handle is not initialized");
    return serial;
}

constexpr uint16_t prescalers[12] = {1, 2, 4, 6, 8, 10, 12, 16, 32, 64, 128, 256};

} // namespace

const TarnHalSerialResources tarn_hal_serial_resources[TarnHalSerialIdMax] = {
    {"USART1", 7, "PB6", "PB7", "PB3", "PB4", "USART1", 25, 24},
    {"USART2", 7, "PA2", "PA3", nullptr, nullptr, "USART2", 27, 26},
    {"USART3", 7, nullptr, nullptr, nullptr, nullptr, "USART3", 29, 28},
    {"UART4", 8, nullptr, nullptr, nullptr, nullptr, "UART4", 31, 30},
    {"UART5", 8, nullptr, nullptr, nullptr, nullptr, "UART5", 33, 32},
    {"USART6", 7, "PC3", "PC2", nullptr, nullptr, "USART6", 122, 121},
};

TarnHalSerialDivider tarn_hal_serial_divider(uint32_t clock_hz, uint32_t baud_rate) {
    TarnHalSerialDivider divider = {};
    divider.over8 = baud_rate > 10000000U;
    uint32_t d = (clock_hz / baud_rate) >> (divider.over8 ? 15 : 16);
    uint8_t presc;
    if(d == 0) presc = 0;
    else if(d == 1) presc = 1;
    else if(d <= 3) presc = 2;
    else if(d <= 5) presc = 3;
    else if(d <= 7) presc = 4;
    else if(d <= 9) presc = 5;
    else if(d <= 11) presc = 6;
    else if(d <= 15) presc = 7;
    else if(d <= 31) presc = 8;
    else if(d <= 63) presc = 9;
    else if(d <= 127) presc = 10;
    else presc = 11;
    divider.presc = presc;
    uint32_t clock = clock_hz / prescalers[presc];
    if(divider.over8) {
        uint32_t div = (2U * clock + baud_rate / 2U) / baud_rate;
        divider.brr = (div & 0xFFF0U) | ((div & 0x000FU) >> 1U);
    } else {
        divider.brr = (clock + baud_rate / 2U) / baud_rate;
    }
    return divider;
}

uint32_t tarn_hal_serial_divider_rate(uint32_t clock_hz, TarnHalSerialDivider divider) {
    uint32_t clock = clock_hz / prescalers[divider.presc];
    if(divider.over8) {
        uint32_t div = (divider.brr & 0xFFF0U) | ((divider.brr & 0x0007U) << 1U);
        return div ? (2U * clock) / div : 0;
    }
    return divider.brr ? clock / divider.brr : 0;
}

bool tarn_hal_serial_is_initialized(TarnHalSerialId id) {
    return (uint32_t)id < TarnHalSerialIdMax && serial_ports[id] != nullptr;
}

void tarn_hal_serial_init(TarnHalSerialHandle* handle, uint32_t baud_rate) {
    if(!handle) tarn_crash("Serial: handle is NULL");
    if((uint32_t)handle->id >= TarnHalSerialIdMax) tarn_crash("Invalid serial id");
    tarn_check(serial_ports[handle->id] == nullptr);
    tarn_check(baud_rate >= SERIAL_BAUD_RATE_MIN && baud_rate <= SERIAL_BAUD_RATE_MAX);

    TarnHalSerial* serial = (TarnHalSerial*)malloc(sizeof(TarnHalSerial));
    serial->handle = handle;
    // No function of this system starts a DMA transfer: no channel is held.
    serial->dma_rx_channel = UINT32_MAX;
    serial->dma_tx_channel = UINT32_MAX;
    tarn_hal_serial_port_enable(handle->id, baud_rate);
    serial_ports[handle->id] = serial;
}

void tarn_hal_serial_deinit(TarnHalSerialHandle* handle) {
    TarnHalSerial* serial = serial_get(handle);
    tarn_hal_serial_port_rx_irq_disable(handle->id);
    tarn_hal_serial_port_disable(handle->id);
    TARN_CRITICAL_ENTER();
    serial_ports[handle->id] = nullptr;
    TARN_CRITICAL_EXIT();
    free(serial);
}

void tarn_hal_serial_set_baud_rate(TarnHalSerialHandle* handle, uint32_t baud_rate) {
    serial_get(handle);
    tarn_check(baud_rate >= SERIAL_BAUD_RATE_MIN && baud_rate <= SERIAL_BAUD_RATE_MAX);
    tarn_hal_serial_port_set_baud_rate(handle->id, baud_rate);
}

uint32_t tarn_hal_serial_get_baud_rate(TarnHalSerialHandle* handle) {
    serial_get(handle);
    return tarn_hal_serial_port_get_baud_rate(handle->id);
}

bool tarn_hal_serial_is_baud_rate_supported(TarnHalSerialHandle* handle, uint32_t baud_rate) {
    serial_get(handle);
    return baud_rate >= SERIAL_BAUD_RATE_MIN && baud_rate <= SERIAL_BAUD_RATE_MAX;
}

bool tarn_hal_serial_set_auto_baud_rate(TarnHalSerialHandle* handle, TarnHalSerialAutoBaudRateMode mode,
                                        uint32_t timeout) {
    serial_get(handle);
    tarn_check((uint32_t)mode <= TarnHalSerialAutoBaudRateMode0x55Frame);
    return tarn_hal_serial_port_auto_baud_rate(handle->id, mode, timeout);
}

void tarn_hal_serial_set_hw_flow_control(TarnHalSerialHandle* handle, TarnHalSerialHwFlowControl flow_control) {
    serial_get(handle);
    tarn_check((uint32_t)flow_control <= TarnHalSerialHwFlowControlRtsCts);
    const TarnHalSerialResources* resources = &tarn_hal_serial_resources[handle->id];
    if(!resources->rts || !resources->cts) return;
    const bool enabled = tarn_hal_serial_port_is_enabled(handle->id);
    if(enabled) tarn_hal_serial_port_suspend(handle->id);
    tarn_hal_serial_port_set_hw_flow_control(handle->id, flow_control);
    if(enabled) tarn_hal_serial_port_resume(handle->id);
}

void tarn_hal_serial_set_config(TarnHalSerialHandle* handle, TarnHalSerialConfigDataBits data_bits,
                                TarnHalSerialConfigParity parity, TarnHalSerialConfigStopBits stop_bits) {
    serial_get(handle);
    if((uint32_t)data_bits > TarnHalSerialConfigDataBits9) tarn_crash("Serial: Invalid data bits");
    if((uint32_t)parity > TarnHalSerialConfigParityOdd) tarn_crash("Serial: Invalid parity");
    if((uint32_t)stop_bits > TarnHalSerialConfigStopBits_2) tarn_crash("Serial: Invalid stop bits");
    const bool enabled = tarn_hal_serial_port_is_enabled(handle->id);
    if(enabled) tarn_hal_serial_port_suspend(handle->id);
    tarn_hal_serial_port_set_config(handle->id, data_bits, parity, stop_bits);
    if(enabled) tarn_hal_serial_port_resume(handle->id);
}

void tarn_hal_serial_set_transfer_direction(TarnHalSerialHandle* handle, TarnHalSerialDirection direction) {
    serial_get(handle);
    if((uint32_t)direction > TarnHalSerialDirectionTxRx) tarn_crash("Serial: Invalid transfer direction");
    tarn_hal_serial_port_set_direction(handle->id, direction);
}

void tarn_hal_serial_suspend(TarnHalSerialHandle* handle) {
    serial_get(handle);
    tarn_hal_serial_port_suspend(handle->id);
}

void tarn_hal_serial_resume(TarnHalSerialHandle* handle) {
    serial_get(handle);
    tarn_hal_serial_port_resume(handle->id);
}

void tarn_hal_serial_set_callback(TarnHalSerialHandle* handle, TarnHalSerialTxCallback tx_callback,
                                  TarnHalSerialRxCallback rx_callback, void* context) {
    TarnHalSerial* serial = serial_get(handle);
    // The interrupt reads the three together.
    TARN_CRITICAL_ENTER();
    serial->tx_callback = tx_callback;
    serial->rx_callback = rx_callback;
    serial->callback_context = context;
    TARN_CRITICAL_EXIT();
}

void tarn_hal_serial_async_rx_start(TarnHalSerialHandle* handle, bool report_errors) {
    serial_get(handle);
    tarn_hal_serial_port_rx_irq_enable(handle->id, report_errors);
}

void tarn_hal_serial_async_rx_stop(TarnHalSerialHandle* handle) {
    serial_get(handle);
    tarn_hal_serial_port_rx_irq_disable(handle->id);
}

bool tarn_hal_serial_rx_available(TarnHalSerialHandle* handle) {
    serial_get(handle);
    return tarn_hal_serial_port_rx_available(handle->id);
}

uint8_t tarn_hal_serial_rx(TarnHalSerialHandle* handle) {
    serial_get(handle);
    return tarn_hal_serial_port_rx(handle->id);
}

size_t tarn_hal_serial_tx(TarnHalSerialHandle* handle, const uint8_t* buffer, size_t buffer_size, uint32_t timeout) {
    serial_get(handle);
    tarn_check(buffer);
    tarn_check(buffer_size > 0);
    return tarn_hal_serial_port_tx(handle->id, buffer, buffer_size, timeout);
}

void tarn_hal_serial_clear(TarnHalSerialHandle* handle, TarnHalSerialDirection dir) {
    serial_get(handle);
    if((uint32_t)dir > TarnHalSerialDirectionTxRx) tarn_crash("Serial: Invalid transfer direction");
    tarn_hal_serial_port_clear(handle->id, dir);
}

void tarn_hal_serial_irq(TarnHalSerialId id, uint32_t events) {
    if((uint32_t)id >= TarnHalSerialIdMax) return;
    TarnHalSerial* serial = serial_ports[id];
    if(!serial || !serial->rx_callback || !events) return;
    serial->rx_callback(serial->handle, (TarnHalSerialRxEvent)events, serial->callback_context);
}
