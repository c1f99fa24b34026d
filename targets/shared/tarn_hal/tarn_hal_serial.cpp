// Serial port operations on the USART registers: set-up, rate, frame
// format, flow control, interrupt-driven reception handed to the holder's
// callback, and a blocking transmit byte loop.
//
// The ports run from SYSCLK (160 MHz) with both 8-byte FIFOs on. Two GPDMA
// channels are reserved per port and set up for single bytes to TDR and
// from RDR; nothing in this system starts a transfer on them.

#include "targets/shared/tarn_hal/tarn_hal_serial_i.h"

#include "core/check.h"
#include "core/critical.h"
#include "core/kernel.h"
#include "core/thread.h"
#include "targets/include/tarn_hal_bus.h"
#include "targets/include/tarn_hal_cortex.h"
#include "targets/include/tarn_hal_dma.h"
#include "targets/include/tarn_hal_gpio.h"
#include "targets/include/tarn_hal_interrupt.h"
#include "targets/shared/regs/stm32u5_registers.h"

#include <stdlib.h>

using namespace stm32u5;

namespace {

// set_baud_rate enforces both bounds with tarn_check, and tarn_hal_serial_is_baud_rate_supported
// reports the same range for every port.
constexpr uint32_t kBaudRateMin = 10;
constexpr uint32_t kBaudRateMax = 20000000;
// Above this rate the port oversamples 8-fold.
constexpr uint32_t kOver8Above = 10000000;
// The ports' kernel clock: SYSCLK after the full clock start-up.
constexpr uint32_t kKernelClockHz = 160000000;
// Longest time-out the cycle counter can measure at 160 MHz (26.8 s).
constexpr uint32_t kCycleTimerMaxMs = 26000;

// Port resources, one row per id.
struct SerialResources {
    // Also the source of the fixed TDR and RDR addresses that dma_setup gives the DMA channels.
    uintptr_t base;
    uint8_t alternate_function;
    // A null pin means the port has no routed pin. pin_analog and pin_alternate then do nothing,
    // so the port is still clocked and configured but drives no line.
    const GpioPin* tx;
    const GpioPin* rx;
    // set_hw_flow_control acts only when both rts and cts are non-null. In this table only the
    // USART1 row has both, so flow control requests on other ports change nothing.
    const GpioPin* rts;
    const GpioPin* cts;
    TarnHalInterruptId interrupt;
    // Request numbers placed in the REQSEL field of the GPDMA channels, so that the port's own
    // TX-empty and RX-not-empty requests pace the transfers.
    uint8_t dma_request_tx;
    uint8_t dma_request_rx;
    TarnHalBus bus;
    // Five rows share CCIPR1, so tarn_hal_serial_init changes their field only inside a critical
    // section.
    uintptr_t ccipr;   // kernel clock selection register
    uint32_t sel_mask; // and field
};

// Rows are indexed by TarnHalSerialId, so their order must follow that enumeration; resources_of
// rejects ids past the end.
const SerialResources tarn_hal_serial_resources[TarnHalSerialIdMax] = {
    {base::USART1, 7, &gpio_usart1_tx, &gpio_usart1_rx, &gpio_usart1_rts, &gpio_usart1_cts, TarnHalInterruptIdUsart1,
     25, 24, TarnHalBusUSART1, rcc::CCIPR1::address, rcc::kCcipr1Usart1SelMask},
    {base::USART2, 7, &gpio_usart2_tx, &gpio_usart2_rx, nullptr, nullptr, TarnHalInterruptIdUsart2, 27, 26,
     TarnHalBusUSART2, rcc::CCIPR1::address, rcc::kCcipr1Usart2SelMask},
    {base::USART3, 7, nullptr, nullptr, nullptr, nullptr, TarnHalInterruptIdUsart3, 29, 28, TarnHalBusUSART3,
     rcc::CCIPR1::address, rcc::kCcipr1Usart3SelMask},
    {base::UART4, 8, nullptr, nullptr, nullptr, nullptr, TarnHalInterruptIdUart4, 31, 30, TarnHalBusUART4,
     rcc::CCIPR1::address, rcc::kCcipr1Uart4SelMask},
    {base::UART5, 8, nullptr, nullptr, nullptr, nullptr, TarnHalInterruptIdUart5, 33, 32, TarnHalBusUART5,
     rcc::CCIPR1::address, rcc::kCcipr1Uart5SelMask},
    {base::USART6, 7, &gpio_log_usart_tx, &gpio_log_usart_rx, nullptr, nullptr, TarnHalInterruptIdUsart6, 122, 121,
     TarnHalBusUSART6, rcc::CCIPR2::address, rcc::kCcipr2Usart6SelMask},
};

// Driver state of an initialised port.
struct TarnHalSerial {
    // Passed back as the first argument of every callback; its id indexes serial_ports and the
    // resource table.
    TarnHalSerialHandle* handle;
    uintptr_t periph_ptr; // the port's registers
    TarnHalSerialRxCallback rx_callback;
    TarnHalSerialTxCallback tx_callback;
    void* callback_context;
    uint32_t dma_rx_channel;
    uint32_t dma_tx_channel;
    // Makes rx_stop clear the interrupt vector only when tarn_hal_serial_async_rx_start installed
    // it, so stopping an idle port or stopping twice leaves the vector table alone.
    bool rx_async; // the interrupt handler is registered
};

// A null entry marks a port as not initialised. init stores the pointer only after the port is
// fully set up. deinit clears it inside a critical section before freeing, so interrupt code
// reading this array never sees a freed block.
TarnHalSerial* volatile serial_ports[TarnHalSerialIdMax] = {};

const SerialResources& resources_of(TarnHalSerialId id) {
    if((uint32_t)id >= TarnHalSerialIdMax) tarn_crash("Invalid serial id");
    return tarn_hal_serial_resources[id];
}

// resources_of is called only for its range check, so a bad id crashes before it indexes
// serial_ports.
TarnHalSerial* serial_get(TarnHalSerialHandle* handle) {
    if(!handle) tarn_crash("Serial: handle is NULL");
    resources_of(handle->id);
    TarnHalSerial* serial = serial_ports[handle->id];
    if(!serial) tarn_crash("Serial: handle is not initialized");
    return serial;
}

uintptr_t reg(const TarnHalSerial* serial, uint32_t offset) {
    return serial->periph_ptr + offset;
}

/* ---- Time limits ---- */

// A time-out in milliseconds, or none (TarnWaitForever). The cycle counter
// measures the short ones exactly; beyond its range the tick does.
struct Deadline {
    bool forever;
    bool cycles;
    TarnHalCortexTimer timer;
    uint32_t start_tick;
    uint32_t ticks;

    // With 100 ms the cycle timer is armed for 100 000 µs. With 30 000 ms, over the 26 000 ms
    // limit, the start tick is taken and later tick differences are compared with 30 000.
    explicit Deadline(uint32_t timeout_ms) : forever(timeout_ms == TarnWaitForever), cycles(false), timer{0, 0},
                                             start_tick(0), ticks(timeout_ms) {
        if(forever) return;
        // 26 000 ms is 26 × 10^6 µs, or 4.16 × 10^9 cycles at 160 MHz, just under 2^32 (about 4.29
        // × 10^9). A longer limit would not fit the cycle timer, so the tick measures it instead.
        cycles = timeout_ms <= kCycleTimerMaxMs;
        if(cycles) {
            timer = tarn_hal_cortex_timer_get(timeout_ms * 1000U);
        } else {
            start_tick = tarn_get_tick();
        }
    }

    bool expired() const {
        if(forever) return false;
        if(cycles) return tarn_hal_cortex_timer_is_expired(timer);
        // Unsigned subtraction keeps the elapsed count correct when the tick counter wraps between
        // start and now.
        return tarn_get_tick() - start_tick >= ticks;
    }
};

/* ---- Enable and acknowledge ---- */

bool is_enabled(const TarnHalSerial* serial) {
    return regs::read(reg(serial, usart::CR1)) & usart::kCr1Ue;
}

// The acknowledges of the directions the port has on.
uint32_t expected_acks(const TarnHalSerial* serial) {
    // A port with only TE set expects TEACK alone. port_resume would otherwise wait for a REACK
    // that never comes.
    const uint32_t cr1 = regs::read(reg(serial, usart::CR1));
    return ((cr1 & usart::kCr1Te) ? usart::kIsrTeack : 0) | ((cr1 & usart::kCr1Re) ? usart::kIsrReack : 0);
}

void port_suspend(const TarnHalSerial* serial) {
    regs::clear_atomic(reg(serial, usart::CR1), usart::kCr1Ue);
    // This spins with no time-out until the hardware drops both acknowledges, so the caller may
    // change UE-locked fields only after it returns.
    while(regs::read(reg(serial, usart::ISR)) & (usart::kIsrTeack | usart::kIsrReack)) {
    }
}

void port_resume(const TarnHalSerial* serial) {
    regs::set_atomic(reg(serial, usart::CR1), usart::kCr1Ue);
    // Only the directions that are on acknowledge: a port that only
    // transmits never sets REACK.
    const uint32_t acks = expected_acks(serial);
    while((regs::read(reg(serial, usart::ISR)) & acks) != acks) {
    }
}

/* ---- Configuration ---- */

void pin_analog(const GpioPin* pin) {
    if(pin) tarn_hal_gpio_init_simple(pin, GpioModeAnalog);
}

void pin_alternate(const GpioPin* pin, GpioPull pull, uint8_t af) {
    if(pin) tarn_hal_gpio_init_ex(pin, GpioModeAltFunctionPushPull, pull, GpioSpeedHigh, af);
}

// Pins of a disabled direction go back to analog mode. TE and RE are switched without suspending
// the port, so expected_acks sees the new set on the next resume.
void set_transfer_direction(const TarnHalSerial* serial, TarnHalSerialDirection direction) {
    const SerialResources& r = resources_of(serial->handle->id);
    uint32_t bits;
    switch(direction) {
    case TarnHalSerialDirectionNone:
        pin_analog(r.tx);
        pin_analog(r.rx);
        bits = 0;
        break;
    case TarnHalSerialDirectionTx:
        pin_alternate(r.tx, GpioPullNo, r.alternate_function);
        pin_analog(r.rx);
        bits = usart::kCr1Te;
        break;
    case TarnHalSerialDirectionRx:
        pin_analog(r.tx);
        // The pull-up holds an unconnected RX line at its idle high level instead of letting it
        // float and produce false start bits.
        pin_alternate(r.rx, GpioPullUp, r.alternate_function);
        bits = usart::kCr1Re;
        break;
    case TarnHalSerialDirectionTxRx:
        pin_alternate(r.tx, GpioPullNo, r.alternate_function);
        pin_alternate(r.rx, GpioPullUp, r.alternate_function);
        bits = usart::kCr1Te | usart::kCr1Re;
        break;
    default:
        tarn_crash("Serial: Invalid transfer direction");
    }
    regs::modify_atomic(reg(serial, usart::CR1), usart::kCr1Te | usart::kCr1Re, bits);
}

// M1:M0 gives the word length including any parity bit: M1 alone means 7 bits, neither means 8, M0
// alone means 9. Enabling parity also sets PEIE, so parity errors raise the port interrupt
// whenever a handler is installed.
void set_config(const TarnHalSerial* serial, TarnHalSerialConfigDataBits data_bits, TarnHalSerialConfigParity parity,
                TarnHalSerialConfigStopBits stop_bits) {
    uint32_t word;
    switch(data_bits) {
    case TarnHalSerialConfigDataBits7:
        word = usart::kCr1M1;
        break;
    case TarnHalSerialConfigDataBits8:
        word = 0;
        break;
    case TarnHalSerialConfigDataBits9:
        word = usart::kCr1M0;
        break;
    default:
        tarn_crash("Serial: Invalid data bits");
    }
    uint32_t par;
    switch(parity) {
    case TarnHalSerialConfigParityNone:
        par = 0;
        break;
    case TarnHalSerialConfigParityEven:
        par = usart::kCr1Pce | usart::kCr1Peie;
        break;
    case TarnHalSerialConfigParityOdd:
        par = usart::kCr1Pce | usart::kCr1Ps | usart::kCr1Peie;
        break;
    default:
        tarn_crash("Serial: Invalid parity");
    }
    uint32_t stop;
    switch(stop_bits) {
    // The STOP field codes are 0 for 1 bit, 1 for 0.5, 2 for 2 and 3 for 1.5, hence the
    // reordering.
    case TarnHalSerialConfigStopBits_0_5:
        stop = 1;
        break;
    case TarnHalSerialConfigStopBits_1:
        stop = 0;
        break;
    case TarnHalSerialConfigStopBits_1_5:
        stop = 3;
        break;
    case TarnHalSerialConfigStopBits_2:
        stop = 2;
        break;
    default:
        tarn_crash("Serial: Invalid stop bits");
    }
    // Word length and parity only change on a disabled port.
    const bool enabled = is_enabled(serial);
    if(enabled) port_suspend(serial);
    regs::modify_atomic(reg(serial, usart::CR1),
                        usart::kCr1M0 | usart::kCr1M1 | usart::kCr1Pce | usart::kCr1Ps | usart::kCr1Peie, word | par);
    regs::write_field(reg(serial, usart::CR2), usart::kCr2StopMask, stop);
    if(enabled) port_resume(serial);
}

struct Divider {
    bool over8;
    uint32_t presc; // PRESC field: index into the prescaler table
    uint32_t brr;
};

// Picks the prescaler so the divider fits the 16-bit BRR, then rounds the divider to the nearest
// integer. At 115 200 baud, 160 000 000 / 115 200 = 1388 and 1388 >> 16 = 0, so PRESC index 0 is
// used. At 1000 baud, 160 000 >> 16 = 2, giving index 2. At 10 baud, 16 000 000 >> 16 = 244,
// giving index 11.
Divider divider_for(uint32_t baud_rate) {
    Divider d = {};
    d.over8 = baud_rate > kOver8Above;
    // With 8-fold oversampling the divider counts twice as fast, so the quotient is shifted by 15
    // instead of 16.
    const uint32_t q = (kKernelClockHz / baud_rate) >> (d.over8 ? 15 : 16);
    if(q == 0) d.presc = 0;
    else if(q == 1) d.presc = 1;
    else if(q <= 3) d.presc = 2;
    else if(q <= 5) d.presc = 3;
    else if(q <= 7) d.presc = 4;
    else if(q <= 9) d.presc = 5;
    else if(q <= 11) d.presc = 6;
    else if(q <= 15) d.presc = 7;
    else if(q <= 31) d.presc = 8;
    else if(q <= 63) d.presc = 9;
    else if(q <= 127) d.presc = 10;
    else d.presc = 11;
    const uint32_t clock = kKernelClockHz / usart::kPrescalers[d.presc];
    if(d.over8) {
        // The divider is 2 × clock / baud, with half the baud rate added before dividing so that
        // the result rounds to nearest.
        const uint32_t div = (2U * clock + baud_rate / 2U) / baud_rate;
        // In 8-fold mode BRR keeps bits 15:4 of the divider and holds bits 3:0 shifted right by
        // one, with bit 3 clear: a divider of 0x1B becomes 0x10 | 0x5 = 0x15.
        d.brr = (div & 0xFFF0U) | ((div & 0x000FU) >> 1U);
    } else {
        d.brr = (clock + baud_rate / 2U) / baud_rate;
    }
    return d;
}

// Undoes divider_for from register contents, so the rate it reports is the one the hardware runs
// at, after rounding.
uint32_t divider_rate(const Divider& d) {
    // The PRESC field can hold values past the last table entry, so these are read as the largest
    // prescaler instead of indexing beyond kPrescalers.
    const uint32_t presc = d.presc < 12 ? d.presc : 11;
    const uint32_t clock = kKernelClockHz / usart::kPrescalers[presc];
    if(d.over8) {
        const uint32_t div = (d.brr & 0xFFF0U) | ((d.brr & 0x0007U) << 1U);
        return div ? (2U * clock) / div : 0;
    }
    // A cleared BRR reports 0 instead of dividing by zero.
    return d.brr ? clock / d.brr : 0;
}

void set_baud_rate(const TarnHalSerial* serial, uint32_t baud_rate) {
    tarn_check(baud_rate >= kBaudRateMin && baud_rate <= kBaudRateMax);
    const Divider d = divider_for(baud_rate);
    // BRR and PRESC take effect at once; OVER8 only changes on a disabled
    // port, so crossing the 8-fold oversampling limit suspends it.
    const bool over8_now = regs::read(reg(serial, usart::CR1)) & usart::kCr1Over8;
    const bool suspend = over8_now != d.over8 && is_enabled(serial);
    if(suspend) port_suspend(serial);
    regs::modify_atomic(reg(serial, usart::CR1), usart::kCr1Over8, d.over8 ? usart::kCr1Over8 : 0);
    // PRESC and BRR take effect at once, so on a running port the rate changes mid-stream without
    // a suspend.
    regs::write(reg(serial, usart::PRESC), d.presc);
    regs::write(reg(serial, usart::BRR), d.brr);
    if(suspend) port_resume(serial);
}

void set_hw_flow_control(const TarnHalSerial* serial, TarnHalSerialHwFlowControl flow_control) {
    const SerialResources& r = resources_of(serial->handle->id);
    tarn_check((uint32_t)flow_control <= TarnHalSerialHwFlowControlRtsCts);
    // Returns before touching the pins or CR3, so a port without both pins keeps whatever CR3
    // already has.
    if(!r.rts || !r.cts) return;
    const bool rts = flow_control == TarnHalSerialHwFlowControlRts || flow_control == TarnHalSerialHwFlowControlRtsCts;
    const bool cts = flow_control == TarnHalSerialHwFlowControlCts || flow_control == TarnHalSerialHwFlowControlRtsCts;
    if(rts) pin_alternate(r.rts, GpioPullNo, r.alternate_function);
    else pin_analog(r.rts);
    if(cts) pin_alternate(r.cts, GpioPullUp, r.alternate_function);
    else pin_analog(r.cts);
    const bool enabled = is_enabled(serial);
    if(enabled) port_suspend(serial);
    regs::modify_atomic(reg(serial, usart::CR3), usart::kCr3Rtse | usart::kCr3Ctse,
                        (rts ? usart::kCr3Rtse : 0) | (cts ? usart::kCr3Ctse : 0));
    if(enabled) port_resume(serial);
}

// Tx and Rx are tested as bits of dir, so a direction carrying both flushes both FIFOs.
void clear(const TarnHalSerial* serial, TarnHalSerialDirection dir) {
    if((uint32_t)dir > TarnHalSerialDirectionTxRx) tarn_crash("Serial: Invalid transfer direction");
    if(dir & TarnHalSerialDirectionTx) {
        regs::write(reg(serial, usart::RQR), usart::kRqrTxfrq);
        // After the TX flush request the loop waits for TXFE; the RX loop waits until RXFNE drops.
        // Neither loop has a time-out.
        while(!(regs::read(reg(serial, usart::ISR)) & usart::kIsrTxfe)) {
        }
    }
    if(dir & TarnHalSerialDirectionRx) {
        regs::write(reg(serial, usart::RQR), usart::kRqrRxfrq);
        while(regs::read(reg(serial, usart::ISR)) & usart::kIsrRxfne) {
        }
    }
}

/* ---- Interrupts ---- */

void serial_isr(void* context) {
    TarnHalSerial* serial = (TarnHalSerial*)context;
    // RXFNE is not cleared here; it drops only as bytes are read from RDR, for example through
    // tarn_hal_serial_rx.
    const uint32_t isr = regs::read(reg(serial, usart::ISR));
    uint32_t events = 0;
    if(isr & usart::kIsrRxfne) events |= TarnHalSerialRxEventData;
    struct ErrorFlag {
        uint32_t flag;
        TarnHalSerialRxEvent event;
    };
    static const ErrorFlag errors[] = {
        {usart::kIsrFe, TarnHalSerialRxEventFrameError},
        {usart::kIsrNe, TarnHalSerialRxEventNoiseError},
        {usart::kIsrPe, TarnHalSerialRxEventParityError},
        {usart::kIsrOre, TarnHalSerialRxEventOverrunError},
    };
    for(const ErrorFlag& e : errors) {
        if(isr & e.flag) {
            regs::write(reg(serial, usart::ICR), e.flag); // clear bits sit at the flags' places
            events |= e.event;
        }
    }
    // One call can carry data and several errors combined in one value, or no event bits at all
    // when no listed flag was set.
    if(serial->rx_callback) serial->rx_callback(serial->handle, (TarnHalSerialRxEvent)events, serial->callback_context);
}

// A completed DMA channel: cleared, suspended and reported.
bool dma_completed(uint32_t channel) {
    const uintptr_t ch = gpdma::channel(channel);
    if(!(regs::read(ch + gpdma::CxSR) & gpdma::kTcf)) return false;
    regs::write(ch + gpdma::CxFCR, gpdma::kTcf);
    // The channel is suspended after completion, so it does not run again until it is set up anew.
    regs::set(ch + gpdma::CxCR, gpdma::kCrSusp);
    return true;
}

void serial_dma_rx_isr(void* context) {
    TarnHalSerial* serial = (TarnHalSerial*)context;
    if(dma_completed(serial->dma_rx_channel) && serial->rx_callback) {
        serial->rx_callback(serial->handle, TarnHalSerialRxEventData, serial->callback_context);
    }
}

void serial_dma_tx_isr(void* context) {
    TarnHalSerial* serial = (TarnHalSerial*)context;
    if(dma_completed(serial->dma_tx_channel) && serial->tx_callback) {
        serial->tx_callback(serial->handle, TarnHalSerialTxEventComplete, serial->callback_context);
    }
}

// Single bytes between memory (incrementing) and the port's data
// registers, paced by the port's request; completion interrupts go to the
// DMA handlers.
void dma_setup(TarnHalSerial* serial, const SerialResources& r) {
    // Each port takes two channels for its whole lifetime; a failed allocation stops init through
    // tarn_check.
    tarn_check(tarn_hal_dma_allocate_gpdma_channel(&serial->dma_tx_channel));
    tarn_check(tarn_hal_dma_allocate_gpdma_channel(&serial->dma_rx_channel));
    const uintptr_t tx = gpdma::channel(serial->dma_tx_channel);
    regs::write(tx + gpdma::CxTR1, gpdma::kTr1Sinc);
    // DREQ marks the destination, TDR, as the side whose request paces the TX channel. The RX
    // channel leaves it clear, so the source, RDR, paces it.
    regs::write(tx + gpdma::CxTR2, regs::field_value(gpdma::kTr2ReqselMask, r.dma_request_tx) | gpdma::kTr2Dreq);
    regs::write(tx + gpdma::CxDAR, (uint32_t)reg(serial, usart::TDR));
    // Only the completion interrupt is enabled; the channel itself is not started.
    regs::write(tx + gpdma::CxCR, gpdma::kCrTcie);
    const uintptr_t rx = gpdma::channel(serial->dma_rx_channel);
    regs::write(rx + gpdma::CxTR1, gpdma::kTr1Dinc);
    regs::write(rx + gpdma::CxTR2, regs::field_value(gpdma::kTr2ReqselMask, r.dma_request_rx));
    regs::write(rx + gpdma::CxSAR, (uint32_t)reg(serial, usart::RDR));
    regs::write(rx + gpdma::CxCR, gpdma::kCrTcie);
    tarn_hal_interrupt_set_isr(tarn_hal_dma_get_gpdma_interrupt_id(serial->dma_tx_channel), serial_dma_tx_isr, serial);
    tarn_hal_interrupt_set_isr(tarn_hal_dma_get_gpdma_interrupt_id(serial->dma_rx_channel), serial_dma_rx_isr, serial);
}

void rx_stop(TarnHalSerial* serial) {
    // The interrupt enables and the vector are cleared inside one critical section, so the port
    // interrupt cannot run with a half-removed handler.
    TARN_CRITICAL_ENTER();
    regs::clear_atomic(reg(serial, usart::CR1), usart::kCr1Rxfneie);
    regs::clear_atomic(reg(serial, usart::CR3), usart::kCr3Eie);
    if(serial->rx_async) {
        tarn_hal_interrupt_set_isr(resources_of(serial->handle->id).interrupt, nullptr, nullptr);
        serial->rx_async = false;
    }
    TARN_CRITICAL_EXIT();
}

} // namespace

bool tarn_hal_serial_is_initialized(TarnHalSerialId id) {
    return (uint32_t)id < TarnHalSerialIdMax && serial_ports[id] != nullptr;
}

void tarn_hal_serial_init(TarnHalSerialHandle* handle, uint32_t baud_rate) {
    if(!handle) tarn_crash("Serial: handle is NULL");
    const SerialResources& r = resources_of(handle->id);
    tarn_check(serial_ports[handle->id] == nullptr);

    // All later fields are set before serial_ports publishes the pointer at the end of init.
    TarnHalSerial* serial = (TarnHalSerial*)malloc(sizeof(TarnHalSerial));
    serial->handle = handle;
    serial->periph_ptr = r.base;
    serial->rx_callback = nullptr;
    serial->tx_callback = nullptr;
    serial->callback_context = nullptr;
    serial->rx_async = false;

    dma_setup(serial, r);

    TARN_CRITICAL_ENTER();
    // The kernel clock is chosen before the bus clock is enabled, and inside a critical section
    // because the selection register is shared with other ports.
    regs::write_field(r.ccipr, r.sel_mask, rcc::kUsartSelSysclk);
    TARN_CRITICAL_EXIT();
    tarn_hal_bus_enable(r.bus);

    // UE is still clear after the bus is enabled, so these calls write the UE-locked fields
    // directly and never call port_suspend.
    set_transfer_direction(serial, TarnHalSerialDirectionTxRx);
    set_config(serial, TarnHalSerialConfigDataBits8, TarnHalSerialConfigParityNone, TarnHalSerialConfigStopBits_1);
    set_baud_rate(serial, baud_rate);
    set_hw_flow_control(serial, TarnHalSerialHwFlowControlNone);

    // Clearing both threshold fields sets the lowest FIFO threshold, and FIFOEN is set while UE is
    // still clear, before port_resume turns the port on.
    regs::clear(reg(serial, usart::CR3), usart::kCr3TxftcfgMask | usart::kCr3RxftcfgMask);
    regs::set(reg(serial, usart::CR1), usart::kCr1Fifoen);
    // TE and RE are both on, so this waits for TEACK and REACK.
    port_resume(serial);

    clear(serial, TarnHalSerialDirectionTxRx);
    serial_ports[handle->id] = serial;
}

void tarn_hal_serial_deinit(TarnHalSerialHandle* handle) {
    // Teardown runs in the reverse order of init: interrupts first, then the port, DMA, pins and
    // bus clock. The pointer is cleared before the memory is freed.
    TarnHalSerial* serial = serial_get(handle);
    const SerialResources& r = resources_of(handle->id);
    // A holder that left reception running: its handler goes with the port.
    rx_stop(serial);
    regs::clear_atomic(reg(serial, usart::CR1), usart::kCr1Ue);
    regs::clear_atomic(reg(serial, usart::CR3), usart::kCr3Dmar | usart::kCr3Dmat);
    tarn_hal_dma_free_gpdma_channel(serial->dma_tx_channel);
    tarn_hal_dma_free_gpdma_channel(serial->dma_rx_channel);
    set_transfer_direction(serial, TarnHalSerialDirectionNone);
    tarn_hal_bus_disable(r.bus);
    TARN_CRITICAL_ENTER();
    serial_ports[handle->id] = nullptr;
    TARN_CRITICAL_EXIT();
    free(serial);
}

void tarn_hal_serial_set_baud_rate(TarnHalSerialHandle* handle, uint32_t baud_rate) {
    set_baud_rate(serial_get(handle), baud_rate);
}

uint32_t tarn_hal_serial_get_baud_rate(TarnHalSerialHandle* handle) {
    const TarnHalSerial* serial = serial_get(handle);
    Divider d;
    // The fields are masked to their register widths so reserved bits cannot distort the computed
    // rate.
    d.over8 = regs::read(reg(serial, usart::CR1)) & usart::kCr1Over8;
    d.presc = regs::read(reg(serial, usart::PRESC)) & usart::kPrescMask;
    d.brr = regs::read(reg(serial, usart::BRR)) & 0xFFFF;
    return divider_rate(d);
}

bool tarn_hal_serial_is_baud_rate_supported(TarnHalSerialHandle* handle, uint32_t baud_rate) {
    // Called only to validate the handle; the answer depends on the rate alone.
    serial_get(handle);
    return baud_rate >= kBaudRateMin && baud_rate <= kBaudRateMax;
}

bool tarn_hal_serial_set_auto_baud_rate(TarnHalSerialHandle* handle, TarnHalSerialAutoBaudRateMode mode,
                                        uint32_t timeout) {
    const TarnHalSerial* serial = serial_get(handle);
    tarn_check((uint32_t)mode <= TarnHalSerialAutoBaudRateMode0x55Frame);
    regs::modify(reg(serial, usart::CR2), usart::kCr2AbrmodMask,
                 regs::field_value(usart::kCr2AbrmodMask, (uint32_t)mode) | usart::kCr2Abren);
    // The deadline starts only after ABREN is set, so the measurement window includes the time the
    // port waits for the first frame.
    const Deadline deadline(timeout);
    uint32_t isr;
    for(;;) {
        isr = regs::read(reg(serial, usart::ISR));
        if(isr & usart::kIsrAbrf) break;
        // No measurement within the time: a failure, not a success.
        if(deadline.expired()) return false;
        // Yields between polls, so this must be called from a thread and not from an interrupt.
        tarn_thread_yield();
    }
    // ABRF is also raised when the measurement fails, so ABRE decides between success and failure.
    return !(isr & usart::kIsrAbre);
}

void tarn_hal_serial_set_hw_flow_control(TarnHalSerialHandle* handle, TarnHalSerialHwFlowControl flow_control) {
    set_hw_flow_control(serial_get(handle), flow_control);
}

void tarn_hal_serial_set_config(TarnHalSerialHandle* handle, TarnHalSerialConfigDataBits data_bits,
                                TarnHalSerialConfigParity parity, TarnHalSerialConfigStopBits stop_bits) {
    set_config(serial_get(handle), data_bits, parity, stop_bits);
}

void tarn_hal_serial_set_transfer_direction(TarnHalSerialHandle* handle, TarnHalSerialDirection direction) {
    set_transfer_direction(serial_get(handle), direction);
}

void tarn_hal_serial_suspend(TarnHalSerialHandle* handle) {
    port_suspend(serial_get(handle));
}

void tarn_hal_serial_resume(TarnHalSerialHandle* handle) {
    port_resume(serial_get(handle));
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
    TarnHalSerial* serial = serial_get(handle);
    TARN_CRITICAL_ENTER();
    // The handler is installed before RXFNEIE is set, so the first receive interrupt already finds
    // it.
    tarn_hal_interrupt_set_isr(resources_of(handle->id).interrupt, serial_isr, serial);
    serial->rx_async = true;
    regs::set_atomic(reg(serial, usart::CR1), usart::kCr1Rxfneie);
    // Without report_errors EIE stays clear; parity errors still interrupt through the PEIE that
    // set_config enables with parity.
    if(report_errors) regs::set_atomic(reg(serial, usart::CR3), usart::kCr3Eie);
    TARN_CRITICAL_EXIT();
}

void tarn_hal_serial_async_rx_stop(TarnHalSerialHandle* handle) {
    rx_stop(serial_get(handle));
}

bool tarn_hal_serial_rx_available(TarnHalSerialHandle* handle) {
    const TarnHalSerial* serial = serial_get(handle);
    return regs::read(reg(serial, usart::ISR)) & usart::kIsrRxfne;
}

uint8_t tarn_hal_serial_rx(TarnHalSerialHandle* handle) {
    const TarnHalSerial* serial = serial_get(handle);
    // Reading RDR removes the byte from the FIFO. With no byte waiting, the value read is not a
    // received byte, so callers check tarn_hal_serial_rx_available first.
    return (uint8_t)regs::read(reg(serial, usart::RDR));
}

size_t tarn_hal_serial_tx(TarnHalSerialHandle* handle, const uint8_t* buffer, size_t buffer_size, uint32_t timeout) {
    const TarnHalSerial* serial = serial_get(handle);
    tarn_check(buffer);
    tarn_check(buffer_size > 0);
    // One deadline covers the whole buffer, not each byte.
    const Deadline deadline(timeout);
    const uintptr_t isr = reg(serial, usart::ISR);
    const uintptr_t tdr = reg(serial, usart::TDR);
    for(size_t i = 0; i < buffer_size; i++) {
        // TXFNF means there is room in the FIFO. Bytes are queued up to the FIFO depth and may
        // still be going out when this returns.
        while(!(regs::read(isr) & usart::kIsrTxfnf)) {
            // Returns how many bytes were queued: a time-out while waiting for room for the fourth
            // byte returns 3.
            if(deadline.expired()) return i;
        }
        regs::write(tdr, buffer[i]);
    }
    return buffer_size;
}

bool tarn_hal_serial_wait_tx_complete(TarnHalSerialHandle* handle, uint32_t timeout) {
    const TarnHalSerial* serial = serial_get(handle);
    const Deadline deadline(timeout);
    // TC rises only after the FIFO and the shift register are both empty, so this confirms that
    // the bytes queued by tarn_hal_serial_tx have left the line.
    while(!(regs::read(reg(serial, usart::ISR)) & usart::kIsrTc)) {
        if(deadline.expired()) return false;
    }
    return true;
}

void tarn_hal_serial_clear(TarnHalSerialHandle* handle, TarnHalSerialDirection dir) {
    clear(serial_get(handle), dir);
}
