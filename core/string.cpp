// TarnString: a growable NUL-terminated byte string.
//
// Up to 6 bytes (plus the terminator) live inside the object; a longer text
// moves to a heap block. The object remembers which form it has in its last
// member: the inline length, or kHeapForm.

#include "core/string.h"

#include <stdlib.h>
#include <string.h>

#include "core/check.h"
#include "lib/printf/printf.h"

namespace {

// Inline text holds at most 6 bytes, so an inline length never reaches kHeapForm.
constexpr size_t kInlineCapacity = 7; // 6 bytes and the terminator
// Stored in inline_size to mark the heap form; no inline length can equal it.
constexpr uint8_t kHeapForm = 0xFF;

} // namespace

// The heap pointer, size and capacity share storage with the inline text, so switching forms
// overwrites one with the other. inline_size lies outside the union and is the only marker of
// which form is live.
struct TarnString {
    union {
        struct {
            char* pointer;
            size_t size;
            size_t alloc; // capacity, terminator included
        } heap;
        char text[kInlineCapacity];
    } data;
    uint8_t inline_size; // length of the inline text, or kHeapForm
};

namespace {

bool is_heap(const TarnString* s) {
    return s->inline_size == kHeapForm;
}

char* text_of(TarnString* s) {
    return is_heap(s) ? s->data.heap.pointer : s->data.text;
}

const char* text_of(const TarnString* s) {
    return is_heap(s) ? s->data.heap.pointer : s->data.text;
}

size_t size_of(const TarnString* s) {
    return is_heap(s) ? s->data.heap.size : s->inline_size;
}

size_t capacity_of(const TarnString* s) {
    return is_heap(s) ? s->data.heap.alloc : kInlineCapacity;
}

// Writes the terminator before recording the length, so the capacity must already exceed size.
void set_size(TarnString* s, size_t size) {
    text_of(s)[size] = '\0';
    if(is_heap(s)) {
        s->data.heap.size = size;
    } else {
        s->inline_size = (uint8_t)size;
    }
}

// Moves the text into a heap block of exactly `alloc` bytes (alloc must hold
// the text and its terminator).
void resize_block(TarnString* s, size_t alloc) {
    // From heap to heap the block is reallocated to exactly alloc bytes, which can also shrink it.
    // An allocation failure aborts.
    if(is_heap(s)) {
        char* block = static_cast<char*>(realloc(s->data.heap.pointer, alloc));
        if(!block) abort();
        s->data.heap.pointer = block;
        s->data.heap.alloc = alloc;
    } else {
        char* block = static_cast<char*>(malloc(alloc));
        if(!block) abort();
        // The inline length is read and the text copied before the heap fields are written, since
        // those fields overlay the inline bytes.
        size_t size = s->inline_size;
        memcpy(block, s->data.text, size + 1);
        s->data.heap.pointer = block;
        s->data.heap.size = size;
        s->data.heap.alloc = alloc;
        s->inline_size = kHeapForm;
    }
}

// Makes room for `needed` bytes (text plus terminator): grows to
// needed + needed/2 when the capacity is smaller.
void ensure_capacity(TarnString* s, size_t needed) {
    if(capacity_of(s) >= needed) return;
    // For example, needing 20 bytes grows the block to 30, so repeated single appends do not
    // reallocate every time.
    size_t grown = needed + needed / 2;
    if(grown < needed) abort(); // the size overflowed
    resize_block(s, grown);
}

// True when `p` points into the string's own storage.
bool points_into(const TarnString* s, const char* p) {
    const char* base = text_of(s);
    // Compares against the whole capacity, not just the length, so a pointer past the terminator
    // inside the block also counts.
    return p >= base && p < base + capacity_of(s);
}

// Appends `length` bytes from `source`, which may lie inside the string.
void append_bytes(TarnString* s, const char* source, size_t length) {
    size_t size = size_of(s);
    // Rejects a total that wraps around size_t.
    if(size + 1 + length < size) abort();
    if(points_into(s, source)) {
        // The offset is taken before growing, because the block may move and source would then
        // point into freed memory.
        size_t offset = (size_t)(source - text_of(s));
        ensure_capacity(s, size + length + 1);
        source = text_of(s) + offset;
    } else {
        ensure_capacity(s, size + length + 1);
    }
    // memmove is used because a source inside the string may overlap the destination.
    memmove(text_of(s) + size, source, length);
    set_size(s, size + length);
}

bool byte_in_set(char c, const char* set, size_t set_length) {
    return memchr(set, c, set_length) != nullptr;
}

} // namespace

// A new string starts inline and empty.
TarnString* tarn_string_alloc(void) {
    auto* s = static_cast<TarnString*>(malloc(sizeof(TarnString)));
    s->data.text[0] = '\0';
    s->inline_size = 0;
    return s;
}

TarnString* tarn_string_alloc_set_str(const char* cstr) {
    TarnString* s = tarn_string_alloc();
    tarn_string_set_str(s, cstr);
    return s;
}

TarnString* tarn_string_alloc_printf(const char* format, ...) {
    TarnString* s = tarn_string_alloc();
    va_list args;
    va_start(args, format);
    tarn_string_vprintf(s, format, args);
    va_end(args);
    return s;
}

TarnString* tarn_string_alloc_vprintf(const char* format, va_list args) {
    TarnString* s = tarn_string_alloc();
    tarn_string_vprintf(s, format, args);
    return s;
}

void tarn_string_free(TarnString* s) {
    tarn_assert(s);
    if(is_heap(s)) {
        free(s->data.heap.pointer);
    }
    free(s);
}

// Frees any heap block and returns to the empty inline form.
void tarn_string_reset(TarnString* s) {
    tarn_assert(s);
    if(is_heap(s)) {
        free(s->data.heap.pointer);
    }
    s->data.text[0] = '\0';
    s->inline_size = 0;
}

void tarn_string_reserve(TarnString* s, size_t alloc) {
    tarn_assert(s);
    size_t size = size_of(s);
    // Never below the current text plus its terminator: reserving 0 on a 10-byte heap string gives
    // 11.
    size_t capacity = alloc > size + 1 ? alloc : size + 1;
    // When that fits inline, a heap string moves back inside the object. The block pointer is
    // saved first because copying the text overwrites it.
    if(capacity <= kInlineCapacity) {
        if(is_heap(s)) {
            char* block = s->data.heap.pointer;
            memcpy(s->data.text, block, size + 1);
            s->inline_size = (uint8_t)size;
            free(block);
        }
        return;
    }
    // A heap string is resized to exactly this capacity, which may shrink it, and an inline string
    // moves to the heap.
    if(capacity != capacity_of(s) || !is_heap(s)) {
        resize_block(s, capacity);
    }
}

size_t tarn_string_size(const TarnString* s) {
    tarn_assert(s);
    return size_of(s);
}

bool tarn_string_empty(const TarnString* s) {
    tarn_assert(s);
    return size_of(s) == 0;
}

char tarn_string_get_char(const TarnString* s, size_t index) {
    tarn_assert(s);
    tarn_assert(index < size_of(s));
    return text_of(s)[index];
}

const char* tarn_string_get_cstr(const TarnString* s) {
    tarn_assert(s);
    return text_of(s);
}

int tarn_string_cmp(const TarnString* s1, const TarnString* s2) {
    tarn_assert(s1);
    tarn_assert(s2);
    return strcmp(text_of(s1), text_of(s2));
}

int tarn_string_cmp_str(const TarnString* s, const char* str) {
    tarn_assert(s);
    tarn_assert(str);
    return strcmp(text_of(s), str);
}

bool tarn_string_start_with_str(const TarnString* s, const char* str) {
    tarn_assert(s);
    tarn_assert(str);
    // Compares only strlen(str) bytes, so an empty prefix always matches.
    return strncmp(text_of(s), str, strlen(str)) == 0;
}

bool tarn_string_end_with_str(const TarnString* s, const char* str) {
    tarn_assert(s);
    tarn_assert(str);
    size_t size = size_of(s);
    size_t length = strlen(str);
    // The length test comes first, so size - length cannot wrap.
    return length <= size && memcmp(text_of(s) + size - length, str, length) == 0;
}

size_t tarn_string_search_str(const TarnString* s, const char* needle, size_t start) {
    tarn_assert(s);
    tarn_assert(needle);
    tarn_assert(start <= size_of(s));
    const char* text = text_of(s);
    // Searches from start up to the terminator and returns the match as an offset from the
    // beginning of the text, not from start.
    const char* found = strstr(text + start, needle);
    return found ? (size_t)(found - text) : TARN_STRING_FAILURE;
}

size_t tarn_string_search_char(const TarnString* s, char c, size_t start) {
    tarn_assert(s);
    tarn_assert(start <= size_of(s));
    const char* text = text_of(s);
    const char* found = strchr(text + start, c);
    return found ? (size_t)(found - text) : TARN_STRING_FAILURE;
}

size_t tarn_string_search_rchar(const TarnString* s, char c, size_t start) {
    tarn_assert(s);
    tarn_assert(start <= size_of(s));
    const char* text = text_of(s);
    // Finds the last occurrence at or after start.
    const char* found = strrchr(text + start, c);
    return found ? (size_t)(found - text) : TARN_STRING_FAILURE;
}

void tarn_string_set(TarnString* s, const TarnString* source) {
    tarn_assert(s);
    tarn_assert(source);
    // Setting a string to itself leaves it unchanged.
    if(s == source) return;
    tarn_string_set_str(s, text_of(source));
}

void tarn_string_set_str(TarnString* s, const char* cstr) {
    tarn_assert(s);
    tarn_assert(cstr);
    size_t length = strlen(cstr);
    if(points_into(s, cstr)) {
        // A tail of the string itself: it fits where it is.
        memmove(text_of(s), cstr, length);
    } else {
        ensure_capacity(s, length + 1);
        memcpy(text_of(s), cstr, length);
    }
    set_size(s, length);
}

void tarn_string_push_back(TarnString* s, char c) {
    tarn_assert(s);
    // The text never holds an embedded NUL: appending one changes nothing.
    if(c == '\0') return;
    append_bytes(s, &c, 1);
}

void tarn_string_cat(TarnString* s, const TarnString* s2) {
    tarn_assert(s);
    tarn_assert(s2);
    // When s2 is s, append_bytes sees the source inside s and keeps it valid across growth, so a
    // string can be appended to itself.
    append_bytes(s, text_of(s2), size_of(s2));
}

void tarn_string_cat_str(TarnString* s, const char* str) {
    tarn_assert(s);
    tarn_assert(str);
    append_bytes(s, str, strlen(str));
}

int tarn_string_vprintf(TarnString* s, const char* format, va_list args) {
    tarn_assert(s);
    tarn_assert(format);
    size_t capacity = capacity_of(s);
    va_list first;
    // Each pass formats from its own copy of args, because a va_list consumed by one formatting
    // call cannot be reused.
    va_copy(first, args);
    int result = printf_vsnprintf(text_of(s), capacity, format, first);
    va_end(first);

    // A result of 7 for the 7-byte inline buffer means the text was cut: it needs 8 bytes with the
    // terminator, so the string grows to 12 bytes and formats again.
    if(result > 0 && (size_t)result + 1 > capacity) {
        // It did not fit: grow and format again.
        ensure_capacity(s, (size_t)result + 1);
        va_list second;
        va_copy(second, args);
        result = printf_vsnprintf(text_of(s), capacity_of(s), format, second);
        va_end(second);
    }

    // A negative result leaves an empty string.
    set_size(s, result < 0 ? 0 : (size_t)result);
    return result;
}

int tarn_string_printf(TarnString* s, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = tarn_string_vprintf(s, format, args);
    va_end(args);
    return result;
}

int tarn_string_cat_vprintf(TarnString* s, const char* format, va_list args) {
    tarn_assert(s);
    // Formats into a temporary string and appends it, so the returned count covers only the
    // appended part.
    TarnString* part = tarn_string_alloc();
    int result = tarn_string_vprintf(part, format, args);
    tarn_string_cat(s, part);
    tarn_string_free(part);
    return result;
}

int tarn_string_cat_printf(TarnString* s, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = tarn_string_cat_vprintf(s, format, args);
    va_end(args);
    return result;
}

void tarn_string_replace_at(TarnString* s, size_t pos, size_t len, const char* str2) {
    tarn_assert(s);
    tarn_assert(str2);
    size_t size = size_of(s);
    tarn_assert(pos <= size && len <= size - pos);

    // A replacement taken from the string itself is copied first: moving
    // the tail would overwrite it.
    TarnString* copy = nullptr;
    if(points_into(s, str2)) {
        copy = tarn_string_alloc_set_str(str2);
        str2 = text_of(copy);
    }

    size_t length = strlen(str2);
    // For example, "hello" with pos 1, len 3 and "EY" gives new size 4: the tail "o" moves to
    // offset 3 and the result is "hEYo".
    size_t new_size = size - len + length;
    ensure_capacity(s, new_size + 1);
    // Taken after ensure_capacity, which may move the block.
    char* text = text_of(s);
    // The tail moves before the replacement is copied in, so the tail is not overwritten.
    memmove(text + pos + length, text + pos + len, size - pos - len);
    memcpy(text + pos, str2, length);
    set_size(s, new_size);

    if(copy) tarn_string_free(copy);
}

void tarn_string_left(TarnString* s, size_t index) {
    tarn_assert(s);
    // An index at or past the end leaves the string unchanged.
    if(index < size_of(s)) {
        set_size(s, index);
    }
}

void tarn_string_right(TarnString* s, size_t index) {
    tarn_assert(s);
    size_t size = size_of(s);
    // Dropping the whole length or more empties the string.
    if(index >= size) {
        set_size(s, 0);
        return;
    }
    char* text = text_of(s);
    memmove(text, text + index, size - index);
    set_size(s, size - index);
}

void tarn_string_trim(TarnString* s, const char* charac) {
    tarn_assert(s);
    tarn_assert(charac);
    // An empty set matches no byte and leaves the string unchanged.
    size_t set_length = strlen(charac);
    char* text = text_of(s);
    size_t size = size_of(s);
    // The end is trimmed first, so the leading scan stops at the new end; "  ab " trimmed of " "
    // becomes "ab".
    while(size > 0 && byte_in_set(text[size - 1], charac, set_length)) {
        size--;
    }
    size_t first = 0;
    while(first < size && byte_in_set(text[first], charac, set_length)) {
        first++;
    }
    if(first > 0) {
        memmove(text, text + first, size - first);
    }
    set_size(s, size - first);
}
