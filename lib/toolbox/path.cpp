#include "lib/toolbox/path.h"

#include "core/check.h"

namespace {

constexpr const char* kWhitespace = " \n\r\t";

// Whitespace off both ends, then every trailing '/'.
void path_cleanup(TarnString* path) {
    tarn_string_trim(path, kWhitespace);
    size_t size = tarn_string_size(path);
    while(size > 0 && tarn_string_get_char(path, size - 1) == '/') {
        size--;
    }
    tarn_string_left(path, size);
}

} // namespace

void path_extract_dirname(const char* path, TarnString* dirname) {
    tarn_check(path);
    tarn_check(dirname);

    tarn_string_set_str(dirname, path);
    path_cleanup(dirname);
    size_t slash = tarn_string_search_rchar(dirname, '/', 0);
    if(slash != TARN_STRING_FAILURE) {
        tarn_string_left(dirname, slash);
    }
}

void path_append(TarnString* path, const char* suffix) {
    tarn_check(path);
    tarn_check(suffix);

    path_cleanup(path);
    TarnString* trimmed = tarn_string_alloc_set_str(suffix);
    tarn_string_trim(trimmed, kWhitespace);
    tarn_string_trim(trimmed, "/");
    tarn_string_cat_printf(path, "/%s", tarn_string_get_cstr(trimmed));
    tarn_string_free(trimmed);
}

void path_concat(const char* path, const char* suffix, TarnString* out_path) {
    tarn_check(path);
    tarn_check(suffix);
    tarn_check(out_path);

    tarn_string_set_str(out_path, path);
    path_append(out_path, suffix);
}
