// Stream decoders over an in-memory source: gzip files made by the gzip
// program and heatshrink streams made by our encoder, decoded in pieces of
// every kind of size; the end of the stream, source failures, damaged
// data, forward seeks and resets.

#include "lib/toolbox/compress.h"
#include "tests/compress/support/archive_support.h"
#include "tests/storage/support/storage_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using namespace archive_support;

namespace {

// Compressed input served in pieces of at most `chunk` bytes; `fail_at`
// makes that call (counted from 1) report an error.
struct Source {
    Bytes data;
    size_t chunk = SIZE_MAX;
    size_t pos = 0;
    int calls = 0;
    int fail_at = 0;
    int32_t fail_value = -1;

    void rewind() {
        pos = 0;
    }
};

int32_t source_read(void* context, uint8_t* buffer, size_t size) {
    Source* source = static_cast<Source*>(context);
    if(++source->calls == source->fail_at) return source->fail_value;
    const size_t n = std::min({size, source->chunk, source->data.size() - source->pos});
    std::copy_n(source->data.begin() + (long)source->pos, n, buffer);
    source->pos += n;
    return (int32_t)n;
}

struct Format {
    const char* name;
    CompressType type;
    CompressConfigHeatshrink config; // heatshrink only
};

const Format kGzip = {"gzip", CompressTypeGzip, {}};
const Format kHeatshrink = {"heatshrink 8/4", CompressTypeHeatshrink, {8, 4, 512}};

Bytes compress(const Format& format, const Bytes& data) {
    if(format.type == CompressTypeGzip) return gzip_compress(data);
    return heatshrink_encode(data, (uint8_t)format.config.window_sz2, (uint8_t)format.config.lookahead_sz2);
}

CompressStreamDecoder* make_decoder(const Format& format, Source* source) {
    return compress_stream_decoder_alloc(format.type, &format.config, source_read, source);
}

// Decodes everything in pieces of `piece` bytes: the bytes produced, as
// told by the decoder's position.
Bytes decode_all(CompressStreamDecoder* decoder, size_t piece, size_t expected_size) {
    Bytes out;
    Bytes buffer(piece);
    while(out.size() < expected_size) {
        const size_t want = std::min(piece, expected_size - out.size());
        const size_t before = compress_stream_decoder_tell(decoder);
        if(!compress_stream_decoder_read(decoder, buffer.data(), want)) break;
        const size_t produced = compress_stream_decoder_tell(decoder) - before;
        out.insert(out.end(), buffer.begin(), buffer.begin() + (long)produced);
        if(produced == 0) break;
    }
    return out;
}

void in_runtime(std::function<void()> body) {
    storage_harness::run(std::move(body));
}

TEST(CompressTest, DecodesInPiecesOfAnySize) {
    struct Case {
        Format format;
        size_t source_chunk;
        size_t piece;
    };
    const Case cases[] = {
        {kGzip, SIZE_MAX, 100000},
        {kGzip, 1, 511},
        {kGzip, 8191, 1},
        {{"heatshrink 4/3", CompressTypeHeatshrink, {4, 3, 64}}, SIZE_MAX, 4096},
        {kHeatshrink, 1, 511},
        {{"heatshrink 10/5, 1-byte input buffer", CompressTypeHeatshrink, {10, 5, 1}}, 7, 1000},
        {{"heatshrink 13/6", CompressTypeHeatshrink, {13, 6, 16384}}, 16384, 16385},
        {{"heatshrink 15/14", CompressTypeHeatshrink, {15, 14, 300}}, 13, 3},
    };
    const Bytes data = mixed_data(70000, 7);
    in_runtime([&] {
        for(const Case& c : cases) {
            SCOPED_TRACE(std::string(c.format.name) + ", source chunk " + std::to_string(c.source_chunk) +
                         ", piece " + std::to_string(c.piece));
            Source source{compress(c.format, data), c.source_chunk};
            CompressStreamDecoder* decoder = make_decoder(c.format, &source);
            ASSERT_NE(decoder, nullptr);
            EXPECT_EQ(decode_all(decoder, c.piece, data.size()), data);
            EXPECT_EQ(compress_stream_decoder_tell(decoder), data.size());
            // Nothing is left: a further read fails instead of waiting.
            uint8_t byte;
            EXPECT_FALSE(compress_stream_decoder_read(decoder, &byte, 1));
            compress_stream_decoder_free(decoder);
        }
    });
}

// Asking for more than the rest of the stream: heatshrink fails the read
// (it produces all or nothing); gzip hands out the rest, and the next read
// fails.
TEST(CompressTest, ReadAcrossTheEnd) {
    const Bytes data = text_data(1000, 3);
    in_runtime([&] {
        for(const Format& format : {kGzip, kHeatshrink}) {
            SCOPED_TRACE(format.name);
            Source source{compress(format, data)};
            CompressStreamDecoder* decoder = make_decoder(format, &source);
            Bytes buffer(1500, 0xEE);
            ASSERT_TRUE(compress_stream_decoder_read(decoder, buffer.data(), 900));
            const bool across = compress_stream_decoder_read(decoder, buffer.data(), 200);
            if(format.type == CompressTypeGzip) {
                EXPECT_TRUE(across);
                EXPECT_EQ(compress_stream_decoder_tell(decoder), 1000u);
                EXPECT_TRUE(std::equal(data.begin() + 900, data.end(), buffer.begin()));
            } else {
                EXPECT_FALSE(across);
            }
            EXPECT_FALSE(compress_stream_decoder_read(decoder, buffer.data(), 1));
            compress_stream_decoder_free(decoder);
        }
    });
}

// A source that reports an error (a negative count, or more bytes than
// asked for) fails the read at once, wherever in the stream it happens.
TEST(CompressTest, SourceErrorsFailTheRead) {
    struct Case {
        Format format;
        int fail_at;
        int32_t value;
    };
    const Case cases[] = {
        {kGzip, 1, -1},
        {kGzip, 3, -5},
        {kGzip, 2, INT32_MAX},
        {kHeatshrink, 1, -1},
        {kHeatshrink, 4, INT32_MIN},
        {kHeatshrink, 2, 100000},
    };
    const Bytes data = noise_data(20000, 11);
    in_runtime([&] {
        for(const Case& c : cases) {
            SCOPED_TRACE(std::string(c.format.name) + ", call " + std::to_string(c.fail_at) + " gives " +
                         std::to_string(c.value));
            Source source{compress(c.format, data), 1000};
            source.fail_at = c.fail_at;
            source.fail_value = c.value;
            CompressStreamDecoder* decoder = make_decoder(c.format, &source);
            // Pieces smaller than a source chunk, so the failing call comes
            // in the middle of a run of good reads.
            Bytes out = decode_all(decoder, 100, data.size());
            EXPECT_LT(out.size(), data.size());
            EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
            EXPECT_EQ(source.calls, c.fail_at);
            compress_stream_decoder_free(decoder);
        }
    });
}

// Damaged or cut gzip files are errors, logged with zlib's reason; a cut
// heatshrink stream simply ends short.
TEST(CompressTest, DamagedStreams) {
    const Bytes data = mixed_data(50000, 5);
    const Bytes gz = gzip_compress(data);
    struct Case {
        const char* name;
        Format format;
        Bytes compressed;
        const char* log; // expected in the log, or null
    };
    Bytes bad_block = gz;
    bad_block[10] ^= 0xFF; // the first deflate block header
    Bytes bad_crc = gz;
    bad_crc[gz.size() - 8] ^= 0x01;
    Bytes bad_length = gz;
    bad_length[gz.size() - 1] ^= 0x01;
    Bytes bad_method = gz;
    bad_method[2] = 7;
    const Bytes hs = heatshrink_encode(data, 8, 4);
    const Case cases[] = {
        {"corrupt deflate data", kGzip, bad_block, "gz_read: inflate returned -3"},
        {"wrong data check", kGzip, bad_crc, "incorrect data check"},
        {"wrong length", kGzip, bad_length, "incorrect length check"},
        {"unknown method", kGzip, bad_method, "unknown compression method"},
        {"cut gzip file", kGzip, Bytes(gz.begin(), gz.begin() + (long)gz.size() / 2), "gz_read: inflate returned -5"},
        {"cut heatshrink stream", kHeatshrink, Bytes(hs.begin(), hs.begin() + (long)hs.size() / 2), nullptr},
    };
    in_runtime([&] {
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            storage_harness::log_clear();
            Source source{c.compressed};
            CompressStreamDecoder* decoder = make_decoder(c.format, &source);
            const Bytes out = decode_all(decoder, 4096, data.size() + 1);
            EXPECT_LE(out.size(), data.size());
            uint8_t byte;
            EXPECT_FALSE(compress_stream_decoder_read(decoder, &byte, 1));
            if(c.log) {
                EXPECT_NE(storage_harness::log_text().find(c.log), std::string::npos) << storage_harness::log_text();
            }
            compress_stream_decoder_free(decoder);
        }
    });
}

TEST(CompressTest, SeekForward) {
    const Bytes data = mixed_data(40000, 9);
    in_runtime([&] {
        for(const Format& format : {kGzip, kHeatshrink}) {
            SCOPED_TRACE(format.name);
            Source source{compress(format, data)};
            CompressStreamDecoder* decoder = make_decoder(format, &source);

            // To where it stands: nothing is read.
            EXPECT_TRUE(compress_stream_decoder_seek(decoder, 0));
            EXPECT_EQ(source.calls, 0);

            // Forward by more than a decoding step, then read what is there.
            for(size_t target : {size_t{1}, size_t{513}, size_t{5000}, size_t{39990}}) {
                ASSERT_TRUE(compress_stream_decoder_seek(decoder, target)) << target;
                EXPECT_EQ(compress_stream_decoder_tell(decoder), target);
                uint8_t bytes[10];
                ASSERT_TRUE(compress_stream_decoder_read(decoder, bytes, sizeof(bytes)));
                EXPECT_TRUE(std::equal(bytes, bytes + sizeof(bytes), data.begin() + (long)target)) << target;
            }
            // Past the end.
            storage_harness::log_clear();
            EXPECT_FALSE(compress_stream_decoder_seek(decoder, data.size() + 100));
            if(format.type == CompressTypeGzip) {
                EXPECT_NE(storage_harness::log_text().find("gz_read error"), std::string::npos);
            }
            compress_stream_decoder_free(decoder);
        }
    });
}

// After a reset (and a rewind of the source) the stream decodes from its
// start again, also once the source has reported its end.
TEST(CompressTest, ResetStartsOver) {
    const Bytes data = mixed_data(30000, 13);
    in_runtime([&] {
        for(const Format& format : {kGzip, kHeatshrink}) {
            SCOPED_TRACE(format.name);
            Source source{compress(format, data), 4000};
            CompressStreamDecoder* decoder = make_decoder(format, &source);
            for(size_t stop : {size_t{100}, data.size()}) {
                EXPECT_EQ(decode_all(decoder, 999, stop), Bytes(data.begin(), data.begin() + (long)stop));
                uint8_t byte;
                if(stop == data.size()) {
                    EXPECT_FALSE(compress_stream_decoder_read(decoder, &byte, 1));
                }
                ASSERT_TRUE(compress_stream_decoder_reset(decoder));
                source.rewind();
                EXPECT_EQ(compress_stream_decoder_tell(decoder), 0u);
                EXPECT_EQ(decode_all(decoder, 4096, data.size()), data) << "after stopping at " << stop;
                ASSERT_TRUE(compress_stream_decoder_reset(decoder));
                source.rewind();
            }
            compress_stream_decoder_free(decoder);
        }
    });
}

// Layouts the heatshrink decoder refuses give no decoder. The fields are
// 16-bit: 260 must not pass as the 4 its low byte holds.
TEST(CompressTest, RefusedHeatshrinkLayouts) {
    const CompressConfigHeatshrink refused[] = {
        {3, 2, 512},
        {16, 4, 512},
        {8, 8, 512},
        {8, 9, 512},
        {8, 2, 512},
        {260, 3, 512},
        {8, 260, 512},
        {8, 4, 0},
    };
    in_runtime([&] {
        Source source;
        for(const CompressConfigHeatshrink& config : refused) {
            EXPECT_EQ(compress_stream_decoder_alloc(CompressTypeHeatshrink, &config, source_read, &source), nullptr)
                << config.window_sz2 << "/" << config.lookahead_sz2 << ", input " << config.input_buffer_sz;
        }
        const CompressConfigHeatshrink smallest = {4, 3, 1};
        CompressStreamDecoder* decoder =
            compress_stream_decoder_alloc(CompressTypeHeatshrink, &smallest, source_read, &source);
        EXPECT_NE(decoder, nullptr);
        compress_stream_decoder_free(decoder);
    });
}

using CompressDeathTest = testing::Test;

TEST_F(CompressDeathTest, MisuseIsFatal) {
    EXPECT_EXIT(in_runtime([] {
                    Source source;
                    compress_stream_decoder_alloc(CompressTypeMax, nullptr, source_read, &source);
                }),
                testing::ExitedWithCode(3), "Unimplemented");

    for(const Format& format : {kGzip, kHeatshrink}) {
        EXPECT_EXIT(in_runtime([&] {
                        Source source{compress(format, text_data(5000, 1))};
                        CompressStreamDecoder* decoder = make_decoder(format, &source);
                        compress_stream_decoder_seek(decoder, 2000);
                        compress_stream_decoder_seek(decoder, 1999);
                    }),
                    testing::ExitedWithCode(3), "tarn_check failed")
            << "backward seek, " << format.name;
    }
}

} // namespace
