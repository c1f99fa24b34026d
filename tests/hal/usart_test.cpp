// The serial port driver against the USART model: what init sets up
// (kernel clock, pins, DMA channels, FIFOs), frames on the wire in each
// format, rates and their dividers, automatic baud-rate detection in its
// four modes, a rate changed under a byte, suspension, flow control, the
// flushes, the DMA handlers, and misuse.
//
// The ports are driven through handles of their own (no port control), so
// the log stays out of the way.

#include "targets/host/models/gpdma_model.h"
#include "targets/host/models/gpio_model.h"
#include "targets/host/models/rcc_model.h"
#include "targets/host/models/tarn_hal_serial_host.h"
#include "targets/host/regs/reg_bus_host.h"
#include "targets/include/tarn_hal_bus.h"
#include "targets/include/tarn_hal_dma.h"
#include "targets/include/tarn_hal_gpio.h"
#include "targets/include/tarn_hal_resources.h"
#include "targets/include/tarn_hal_serial.h"
#include "targets/shared/regs/stm32u5_registers.h"
#include "tests/core/support/crash_capture.h"
#include "tests/hal/support/hal_chip.h"
#include "tests/storage/support/storage_harness.h"

#include "core/kernel.h"
#include "lib/kernel/port/host/kernel_host.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

CRASH_CAPTURE_THREADSAFE_DEATH_TESTS();

namespace {

using namespace stm32u5;

void fresh_board() {
    hal_chip::reset_and_boot();
    gpio_model_clear_outside();
    tarn_hal_dma_init_early();
    tarn_hal_resources_init_early();
}

void run(const std::function<void()>& body) {
    storage_harness::run([&] {
        fresh_board();
        body();
    });
}

// What a peer received: each byte with the rate its frame had.
struct Capture : TarnHalSerialHostPeer {
    std::mutex mutex;
    std::string bytes;
    std::vector<uint32_t> bauds;
    void serial_receive(const uint8_t* data, size_t size, uint32_t baud) override {
        std::lock_guard<std::mutex> lock(mutex);
        bytes.append((const char*)data, size);
        bauds.insert(bauds.end(), size, baud);
    }
    std::string take() {
        std::lock_guard<std::mutex> lock(mutex);
        std::string out;
        out.swap(bytes);
        bauds.clear();
        return out;
    }
};

// What the receive callback saw.
struct Received {
    std::mutex mutex;
    std::string bytes;
    uint32_t events = 0;
    uint32_t tx_events = 0;
    static void callback(TarnHalSerialHandle* handle, TarnHalSerialRxEvent events, void* context) {
        Received* r = static_cast<Received*>(context);
        std::lock_guard<std::mutex> lock(r->mutex);
        r->events |= events;
        while(tarn_hal_serial_rx_available(handle)) r->bytes.push_back((char)tarn_hal_serial_rx(handle));
    }
    static void tx_callback(TarnHalSerialHandle* handle, TarnHalSerialTxEvent event, void* context) {
        (void)handle;
        Received* r = static_cast<Received*>(context);
        std::lock_guard<std::mutex> lock(r->mutex);
        r->tx_events |= event;
    }
};

// A port opened for one test and wired to a capture, closed at the end.
struct Port {
    TarnHalSerialHandle handle;
    Capture peer;
    Port(TarnHalSerialId id, uint32_t baud) : handle{id, true} {
        tarn_hal_serial_host_attach(id, &peer);
        tarn_hal_serial_init(&handle, baud);
    }
    ~Port() {
        tarn_hal_serial_deinit(&handle);
        tarn_hal_serial_host_attach(handle.id, nullptr);
    }
    uintptr_t reg(uint32_t offset) const {
        static const uintptr_t bases[] = {base::USART1, base::USART2, base::USART3,
                                          base::UART4,  base::UART5,  base::USART6};
        return bases[handle.id] + offset;
    }
    void send(const std::string& text) {
        EXPECT_EQ(tarn_hal_serial_tx(&handle, (const uint8_t*)text.data(), text.size(), TarnWaitForever),
                  text.size());
    }
};

bool near(uint64_t value, uint64_t expected, uint64_t tolerance) {
    return value + tolerance >= expected && value <= expected + tolerance;
}

// The GPDMA channel set up for `request`, or -1.
int channel_with_request(uint32_t request) {
    for(uint32_t c = 0; c < 12; c++) {
        const GpdmaModelChannel ch = gpdma_model_channel(c);
        if(ch.cr && (ch.tr2 & gpdma::kTr2ReqselMask) == request) return (int)c;
    }
    return -1;
}

// Init sets each port up from its own row: SYSCLK as kernel clock, bus
// clock, both pins on their alternate function (RX pulled up), FIFOs on,
// enabled with both acknowledges, and two DMA channels for single bytes to
// TDR and from RDR on the port's requests. Deinit undoes it all.
TEST(Usart, InitAndDeinitFollowThePortsRow) {
    struct Case {
        TarnHalSerialId id;
        uintptr_t ccipr;
        uint32_t sel_mask;
        uintptr_t enr;
        uint32_t bit;
        char port;
        uint8_t tx, rx;
        uint32_t request_tx, request_rx;
    };
    const Case cases[] = {
        {TarnHalSerialIdUsart1, rcc::CCIPR1::address, rcc::kCcipr1Usart1SelMask, rcc::APB2ENR, 14, 'B', 6, 7, 25, 24},
        {TarnHalSerialIdUsart2, rcc::CCIPR1::address, rcc::kCcipr1Usart2SelMask, rcc::APB1ENR1, 17, 'A', 2, 3, 27, 26},
        {TarnHalSerialIdUsart6, rcc::CCIPR2::address, rcc::kCcipr2Usart6SelMask, rcc::APB1ENR1, 25, 'C', 3, 2, 122,
         121},
    };
    run([&] {
        for(const Case& c : cases) {
            SCOPED_TRACE(c.id);
            {
                Port p(c.id, 115200);
                EXPECT_EQ(regs::read_field(c.ccipr, c.sel_mask), rcc::kUsartSelSysclk);
                EXPECT_TRUE(rcc_model_clock_on(c.enr, c.bit));
                const GpioModelPinConfig tx = gpio_model_config(gpio_model_pin(c.port, c.tx));
                const GpioModelPinConfig rx = gpio_model_config(gpio_model_pin(c.port, c.rx));
                EXPECT_TRUE(gpio_model_in_alternate(gpio_model_pin(c.port, c.tx), 7));
                EXPECT_TRUE(gpio_model_in_alternate(gpio_model_pin(c.port, c.rx), 7));
                EXPECT_FALSE(tx.open_drain);
                EXPECT_EQ(rx.pull, GpioModelPull::Up);
                const uint32_t cr1 = regs::read(p.reg(usart::CR1));
                EXPECT_EQ(cr1 & (usart::kCr1Ue | usart::kCr1Te | usart::kCr1Re | usart::kCr1Fifoen),
                          usart::kCr1Ue | usart::kCr1Te | usart::kCr1Re | usart::kCr1Fifoen);
                EXPECT_TRUE(regs::is_set(p.reg(usart::ISR), usart::kIsrTeack | usart::kIsrReack | usart::kIsrTxfe));

                const int tx_channel = channel_with_request(c.request_tx);
                const int rx_channel = channel_with_request(c.request_rx);
                ASSERT_GE(tx_channel, 0);
                ASSERT_GE(rx_channel, 0);
                const GpdmaModelChannel txc = gpdma_model_channel(tx_channel);
                const GpdmaModelChannel rxc = gpdma_model_channel(rx_channel);
                EXPECT_EQ(txc.tr1, gpdma::kTr1Sinc); // bytes, from incrementing memory
                EXPECT_TRUE(txc.tr2 & gpdma::kTr2Dreq);
                EXPECT_EQ(txc.dar, (uint32_t)p.reg(usart::TDR));
                EXPECT_EQ(rxc.tr1, gpdma::kTr1Dinc); // bytes, to incrementing memory
                EXPECT_FALSE(rxc.tr2 & gpdma::kTr2Dreq);
                EXPECT_EQ(rxc.sar, (uint32_t)p.reg(usart::RDR));
                EXPECT_TRUE(txc.cr & gpdma::kCrTcie);
                EXPECT_FALSE(txc.enabled || rxc.enabled); // nothing starts a transfer
            }
            EXPECT_FALSE(rcc_model_clock_on(c.enr, c.bit));
            EXPECT_EQ(gpio_model_config(gpio_model_pin(c.port, c.tx)).mode, GpioModelMode::Analog);
            EXPECT_EQ(gpio_model_config(gpio_model_pin(c.port, c.rx)).mode, GpioModelMode::Analog);
            EXPECT_EQ(channel_with_request(c.request_tx), -1);
            EXPECT_EQ(channel_with_request(c.request_rx), -1);
        }
    });
}

// Bytes only reach the wire through the TX pin in the port's alternate
// function: a port whose pin was left as anything else sends nothing, and
// hears nothing on an RX pin that is not its own.
TEST(Usart, TheWireGoesThroughThePins) {
    run([] {
        Port p(TarnHalSerialIdUsart2, 115200);
        Received received;
        tarn_hal_serial_set_callback(&p.handle, nullptr, Received::callback, &received);
        tarn_hal_serial_async_rx_start(&p.handle, false);
        const uint64_t before = tarn_hal_serial_host_tx_count(TarnHalSerialIdUsart2);

        static const GpioPin pa2{gpio::port_base(0), 1u << 2};
        static const GpioPin pa3{gpio::port_base(0), 1u << 3};
        tarn_hal_gpio_init_simple(&pa2, GpioModeOutputPushPull);
        tarn_hal_gpio_init_simple(&pa3, GpioModeAnalog);
        p.send("lost");
        tarn_hal_serial_host_send(TarnHalSerialIdUsart2, (const uint8_t*)"unheard", 7, 115190, 0);
        tarn_delay_ms(5);
        EXPECT_EQ(p.peer.take(), "");
        EXPECT_EQ(tarn_hal_serial_host_tx_count(TarnHalSerialIdUsart2), before);
        EXPECT_EQ(received.bytes, "");

        tarn_hal_serial_set_transfer_direction(&p.handle, TarnHalSerialDirectionTxRx);
        p.send("sent");
        tarn_hal_serial_host_send(TarnHalSerialIdUsart2, (const uint8_t*)"heard", 5, 115190, 0);
        tarn_delay_ms(5);
        EXPECT_EQ(p.peer.take(), "sent");
        EXPECT_EQ(tarn_hal_serial_host_tx_count(TarnHalSerialIdUsart2), before + 4);
        EXPECT_EQ(received.bytes, "heard");
        tarn_hal_serial_async_rx_stop(&p.handle);
    });
}

// Each frame format: the time a byte takes on the line, and what the port
// makes of a peer's 8N1 byte (parity and framing checks, reported with
// error reporting on).
TEST(Usart, FrameFormats) {
    struct Case {
        const char* name;
        TarnHalSerialConfigDataBits data;
        TarnHalSerialConfigParity parity;
        TarnHalSerialConfigStopBits stop;
        uint32_t half_bits; // frame length in half bits
        uint8_t sent;       // by the peer, 8N1
        uint8_t received;
        uint32_t events;
    };
    const uint32_t data = TarnHalSerialRxEventData;
    const Case cases[] = {
        {"8N1", TarnHalSerialConfigDataBits8, TarnHalSerialConfigParityNone, TarnHalSerialConfigStopBits_1, 20, 'A',
         'A', data},
        {"8E1, even ones", TarnHalSerialConfigDataBits8, TarnHalSerialConfigParityEven, TarnHalSerialConfigStopBits_1,
         20, 0x41, 0x41, data},
        {"8E1, odd ones", TarnHalSerialConfigDataBits8, TarnHalSerialConfigParityEven, TarnHalSerialConfigStopBits_1,
         20, 0x43, 0x43, data | TarnHalSerialRxEventParityError},
        {"8O1, even ones", TarnHalSerialConfigDataBits8, TarnHalSerialConfigParityOdd, TarnHalSerialConfigStopBits_1,
         20, 0x41, 0x41, data | TarnHalSerialRxEventParityError},
        {"7N1, top bit set", TarnHalSerialConfigDataBits7, TarnHalSerialConfigParityNone,
         TarnHalSerialConfigStopBits_1, 18, 0xC1, 0x41, data},
        {"7N1, top bit clear: no stop bit", TarnHalSerialConfigDataBits7, TarnHalSerialConfigParityNone,
         TarnHalSerialConfigStopBits_1, 18, 0x41, 0x41, data | TarnHalSerialRxEventFrameError},
        {"9N2", TarnHalSerialConfigDataBits9, TarnHalSerialConfigParityNone, TarnHalSerialConfigStopBits_2, 24, 'Z',
         'Z', data},
        {"8N0.5", TarnHalSerialConfigDataBits8, TarnHalSerialConfigParityNone, TarnHalSerialConfigStopBits_0_5, 19,
         'Z', 'Z', data},
        {"8N1.5", TarnHalSerialConfigDataBits8, TarnHalSerialConfigParityNone, TarnHalSerialConfigStopBits_1_5, 21,
         'Z', 'Z', data},
    };
    run([&] {
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Port p(TarnHalSerialIdUsart2, 100000);
            tarn_hal_serial_set_config(&p.handle, c.data, c.parity, c.stop);
            EXPECT_TRUE(regs::is_set(p.reg(usart::ISR), usart::kIsrTeack | usart::kIsrReack));
            Received received;
            tarn_hal_serial_set_callback(&p.handle, nullptr, Received::callback, &received);
            tarn_hal_serial_async_rx_start(&p.handle, true);

            // 100 bytes: the last one has left the line 100 frames on.
            const std::string block(100, 'x');
            const uint64_t start = kernel_host_now_ns();
            p.send(block);
            ASSERT_TRUE(tarn_hal_serial_wait_tx_complete(&p.handle, 100));
            const uint64_t spent = kernel_host_now_ns() - start;
            const uint64_t frame = 10000ull * c.half_bits / 2; // ns at 100000 baud
            EXPECT_TRUE(near(spent, 101 * frame, frame)) << spent; // an idle frame first

            tarn_hal_serial_host_send(TarnHalSerialIdUsart2, &c.sent, 1, 100000, 0);
            tarn_delay_ms(1);
            std::lock_guard<std::mutex> lock(received.mutex);
            ASSERT_EQ(received.bytes.size(), 1u);
            EXPECT_EQ((uint8_t)received.bytes[0], c.received);
            EXPECT_EQ(received.events, c.events);
        }
    });
}

// The dividers: the rate the port really runs at (the model's) is the one
// the driver reads back, across the prescaler table and past the 8-fold
// oversampling limit, on a port left enabled.
TEST(Usart, RatesAndDividers) {
    run([] {
        Port p(TarnHalSerialIdUsart1, 115200);
        for(uint32_t baud : {10u, 600u, 9600u, 115200u, 921600u, 4000000u, 10000000u, 12000000u, 20000000u, 9600u}) {
            SCOPED_TRACE(baud);
            tarn_hal_serial_set_baud_rate(&p.handle, baud);
            const uint32_t rate = tarn_hal_serial_get_baud_rate(&p.handle);
            EXPECT_EQ(tarn_hal_serial_host_get_rate(TarnHalSerialIdUsart1), rate);
            EXPECT_TRUE(near(rate, baud, baud > 10000000 ? baud / 33 : baud / 100)) << rate;
            EXPECT_EQ((regs::read(p.reg(usart::CR1)) & usart::kCr1Over8) != 0, baud > 10000000);
            EXPECT_TRUE(regs::read(p.reg(usart::CR1)) & usart::kCr1Ue);
        }
    });
}

// Automatic baud-rate detection in each mode: the port takes what it
// measured (right or wrong, as the mode measures it); a character the mode
// does not expect or a rate out of range is an error; silence ends with
// the time-out as a failure.
TEST(Usart, AutoBaudRateModes) {
    struct Case {
        const char* name;
        TarnHalSerialAutoBaudRateMode mode;
        uint32_t peer_baud; // 0: nothing sent
        uint8_t byte;
        bool ok;
        uint32_t rate_after;
    };
    const Case cases[] = {
        {"start bit of a byte starting with 1", TarnHalSerialAutoBaudRateModeStartBit, 57600, 0x01, true, 57600},
        {"start bit merged with two 0 bits", TarnHalSerialAutoBaudRateModeStartBit, 57600, 0x04, true, 19200},
        {"falling edges of 10...", TarnHalSerialAutoBaudRateModeFallingEdge, 57600, 0x01, true, 57600},
        {"falling edges of 110...", TarnHalSerialAutoBaudRateModeFallingEdge, 57600, 0x03, true, 38400},
        {"0x7F frame", TarnHalSerialAutoBaudRateMode0x7FFrame, 230400, 0x7F, true, 230400},
        {"0x7F expected, 0x55 came", TarnHalSerialAutoBaudRateMode0x7FFrame, 230400, 0x55, false, 9600},
        {"0x55 frame", TarnHalSerialAutoBaudRateMode0x55Frame, 921600, 0x55, true, 921600},
        {"0x55 expected, 0x7F came", TarnHalSerialAutoBaudRateMode0x55Frame, 921600, 0x7F, false, 9600},
        {"faster than the port can count", TarnHalSerialAutoBaudRateMode0x55Frame, 16000000, 0x55, false, 9600},
        {"silence", TarnHalSerialAutoBaudRateMode0x55Frame, 0, 0, false, 9600},
    };
    run([&] {
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Port p(TarnHalSerialIdUsart2, 9600);
            if(c.peer_baud) tarn_hal_serial_host_send(TarnHalSerialIdUsart2, &c.byte, 1, c.peer_baud, 0);
            const uint64_t start = kernel_host_now_ns();
            EXPECT_EQ(tarn_hal_serial_set_auto_baud_rate(&p.handle, c.mode, 200), c.ok);
            const uint64_t spent = kernel_host_now_ns() - start;
            if(c.peer_baud) {
                EXPECT_LT(spent, 1000000u);
            } else {
                EXPECT_TRUE(near(spent, 200000000, 2000000)) << spent;
            }
            EXPECT_TRUE(near(tarn_hal_serial_get_baud_rate(&p.handle), c.rate_after, c.rate_after / 100));
        }
    });
}

// A byte still on the line when the rate changes leaves with a frame of
// neither rate: the far end cannot read it. Waiting for transmission
// complete first sends it whole. (The SiWx917 client's rate key.)
TEST(Usart, RateChangedUnderAByte) {
    struct Case {
        const char* name;
        bool wait_first;
        bool intact;
    };
    run([] {
        for(const Case& c : {Case{"changed at once", false, false}, Case{"after transmission complete", true, true}}) {
            SCOPED_TRACE(c.name);
            Port p(TarnHalSerialIdUsart2, 115200);
            const uint32_t old_rate = tarn_hal_serial_get_baud_rate(&p.handle);
            tarn_delay_ms(1); // the idle frame after enabling is over
            p.send("4");
            if(c.wait_first) {
                EXPECT_TRUE(tarn_hal_serial_wait_tx_complete(&p.handle, 10));
            }
            tarn_hal_serial_set_baud_rate(&p.handle, 921600);
            tarn_delay_ms(1);
            std::lock_guard<std::mutex> lock(p.peer.mutex);
            ASSERT_EQ(p.peer.bytes, "4");
            const uint32_t baud = p.peer.bauds[0];
            const bool agrees = baud * 100 >= old_rate * 96 && baud * 100 <= old_rate * 104;
            EXPECT_EQ(agrees, c.intact) << baud;
        }

        // The same on the receiving side: a byte arriving while the rate
        // changes has a framing error.
        Port p(TarnHalSerialIdUsart2, 115200);
        Received received;
        tarn_hal_serial_set_callback(&p.handle, nullptr, Received::callback, &received);
        tarn_hal_serial_async_rx_start(&p.handle, true);
        tarn_hal_serial_host_send(TarnHalSerialIdUsart2, (const uint8_t*)"k", 1, 115190, 0);
        tarn_delay_us(40);
        tarn_hal_serial_set_baud_rate(&p.handle, 230400);
        tarn_delay_ms(1);
        EXPECT_EQ(received.events & TarnHalSerialRxEventFrameError, (uint32_t)TarnHalSerialRxEventFrameError);
        tarn_hal_serial_async_rx_stop(&p.handle);
    });
}

// Suspended, the port neither sends nor hears; resumed, it does again. A
// port that only transmits resumes too (REACK never comes for it).
TEST(Usart, SuspendAndResume) {
    run([] {
        Port p(TarnHalSerialIdUsart2, 115200);
        Received received;
        tarn_hal_serial_set_callback(&p.handle, nullptr, Received::callback, &received);
        tarn_hal_serial_async_rx_start(&p.handle, false);
        tarn_hal_serial_suspend(&p.handle);
        EXPECT_FALSE(regs::read(p.reg(usart::ISR)) & (usart::kIsrTeack | usart::kIsrReack));
        EXPECT_EQ(tarn_hal_serial_host_get_rate(TarnHalSerialIdUsart2), 0u);
        tarn_hal_serial_host_send(TarnHalSerialIdUsart2, (const uint8_t*)"zz", 2, 115190, 0);
        tarn_delay_ms(1);
        tarn_hal_serial_resume(&p.handle);
        tarn_hal_serial_host_send(TarnHalSerialIdUsart2, (const uint8_t*)"ok", 2, 115190, 0);
        tarn_delay_ms(1);
        EXPECT_EQ(received.bytes, "ok");
        tarn_hal_serial_async_rx_stop(&p.handle);

        tarn_hal_serial_set_transfer_direction(&p.handle, TarnHalSerialDirectionTx);
        tarn_hal_serial_set_config(&p.handle, TarnHalSerialConfigDataBits8, TarnHalSerialConfigParityEven,
                                   TarnHalSerialConfigStopBits_1);
        EXPECT_TRUE(regs::read(p.reg(usart::CR1)) & usart::kCr1Pce);
        p.send("tx only");
        tarn_delay_ms(2);
        EXPECT_EQ(p.peer.take(), "tx only");
    });
}

// USART1 has RTS and CTS: with CTS on, a peer that does not pull CTS low
// holds the transmitter (the FIFO fills, a time-out returns what fitted);
// once it does, the bytes go. RTS asks the peer to wait while the receive
// FIFO is full. Ports without the pins ignore the call.
TEST(Usart, HardwareFlowControl) {
    run([] {
        {
            Port p(TarnHalSerialIdUsart1, 115200);
            tarn_hal_serial_set_hw_flow_control(&p.handle, TarnHalSerialHwFlowControlRtsCts);
            EXPECT_TRUE(gpio_model_in_alternate(gpio_model_pin('B', 3), 7));
            EXPECT_TRUE(gpio_model_in_alternate(gpio_model_pin('B', 4), 7));
            const std::string text(20, 'c');
            EXPECT_EQ(tarn_hal_serial_tx(&p.handle, (const uint8_t*)text.data(), text.size(), 5), 8u);
            EXPECT_EQ(p.peer.take(), "");
            gpio_model_drive(gpio_model_pin('B', 4), false); // the peer is ready
            tarn_delay_ms(2);
            EXPECT_EQ(p.peer.take(), std::string(8, 'c'));
            EXPECT_FALSE(gpio_model_level(gpio_model_pin('B', 3))); // RTS: send on

            // Nobody reads: the receive FIFO fills and RTS goes high.
            const std::string burst(8, 'r');
            tarn_hal_serial_host_send(TarnHalSerialIdUsart1, (const uint8_t*)burst.data(), burst.size(), 115190, 0);
            tarn_delay_ms(2);
            EXPECT_TRUE(gpio_model_level(gpio_model_pin('B', 3)));
            tarn_hal_serial_clear(&p.handle, TarnHalSerialDirectionRx);
            EXPECT_FALSE(gpio_model_level(gpio_model_pin('B', 3)));

            tarn_hal_serial_set_hw_flow_control(&p.handle, TarnHalSerialHwFlowControlNone);
            EXPECT_EQ(gpio_model_config(gpio_model_pin('B', 4)).mode, GpioModelMode::Analog);
            EXPECT_FALSE(regs::read(p.reg(usart::CR3)) & (usart::kCr3Rtse | usart::kCr3Ctse));
            gpio_model_release(gpio_model_pin('B', 4));
        }
        Port p(TarnHalSerialIdUsart2, 115200);
        tarn_hal_serial_set_hw_flow_control(&p.handle, TarnHalSerialHwFlowControlRtsCts);
        EXPECT_FALSE(regs::read(p.reg(usart::CR3)) & (usart::kCr3Rtse | usart::kCr3Ctse));
    });
}

// Time-outs and flushes on a held line: tx returns what fitted in the FIFO,
// waiting for transmission complete gives up, clearing the transmit side
// drops what waits in the FIFO; the receive side drops what was not read.
TEST(Usart, TimeOutsAndFlushes) {
    run([] {
        Port p(TarnHalSerialIdUsart2, 115200);
        tarn_delay_ms(1);
        tarn_hal_serial_host_stall_tx(TarnHalSerialIdUsart2, true);
        const std::string text(30, 'h');
        uint64_t start = kernel_host_now_ns();
        EXPECT_EQ(tarn_hal_serial_tx(&p.handle, (const uint8_t*)text.data(), text.size(), 5), 8u);
        EXPECT_TRUE(near(kernel_host_now_ns() - start, 5000000, 20000));
        start = kernel_host_now_ns();
        EXPECT_FALSE(tarn_hal_serial_wait_tx_complete(&p.handle, 3));
        EXPECT_TRUE(near(kernel_host_now_ns() - start, 3000000, 20000));
        tarn_hal_serial_clear(&p.handle, TarnHalSerialDirectionTx);
        tarn_hal_serial_host_stall_tx(TarnHalSerialIdUsart2, false);
        tarn_delay_ms(2);
        EXPECT_EQ(p.peer.take(), "");
        EXPECT_TRUE(tarn_hal_serial_wait_tx_complete(&p.handle, 0));

        tarn_hal_serial_host_send(TarnHalSerialIdUsart2, (const uint8_t*)"unread", 6, 115190, 0);
        tarn_delay_ms(1);
        EXPECT_TRUE(tarn_hal_serial_rx_available(&p.handle));
        tarn_hal_serial_clear(&p.handle, TarnHalSerialDirectionRx);
        EXPECT_FALSE(tarn_hal_serial_rx_available(&p.handle));
    });
}

// A completed DMA channel is cleared, suspended and reported: receive as
// data to the rx callback, transmit as complete to the tx callback.
TEST(Usart, DmaHandlers) {
    run([] {
        Port p(TarnHalSerialIdUsart6, 230400);
        Received received;
        tarn_hal_serial_set_callback(&p.handle, Received::tx_callback, Received::callback, &received);
        for(uint32_t request : {122u, 121u}) {
            const int c = channel_with_request(request);
            ASSERT_GE(c, 0);
            gpdma_model_complete((uint32_t)c);
            tarn_delay_ms(1);
            EXPECT_EQ(regs::read(gpdma::channel(c) + gpdma::CxSR) & gpdma::kTcf, 0u);
            EXPECT_TRUE(gpdma_model_channel(c).suspended);
        }
        EXPECT_EQ(received.events, (uint32_t)TarnHalSerialRxEventData);
        EXPECT_EQ(received.tx_events, (uint32_t)TarnHalSerialTxEventComplete);
    });
}

TEST(UsartDeathTest, Misuse) {
    struct Case {
        const char* name;
        const char* message;
        std::function<void(TarnHalSerialHandle*)> body;
    };
    const Case cases[] = {
        {"initialised twice", "tarn_check failed", [](TarnHalSerialHandle* h) { tarn_hal_serial_init(h, 9600); }},
        {"rate below 10", "tarn_check failed", [](TarnHalSerialHandle* h) { tarn_hal_serial_set_baud_rate(h, 9); }},
        {"data bits", "Serial: Invalid data bits",
         [](TarnHalSerialHandle* h) {
             tarn_hal_serial_set_config(h, (TarnHalSerialConfigDataBits)3, TarnHalSerialConfigParityNone,
                                        TarnHalSerialConfigStopBits_1);
         }},
        {"parity", "Serial: Invalid parity",
         [](TarnHalSerialHandle* h) {
             tarn_hal_serial_set_config(h, TarnHalSerialConfigDataBits8, (TarnHalSerialConfigParity)3,
                                        TarnHalSerialConfigStopBits_1);
         }},
        {"stop bits", "Serial: Invalid stop bits",
         [](TarnHalSerialHandle* h) {
             tarn_hal_serial_set_config(h, TarnHalSerialConfigDataBits8, TarnHalSerialConfigParityNone,
                                        (TarnHalSerialConfigStopBits)4);
         }},
        {"flow control", "tarn_check failed",
         [](TarnHalSerialHandle* h) { tarn_hal_serial_set_hw_flow_control(h, (TarnHalSerialHwFlowControl)4); }},
        {"clear direction", "Serial: Invalid transfer direction",
         [](TarnHalSerialHandle* h) { tarn_hal_serial_clear(h, (TarnHalSerialDirection)4); }},
        {"no such port", "Invalid serial id", [](TarnHalSerialHandle* h) {
             h->id = (TarnHalSerialId)6;
             tarn_hal_serial_rx_available(h);
         }},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(run([&] {
                        tarn_log_add_handler(crash_capture::stderr_handler());
                        TarnHalSerialHandle handle{TarnHalSerialIdUsart2, true};
                        tarn_hal_serial_init(&handle, 115200);
                        c.body(&handle);
                    }),
                    testing::ExitedWithCode(TARN_CRASH_HOST_EXIT_STATUS), c.message);
    }
}

} // namespace
