#include "lib/firmware_applications_u5/vantree.h"

#include "applications/services/storage/storage.h"

#include <array>

namespace {

// Start order. Each service publishes its record as soon as it runs; one that
// needs another's record waits for it in tarn_record_open, so this order is
// an order of creation, not of dependencies.
constexpr std::array services = {
    VantreeInternalApplication{
        .app = storage_srv,
        .name = "StorageSrv",
        .appid = "storage",
        .stack_size = 8192,
        .flags = VantreeInternalApplicationFlagDefault,
    },
};

} // namespace

const VantreeInternalApplication* const VANTREE_SERVICES = services.data();
const size_t VANTREE_SERVICES_COUNT = services.size();
