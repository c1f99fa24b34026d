#pragma once

// The firmware's allocation entry points as test code reaches them on the
// host. Test code is host code: its own malloc/new stay with the C library,
// while the firmware libraries' calls are renamed to these (see
// targets/host/firmware_symbols.cmake). Tests call them to exercise exactly
// what firmware code gets.

#include <stddef.h>

extern "C" {
void* vantree_fw_malloc(size_t size);
void vantree_fw_free(void* pointer);
void* vantree_fw_calloc(size_t count, size_t size);
void* vantree_fw_realloc(void* pointer, size_t size);
char* vantree_fw_strdup(const char* text);
char* vantree_fw_strndup(const char* text, size_t size);
void vantree_fw_abort(void);
void vantree_fw___assert_fail(const char* assertion, const char* file, unsigned int line, const char* function);
void* vantree_fw__Znwm(size_t size);
void vantree_fw__ZdlPv(void* pointer);
}
