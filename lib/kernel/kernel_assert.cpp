// Default assertion hook: the runtime replaces it with its crash report.
#include "lib/kernel/kernel.h"

#include <stdio.h>
#include <stdlib.h>

extern "C" __attribute__((weak)) void vantree_kernel_assert(const char* file, int line) {
  fprintf(stderr, "kernel assertion failed at %s:%d\n", file, line);
  fflush(stderr);
  abort();
}
