// Fuzz target: arbitrary bytes as a tar archive. The walk must end (with
// success or an error code), never seek backwards after its rewind, hand
// out only NUL-terminated names within the limit and never more data than
// an entry holds.
#include "lib/microtar/microtar.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct Stream {
    const uint8_t* data;
    size_t size;
    size_t pos;
    uint32_t last_seek;
    int seeks;
};

int fz_read(void* s, void* out, uint32_t n) {
    auto* st = static_cast<Stream*>(s);
    if(st->pos > st->size || n > st->size - st->pos) return MTAR_EREADFAIL;
    memcpy(out, st->data + st->pos, n);
    st->pos += n;
    return static_cast<int>(n);
}

int fz_seek(void* s, uint32_t offset) {
    auto* st = static_cast<Stream*>(s);
    if(st->seeks++ > 0 && offset < st->last_seek) abort(); // backwards after the rewind
    st->last_seek = offset;
    if(offset > st->size) return MTAR_ESEEKFAIL;
    st->pos = offset;
    return 0;
}

const mtar_ops kOps = {fz_read, nullptr, fz_seek, nullptr};

int on_entry(mtar_t* tar, const mtar_header_t* h, void*) {
    if(strnlen(h->name, sizeof h->name) > MTAR_NAME_MAX) abort();
    if(strnlen(h->linkname, sizeof h->linkname) > MTAR_NAME_MAX) abort();
    uint8_t buf[700];
    uint64_t total = 0;
    while(!mtar_eof_data(tar)) {
        int n = mtar_read_data(tar, buf, 1 + (total % sizeof buf));
        if(n < 0) return n;
        if(n == 0) abort(); // data left but nothing read
        total += static_cast<uint32_t>(n);
    }
    if(total != h->size) abort();
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Stream st{data, size, 0, 0, 0};
    mtar_t tar;
    if(mtar_init(&tar, MTAR_READ, &kOps, &st) != MTAR_ESUCCESS) abort();
    int r = mtar_foreach(&tar, on_entry, nullptr);
    if(r > 0) abort(); // the callback never stops the walk with a positive code
    mtar_close(&tar);
    return 0;
}
