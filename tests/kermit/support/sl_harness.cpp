#include "tests/kermit/support/sl_harness.h"

#include "core/record.h"
#include "targets/include/tarn_hal_serial.h"
#include "tests/storage/support/storage_harness.h"

#include <gtest/gtest.h>

#include <memory>

namespace sl_harness {
namespace {

using storage_harness::MiB;

std::unique_ptr<storage_harness::TempDir> card_dir;
storage_harness::StorageService* service = nullptr;

// Stops the storage thread before the runtime goes down at exit.
struct CardEnvironment : testing::Environment {
    void TearDown() override {
        if(service) {
            storage_harness::run([] {
                delete service;
                service = nullptr;
            });
        }
        card_dir.reset();
    }
};

[[maybe_unused]] testing::Environment* const environment = testing::AddGlobalTestEnvironment(new CardEnvironment);

} // namespace

void run(const Siwx917ModelConfig& config, std::function<void(Storage*)> body) {
    run_unwired([&](Storage* storage) {
        siwx917_model::attach(config);
        body(storage);
    });
}

void run_unwired(std::function<void(Storage*)> body) {
    storage_harness::run([&] {
        if(!service) {
            card_dir = std::make_unique<storage_harness::TempDir>();
            storage_harness::make_own_card(card_dir->path("card.img"), 320 * MiB);
            service = new storage_harness::StorageService();
            // Records are never removed: the one service of the program is
            // the one published.
            tarn_record_create(RECORD_STORAGE, service->storage());
            tarn_hal_serial_control_init();
        }
        body(service->storage());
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
