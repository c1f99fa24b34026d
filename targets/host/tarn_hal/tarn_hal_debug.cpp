// The debug port of the host: nothing to keep alive; the state is only
// remembered.

#include "targets/include/tarn_hal_debug.h"

#include <atomic>

namespace {
std::atomic<bool> debug_enabled{false};
}

void tarn_hal_debug_enable(void) {
    debug_enabled.store(true);
}

void tarn_hal_debug_disable(void) {
    debug_enabled.store(false);
}
