// The crash report: its exact text from a thread, from start-up code and
// from an interrupt handler, the messages of every route into it, and the
// exit status of the halted host process.

#include "core/check.h"

#include <gtest/gtest.h>

#include <string>

#include "core/log.h"
#include "core/memmgr.h"
#include "core/thread.h"
#include "lib/kernel/kernel.h"
#include "tests/core/support/crash_capture.h"
#include "tests/core/support/firmware_heap.h"
#include "tests/core/support/runtime_harness.h"

namespace {

CRASH_CAPTURE_THREADSAFE_DEATH_TESTS();

using crash_capture::literal;

const auto kCrashed = testing::ExitedWithCode(TARN_CRASH_HOST_EXIT_STATUS);

// The whole report as a regular expression; `context` is what stands
// between "[CRASH]" and the message.
std::string report(const std::string& context, const std::string& message, bool stack_line) {
    std::string r = literal("\r\n\033[0;31m[CRASH]" + context + message);
    for(int i = 0; i < 12; i++) {
        r += literal("\r\n\tr" + std::to_string(i) + " : ") + "[0-9a-f]+";
    }
    r += literal("\r\n\tlr : ") + "[0-9a-f]+";
    if(stack_line) {
        r += literal("\r\n\tstack watermark: ") + "[0-9]+";
    }
    r += literal("\r\n\t     heap total: 2098464");
    r += literal("\r\n\t      heap free: ") + "[0-9]+";
    r += literal("\r\n\t heap watermark: ") + "[0-9]+";
    r += literal("\r\n\nNo additional crash handler defined.\r\n");
    r += literal("\r\nSystem halted. Connect debugger for more info\r\n\033[0m\r\n");
    return r;
}

TEST(CheckDeathTest, ReportFromAThread) {
    EXPECT_EXIT(runtime_harness::run([] { tarn_check(1 + 1 == 3); }), kCrashed,
                report("[Test] ", "tarn_check failed", true));
}

TEST(CheckDeathTest, ReportFromAnInterruptHandlerHasNoStackLine) {
    EXPECT_EXIT(runtime_harness::run([] { runtime_harness::run_isr([] { tarn_crash("bad irq"); }); }), kCrashed,
                report("[ISR ModelEvent] ", "bad irq", false));
}

TEST(CheckDeathTest, ReportBeforeTheSchedulerRuns) {
    EXPECT_EXIT(
        {
            tarn_log_add_handler(crash_capture::stderr_handler());
            tarn_assert(false);
        },
        kCrashed, report("[main] ", "tarn_assert failed", false));
}

TEST(CheckDeathTest, EveryRouteNamesItsCause) {
    struct Case {
        void (*raise)();
        const char* message;
    };
    const Case cases[] = {
        {[] { tarn_check(false); }, "tarn_check failed"},
        {[] { tarn_assert(false); }, "tarn_assert failed"},
        {[] { tarn_crash(nullptr); }, "Fatal Error"},
        {[] { tarn_crash("Kernel is Dead"); }, "Kernel is Dead"},
        {[] { vantree_fw_abort(); }, "AbortHandler"},
        {[] { vantree_fw___assert_fail("count > 0", "x.cpp", 1, "f"); }, "count > 0"},
        {[] { vantree_kernel_assert("task.cpp", 10); }, "FreeRTOS Assert"},
        // The kernel's own assertions land there too.
        {[] { xQueueGenericReset(nullptr, pdFALSE); }, "FreeRTOS Assert"},
    };
    for(const Case& c : cases) {
        EXPECT_EXIT(runtime_harness::run(c.raise), kCrashed,
                    literal("[CRASH][Test] " + std::string(c.message) + "\r\n\tr0 : "));
    }
}

TEST(CheckDeathTest, ReportWithAnExhaustedHeap) {
    // The report itself needs no memory.
    EXPECT_EXIT(runtime_harness::run([] {
                    while(true) vantree_fw_malloc(4096);
                }),
                kCrashed, literal("out of memory") + ".*" + literal("System halted."));
}

// The report must come out whoever holds the log lock when the crash
// happens: the crashing thread itself in the middle of a line, or a thread
// it preempted in the middle of its output.
TEST(CheckDeathTest, ReportWhileTheLogLockIsHeld) {
    struct Case {
        const char* name;
        void (*raise)();
        const char* context;
        const char* message;
    };
    const Case cases[] = {
        {"out of memory while a line is built",
         [] {
             // Leave the heap too small for the message of the next line.
             while(memmgr_get_free_heap() > 64 * 1024) vantree_fw_malloc(16 * 1024);
             while(memmgr_get_free_heap() > 1024) vantree_fw_malloc(256);
             std::string long_text(32 * 1024, 'x');
             TARN_LOG_I("Test", "%s", long_text.c_str());
         },
         "[Test] ", "out of memory"},
        {"a higher-priority thread crashes while another writes",
         [] {
             // The handler is called with the log lock held; from inside it
             // a thread of higher priority starts and crashes at once.
             TarnLogHandler starter{[](const uint8_t* data, size_t size, void*) {
                                        if(std::string((const char*)data, size) != "line") return;
                                        TarnThread* thread = tarn_thread_alloc_ex(
                                            "Crasher", 4096,
                                            [](void*) -> int32_t {
                                                tarn_check(false);
                                                return 0;
                                            },
                                            nullptr);
                                        tarn_thread_set_priority(thread, TarnThreadPriorityHighest);
                                        tarn_thread_start(thread);
                                    },
                                    nullptr};
             tarn_log_add_handler(starter);
             tarn_log_puts("line");
         },
         "[Crasher] ", "tarn_check failed"},
    };
    for(const Case& c : cases) {
        EXPECT_EXIT(runtime_harness::run(c.raise), kCrashed, report(c.context, c.message, true)) << c.name;
    }
}

} // namespace
