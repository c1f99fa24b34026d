/*
 * Gives SiWx917 tests the storage harness's program-card runtime, plus this target's early
 * hardware and serial control start-up. run() attaches the bootloader model before the test body;
 * run_unwired() leaves USART2 for the test to wire.
 */
#include "tests/kermit/support/sl_harness.h"

#include "targets/include/tarn_hal_dma.h"
#include "targets/include/tarn_hal_resources.h"
#include "targets/include/tarn_hal_serial.h"
#include "tests/storage/support/storage_harness.h"

namespace sl_harness {

void run(const Siwx917ModelConfig& config, std::function<void(Storage*)> body) {
    // The model is attached inside the runtime thread, before body runs, so the body always finds
    // it wired.
    run_unwired([&](Storage* storage) {
        siwx917_model::attach(config);
        body(storage);
    });
}

void run_unwired(std::function<void(Storage*)> body) {
    storage_harness::run_on_program_card(std::move(body), [] {
        // The rest of the hardware's early start-up (the harness started the
        // clocks), then the port control.
        tarn_hal_dma_init_early();
        tarn_hal_resources_init_early();
        tarn_hal_serial_control_init();
    });
}

bool write_file(Storage* storage, const char* path, const std::vector<uint8_t>& content) {
    return storage_harness::write_file(storage, path, std::string(content.begin(), content.end()));
}

std::string log_text() {
    return storage_harness::log_text();
}

void log_clear() {
    storage_harness::log_clear();
}

} // namespace sl_harness
