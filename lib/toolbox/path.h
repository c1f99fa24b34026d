#pragma once

// Path strings. Paths are cleaned before use: spaces, tabs, CR and LF are
// dropped from both ends and every trailing '/' is removed, so "/ext/ "
// and "/ext///" both mean "/ext".

#include "core/string.h"

#ifdef __cplusplus
extern "C" {
#endif

// `dirname` = the cleaned `path` cut before its last '/': "/ext/a/b.txt"
// gives "/ext/a", "/ext/a/" gives "/ext", "/f" gives "". A path without
// any '/' is given back whole (cleaned).
void path_extract_dirname(const char* path, TarnString* dirname);

// Cleans `path` and appends "/" and `suffix`, the suffix without
// surrounding whitespace and '/': "/ext/" plus "/a/" gives "/ext/a".
void path_append(TarnString* path, const char* suffix);

// `out_path` = `path`, then path_append of `suffix`.
void path_concat(const char* path, const char* suffix, TarnString* out_path);

#ifdef __cplusplus
}
#endif
