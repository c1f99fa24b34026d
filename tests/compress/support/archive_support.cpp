/*
 * Builds test inputs on the host: seeded text, noise and mixed byte buffers, whole files read and
 * written, gzip output from the gzip program, heatshrink streams from the library encoder,
 * hand-made ustar blocks and folder trees. The content generators chain. mixed_data draws piece
 * sizes and kinds from its own mt19937 and seeds text_data and noise_data with further draws, so
 * one seed fixes the whole output. Shell work goes through sh, which reports a failing status on
 * stderr. The file helpers throw runtime_error instead.
 */
#include "tests/compress/support/archive_support.h"

#include "lib/heatshrink/heatshrink.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include <unistd.h>

namespace archive_support {

namespace fs = std::filesystem;

std::string to_string(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

Bytes to_bytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Appends whole words until at least `size` bytes are there, then cuts the last one. For example,
// size 5 with "brightness " drawn first gives "brigh". The longest word has 11 characters, so the
// overshoot is at most 10 bytes, within the 16 extra bytes reserved. Size 0 gives an empty buffer.
Bytes text_data(size_t size, uint32_t seed) {
    static const char* const words[] = {
        "brightness ", "version ", "manifest ", "{\"name\": ", "0x2000 ", "\n", "image ", "frame ", "assets/"};
    std::mt19937 rng(seed);
    Bytes out;
    out.reserve(size + 16);
    while(out.size() < size) {
        const char* w = words[rng() % (sizeof(words) / sizeof(words[0]))];
        out.insert(out.end(), w, w + strlen(w));
    }
    out.resize(size);
    return out;
}

Bytes noise_data(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(size);
    // Each byte is the low 8 bits of one draw.
    for(uint8_t& b : out) b = (uint8_t)rng();
    return out;
}

Bytes mixed_data(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out;
    out.reserve(size);
    while(out.size() < size) {
        // Pieces are 256 to 4351 bytes, each text, noise or zeros at equal odds, and the last
        // piece is cut by the final resize. The size is drawn before the kind and the sub-seed
        // after it, so reordering these draws changes every output for a given seed.
        const size_t piece = 256 + rng() % 4096;
        Bytes part;
        switch(rng() % 3) {
        case 0:
            part = text_data(piece, rng());
            break;
        case 1:
            part = noise_data(piece, rng());
            break;
        default:
            part.assign(piece, 0);
            break;
        }
        out.insert(out.end(), part.begin(), part.end());
    }
    out.resize(size);
    return out;
}

bool sh(const std::string& command) {
    // std::system gives the raw status, so any nonzero value counts as failure, whether the
    // command could not run or exited with an error; that raw value is what gets printed.
    const int status = std::system(command.c_str());
    if(status != 0) {
        fprintf(stderr, "command failed (%d): %s\n", status, command.c_str());
        return false;
    }
    return true;
}

Bytes read_host_file(const std::string& path) {
    // Binary mode keeps every byte unchanged; a file that cannot be opened throws rather than
    // reading as empty.
    std::ifstream in(path, std::ios::binary);
    if(!in) throw std::runtime_error("cannot read " + path);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_host_file(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), (std::streamsize)data.size());
    // Checked after the write, so this one test catches a failed open as well as a short write.
    if(!out) throw std::runtime_error("cannot write " + path);
}

Bytes gzip_compress(const Bytes& data) {
    // mkdtemp makes a fresh folder each call, so calls never share files. gzip replaces "data"
    // with "data.gz", which is why the output is read from that name. -n keeps the name and time
    // stamp out, so equal input gives equal bytes.
    char dir[] = "/tmp/vantree_gzip_XXXXXX";
    if(!mkdtemp(dir)) throw std::runtime_error("mkdtemp");
    const std::string in = std::string(dir) + "/data";
    write_host_file(in, data);
    if(!sh("gzip -n -9 '" + in + "'")) throw std::runtime_error("gzip failed");
    Bytes out = read_host_file(in + ".gz");
    fs::remove_all(dir);
    return out;
}

Bytes heatshrink_encode(const Bytes& data, uint8_t window_sz2, uint8_t lookahead_sz2) {
    // The allocator returns null for a window and look-ahead pair it will not take, which becomes
    // an exception here.
    heatshrink_encoder* hse = heatshrink_encoder_alloc(window_sz2, lookahead_sz2);
    if(!hse) throw std::runtime_error("heatshrink layout refused");
    Bytes out;
    uint8_t buffer[4096];
    auto drain = [&] {
        HeatshrinkEncoderPollResult polled;
        do {
            size_t n = 0;
            polled = heatshrink_encoder_poll(hse, buffer, sizeof(buffer), &n);
            out.insert(out.end(), buffer, buffer + n);
        } while(polled == HSER_POLL_MORE);
    };
    size_t done = 0;
    // Sink takes as much as fits, then drain polls until the encoder stops reporting more output,
    // repeating until all input is taken. Finish is then called again while it reports more,
    // draining each time. Empty input skips the loop and only finishes.
    while(done < data.size()) {
        size_t taken = 0;
        heatshrink_encoder_sink(hse, data.data() + done, data.size() - done, &taken);
        done += taken;
        drain();
    }
    while(heatshrink_encoder_finish(hse) == HSER_FINISH_MORE) drain();
    heatshrink_encoder_free(hse);
    return out;
}

Bytes heatshrink_archive(const Bytes& data, uint8_t window_sz2, uint8_t lookahead_sz2) {
    // Seven header bytes: "HSDS", version 1, then the window and look-ahead exponents the stream
    // was encoded with.
    Bytes out = {'H', 'S', 'D', 'S', 1, window_sz2, lookahead_sz2};
    const Bytes stream = heatshrink_encode(data, window_sz2, lookahead_sz2);
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
}

Bytes ustar_entry(const std::string& name, char type, const Bytes& data, int64_t size) {
    Bytes block(512, 0);
    // Names over 100 bytes are cut to 100, and a name of exactly 100 bytes has no terminating zero
    // in the field.
    memcpy(block.data(), name.data(), std::min<size_t>(name.size(), 100));
    // Writes width-1 zero-padded octal digits and a terminating zero. For example, 0644 in 8 bytes
    // gives "0000644", and a size of 1 in 12 bytes gives "00000000001". A value needing more
    // digits is cut by snprintf.
    auto octal = [&](size_t offset, size_t width, uint64_t value) {
        snprintf(reinterpret_cast<char*>(block.data() + offset), width, "%0*llo", (int)width - 1, (unsigned long long)value);
    };
    octal(100, 8, 0644);
    octal(108, 8, 0);
    octal(116, 8, 0);
    // A nonnegative `size` goes into the header in place of the data length, so a header can claim
    // more data than follows.
    octal(124, 12, size >= 0 ? (uint64_t)size : data.size());
    octal(136, 12, 1700000000);
    block[156] = (uint8_t)type;
    memcpy(block.data() + 257, "ustar\0" "00", 8);
    // The checksum is summed with its own field set to eight spaces. It is then written as six
    // octal digits and a zero byte, leaving the eighth byte a space.
    memset(block.data() + 148, ' ', 8);
    unsigned sum = 0;
    for(uint8_t b : block) sum += b;
    snprintf(reinterpret_cast<char*>(block.data() + 148), 8, "%06o", sum);
    block.insert(block.end(), data.begin(), data.end());
    // Pads header plus data to whole 512-byte blocks; for example, 1 byte of data gives 1024 bytes
    // in all.
    block.resize((block.size() + 511) / 512 * 512, 0);
    return block;
}

Bytes ustar_end() {
    return Bytes(1024, 0);
}

void make_host_tree(const std::string& root, const Tree& tree) {
    fs::create_directories(root);
    for(const auto& [path, content] : tree) {
        // Keys ending in '/' become folders. For other keys the parent is created first, so a
        // file's folder need not be listed, and the map's order does not matter.
        if(!path.empty() && path.back() == '/') {
            fs::create_directories(root + "/" + path);
        } else {
            fs::create_directories(fs::path(root + "/" + path).parent_path());
            write_host_file(root + "/" + path, to_bytes(content));
        }
    }
}

} // namespace archive_support
