// Line reading over a file stream and over a buffered file stream, on a
// card image through the storage thread: the buffered stream turns one
// storage request per 32-byte block into one per 1024 bytes. Prints
// figures only.

#include "lib/toolbox/stream/buffered_file_stream.h"
#include "lib/toolbox/stream/file_stream.h"
#include "tests/toolbox/support/toolbox_card.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// A resource-list-like file: 2000 lines of 20 to 80 characters.
std::string listing() {
    std::string content;
    for(int i = 0; i < 2000; i++) {
        content += "/ext/apps_assets/folder" + std::to_string(i % 37) + "/" + std::string(10 + i % 60, 'f') + ".bin\n";
    }
    return content;
}

void read_lines(benchmark::State& state, bool buffered) {
    const std::string content = listing();
    toolbox_card::run([&](Storage* storage) {
        toolbox_card::write_file(storage, "/ext/bench_lines.txt", content);
        TarnString* line = tarn_string_alloc();
        for(auto _ : state) {
            Stream* stream = buffered ? buffered_file_stream_alloc(storage) : file_stream_alloc(storage);
            if(buffered) {
                buffered_file_stream_open(stream, "/ext/bench_lines.txt", FSAM_READ, FSOM_OPEN_EXISTING);
            } else {
                file_stream_open(stream, "/ext/bench_lines.txt", FSAM_READ, FSOM_OPEN_EXISTING);
            }
            size_t lines = 0;
            while(stream_read_line(stream, line)) lines++;
            benchmark::DoNotOptimize(lines);
            stream_free(stream);
        }
        tarn_string_free(line);
    });
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)content.size());
}

void BM_ReadLinesFileStream(benchmark::State& state) {
    read_lines(state, false);
}

void BM_ReadLinesBufferedStream(benchmark::State& state) {
    read_lines(state, true);
}

BENCHMARK(BM_ReadLinesFileStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadLinesBufferedStream)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
