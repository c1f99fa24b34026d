#pragma once

// The compiled-in version record of the image. Its values come from the
// build: commit, branch, date, release text, dirty flag, hardware target.

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VERSION_MAGIC 0xBE40U
#define VERSION_MAJOR 1U
#define VERSION_MINOR 1U

typedef struct {
    uint16_t magic;           // 0xBE40
    uint8_t major;            // layout version of the record
    uint8_t minor;
    const char* git_hash;     // short commit hash, 8 hex digits
    const char* git_branch;
    const char* build_date;   // YYYY-MM-DD
    const char* version;      // release text, ends in " (RAM)"
    uint8_t target;           // hardware target number of the build
    bool build_is_dirty;      // built from a modified source tree
    const char* firmware_origin;
    const char* git_origin;   // source repository address, not shown anywhere
} Version;

// The image's own record.
const Version* version_get(void);

// Each getter falls back to the image's own record for a null `v`.
const char* version_get_githash(const Version* v);
const char* version_get_gitbranch(const Version* v);
// Always "0".
const char* version_get_gitbranchnum(const Version* v);
const char* version_get_builddate(const Version* v);
const char* version_get_version(const Version* v);
uint8_t version_get_target(const Version* v);
// False for a null `v`.
bool version_get_dirty_flag(const Version* v);

#ifdef __cplusplus
}
#endif
