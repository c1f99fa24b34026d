// Fuzz target: arbitrary bytes as a JSON settings file on a card image. The
// file is opened, two settings are read with defaults, one is written, and
// the object freed. What must hold: a read gives the stored value or the
// default; a file the reader refused or kept is left byte for byte; a file
// it took (or started over) is stored as an object holding the written
// setting and, when it was read as an object, every key it had.
#include "lib/toolbox/json_helper.h"

#include "tests/toolbox/support/toolbox_card.h"

#include <cjson/cJSON.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

namespace {

constexpr const char* kPath = "/ext/fuzz_config.json";

// The top-level keys of a settings object held in `text` (which the reader
// took, so its nesting is within the bound).
std::set<std::string> keys_of(const std::string& text) {
    std::set<std::string> keys;
    cJSON* root = cJSON_Parse(text.c_str());
    for(const cJSON* item = root ? root->child : nullptr; item; item = item->next) {
        if(item->string) keys.insert(item->string);
    }
    cJSON_Delete(root);
    return keys;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Past the size bound the file is refused unread; a little beyond it
    // covers that.
    if(size > JSON_CONFIG_MAX_FILE_SIZE + 16) size = JSON_CONFIG_MAX_FILE_SIZE + 16;
    const std::string content(reinterpret_cast<const char*>(data), size);
    toolbox_card::run([&](Storage* storage) {
        if(!toolbox_card::write_file(storage, kPath, content)) abort();

        JsonConfig* config = json_config_alloc();
        const JsonConfigStatus opened = json_config_open(config, kPath);
        if(opened > JsonConfigStatusError) abort();

        int brightness = -1;
        const int brightness_default = 60;
        const JsonConfigStatus read = json_config_read_int(config, "brightness", &brightness, &brightness_default);
        if(read == JsonConfigStatusMissing && brightness != brightness_default) abort();
        if(read == JsonConfigStatusOk && opened != JsonConfigStatusOk) abort();
        bool automatic = false;
        const bool automatic_default = true;
        if(json_config_read_bool(config, "auto", &automatic, &automatic_default) == JsonConfigStatusMissing &&
           automatic != automatic_default) {
            abort();
        }

        const JsonConfigStatus written = json_config_write_int(config, "fuzz", 7);
        if(json_config_free(config) != JsonConfigStatusOk) abort();
        const std::string stored = toolbox_card::read_file(storage, kPath);

        if(opened == JsonConfigStatusError || written != JsonConfigStatusOk) {
            if(stored != content) abort();
            return;
        }
        // Stored text is cJSON's own printing of a flat object.
        if(!json_helper_nesting_within(stored.data(), stored.size(), JSON_CONFIG_MAX_DEPTH)) abort();
        int fuzz = 0;
        if(json_config_read_single_int(kPath, "fuzz", &fuzz, nullptr) != JsonConfigStatusOk || fuzz != 7) abort();
        if(opened == JsonConfigStatusOk) {
            const std::set<std::string> after = keys_of(stored);
            for(const std::string& key : keys_of(content)) {
                if(!after.count(key)) abort();
            }
        }
    });
    return 0;
}
