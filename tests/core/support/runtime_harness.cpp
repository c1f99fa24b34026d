#include "tests/core/support/runtime_harness.h"
#include "tests/core/support/chip_boot.h"

#include "core/core.h"
#include "core/log.h"
#include "lib/kernel/kernel.h"
#include "lib/kernel/port/host/kernel_host.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace runtime_harness {
namespace {

struct Job {
    std::function<void()> body;
    TarnThreadPriority priority;
    std::promise<void> done;
};

std::once_flag boot_once;
std::thread scheduler_thread;
TarnMessageQueue* jobs = nullptr;

void log_to_stderr(const uint8_t* data, size_t size, void* context) {
    (void)context;
    while(size > 0) {
        ssize_t n = write(STDERR_FILENO, data, size);
        if(n <= 0) return;
        data += n;
        size -= (size_t)n;
    }
}

int32_t init_thread(void* context) {
    (void)context;
    tarn_background();
    return 0;
}

int32_t job_thread(void* context) {
    static_cast<Job*>(context)->body();
    return 0;
}

// Takes jobs from the host side and runs each in a fresh thread.
int32_t runner_thread(void* context) {
    (void)context;
    // The log lock is a kernel mutex: handlers are added once threads run.
    tarn_log_add_handler(TarnLogHandler{log_to_stderr, nullptr});
    for(;;) {
        Job* job = nullptr;
        if(tarn_message_queue_get(jobs, &job, TarnWaitForever) != TarnStatusOk) continue;
        TarnThread* thread = tarn_thread_alloc_ex("Test", 16 * 1024, job_thread, job);
        tarn_thread_set_priority(thread, job->priority);
        tarn_thread_start(thread);
        tarn_thread_join(thread);
        tarn_thread_free(thread);
        job->done.set_value();
    }
}

void shutdown() {
    kernel_host_end_scheduler();
    if(scheduler_thread.joinable()) scheduler_thread.join();
}

void boot_once_body() {
    GTEST_FLAG_SET(death_test_style, "threadsafe");

    tarn_init();
    chip_boot::boot_clocks();
    jobs = tarn_message_queue_alloc(4, sizeof(Job*));

    TarnThread* init = tarn_thread_alloc_ex("Init", 4096, init_thread, nullptr);
    tarn_thread_set_priority(init, TarnThreadPriorityInit);
    tarn_thread_start(init);

    // Above the jobs, so it is ready for the next one as soon as one ends.
    TarnThread* runner = tarn_thread_alloc_ex("TestRunner", 4096, runner_thread, nullptr);
    tarn_thread_set_priority(runner, TarnThreadPriorityHighest);
    tarn_thread_start(runner);

    scheduler_thread = std::thread([] {
        tarn_run();
        kernel_host_reset();
    });
    std::atexit(shutdown);
}

} // namespace

void boot() {
    std::call_once(boot_once, boot_once_body);
}

void run(std::function<void()> body, TarnThreadPriority priority) {
    boot();
    Job job{std::move(body), priority, {}};
    std::future<void> done = job.done.get_future();
    Job* pointer = &job;
    // The host side is not a runtime thread: it hands the job over as an
    // interrupt handler would.
    kernel_host_isr_enter();
    TarnStatus status = tarn_message_queue_put(jobs, &pointer, 0);
    kernel_host_isr_exit(true);
    ASSERT_EQ(status, TarnStatusOk);
    done.wait();
}

void run_isr(std::function<void()> body) {
    std::thread isr([&] {
        kernel_host_isr_enter();
        body();
        kernel_host_isr_exit(true);
    });
    isr.join();
}

uint32_t tick() {
    return xTaskGetTickCountFromISR();
}

} // namespace runtime_harness
