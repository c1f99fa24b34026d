/*
 * Helpers for the package tests: a temporary folder made by mkdtemp and removed on destruction,
 * seeded xorshift test bytes, binary file reading and writing, and running programs through the
 * shell with popen. Each run quotes every argument, reads stdout from the pipe and reads stderr
 * back from a file in its own temporary folder. partitions reads an image's MBR table, and
 * extract_partition copies one partition out with dd.
 */
#include "tests/vantree_pkg/pkg_test_support.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace pkg_test {

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vantree-pkg-test-XXXXXX").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkdtemp replaces the trailing XXXXXX in place, so it needs this writable, null-terminated
    // copy of the pattern.
    if(!mkdtemp(name.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = name.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    fs::remove_all(dir_, ec);
}

std::string pattern(size_t size, uint32_t seed) {
    std::string data(size, '\0');
    // Seed 0 starts at x = 1; a zero state would make xorshift yield only zero bytes.
    uint32_t x = seed * 2654435761u + 1;
    for(char& c : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Each byte is the top eight bits of the state after one xorshift step.
        c = char(x >> 24);
    }
    return data;
}

void write(const fs::path& path, const std::string& content) {
    if(path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << content;
    if(!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string quote(const std::string& s) {
    std::string out = "'";
    for(char c : s) {
        if(c == '\'') {
            // A quote closes the quoted run, adds an escaped quote and reopens it: it's becomes
            // 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

Result run(const std::vector<std::string>& args, const std::string& env) {
    TempDir tmp;
    std::string command = env.empty() ? "" : env + " ";
    for(const std::string& a : args) command += quote(a) + " ";
    // Only stdout goes through the pipe; stderr lands in a file that is read after pclose.
    command += "2>" + quote((tmp / "stderr").string());
    Result r;
    FILE* pipe = popen(command.c_str(), "r");
    if(!pipe) return {-1, "", "popen failed"};
    char chunk[4096];
    size_t n;
    while((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) r.out.append(chunk, n);
    int raw = pclose(pipe);
    // A program ended by a signal reports -1.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.err = read(tmp / "stderr");
    return r;
}

Result pkg(const std::vector<std::string>& args, const std::string& env) {
    std::vector<std::string> all = {VANTREE_PKG};
    all.insert(all.end(), args.begin(), args.end());
    return run(all, env);
}

Result sd(const std::vector<std::string>& args) {
    std::vector<std::string> all = {VANTREE_SD};
    all.insert(all.end(), args.begin(), args.end());
    return run(all);
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while(std::getline(in, line)) out.push_back(line);
    return out;
}

std::vector<Partition> partitions(const fs::path& image) {
    std::ifstream in(image, std::ios::binary);
    uint8_t mbr[512] = {};
    in.read(reinterpret_cast<char*>(mbr), sizeof mbr);
    // EXPECT rather than ASSERT, so a bad signature is reported but the table is still read.
    EXPECT_EQ(mbr[510], 0x55);
    EXPECT_EQ(mbr[511], 0xAA);
    std::vector<Partition> out;
    for(int i = 0; i < 4; i++) {
        // Entries start at byte 446, 16 bytes each: type at 4, start sector at 8, sector count at
        // 12, little-endian.
        const uint8_t* e = mbr + 446 + 16 * i;
        auto le32 = [](const uint8_t* p) { return uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24); };
        // Type 0 marks an unused entry and is skipped, so indexes count only used entries.
        if(e[4]) out.push_back({e[4], le32(e + 8), le32(e + 12)});
    }
    return out;
}

void extract_partition(const fs::path& image, int index, const fs::path& out) {
    std::vector<Partition> parts = partitions(image);
    ASSERT_LT(size_t(index), parts.size());
    Result r = run({"dd", "if=" + image.string(), "of=" + out.string(), "bs=512",
                    "skip=" + std::to_string(parts[index].start), "count=" + std::to_string(parts[index].sectors),
                    "conv=sparse", "status=none"});
    ASSERT_EQ(r.status, 0) << r.err;
}

} // namespace pkg_test
