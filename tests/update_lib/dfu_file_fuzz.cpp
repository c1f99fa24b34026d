// Fuzz target: arbitrary bytes as a DfuSe file on a card image. Validation
// and the walk must end without a fault, and the walk must hand out only
// blocks that start a page inside the flash and fit in it, never more than
// the file holds.
#include "lib/toolbox/update_lib/dfu_file.h"

#include "targets/include/tarn_hal_flash.h"
#include "tests/toolbox/support/toolbox_card.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

size_t handed_out = 0;

bool page_task(uint16_t page, const uint8_t* data, uint16_t length) {
    if(!data || length == 0 || length > tarn_hal_flash_get_page_size()) abort();
    if(page >= tarn_hal_flash_get_page_count()) abort();
    handed_out += length;
    return true;
}

bool inside_flash(size_t address) {
    return address >= tarn_hal_flash_get_base() && address < (size_t)tarn_hal_flash_get_free_end_address();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string content(reinterpret_cast<const char*>(data), size);
    toolbox_card::run([&](Storage* storage) {
        if(!toolbox_card::write_file(storage, "/ext/fuzz.dfu", content)) abort();
        File* file = storage_file_alloc(storage);
        if(!storage_file_open(file, "/ext/fuzz.dfu", FSAM_READ, FSOM_OPEN_EXISTING)) abort();
        const DfuValidationParams updater = {0x0483, 0xDF11, 0xFFFF};
        dfu_file_validate_crc(file, nullptr, nullptr);
        const uint8_t targets = dfu_file_validate_headers(file, &updater);
        // Walk whatever the headers say, and files they refuse as well.
        const uint8_t walk = targets ? targets : (size > 10 ? data[10] : 1);
        for(DfuAddressValidationCb check : {(DfuAddressValidationCb)inside_flash, (DfuAddressValidationCb)nullptr}) {
            const DfuUpdateTask task = {page_task, nullptr, check, nullptr};
            handed_out = 0;
            dfu_file_process_targets(&task, file, walk);
            if(handed_out > size) abort();
        }
        storage_file_free(file);
    });
    return 0;
}
