/**
 * @file pkg_util.h
 * Shared pieces of vantree-pkg: the error type the commands throw, host file
 * helpers, checksums, little-endian fields, the device's geometry and names
 * that the card's file system and the updater accept.
 */
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace pkg {

/** A failure with a message for the user; main prints it and exits 1. */
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/** A wrong command line; main prints it with the usage and exits 2. */
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/** "1 file", "2 files": a count with its noun (the plural as given, or with an "s"). */
std::string count_text(uint64_t count, const char* noun, const char* plural = nullptr);

/** printf into a std::string. */
std::string strf(const char* format, ...) __attribute__((format(printf, 1, 2)));

/**
 * What an inspection found: lines describing the structure, and the
 * problems. An error means the device would refuse the file or install it
 * wrongly; a warning is worth knowing but harmless.
 */
struct Report {
    std::vector<std::string> lines;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;

    void line(std::string text) {
        lines.push_back(std::move(text));
    }
    void error(std::string text) {
        errors.push_back(std::move(text));
    }
    void warn(std::string text) {
        warnings.push_back(std::move(text));
    }
    bool valid() const {
        return errors.empty();
    }
};

/* ---- The device ---- */

// Internal flash: the updater writes elements that lie within [base, end),
// 8 KiB pages, at most 4 MiB (a device with a smaller part has a lower end).
constexpr uint32_t kFlashBase = 0x08000000;
constexpr uint32_t kFlashEnd = 0x08400000;
constexpr uint32_t kFlashPage = 8192;

// The identity the updater expects in a DfuSe suffix.
constexpr uint16_t kDfuVendor = 0x0483;
constexpr uint16_t kDfuProduct = 0xDF11;
constexpr uint16_t kDfuDevice = 0xFFFF;
constexpr uint16_t kDfuBcd = 0x011A;

// The only update manifest format the updater reads, and its largest file.
constexpr uint32_t kManifestVersion = 1;
constexpr size_t kManifestMaxSize = 64 * 1024;

// Longest entry name the device's tar reader takes (bytes).
constexpr size_t kTarNameMax = 256;

/* ---- Host files ---- */

std::vector<uint8_t> read_file(const std::filesystem::path& path, uint64_t limit = UINT64_MAX);
void write_file(const std::filesystem::path& path, const void* data, size_t size);
inline void write_file(const std::filesystem::path& path, const std::string& text) {
    write_file(path, text.data(), text.size());
}
inline void write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    write_file(path, bytes.data(), bytes.size());
}
/** True when `inner` is `outer` or lies below it (after resolving both). */
bool path_inside(const std::filesystem::path& inner, const std::filesystem::path& outer);

/** A regular file that exists (following no symbolic link at the end); its size. */
uint64_t regular_file_size(const std::filesystem::path& path, const char* what);

/** Reads a whole host file through `sink(data, size)` in pieces. */
template <typename Sink> void read_pieces(const std::filesystem::path& path, Sink sink);
void read_pieces_impl(const std::filesystem::path& path, void (*sink)(const uint8_t*, size_t, void*), void* context);
template <typename Sink> void read_pieces(const std::filesystem::path& path, Sink sink) {
    read_pieces_impl(
        path, [](const uint8_t* data, size_t size, void* context) { (*static_cast<Sink*>(context))(data, size); },
        &sink);
}

/* ---- Checksums ---- */

/** The common reflected CRC-32 (IEEE 802.3), continued from `crc`. */
uint32_t crc32_update(uint32_t crc, const void* data, size_t size);

using Md5 = std::array<uint8_t, 16>;

class Md5Builder {
public:
    Md5Builder();
    ~Md5Builder();
    Md5Builder(const Md5Builder&) = delete;
    Md5Builder& operator=(const Md5Builder&) = delete;
    void update(const void* data, size_t size);
    Md5 finish();

private:
    void* ctx_;
};

std::string hex(const uint8_t* data, size_t size);

/* ---- Little-endian fields ---- */

inline uint16_t le16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
inline uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}
inline void put32(std::vector<uint8_t>& out, uint32_t v) {
    for(int i = 0; i < 4; i++) out.push_back(uint8_t(v >> (8 * i)));
}

/* ---- Command-line values ---- */

/** A whole unsigned number, decimal or 0x-prefixed hexadecimal; false otherwise. */
bool parse_uint(const std::string& text, uint64_t* value);
/** A size in bytes with an optional K, M or G (also KiB, MiB, GiB) suffix, powers of 1024. */
bool parse_size(const std::string& text, uint64_t* value);

/* ---- Names on the card ---- */

/** A name or text as it can be shown: control characters (and backslashes)
 * written as C escapes, e.g. "a\\nb" for a line break. */
std::string printable(const std::string& text);

/**
 * Why a single path component cannot be a file or folder name on the card
 * (exFAT long names as our file system stores them), or empty when it can.
 */
std::string card_name_problem(const std::string& name);

/** ASCII lower case, for option values and file name extensions (card names
 * collide by card_name_key, tools/vantree-sd/card_names.h). */
std::string ascii_lower(const std::string& text);

} // namespace pkg
