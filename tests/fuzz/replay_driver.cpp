// Replays fuzz inputs without libFuzzer: every file named on the command line
// (or found in a named folder) is fed once to LLVMFuzzerTestOneInput; a path
// that does not exist (a target without findings) is passed over. A fixed
// set of pseudo-random inputs is fed as well, so every target runs in the
// ordinary test build.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static void run_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
}

int main(int argc, char** argv) {
    size_t runs = 0;
    for(int i = 1; i < argc; i++) {
        std::filesystem::path p(argv[i]);
        if(!std::filesystem::exists(p)) continue;
        if(std::filesystem::is_directory(p)) {
            for(auto& e : std::filesystem::recursive_directory_iterator(p)) {
                if(e.is_regular_file()) {
                    run_file(e.path());
                    runs++;
                }
            }
        } else {
            run_file(p);
            runs++;
        }
    }
    std::mt19937 rng(12345);
    for(int i = 0; i < 500; i++) {
        std::vector<uint8_t> bytes(rng() % 4096);
        for(auto& b : bytes) b = static_cast<uint8_t>(rng());
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        runs++;
    }
    std::printf("replayed %zu inputs\n", runs);
    return 0;
}
