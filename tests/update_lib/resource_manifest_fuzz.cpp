// Fuzz target: arbitrary bytes as a resource manifest on a card image. A
// forward pass and a backward walk from where it ended must both end and
// visit the same entries in opposite orders.
#include "lib/toolbox/update_lib/resource_manifest.h"

#include "tests/toolbox/support/toolbox_card.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string describe(const ResourceManifestEntry* entry) {
    return std::to_string(entry->type) + ":" + std::to_string(entry->size) + ":" + tarn_string_get_cstr(entry->name);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Room for lines beyond the line reader's bound (4096 bytes), which
    // both directions pass over.
    if(size > 3 * 4096) size = 3 * 4096;
    const std::string content(reinterpret_cast<const char*>(data), size);
    toolbox_card::run([&](Storage* storage) {
        if(!toolbox_card::write_file(storage, "/ext/fuzz_manifest", content)) abort();
        ResourceManifestReader* reader = resource_manifest_reader_alloc(storage);
        if(!resource_manifest_reader_open(reader, "/ext/fuzz_manifest")) abort();
        std::vector<std::string> forward;
        while(ResourceManifestEntry* entry = resource_manifest_reader_next(reader)) {
            forward.push_back(describe(entry));
            if(forward.size() > size) abort(); // more entries than bytes: no end
        }
        std::vector<std::string> backward;
        while(ResourceManifestEntry* entry = resource_manifest_reader_previous(reader)) {
            backward.push_back(describe(entry));
            if(backward.size() > size) abort();
        }
        if(std::vector<std::string>(forward.rbegin(), forward.rend()) != backward) abort();
        resource_manifest_reader_free(reader);
    });
    return 0;
}
