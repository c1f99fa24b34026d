#pragma once

// TarnString: growable, NUL-terminated byte string with printf-style
// formatting. Up to 6 bytes live inside the object; longer texts move to a
// heap block that grows to n + n/2 bytes when n bytes are needed.
//
// Null strings or texts and out-of-range indexes are assertion failures.
// Pointers returned by tarn_string_get_cstr stay valid until the next
// change of that string.

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Returned by the searches when nothing is found.
#define TARN_STRING_FAILURE ((size_t)-1)

typedef struct TarnString TarnString;

// Creation and lifetime.
TarnString* tarn_string_alloc(void);
TarnString* tarn_string_alloc_set_str(const char* cstr);
TarnString* tarn_string_alloc_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
TarnString* tarn_string_alloc_vprintf(const char* format, va_list args);
void tarn_string_free(TarnString* string);
// Empties the string and releases its text block.
void tarn_string_reset(TarnString* string);
// Sets the capacity to exactly max(alloc, size + 1); 7 or less returns to
// the inline form. Can shrink as well as grow.
void tarn_string_reserve(TarnString* string, size_t alloc);

// Reading.
size_t tarn_string_size(const TarnString* string);
bool tarn_string_empty(const TarnString* string);
char tarn_string_get_char(const TarnString* string, size_t index);
const char* tarn_string_get_cstr(const TarnString* string);
int tarn_string_cmp(const TarnString* string1, const TarnString* string2);
int tarn_string_cmp_str(const TarnString* string, const char* str);
bool tarn_string_start_with_str(const TarnString* string, const char* str);
bool tarn_string_end_with_str(const TarnString* string, const char* str);
// Searches from `start` (at most the size); results index the whole text.
size_t tarn_string_search_str(const TarnString* string, const char* needle, size_t start);
size_t tarn_string_search_char(const TarnString* string, char c, size_t start);
size_t tarn_string_search_rchar(const TarnString* string, char c, size_t start);

// Changing.
void tarn_string_set(TarnString* string, const TarnString* source);
void tarn_string_set_str(TarnString* string, const char* cstr);
void tarn_string_push_back(TarnString* string, char c);
void tarn_string_cat(TarnString* string, const TarnString* string2);
void tarn_string_cat_str(TarnString* string, const char* str);
// Replace the text by the formatted text; return the bytes produced (a
// negative value on a formatting error, which leaves the string empty).
int tarn_string_printf(TarnString* string, const char* format, ...) __attribute__((format(printf, 2, 3)));
int tarn_string_vprintf(TarnString* string, const char* format, va_list args);
// Append the formatted text; return the bytes appended.
int tarn_string_cat_printf(TarnString* string, const char* format, ...) __attribute__((format(printf, 2, 3)));
int tarn_string_cat_vprintf(TarnString* string, const char* format, va_list args);
// Replaces `len` bytes at `pos` (pos + len at most the size) by `str2`.
void tarn_string_replace_at(TarnString* string, size_t pos, size_t len, const char* str2);
// Keeps the first `index` bytes.
void tarn_string_left(TarnString* string, size_t index);
// Drops the first `index` bytes.
void tarn_string_right(TarnString* string, size_t index);
// Drops from the end, then from the start, every byte found in `charac`.
void tarn_string_trim(TarnString* string, const char* charac);

#ifdef __cplusplus
}
#endif
