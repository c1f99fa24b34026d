// The compact formatter against the C library's snprintf on the formats the
// firmware logs most. Prints the time per call of both and their ratio
// (ours / C library, in CPU time; below 1 means faster).

#include "lib/printf/printf.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

char buffer[256];

// The format as the engines see it at run time: hidden from the compiler,
// which would otherwise turn some C library calls into plain copies.
const char* hidden(const char* format) {
    asm volatile("" : "+r"(format));
    return format;
}

// Each case formats one typical line; `Engine` picks the formatter.
template <int (*Engine)(char*, size_t, const char*, ...)>
void log_header(benchmark::State& state) {
    for(auto _ : state) {
        benchmark::DoNotOptimize(
            Engine(buffer, sizeof(buffer), hidden("%lu %s[%s][%s] \033[0m"), 1532ul, "\033[0;32m", "I", "Storage"));
    }
}

template <int (*Engine)(char*, size_t, const char*, ...)>
void text_and_size(benchmark::State& state) {
    for(auto _ : state) {
        benchmark::DoNotOptimize(Engine(buffer, sizeof(buffer), hidden("%s allocation balance: %zu"), "UpdateWorker", (size_t)4096));
    }
}

template <int (*Engine)(char*, size_t, const char*, ...)>
void volts_amperes(benchmark::State& state) {
    for(auto _ : state) {
        benchmark::DoNotOptimize(Engine(buffer, sizeof(buffer), hidden("USB PD Mode: %.3fV %.3fA"), 9.0, 2.25));
    }
}

template <int (*Engine)(char*, size_t, const char*, ...)>
void integers(benchmark::State& state) {
    for(auto _ : state) {
        benchmark::DoNotOptimize(
            Engine(buffer, sizeof(buffer), hidden("Flash page %d at 0x%08lX: %u bytes, %d%%"), 117, 0x080EA000ul, 8192u, 42));
    }
}

template <int (*Engine)(char*, size_t, const char*, ...)>
void plain_text(benchmark::State& state) {
    for(auto _ : state) {
        benchmark::DoNotOptimize(Engine(buffer, sizeof(buffer), hidden("Init OK"), 0));
    }
}

#define BOTH(name)                                                 \
    BENCHMARK_TEMPLATE(name, printf_snprintf)->Name(#name "/ours"); \
    BENCHMARK_TEMPLATE(name, snprintf)->Name(#name "/libc")

BOTH(log_header);
BOTH(text_and_size);
BOTH(volts_amperes);
BOTH(integers);
BOTH(plain_text);

// Prints the usual table, then ours/libc per format.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for(const Run& run : runs) {
            std::string name = run.benchmark_name();
            size_t slash = name.rfind('/');
            times[name.substr(0, slash)][name.substr(slash + 1)] = run.GetAdjustedCPUTime();
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        printf("\n%-16s %10s %10s %8s\n", "format", "ours ns", "libc ns", "ratio");
        for(auto& [format, engines] : times) {
            double ours = engines["ours"], libc = engines["libc"];
            printf("%-16s %10.1f %10.1f %8.2f\n", format.c_str(), ours, libc, libc > 0 ? ours / libc : 0.0);
        }
    }

private:
    std::map<std::string, std::map<std::string, double>> times;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
