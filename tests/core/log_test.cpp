// The logger: line format, threshold, handler list and its order, the
// number printers, and the rules for interrupt context.

#include "core/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "core/thread.h"
#include "lib/kernel/kernel.h"
#include "tests/core/support/crash_capture.h"
#include "tests/core/support/runtime_harness.h"

namespace {

CRASH_CAPTURE_THREADSAFE_DEATH_TESTS();

// Collects what one handler receives.
struct Capture {
    std::string bytes;
    std::vector<std::string> writes;

    static void receive(const uint8_t* data, size_t size, void* context) {
        auto* self = static_cast<Capture*>(context);
        self->bytes.append(reinterpret_cast<const char*>(data), size);
        self->writes.emplace_back(reinterpret_cast<const char*>(data), size);
    }
    TarnLogHandler handler() { return TarnLogHandler{receive, this}; }
};

// Runs `body` in a runtime thread with `capture` registered, then removes it.
template <typename Body>
void with_capture(Capture& capture, Body body) {
    runtime_harness::run([&] {
        ASSERT_TRUE(tarn_log_add_handler(capture.handler()));
        body();
        ASSERT_TRUE(tarn_log_remove_handler(capture.handler()));
    });
}

TEST(LogTest, LineFormat) {
    Capture capture;
    with_capture(capture, [] { TARN_LOG_I("Vantree", "Startup %s", "complete"); });
    // tick, space, colour, [letter][tag], space, reset, message, CR LF: in
    // three writes (header, message, line end).
    EXPECT_TRUE(std::regex_match(capture.bytes,
                                 std::regex("[0-9]+ \033\\[0;32m\\[I\\]\\[Vantree\\] \033\\[0m"
                                            "Startup complete\r\n")))
        << capture.bytes;
    ASSERT_EQ(capture.writes.size(), 3u);
    EXPECT_EQ(capture.writes[1], "Startup complete");
}

TEST(LogTest, TickIsTheKernelTick) {
    Capture capture;
    uint32_t before = 0, after = 0;
    with_capture(capture, [&] {
        before = runtime_harness::tick();
        TARN_LOG_E("T", "x");
        after = runtime_harness::tick();
    });
    unsigned long printed = std::stoul(capture.bytes);
    EXPECT_GE(printed, before);
    EXPECT_LE(printed, after);
}

TEST(LogTest, Threshold) {
    struct Case {
        TarnLogLevel threshold;
        const char* printed; // letters of the lines that come out
    };
    const Case cases[] = {
        {TarnLogLevelDefault, "EWI"}, // Default means Info
        {TarnLogLevelInfo, "EWI"},
        {TarnLogLevelError, "E"},
        {TarnLogLevelDebug, "EWID"},
        {TarnLogLevelTrace, "EWIDT"},
    };
    for(const Case& c : cases) {
        Capture capture;
        with_capture(capture, [&] {
            tarn_log_set_level(c.threshold);
            TARN_LOG_E("t", "E");
            TARN_LOG_W("t", "W");
            TARN_LOG_I("t", "I");
            TARN_LOG_D("t", "D");
            TARN_LOG_T("t", "T");
            tarn_log_set_level(TarnLogLevelInfo);
        });
        std::string letters;
        for(size_t i = 1; i < capture.writes.size(); i += 3) letters += capture.writes[i];
        EXPECT_EQ(letters, c.printed) << "threshold " << c.threshold;
    }
    runtime_harness::run([] {
        tarn_log_set_level(TarnLogLevelDefault);
        EXPECT_EQ(tarn_log_get_level(), TarnLogLevelInfo);
    });
}

TEST(LogTest, HandlerList) {
    Capture first, second;
    runtime_harness::run([&] {
        EXPECT_TRUE(tarn_log_add_handler(first.handler()));
        EXPECT_FALSE(tarn_log_add_handler(first.handler())); // same callback and context
        EXPECT_TRUE(tarn_log_add_handler(second.handler()));

        // The newest handler gets the bytes first.
        static std::vector<Capture*> order;
        order.clear();
        TarnLogHandler tracer{[](const uint8_t*, size_t, void* context) {
                                  order.push_back(static_cast<Capture*>(context));
                              },
                              nullptr};
        tarn_log_puts("one");
        EXPECT_EQ(first.bytes, "one"); // once, though added twice
        EXPECT_EQ(second.bytes, "one");
        tracer.context = &first;
        tarn_log_add_handler(tracer);
        tarn_log_add_handler(TarnLogHandler{tracer.callback, &second});
        tarn_log_puts("x");
        ASSERT_EQ(order.size(), 2u);
        EXPECT_EQ(order[0], &second);
        EXPECT_EQ(order[1], &first);
        tarn_log_remove_handler(tracer);
        tarn_log_remove_handler(TarnLogHandler{tracer.callback, &second});

        EXPECT_TRUE(tarn_log_remove_handler(first.handler()));
        EXPECT_FALSE(tarn_log_remove_handler(first.handler()));
        tarn_log_puts("two");
        EXPECT_EQ(first.bytes, "onex");
        EXPECT_EQ(second.bytes, "onextwo");
        EXPECT_TRUE(tarn_log_remove_handler(second.handler()));
    });
}

TEST(LogTest, NumberPrinters) {
    Capture capture;
    with_capture(capture, [] {
        tarn_log_puthex32(0x1F);
        tarn_log_puts("|");
        tarn_log_puthex32(0);
        tarn_log_puts("|");
        tarn_log_puthex32(0xDEADBEEF);
        tarn_log_puts("|");
        tarn_log_putu32(4294967295u);
        tarn_log_puts("|");
        tarn_log_putu32(0);
    });
    EXPECT_EQ(capture.bytes, "1f|0|deadbeef|4294967295|0");
}

TEST(LogTest, InterruptContext) {
    Capture capture;
    with_capture(capture, [&] {
        // No formatted lines from a handler; raw bytes pass while nobody
        // holds the log lock.
        runtime_harness::run_isr([] {
            TARN_LOG_E("Isr", "never");
            tarn_log_puts("raw");
        });
    });
    EXPECT_EQ(capture.bytes, "raw");

    // While a thread writes (and so holds the lock), interrupt bytes are
    // dropped rather than waited for.
    static Capture* held;
    static bool interrupted;
    Capture during;
    held = &during;
    interrupted = false;
    runtime_harness::run([&] {
        TarnLogHandler interrupting{[](const uint8_t* data, size_t size, void*) {
                                        Capture::receive(data, size, held);
                                        if(!interrupted) {
                                            interrupted = true;
                                            runtime_harness::run_isr([] { tarn_log_puts("dropped"); });
                                        }
                                    },
                                    nullptr};
        tarn_log_add_handler(interrupting);
        tarn_log_puts("thread");
        tarn_log_remove_handler(interrupting);
    });
    EXPECT_EQ(during.bytes, "thread");
}

// With the scheduler suspended nothing may wait: a line tries the lock
// once. It is printed when the lock is free, and dropped (never cut into
// the line of the thread that holds the lock) when it is not.
TEST(LogTest, SchedulerSuspended) {
    auto suspended_line = [](const char* text) {
        vTaskSuspendAll();
        TARN_LOG_I("T", "%s", text);
        tarn_log_puts("|raw");
        xTaskResumeAll();
    };

    Capture alone;
    with_capture(alone, [&] { suspended_line("alone"); });
    EXPECT_NE(alone.bytes.find("[I][T] \033[0malone\r\n|raw"), std::string::npos) << alone.bytes;

    // A thread of higher priority starts while "Test" writes its header,
    // and logs with the scheduler suspended.
    static Capture* held;
    static bool started;
    Capture during;
    held = &during;
    started = false;
    runtime_harness::run([&] {
        TarnLogHandler interrupting{[](const uint8_t* data, size_t size, void*) {
                                        Capture::receive(data, size, held);
                                        if(started) return;
                                        started = true;
                                        TarnThread* thread = tarn_thread_alloc_ex(
                                            "Suspender", 4096,
                                            [](void*) -> int32_t {
                                                vTaskSuspendAll();
                                                TARN_LOG_I("T", "suspended");
                                                tarn_log_puts("|raw");
                                                xTaskResumeAll();
                                                return 0;
                                            },
                                            nullptr);
                                        tarn_thread_set_priority(thread, TarnThreadPriorityHighest);
                                        tarn_thread_start(thread);
                                    },
                                    nullptr};
        tarn_log_add_handler(interrupting);
        TARN_LOG_I("T", "whole");
        tarn_log_remove_handler(interrupting);
    });
    EXPECT_TRUE(std::regex_match(during.bytes, std::regex("[0-9]+ \033\\[0;32m\\[I\\]\\[T\\] \033\\[0mwhole\r\n")))
        << during.bytes;
}

TEST(LogDeathTest, InvalidArguments) {
    const auto crashed = testing::ExitedWithCode(TARN_CRASH_HOST_EXIT_STATUS);
    EXPECT_EXIT(runtime_harness::run([] { tarn_log_set_level((TarnLogLevel)7); }), crashed, "tarn_check failed");
    EXPECT_EXIT(runtime_harness::run([] { tarn_log_add_handler(TarnLogHandler{nullptr, nullptr}); }), crashed,
                "tarn_check failed");
    EXPECT_EXIT(runtime_harness::run([] { tarn_log_puts(nullptr); }), crashed, "tarn_check failed");
}

} // namespace
