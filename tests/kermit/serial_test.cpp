// Serial ports: the control thread's lending and the log's port, and the
// ports' timing, reception, errors and automatic baud rate against the
// USART model.

#include "targets/host/models/siwx917_model.h"
#include "targets/host/models/tarn_hal_serial_host.h"
#include "targets/include/tarn_hal_dma.h"
#include "targets/include/tarn_hal_power.h"
#include "targets/include/tarn_hal_resources.h"
#include "targets/include/tarn_hal_serial.h"
#include "tests/core/support/crash_capture.h"
#include "tests/storage/support/storage_harness.h"

#include "core/kernel.h"
#include "core/log.h"
#include "lib/kernel/port/host/kernel_host.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Collects what a port sends, with the rate and the device time it arrived.
struct Capture : TarnHalSerialHostPeer {
    std::mutex mutex;
    std::string bytes;
    uint32_t baud = 0;
    uint64_t last_at = 0;
    void serial_receive(const uint8_t* data, size_t size, uint32_t rate) override {
        std::lock_guard<std::mutex> lock(mutex);
        bytes.append((const char*)data, size);
        baud = rate;
        last_at = kernel_host_now_ns();
    }
    std::string take() {
        std::lock_guard<std::mutex> lock(mutex);
        std::string out;
        out.swap(bytes);
        return out;
    }
};

// What the receive callback saw.
struct Received {
    std::mutex mutex;
    std::string bytes;
    uint32_t events = 0;
    static void callback(TarnHalSerialHandle* handle, TarnHalSerialRxEvent events, void* context) {
        Received* r = static_cast<Received*>(context);
        std::lock_guard<std::mutex> lock(r->mutex);
        r->events |= events;
        while(tarn_hal_serial_rx_available(handle)) r->bytes.push_back((char)tarn_hal_serial_rx(handle));
    }
};

void run(const std::function<void()>& body) {
    static bool control = false;
    storage_harness::run([&] {
        if(!control) {
            // The rest of the hardware's early start-up (the harness started the
            // clocks), then the port control.
            tarn_hal_dma_init_early();
            tarn_hal_resources_init_early();
            tarn_hal_serial_control_init();
            control = true;
        }
        body();
    });
}

bool near(uint64_t value, uint64_t expected, uint64_t tolerance) {
    return value + tolerance >= expected && value <= expected + tolerance;
}

// The log's port is taken from the log while lent, and the log comes back
// at its own rate after the release.
TEST(Serial, LogPortLentAndGivenBack) {
    Capture log_port;
    run([&] {
        tarn_hal_serial_host_attach(TarnHalSerialIdUsart6, &log_port);
        tarn_hal_serial_control_set_logging_config(TarnHalSerialIdUsart6, 230400);
        TARN_LOG_I("SerialTest", "before");
        tarn_delay_ms(10);
        EXPECT_NE(log_port.take().find("before"), std::string::npos);

        TarnHalSerialHandle* handle = tarn_hal_serial_control_acquire(TarnHalSerialIdUsart6);
        ASSERT_NE(handle, nullptr);
        TARN_LOG_I("SerialTest", "while lent");
        tarn_delay_ms(10);
        tarn_hal_serial_init(handle, 9600);
        const uint8_t mine[] = "mine";
        EXPECT_EQ(tarn_hal_serial_tx(handle, mine, 4, TarnWaitForever), 4u);
        tarn_delay_ms(10);
        EXPECT_EQ(log_port.take(), "mine");
        EXPECT_TRUE(near(log_port.baud, 9600, 10));

        tarn_hal_serial_control_release(handle);
        TARN_LOG_I("SerialTest", "after");
        tarn_delay_ms(10);
        std::string after = log_port.take();
        EXPECT_NE(after.find("after"), std::string::npos);
        EXPECT_EQ(after.find("while lent"), std::string::npos);
        EXPECT_TRUE(near(log_port.baud, 230400, 2400));

        // The port off: nothing more.
        tarn_hal_serial_control_set_logging_config(TarnHalSerialIdMax, 230400);
        TARN_LOG_I("SerialTest", "switched off");
        tarn_delay_ms(10);
        EXPECT_EQ(log_port.take(), "");
        EXPECT_EQ(tarn_hal_serial_host_get_rate(TarnHalSerialIdUsart6), 0u);
        tarn_hal_serial_host_attach(TarnHalSerialIdUsart6, nullptr);
    });
}

TEST(Serial, OneHolderAtATime) {
    run([&] {
        TarnHalSerialHandle* first = tarn_hal_serial_control_acquire(TarnHalSerialIdUsart2);
        ASSERT_NE(first, nullptr);
        EXPECT_TRUE(first->in_use);
        EXPECT_EQ(tarn_hal_serial_control_acquire(TarnHalSerialIdUsart2), nullptr);
        // Other ports are free all the same.
        TarnHalSerialHandle* other = tarn_hal_serial_control_acquire(TarnHalSerialIdUsart1);
        ASSERT_NE(other, nullptr);
        tarn_hal_serial_control_release(other);
        // Released without ever being initialised: nothing to undo.
        tarn_hal_serial_control_release(first);
        EXPECT_FALSE(first->in_use);
        TarnHalSerialHandle* again = tarn_hal_serial_control_acquire(TarnHalSerialIdUsart2);
        EXPECT_EQ(again, first);
        tarn_hal_serial_control_release(again);
    });
}

// Bytes take ten bit times each; the writer is free once the last byte is
// in the FIFO; a timeout returns what fitted, and a held line takes only
// what the FIFO holds.
TEST(Serial, TransmitTiming) {
    struct Case {
        const char* name;
        uint32_t baud;
        bool stalled;
        size_t size;
        uint32_t timeout;
        size_t expected; // bytes written
    };
    const uint64_t frame_115200 = tarn_hal_serial_host_frame_ns(115190); // the divider's rate
    const Case cases[] = {
        {"all of it", 115200, false, 1000, TarnWaitForever, 1000},
        {"5 ms timeout", 115200, false, 1000, 5, (size_t)(5000000 / frame_115200) + 9},
        {"fast enough for the timeout", 921600, false, 100, 5, 100},
        {"stalled line", 115200, true, 100, 5, 8},
    };
    Capture peer;
    run([&] {
        tarn_hal_serial_host_attach(TarnHalSerialIdUsart2, &peer);
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            TarnHalSerialHandle* handle = tarn_hal_serial_control_acquire(TarnHalSerialIdUsart2);
            tarn_hal_serial_init(handle, c.baud);
            const uint64_t frame = tarn_hal_serial_host_frame_ns(tarn_hal_serial_get_baud_rate(handle));
            tarn_hal_serial_host_stall_tx(TarnHalSerialIdUsart2, c.stalled);
            std::vector<uint8_t> data(c.size, 'x');
            const uint64_t start = kernel_host_now_ns();
            size_t written = tarn_hal_serial_tx(handle, data.data(), data.size(), c.timeout);
            const uint64_t spent = kernel_host_now_ns() - start;
            EXPECT_TRUE(near(written, c.expected, 1)) << written;
            if(written < c.size) {
                EXPECT_TRUE(near(spent, (uint64_t)c.timeout * 1000000, 20000)) << spent;
            } else {
                EXPECT_TRUE(near(spent, (c.size - 9) * frame, frame + 20000)) << spent;
            }
            tarn_hal_serial_host_stall_tx(TarnHalSerialIdUsart2, false);
            tarn_delay_ms(20);
            EXPECT_EQ(peer.take().size(), written);
            tarn_hal_serial_control_release(handle);
        }
        tarn_hal_serial_host_attach(TarnHalSerialIdUsart2, nullptr);
    });
}

// Reception through the interrupt: bytes one frame apart, line errors
// reported when asked for, garbage with a framing error at a wrong rate,
// an overrun when nobody reads.
TEST(Serial, Reception) {
    struct Case {
        const char* name;
        uint32_t port_baud;
        uint32_t peer_baud;
        uint32_t line_errors;
        bool report_errors;
        bool start_late; // reception starts after the bytes arrived
        std::string sent;
        std::string expected;
        uint32_t events;
    };
    const Case cases[] = {
        {"clean", 115200, 115200, 0, true, false, "hello", "hello", TarnHalSerialRxEventData},
        {"noise reported", 115200, 115200, TarnHalSerialRxEventNoiseError, true, false, "ab", "ab",
         TarnHalSerialRxEventData | TarnHalSerialRxEventNoiseError},
        {"wrong rate", 115200, 921600, 0, true, false, "U", "\xFF", TarnHalSerialRxEventData | TarnHalSerialRxEventFrameError},
        {"overrun", 115200, 115200, 0, true, true, "0123456789ab", "01234567",
         TarnHalSerialRxEventData | TarnHalSerialRxEventOverrunError},
    };
    run([&] {
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Received received;
            TarnHalSerialHandle* handle = tarn_hal_serial_control_acquire(TarnHalSerialIdUsart2);
            tarn_hal_serial_init(handle, c.port_baud);
            tarn_hal_serial_set_callback(handle, nullptr, Received::callback, &received);
            if(!c.start_late) tarn_hal_serial_async_rx_start(handle, c.report_errors);
            const uint64_t start = kernel_host_now_ns();
            tarn_hal_serial_host_send(
                TarnHalSerialIdUsart2, (const uint8_t*)c.sent.data(), c.sent.size(), c.peer_baud, c.line_errors);
            tarn_delay_ms(20);
            if(c.start_late) {
                tarn_hal_serial_async_rx_start(handle, c.report_errors);
                tarn_delay_ms(1);
            }
            EXPECT_GT(kernel_host_now_ns() - start, c.sent.size() * tarn_hal_serial_host_frame_ns(c.peer_baud));
            {
                std::lock_guard<std::mutex> lock(received.mutex);
                EXPECT_EQ(received.bytes, c.expected);
                EXPECT_EQ(received.events, c.events);
            }
            tarn_hal_serial_async_rx_stop(handle);
            tarn_hal_serial_control_release(handle);
        }
    });
}

// Detection on a 0x55 frame measures the peer's rate, whatever the port
// was set to, and the port takes it; another character is an error; and a
// time-out with nothing measured is a failure, not a success.
TEST(Serial, AutoBaudRate) {
    struct Case {
        const char* name;
        uint32_t peer_baud; // 0: the peer sends nothing
        uint8_t byte;
        bool expected;
        uint32_t rate_after; // the port's rate afterwards
    };
    const Case cases[] = {
        {"both ends agree", 460800, 0x55, true, 460800},
        {"other rate", 115200, 0x55, true, 115200},
        {"other byte", 460800, 0x41, false, 460800},
        {"silence", 0, 0, false, 460800},
    };
    run([&] {
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            TarnHalSerialHandle* handle = tarn_hal_serial_control_acquire(TarnHalSerialIdUsart2);
            tarn_hal_serial_init(handle, 460800);
            if(c.peer_baud) tarn_hal_serial_host_send(TarnHalSerialIdUsart2, &c.byte, 1, c.peer_baud, 0);
            const uint32_t before = tarn_get_tick();
            EXPECT_EQ(tarn_hal_serial_set_auto_baud_rate(handle, TarnHalSerialAutoBaudRateMode0x55Frame, 500),
                      c.expected);
            const uint32_t spent = tarn_get_tick() - before;
            if(c.peer_baud) {
                EXPECT_LT(spent, 10u);
            } else {
                EXPECT_GE(spent, 500u);
            }
            EXPECT_TRUE(near(tarn_hal_serial_get_baud_rate(handle), c.rate_after, c.rate_after / 100));
            tarn_hal_serial_control_release(handle);
        }
    });
}

// The SiWx917 bootloader's line-speed key, as its client sends it: the key
// goes into the transmit FIFO and the local rate changes. Changed at once,
// the key is still on the line and leaves garbled: the bootloader stays at
// its old speed and never answers the leader at the new one. Once the key
// has left the line (transmission complete), it switches and answers.
TEST(Serial, RateKeyLeavesTheLineBeforeTheRateChanges) {
    struct Case {
        const char* name;
        bool wait_for_complete;
        bool switched;
    };
    run([&] {
        for(const Case& c : {Case{"rate changed at once", false, false}, Case{"after transmission complete", true, true}}) {
            SCOPED_TRACE(c.name);
            siwx917_model::attach();
            Received received;
            TarnHalSerialHandle* handle = tarn_hal_serial_control_acquire(TarnHalSerialIdUsart2);
            tarn_hal_serial_init(handle, 115200);
            tarn_hal_serial_set_callback(handle, nullptr, Received::callback, &received);
            tarn_hal_serial_async_rx_start(handle, false);
            tarn_hal_power_reset_917(true);
            auto send = [&](char key) {
                const uint8_t byte = (uint8_t)key;
                tarn_hal_serial_tx(handle, &byte, 1, TarnWaitForever);
                tarn_delay_ms(20);
            };
            send('U');
            send('b');
            const uint8_t key = '4'; // 921600
            tarn_hal_serial_tx(handle, &key, 1, TarnWaitForever);
            if(c.wait_for_complete) {
                EXPECT_TRUE(tarn_hal_serial_wait_tx_complete(handle, 10));
            }
            tarn_hal_serial_set_baud_rate(handle, 921600);
            send('U');
            {
                std::lock_guard<std::mutex> lock(received.mutex);
                EXPECT_EQ(received.bytes.find("5 115200\r\n") != std::string::npos, true);
                EXPECT_EQ(received.bytes.find("Baud Rate was updated successfully!") != std::string::npos, c.switched)
                    << received.bytes;
            }
            tarn_hal_serial_async_rx_stop(handle);
            tarn_hal_power_reset_917(false);
            tarn_hal_serial_control_release(handle);
            siwx917_model::detach();
        }
    });
}

// The divider's rate stays within 1 % of the rate asked for with 16-fold
// oversampling; with 8-fold oversampling (above 10 Mbaud) only even
// dividers exist, so within 3 %.
TEST(Serial, DividerRate) {
    run([&] {
        TarnHalSerialHandle* handle = tarn_hal_serial_control_acquire(TarnHalSerialIdUsart1);
        tarn_hal_serial_init(handle, 115200);
        for(uint32_t baud : {600u, 9600u, 115200u, 230400u, 921600u, 4000000u, 12000000u, 20000000u}) {
            tarn_hal_serial_set_baud_rate(handle, baud);
            uint32_t rate = tarn_hal_serial_get_baud_rate(handle);
            EXPECT_TRUE(near(rate, baud, baud > 10000000 ? baud / 33 : baud / 100)) << baud << " gives " << rate;
        }
        EXPECT_FALSE(tarn_hal_serial_is_baud_rate_supported(handle, 9));
        EXPECT_TRUE(tarn_hal_serial_is_baud_rate_supported(handle, 20000000));
        tarn_hal_serial_control_release(handle);
    });
}

TEST(SerialDeathTest, Misuse) {
    auto in_runtime = [](std::function<void()> body) {
        run([&] {
            tarn_log_add_handler(crash_capture::stderr_handler());
            body();
        });
    };
    EXPECT_DEATH(in_runtime([] { tarn_hal_serial_control_set_logging_config(TarnHalSerialIdUsart6, 9599); }),
                 "tarn_check failed");
    EXPECT_DEATH(in_runtime([] { tarn_hal_serial_tx(nullptr, (const uint8_t*)"x", 1, 0); }),
                 "Serial: handle is NULL");
    EXPECT_DEATH(in_runtime([] {
        TarnHalSerialHandle* handle = tarn_hal_serial_control_acquire(TarnHalSerialIdUsart2);
        tarn_hal_serial_tx(handle, (const uint8_t*)"x", 1, 0);
    }),
                 "Serial: handle is not initialized");
    EXPECT_DEATH(in_runtime([] {
        TarnHalSerialHandle* handle = tarn_hal_serial_control_acquire(TarnHalSerialIdUsart2);
        tarn_hal_serial_control_release(handle);
        tarn_hal_serial_control_release(handle);
    }),
                 "tarn_check failed");
    EXPECT_DEATH(in_runtime([] {
        TarnHalSerialHandle* handle = tarn_hal_serial_control_acquire(TarnHalSerialIdUsart2);
        tarn_hal_serial_init(handle, 115200);
        tarn_hal_serial_set_transfer_direction(handle, (TarnHalSerialDirection)7);
    }),
                 "Serial: Invalid transfer direction");
}

} // namespace
