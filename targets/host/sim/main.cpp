// Entry of the host target: the firmware's start-up, preceded by the
// simulator's command line.

#include "core/check.h"
#include "core/core.h"
#include "lib/firmware_applications_u5/vantree.h"
#include "targets/host/sim/sim_options.h"
#include "targets/include/tarn_hal.h"
#include "targets/include/tarn_hal_serial.h"

#include <cstdio>
#include <unistd.h>

#define INIT_THREAD_STACK_SIZE 4096
#define LOG_BAUD_RATE 230400

namespace {

int32_t init_task(void* context) {
    (void)context;
    tarn_hal_init();
    // Log lines before this point go nowhere.
    tarn_hal_serial_control_set_logging_config(TarnHalSerialIdUsart6, LOG_BAUD_RATE);
    vantree_init();
    // Init becomes the scrubber of finished threads for good.
    tarn_background();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    SimOptions options;
    switch(sim_options_parse(argc, argv, &options, stdout, stderr)) {
    case SimOptionsResult::Help:
        return 0;
    case SimOptionsResult::Error:
        return 2;
    case SimOptionsResult::Run:
        break;
    }
    if(!sim_options_apply(options, stderr)) return 2;

    tarn_init();
    tarn_hal_init_early();

    TarnThread* init = tarn_thread_alloc_ex("Init", INIT_THREAD_STACK_SIZE, init_task, nullptr);
    tarn_thread_set_priority(init, TarnThreadPriorityInit);
    tarn_thread_start(init);

    tarn_run();

    int status = 0;
    if(sim_run_ended(&status)) {
        std::fprintf(stderr, "vantree-sim: nothing left to do, run ended (status %d)\n", status);
        // The simulator ended the run; the firmware's threads are still
        // parked in the kernel, so leave without running destructors.
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(status);
    }
    tarn_crash("Kernel is Dead");
}
