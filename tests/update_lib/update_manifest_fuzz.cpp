// Fuzz target: arbitrary bytes as an update manifest. Parsing must end
// without a fault, leave six strings (never null) and, after prefixing,
// only empty paths or paths under the prefix.
#include "lib/toolbox/update_lib/update_manifest.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if(size == 0) return 0;
    UpdateManifest* manifest = updater_manifest_alloc();
    updater_manifest_init_from_memory(manifest, reinterpret_cast<const char*>(data), size);
    updater_manifest_prefix_paths(manifest, "/ext/pkg");
    for(int p = UpdateManifestPathStage; p <= UpdateManifestPathDfu; p++) {
        TarnString* path = updater_manifest_get_path(manifest, (UpdateManifestPath)p);
        if(!path) abort();
        if(!tarn_string_empty(path) && std::strncmp(tarn_string_get_cstr(path), "/ext/pkg/", 9) != 0) abort();
    }
    if(!manifest->update_name) abort();
    updater_manifest_free(manifest);
    return 0;
}
