/*
 * Forwards running on the card and whole-file reads and writes to the storage harness; only the
 * existence check calls the storage directly.
 */
#include "tests/toolbox/support/toolbox_card.h"

#include "tests/storage/support/storage_harness.h"

namespace toolbox_card {

void run(std::function<void(Storage*)> body) {
    storage_harness::run_on_program_card(std::move(body));
}

bool write_file(Storage* storage, const char* path, const std::string& content) {
    return storage_harness::write_file(storage, path, content);
}

std::string read_file(Storage* storage, const char* path) {
    return storage_harness::read_file(storage, path);
}

bool exists(Storage* storage, const char* path) {
    // Any stat result other than FSE_OK counts as absent.
    return storage_common_stat(storage, path, nullptr) == FSE_OK;
}

} // namespace toolbox_card
