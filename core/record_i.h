#pragma once

// Inside view of the record registry, for diagnostics and tests.

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Opens minus closes of `name` so far; 0 for a name never used.
size_t tarn_record_get_holders_count(const char* name);

#ifdef __cplusplus
}
#endif
