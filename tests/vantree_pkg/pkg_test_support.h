#pragma once

// Shared by the vantree-pkg tests: temporary folders, host files, test
// data, and running the programs (vantree-pkg, vantree-sd and the outside
// tools that check what they write).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace pkg_test {

namespace fs = std::filesystem;

// A temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    fs::path path() const {
        return dir_;
    }
    fs::path operator/(const std::string& name) const {
        return dir_ / name;
    }

private:
    fs::path dir_;
};

// Bytes that differ from file to file (a simple generator seeded per file).
std::string pattern(size_t size, uint32_t seed);

void write(const fs::path& path, const std::string& content); // makes parent folders
std::string read(const fs::path& path);

struct Result {
    int status; // exit status, -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// Runs a program with arguments (each quoted for the shell), optionally
// with `env` ("NAME=value ...") before it.
Result run(const std::vector<std::string>& args, const std::string& env = "");
// Shorthands for the two programs under test.
Result pkg(const std::vector<std::string>& args, const std::string& env = "");
Result sd(const std::vector<std::string>& args);

std::string quote(const std::string& s);

// The lines of a text.
std::vector<std::string> lines(const std::string& text);

// A partition of the card image copied into a file of its own (0 or 1).
struct Partition {
    uint8_t type;
    uint32_t start;
    uint32_t sectors;
};
std::vector<Partition> partitions(const fs::path& image);
void extract_partition(const fs::path& image, int index, const fs::path& out);

} // namespace pkg_test
