// The C library's assertion routine, as firmware code reaches it on the
// host: the firmware libraries' references to __assert_fail are renamed to
// this function (targets/host/firmware_symbols.txt), so a failed assert()
// in firmware ends in the crash report with the condition as its message.
// (On the device the C library's routine is wrapped at link time instead.)

#include "core/check.h"

extern "C" __attribute__((noreturn)) void vantree_fw___assert_fail(
    const char* assertion, const char* file, unsigned int line, const char* function) {
    (void)file;
    (void)line;
    (void)function;
    __tarn_crash_implementation(assertion);
}
