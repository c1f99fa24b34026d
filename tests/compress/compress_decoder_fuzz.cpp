// Fuzz target: arbitrary bytes as a gzip file or a heatshrink stream,
// through the stream decoders.
//
// Input, first byte: bit 0 chooses heatshrink (else gzip); for heatshrink
// bits 1-3 choose the layout; bits 4-7 choose the size of the source's
// pieces and of the reads. The rest is the compressed data.
//
// The decoder is driven the way an archive reader drives it: reads of
// varying sizes and forward seeks, then a reset and a second pass. Every
// read must end (true or false), the position must grow by exactly what a
// read hands out and never by more than was asked, and the second pass
// must hand out the same bytes as the first. Output and reads are capped,
// so an expanding stream stays quick.
//
// The decoder's source is built into the target and runs without the
// runtime, which keeps every input to a plain function call: its memory
// comes from the C library here, a fatal check aborts and log lines are
// dropped.
#include "lib/toolbox/compress.h"

#include "core/check.h"
#include "core/log.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

constexpr size_t kOutputCap = 64 * 1024;
constexpr unsigned kMaxSteps = 2048;

struct Source {
    const uint8_t* data;
    size_t size;
    size_t pos;
    size_t chunk;
};

int32_t source_read(void* context, uint8_t* buffer, size_t size) {
    Source* source = static_cast<Source*>(context);
    const size_t n = std::min({size, source->chunk, source->size - source->pos});
    std::copy_n(source->data + source->pos, n, buffer);
    source->pos += n;
    return (int32_t)n;
}

void check(bool condition) {
    if(!condition) abort();
}

// One pass over the stream: the bytes handed out, with forward seeks over
// some stretches (those come out as zeros).
std::vector<uint8_t> pass(CompressStreamDecoder* decoder, size_t piece) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> buffer(piece);
    for(unsigned step = 0; out.size() < kOutputCap && step < kMaxSteps; step++) {
        const size_t before = compress_stream_decoder_tell(decoder);
        check(before == out.size());
        if(step % 7 == 3) {
            const size_t target = before + piece * 3 + 1;
            if(!compress_stream_decoder_seek(decoder, target)) break;
            check(compress_stream_decoder_tell(decoder) == target);
            out.resize(target, 0);
            continue;
        }
        const size_t want = 1 + (step * 131 + piece) % piece;
        if(!compress_stream_decoder_read(decoder, buffer.data(), want)) break;
        const size_t produced = compress_stream_decoder_tell(decoder) - before;
        check(produced > 0 && produced <= want);
        out.insert(out.end(), buffer.begin(), buffer.begin() + (long)produced);
    }
    return out;
}

} // namespace

void __tarn_crash_implementation(const char*) {
    abort();
}

void tarn_log_print_format(TarnLogLevel, const char*, const char*, ...) {
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if(size < 1) return 0;
    const uint8_t control = data[0];
    static const CompressConfigHeatshrink layouts[8] = {
        {4, 3, 16}, {8, 4, 64}, {8, 7, 1}, {10, 5, 512}, {11, 4, 100}, {13, 6, 16384}, {14, 8, 7}, {15, 14, 4096}};
    static const size_t chunks[4] = {1, 7, 512, 65536};
    static const size_t pieces[4] = {1, 100, 1024, 16384};
    const bool heatshrink = control & 1;
    const CompressConfigHeatshrink& layout = layouts[(control >> 1) & 7];

    {
        Source source = {data + 1, size - 1, 0, chunks[(control >> 4) & 3]};
        CompressStreamDecoder* decoder = compress_stream_decoder_alloc(
            heatshrink ? CompressTypeHeatshrink : CompressTypeGzip, &layout, source_read, &source);
        check(decoder != nullptr);
        const size_t piece = pieces[(control >> 6) & 3];
        const std::vector<uint8_t> first = pass(decoder, piece);

        check(compress_stream_decoder_reset(decoder));
        source.pos = 0;
        check(compress_stream_decoder_tell(decoder) == 0);
        const std::vector<uint8_t> second = pass(decoder, piece);
        check(first == second);
        compress_stream_decoder_free(decoder);
    }
    return 0;
}
