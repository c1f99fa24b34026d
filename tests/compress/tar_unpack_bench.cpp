// Benchmark: unpacking a 20 MiB archive of mixed file sizes onto a card
// image through the storage thread, as a plain tar (GNU tar), gzip-compressed
// (gzip -9) and heatshrink-compressed (our encoder), in MB/s of unpacked
// data; then the decoders alone over the same archive in memory, with
// heatshrink's speed as a ratio to zlib's inflate. Figures only; nothing
// here passes or fails.

#include "lib/toolbox/compress.h"
#include "lib/toolbox/tar/tar_archive.h"
#include "tests/compress/support/archive_support.h"
#include "tests/storage/support/storage_harness.h"
#include "tests/toolbox/support/toolbox_card.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

using namespace archive_support;

namespace {

using Clock = std::chrono::steady_clock;

// Total bytes of file contents; the last file is trimmed so the sum lands on exactly 20 << 20 =
// 20,971,520 bytes.
constexpr size_t kArchiveData = 20u << 20;
// Used both to build the heatshrink archive and to configure its decoder in decode_seconds, so the
// two stay in step.
constexpr uint8_t kWindow = 13;
constexpr uint8_t kLookahead = 6;
// Each figure is the fastest of this many rounds.
constexpr int kRounds = 3;

// Files from a few hundred bytes to 2 MiB in eight folders, text, noise and
// zeros mixed, 20 MiB in all.
Tree bench_tree() {
    static const size_t sizes[] = {180, 1500, 4096, 12000, 40000, 130000, 600000, 2000000};
    Tree tree;
    size_t total = 0;
    // File i goes into folder i % 8 with size sizes[i % 8]; one full cycle of eight files adds
    // 2,787,776 bytes, so the loop runs through about seven and a half cycles.
    for(uint32_t i = 0; total < kArchiveData; i++) {
        const std::string folder = "folder" + std::to_string(i % 8) + "/";
        // Later cycles assign the same folder key again and leave one entry per folder, which is
        // why main subtracts 8 from tree.size() to count files.
        tree[folder] = "";
        // Clamping the final file makes total reach kArchiveData exactly, which ends the loop.
        const size_t size = std::min(sizes[i % 8], kArchiveData - total);
        tree[folder + "file" + std::to_string(i)] = to_string(mixed_data(size, i));
        total += size;
    }
    return tree;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Source {
    const Bytes* data;
    size_t pos;
};

// Read callback over an in-memory buffer: copies up to size bytes from pos and returns 0 once pos
// reaches the end; pos must not pass data->size().
int32_t memory_read(void* context, uint8_t* buffer, size_t size) {
    Source* source = static_cast<Source*>(context);
    const size_t n = std::min(size, source->data->size() - source->pos);
    std::copy_n(source->data->begin() + (long)source->pos, n, buffer);
    source->pos += n;
    return (int32_t)n;
}

// Best time of kRounds decodes of the whole archive in 16 KiB reads.
double decode_seconds(CompressType type, const Bytes& compressed, size_t header, size_t expected) {
    const CompressConfigHeatshrink config = {kWindow, kLookahead, 0x4000};
    Bytes out(0x4000);
    double best = 1e9;
    for(int round = 0; round < kRounds; round++) {
        // The header offset skips the heatshrink stream header so reading starts at the payload;
        // gzip passes 0.
        Source source = {&compressed, header};
        // A fresh decoder per round restarts both stream state and position; the clock starts
        // after allocation, so allocation is not timed.
        CompressStreamDecoder* decoder = compress_stream_decoder_alloc(type, &config, memory_read, &source);
        const Clock::time_point start = Clock::now();
        size_t done = 0;
        while(done < expected) {
            const size_t want = std::min(out.size(), expected - done);
            // A failed read ends the round instead of looping forever; the shortfall is reported
            // below.
            if(!compress_stream_decoder_read(decoder, out.data(), want)) break;
            // Progress comes from the decoder's own position rather than from want, so a short
            // read is still counted correctly.
            done = compress_stream_decoder_tell(decoder);
        }
        best = std::min(best, seconds_since(start));
        if(done != expected) std::printf("decoder stopped at %zu of %zu bytes\n", done, expected);
        compress_stream_decoder_free(decoder);
    }
    return best;
}

} // namespace

int main() {
    storage_harness::TempDir host;
    const Tree tree = bench_tree();
    make_host_tree(host.path("src"), tree);
    // Sorting by name keeps member order the same between runs.
    if(!sh("tar -C '" + host.path("src") + "' --sort=name -cf '" + host.path("bench.tar") + "' .")) return 1;
    const Bytes tar = read_host_file(host.path("bench.tar"));

    struct Form {
        const char* name;
        Bytes archive;
        TarOpenMode mode;
    };
    Form forms[] = {
        {"plain tar", tar, TarOpenModeRead},
        {"gzip -9", gzip_compress(tar), TarOpenModeReadGzip},
        {"heatshrink 13/6", heatshrink_archive(tar, kWindow, kLookahead), TarOpenModeReadHeatshrink},
    };
    // Decimal megabytes of the plain tar; every rate divides this by the time taken, so all forms
    // are measured in unpacked data.
    const double mb = (double)tar.size() / 1e6;
    std::printf("archive: %zu files, %.1f MB of tar\n\n", tree.size() - 8, mb);
    std::printf("%-18s %12s %14s\n", "form", "size (MB)", "unpack (MB/s)");

    toolbox_card::run([&](Storage* storage) {
        for(Form& form : forms) {
            card_write(storage, "/ext/bench_archive", form.archive);
            double best = 1e9;
            for(int round = 0; round < kRounds; round++) {
                // Each round unpacks into a newly made, empty folder, which is removed again after
                // the round.
                storage_simply_mkdir(storage, "/ext/bench_out");
                TarArchive* archive = tar_archive_alloc(storage);
                const Clock::time_point start = Clock::now();
                // The timed span covers both opening and unpacking; a failed open skips the
                // unpack.
                const bool ok = tar_archive_open(archive, "/ext/bench_archive", form.mode) &&
                                tar_archive_unpack_to(archive, "/ext/bench_out", nullptr);
                best = std::min(best, seconds_since(start));
                tar_archive_free(archive);
                if(!ok) std::printf("%s: unpack failed\n", form.name);
                card_remove_tree(storage, "/ext/bench_out");
            }
            std::printf("%-18s %12.2f %14.1f\n", form.name, (double)form.archive.size() / 1e6, mb / best);
        }
        storage_common_remove(storage, "/ext/bench_archive");

        // Indices follow the order of forms: 1 is gzip, 2 is heatshrink.
        const double inflate = decode_seconds(CompressTypeGzip, forms[1].archive, 0, tar.size());
        const double heatshrink =
            decode_seconds(CompressTypeHeatshrink, forms[2].archive, sizeof(HeatshrinkStreamHeader), tar.size());
        std::printf("\ndecoding alone, in memory, 16 KiB reads:\n");
        std::printf("%-18s %14.1f MB/s\n", "inflate", mb / inflate);
        std::printf("%-18s %14.1f MB/s\n", "heatshrink 13/6", mb / heatshrink);
        // Above 1 means heatshrink decodes faster than inflate; for example 0.50 s against 0.25 s
        // prints 2.00.
        std::printf("heatshrink / inflate speed: %.2f\n", inflate / heatshrink);
    });
    return 0;
}
