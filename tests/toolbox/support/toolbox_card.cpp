#include "tests/toolbox/support/toolbox_card.h"

#include "core/record.h"
#include "tests/storage/support/storage_harness.h"

#include <gtest/gtest.h>

#include <memory>

namespace toolbox_card {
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

void run(std::function<void(Storage*)> body) {
    storage_harness::run([&] {
        if(!service) {
            card_dir = std::make_unique<storage_harness::TempDir>();
            storage_harness::make_own_card(card_dir->path("card.img"), 320 * MiB);
            service = new storage_harness::StorageService();
            // Records are never removed, so the one service of the program
            // is the one published.
            tarn_record_create(RECORD_STORAGE, service->storage());
        }
        body(service->storage());
    });
}

bool write_file(Storage* storage, const char* path, const std::string& content) {
    return storage_harness::write_file(storage, path, content);
}

std::string read_file(Storage* storage, const char* path) {
    return storage_harness::read_file(storage, path);
}

bool exists(Storage* storage, const char* path) {
    return storage_common_stat(storage, path, nullptr) == FSE_OK;
}

} // namespace toolbox_card
