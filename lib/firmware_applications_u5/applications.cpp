#include "lib/firmware_applications_u5/vantree.h"

#include <array>

namespace {

// Start order. Each service publishes its record as soon as it runs; one that
// needs another's record waits for it in tarn_record_open, so this order is
// an order of creation, not of dependencies.
constexpr std::array<VantreeInternalApplication, 0> services = {};

} // namespace

const VantreeInternalApplication* const VANTREE_SERVICES = services.data();
const size_t VANTREE_SERVICES_COUNT = services.size();
