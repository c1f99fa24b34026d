/**
 * @file pkg_util.cpp
 * Shared pieces of vantree-pkg.
 */
#include "tools/vantree-pkg/pkg_util.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sys/stat.h>

namespace pkg {

// vsnprintf is called twice: first on a copy of the arguments to measure (a va_list can be
// consumed only once), then into a string of exactly that size; std::string keeps room for the
// terminator, so writing size + 1 is within bounds. A negative result yields an empty string.
std::string strf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out(n > 0 ? size_t(n) : 0, '\0');
    if(n > 0) std::vsnprintf(out.data(), out.size() + 1, format, args);
    va_end(args);
    return out;
}

std::string count_text(uint64_t count, const char* noun, const char* plural) {
    // Example: (2, "child", "children") gives "2 children"; (0, "file") gives "0 files"; count 1
    // always uses `noun`.
    if(count != 1 && plural) return strf("%llu %s", (unsigned long long)count, plural);
    return strf("%llu %s%s", (unsigned long long)count, noun, count == 1 ? "" : "s");
}

// Reads in 64 KiB chunks and checks before appending, so a file of exactly `limit` bytes is
// accepted and one byte more throws.
std::vector<uint8_t> read_file(const std::filesystem::path& path, uint64_t limit) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if(!f) throw Failure(path.string() + ": " + std::strerror(errno));
    std::vector<uint8_t> out;
    uint8_t buf[64 * 1024];
    size_t n;
    while((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        if(out.size() + n > limit) {
            std::fclose(f);
            throw Failure(path.string() + ": larger than " + std::to_string(limit) + " bytes");
        }
        out.insert(out.end(), buf, buf + n);
    }
    // fread returning 0 means either end of file or an error; ferror tells them apart.
    bool error = std::ferror(f);
    std::fclose(f);
    if(error) throw Failure(path.string() + ": read error");
    return out;
}

void write_file(const std::filesystem::path& path, const void* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if(!f) throw Failure(path.string() + ": " + std::strerror(errno));
    bool ok = std::fwrite(data, 1, size, f) == size;
    // fclose is checked as well as fwrite, since buffered data is only flushed on close and can
    // fail there.
    ok = std::fclose(f) == 0 && ok;
    if(!ok) throw Failure(path.string() + ": write error");
}

// weakly_canonical resolves the existing part of each path and keeps the rest lexically, so
// `inner` need not exist yet. Example: inner /a/b/c, outer /a/b gives true; outer /a/bc gives
// false, because components are compared whole, not as text prefixes.
bool path_inside(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    const std::filesystem::path a = std::filesystem::weakly_canonical(inner);
    const std::filesystem::path b = std::filesystem::weakly_canonical(outer);
    auto ai = a.begin();
    for(auto bi = b.begin(); bi != b.end(); ++bi) {
        if(bi->empty()) continue; // a trailing separator
        if(ai == a.end() || *ai != *bi) return false;
        ++ai;
    }
    return true;
}

uint64_t regular_file_size(const std::filesystem::path& path, const char* what) {
    struct stat st;
    // Returns st_size; a failed stat throws with the system's error text, prefixed by `what` and
    // the path.
    if(stat(path.c_str(), &st) != 0) throw Failure(std::string(what) + " " + path.string() + ": " + std::strerror(errno));
    if(!S_ISREG(st.st_mode)) throw Failure(std::string(what) + " " + path.string() + ": not a regular file");
    return uint64_t(st.st_size);
}

void read_pieces_impl(const std::filesystem::path& path, void (*sink)(const uint8_t*, size_t, void*), void* context) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if(!f) throw Failure(path.string() + ": " + std::strerror(errno));
    // The 1 MiB buffer is on the heap, and `sink` is called once for each piece that fread
    // returns.
    std::vector<uint8_t> buf(1 << 20);
    size_t n;
    while((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) sink(buf.data(), n, context);
    bool error = std::ferror(f);
    std::fclose(f);
    if(error) throw Failure(path.string() + ": read error");
}

uint32_t crc32_update(uint32_t crc, const void* data, size_t size) {
    const Bytef* p = static_cast<const Bytef*>(data);
    uLong c = crc;
    while(size > 0) {
        // zlib's crc32 takes a uInt length, so larger buffers are fed in pieces of at most 1 GiB;
        // continuing the value makes the result equal to one CRC over the whole buffer, as also
        // holds across separate calls.
        uInt n = size > (1u << 30) ? (1u << 30) : uInt(size);
        c = ::crc32(c, p, n);
        p += n;
        size -= n;
    }
    return uint32_t(c);
}

// The OpenSSL context is held as void* and cast back in each method; construction throws when the
// context cannot be made or MD5 cannot be initialised.
Md5Builder::Md5Builder() : ctx_(EVP_MD_CTX_new()) {
    if(!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_md5(), nullptr) != 1) {
        throw Failure("MD5 is not available from the crypto library");
    }
}

Md5Builder::~Md5Builder() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

void Md5Builder::update(const void* data, size_t size) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size);
}

// `out` starts zeroed and receives the 16-byte digest; `n` is not used afterwards.
Md5 Md5Builder::finish() {
    Md5 out{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &n);
    return out;
}

// Lower-case, two digits per byte, high nibble first: {0xAB, 0x01} gives "ab01".
std::string hex(const uint8_t* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for(size_t i = 0; i < size; i++) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

bool parse_uint(const std::string& text, uint64_t* value) {
    if(text.empty()) return false;
    int base = 10;
    size_t start = 0;
    // A bare "0x" has size 2 and is not taken as hexadecimal; its 'x' then fails as a decimal
    // digit, so it returns false. "0x1F" gives 31.
    if(text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        start = 2;
    }
    uint64_t v = 0;
    for(size_t i = start; i < text.size(); i++) {
        char c = text[i];
        int d;
        if(c >= '0' && c <= '9') {
            d = c - '0';
        } else if(base == 16 && c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if(base == 16 && c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            return false;
        }
        // Refuses a value that would exceed UINT64_MAX before multiplying; signs, blanks and empty
        // digit strings all return false.
        if(v > (UINT64_MAX - uint64_t(d)) / uint64_t(base)) return false;
        v = v * uint64_t(base) + uint64_t(d);
    }
    *value = v;
    return true;
}

bool parse_size(const std::string& text, uint64_t* value) {
    size_t digits = 0;
    while(digits < text.size() && text[digits] >= '0' && text[digits] <= '9') digits++;
    if(digits == 0) return false;
    uint64_t number;
    if(!parse_uint(text.substr(0, digits), &number)) return false;
    std::string unit = ascii_lower(text.substr(digits));
    unsigned shift;
    if(unit.empty() || unit == "b") {
        shift = 0;
    } else if(unit == "k" || unit == "kib") {
        shift = 10;
    } else if(unit == "m" || unit == "mib") {
        shift = 20;
    } else if(unit == "g" || unit == "gib") {
        shift = 30;
    } else {
        return false;
    }
    // number << shift must fit in 64 bits: with "g" (shift 30), any number above UINT64_MAX >> 30
    // is refused.
    if(number > (UINT64_MAX >> shift)) return false;
    *value = number << shift;
    return true;
}

namespace {

// Length in UTF-16 units of valid UTF-8, or -1 when it is not valid UTF-8.
long utf16_length(const std::string& s) {
    long units = 0;
    for(size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n;
        uint32_t cp;
        // The lead byte fixes the sequence length; a stray continuation byte or a lead of 0xF8 and
        // above returns -1.
        if(c < 0x80) {
            n = 1;
            cp = c;
        } else if((c & 0xE0) == 0xC0) {
            n = 2;
            cp = c & 0x1F;
        } else if((c & 0xF0) == 0xE0) {
            n = 3;
            cp = c & 0x0F;
        } else if((c & 0xF8) == 0xF0) {
            n = 4;
            cp = c & 0x07;
        } else {
            return -1;
        }
        if(i + n > s.size()) return -1;
        for(size_t k = 1; k < n; k++) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if((cc & 0xC0) != 0x80) return -1;
            cp = cp << 6 | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past Unicode.
        static const uint32_t min_for_length[5] = {0, 0, 0x80, 0x800, 0x10000};
        // Example: C0 80 decodes to 0, below the 0x80 minimum for two bytes, so it is refused as
        // overlong.
        if(cp < min_for_length[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return -1;
        // Code points from 0x10000 take a surrogate pair, so a four-byte character counts as 2
        // units.
        units += cp >= 0x10000 ? 2 : 1;
        i += n;
    }
    return units;
}

} // namespace

std::string card_name_problem(const std::string& name) {
    if(name.empty()) return "empty name";
    if(name == "." || name == "..") return "\"" + name + "\" is not a name";
    for(char c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        // NUL is caught here as a control character, before strchr, which would otherwise match
        // the string's own terminator for '\0'.
        if(u < 0x20 || u == 0x7F) return "holds a control character";
        if(std::strchr("\"*/:<>?\\|", c)) return strf("holds '%c', which the card's file system refuses", c);
    }
    // The file system drops trailing dots and blanks, and the resource
    // manifest trims blanks at both ends of a line: the name would change.
    if(name.front() == ' ' || name.back() == ' ' || name.back() == '.') {
        return "begins or ends with a blank or ends with a dot, which the card does not keep";
    }
    long units = utf16_length(name);
    if(units < 0) return "is not valid UTF-8";
    // The limit counts UTF-16 units, not bytes or code points: 128 characters outside the Basic
    // Multilingual Plane make 256 units and are refused.
    if(units > 255) return "is longer than the 255 characters of a name on the card";
    return "";
}

// Bytes from 0x80 up are kept unchanged, so UTF-8 text passes through; "a\nb" becomes a,
// backslash, n, b.
std::string printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for(char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        switch(c) {
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            if(u < 0x20 || u == 0x7F) {
                out += strf("\\x%02X", u);
            } else {
                out += c;
            }
        }
    }
    return out;
}

// Only A to Z change; every other byte, including UTF-8 bytes, is kept as is.
std::string ascii_lower(const std::string& text) {
    std::string out = text;
    for(char& c : out) {
        if(c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return out;
}

} // namespace pkg
