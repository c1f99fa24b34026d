#include "lib/toolbox/update_lib/resource_manifest.h"

#include "core/check.h"
#include "core/log.h"
#include "lib/toolbox/hex.h"
#include "lib/toolbox/strint.h"
#include "lib/toolbox/stream/buffered_file_stream.h"

#include <stdlib.h>
#include <string.h>

namespace {

constexpr const char* TAG = "ResManifest";

constexpr const char* kTrimmed = " \t\r\n";
// The hash's digits before the first colon of a File line.
constexpr size_t kHashDigits = RESOURCE_MANIFEST_HASH_SIZE * 2;

enum class Line {
    Entry, // the entry is filled
    Skip,  // not an entry: passed over
    Stop,  // a File line whose size is not a number: the reading ends
};

void reset_entry(ResourceManifestEntry* entry) {
    tarn_string_reset(entry->name);
    entry->type = ResourceManifestEntryTypeUnknown;
    entry->size = 0;
    memset(entry->hash, 0, sizeof(entry->hash));
}

// `rest`: the line after its letter and separator.
Line parse_file_line(const char* rest, ResourceManifestEntry* entry) {
    const char* colon = strchr(rest, ':');
    if(!colon || (size_t)(colon - rest) != kHashDigits) return Line::Skip;

    char digits[kHashDigits + 1];
    memcpy(digits, rest, kHashDigits);
    digits[kHashDigits] = '\0';
    // Conversion stops at the first pair that is not two hex digits.
    if(!hex_chars_to_uint8(digits, entry->hash)) return Line::Skip;

    char* end = nullptr;
    uint32_t size = 0;
    if(strint_to_uint32(colon + 1, &end, &size, 10) != StrintParseNoError) return Line::Stop;
    // The path follows the colon that ends the size; without one the line
    // has no path and is not an entry.
    if(*end != ':') return Line::Skip;

    entry->type = ResourceManifestEntryTypeFile;
    entry->size = size;
    tarn_string_set_str(entry->name, end + 1);
    return Line::Entry;
}

// Parses the line in `linebuf` into the reader's entry.
Line parse_line(ResourceManifestReader* reader) {
    TarnString* line = reader->linebuf;
    ResourceManifestEntry* entry = &reader->entry;
    reset_entry(entry);

    tarn_string_trim(line, kTrimmed);
    if(tarn_string_empty(line)) return Line::Skip;

    const char* text = tarn_string_get_cstr(line);
    // The letter and its separator are dropped; a lone letter leaves nothing.
    const char* rest = tarn_string_size(line) >= 2 ? text + 2 : text + tarn_string_size(line);
    switch(text[0]) {
    case 'V':
        entry->type = ResourceManifestEntryTypeVersion;
        break;
    case 'T':
        entry->type = ResourceManifestEntryTypeTimestamp;
        break;
    case 'D':
        entry->type = ResourceManifestEntryTypeDirectory;
        break;
    case 'F':
        return parse_file_line(rest, entry);
    default:
        return Line::Skip;
    }
    tarn_string_set_str(entry->name, rest);
    return Line::Entry;
}

constexpr size_t kScanSize = 512;

bool seek_to(Stream* stream, size_t position) {
    return stream_seek(stream, (int32_t)position, StreamOffsetFromStart);
}

bool scan_holds(const ResourceManifestReader* reader, size_t from, size_t to) {
    return reader->scan_size > 0 && from >= reader->scan_start && to <= reader->scan_start + reader->scan_size;
}

// Loads the block of the file that ends at `end` (exclusive).
bool scan_load(ResourceManifestReader* reader, size_t end) {
    const size_t start = end > kScanSize ? end - kScanSize : 0;
    reader->scan_size = 0;
    if(!seek_to(reader->stream, start)) return false;
    if(stream_read(reader->stream, reader->scan, end - start) != end - start) return false;
    reader->scan_start = start;
    reader->scan_size = end - start;
    return true;
}

// The start of the line that ends just before `end` (a line start or the
// end of the file, above 0): one past the nearest line feed before the
// byte at end - 1, which closes that very line.
bool line_start_before(ResourceManifestReader* reader, size_t end, size_t* start) {
    size_t limit = end - 1; // bytes before this are looked at
    while(limit > 0) {
        if(!scan_holds(reader, limit - 1, limit) && !scan_load(reader, limit)) return false;
        for(size_t at = limit; at-- > reader->scan_start;) {
            if(reader->scan[at - reader->scan_start] == '\n') {
                *start = at + 1;
                return true;
            }
        }
        limit = reader->scan_start;
    }
    *start = 0;
    return true;
}

// The line [start, end) into `linebuf` the way stream_read_line hands it
// out going forward (carriage returns and NUL bytes dropped, cut at the
// line bound); the stream then stands after it. False when the file could
// not be read there; a line with nothing left in it comes out empty.
bool read_line_at(ResourceManifestReader* reader, size_t start, size_t end) {
    const size_t taken = end - start < STREAM_READ_LINE_MAX ? end - start : STREAM_READ_LINE_MAX;
    if(scan_holds(reader, start, end)) {
        tarn_string_reset(reader->linebuf);
        for(size_t at = start; at < end; at++) {
            const char c = (char)reader->scan[at - reader->scan_start];
            if(c != '\r') tarn_string_push_back(reader->linebuf, c);
        }
        return seek_to(reader->stream, start + taken);
    }
    if(!seek_to(reader->stream, start)) return false;
    // Only a last line without a line feed can read as nothing.
    stream_read_line(reader->stream, reader->linebuf);
    return true;
}

// A line longer than stream_read_line hands out whole (its bytes with the
// line feed) is no entry in either direction: read forward it would come
// in pieces, the later ones read as lines of their own.
void warn_overlong(size_t start) {
    TARN_LOG_W(TAG, "Line at byte %zu is longer than %u bytes: passed over", start, (unsigned)STREAM_READ_LINE_MAX);
}

bool ends_line(const TarnString* line) {
    const size_t size = tarn_string_size(line);
    return size > 0 && tarn_string_get_char(line, size - 1) == '\n';
}

// After stream_read_line handed out the bytes [start, tell): whether they
// are the first piece of an overlong line; if so, the rest of that line is
// read and dropped. A piece of the full bound that does not end a line is
// such a start, unless the file ends right after it.
bool skip_overlong(Stream* stream, TarnString* line, size_t start) {
    if(stream_tell(stream) - start < STREAM_READ_LINE_MAX || ends_line(line)) return false;
    if(stream_tell(stream) >= stream_size(stream)) return false;
    while(stream_read_line(stream, line) && !ends_line(line)) {
    }
    warn_overlong(start);
    return true;
}

} // namespace

ResourceManifestReader* resource_manifest_reader_alloc(Storage* storage) {
    ResourceManifestReader* reader = static_cast<ResourceManifestReader*>(malloc(sizeof(ResourceManifestReader)));
    memset(reader, 0, sizeof(*reader));
    reader->storage = storage;
    reader->stream = buffered_file_stream_alloc(storage);
    reader->linebuf = tarn_string_alloc();
    reader->entry.name = tarn_string_alloc();
    reader->entry.type = ResourceManifestEntryTypeUnknown;
    reader->entry_line_start = 0;
    reader->scan = static_cast<uint8_t*>(malloc(kScanSize));
    reader->scan_size = 0;
    return reader;
}

void resource_manifest_reader_free(ResourceManifestReader* resource_manifest) {
    tarn_assert(resource_manifest);
    tarn_string_free(resource_manifest->linebuf);
    tarn_string_free(resource_manifest->entry.name);
    free(resource_manifest->scan);
    buffered_file_stream_close(resource_manifest->stream);
    stream_free(resource_manifest->stream);
    free(resource_manifest);
}

bool resource_manifest_reader_open(ResourceManifestReader* resource_manifest, const char* filename) {
    tarn_assert(resource_manifest);
    tarn_check(filename);
    resource_manifest->entry_line_start = 0;
    resource_manifest->scan_size = 0;
    return buffered_file_stream_open(resource_manifest->stream, filename, FSAM_READ, FSOM_OPEN_EXISTING);
}

ResourceManifestEntry* resource_manifest_reader_next(ResourceManifestReader* resource_manifest) {
    tarn_assert(resource_manifest);
    Stream* stream = resource_manifest->stream;
    reset_entry(&resource_manifest->entry);

    for(;;) {
        const size_t start = stream_tell(stream);
        if(!stream_read_line(stream, resource_manifest->linebuf)) {
            resource_manifest->entry_line_start = stream_size(stream);
            return nullptr;
        }
        if(skip_overlong(stream, resource_manifest->linebuf, start)) continue;
        switch(parse_line(resource_manifest)) {
        case Line::Entry:
            resource_manifest->entry_line_start = start;
            return &resource_manifest->entry;
        case Line::Skip:
            break;
        case Line::Stop:
            // Stay on the bad line: further calls end here too, and a
            // backward walk starts with the entry before it.
            seek_to(stream, start);
            resource_manifest->entry_line_start = start;
            reset_entry(&resource_manifest->entry);
            return nullptr;
        }
    }
}

ResourceManifestEntry* resource_manifest_reader_previous(ResourceManifestReader* resource_manifest) {
    tarn_assert(resource_manifest);
    Stream* stream = resource_manifest->stream;
    const size_t position = stream_tell(stream);

    // Lines are looked at one by one toward the start, each strictly before
    // the last, so every entry line is visited once and the walk always
    // reaches the start of the file.
    size_t before = resource_manifest->entry_line_start;
    while(before > 0) {
        size_t start;
        if(!line_start_before(resource_manifest, before, &start)) break;
        if(before - start > STREAM_READ_LINE_MAX) {
            warn_overlong(start);
            before = start;
            continue;
        }
        if(!read_line_at(resource_manifest, start, before)) break;
        const Line line = parse_line(resource_manifest);
        if(line == Line::Entry) {
            // The stream stands right after the entry's line, as after next.
            resource_manifest->entry_line_start = start;
            return &resource_manifest->entry;
        }
        if(line == Line::Stop) break;
        before = start;
    }

    reset_entry(&resource_manifest->entry);
    seek_to(stream, position);
    return nullptr;
}

bool resource_manifest_rewind(ResourceManifestReader* resource_manifest) {
    tarn_assert(resource_manifest);
    resource_manifest->entry_line_start = 0;
    return stream_seek(resource_manifest->stream, 0, StreamOffsetFromStart);
}
