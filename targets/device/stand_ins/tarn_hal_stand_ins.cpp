// TEMPORARY: weak stand-ins for hardware-layer functions whose device
// drivers are still being written on other branches (start-up). They exist
// only so that the whole device image links and its size and stacks can be
// measured. Each one halts with a crash report
// naming itself, so an image that reaches one says so at once.
//
// Delete this folder once those drivers are merged: check_stand_ins.py
// fails the build as soon as a real definition of any of these exists in
// the firmware's libraries.

#include <stddef.h>
#include <stdint.h>

#include "core/check.h"
#include "targets/include/tarn_hal.h"
#include "targets/include/tarn_hal_nvm.h"

#define STAND_IN extern "C" __attribute__((weak))
#define MISSING(name) tarn_crash("No device driver: " name)

// Start-up.
STAND_IN void tarn_hal_init_early(void) { MISSING("tarn_hal_init_early"); }
STAND_IN void tarn_hal_init(void) { MISSING("tarn_hal_init"); }
