// Seed inputs for the compression fuzz targets, written below the folder
// given on the command line:
//   tar/      archives made by GNU tar in its formats (a long name, a link,
//             sizes around a block), each plain, gzip-compressed by the gzip
//             program and heatshrink-compressed by our encoder, and a
//             hand-made archive with names that point outside;
//   decoder/  a control byte and a gzip file or heatshrink stream (see
//             compress_decoder_fuzz.cpp).
#include "tests/compress/support/archive_support.h"

#include <cstdio>
#include <filesystem>
#include <string>

using namespace archive_support;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if(argc != 2) {
        fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }
    const fs::path out = argv[1];
    fs::create_directories(out / "tar");
    fs::create_directories(out / "decoder");
    const fs::path work = out / "work";
    fs::remove_all(work);

    make_host_tree(work.string(), {
                                      {"d/", ""},
                                      {"d/one", "a"},
                                      {"d/block", std::string(513, 'b')},
                                      {"d/" + std::string(120, 'x') + "/", ""},
                                      {"d/" + std::string(120, 'x') + "/f", "deep"},
                                  });
    if(!sh("ln -sf one '" + (work / "d/link").string() + "'")) return 1;

    int written = 0;
    auto put = [&](const fs::path& path, const Bytes& bytes) {
        write_host_file(path.string(), bytes);
        written++;
    };
    for(const char* format : {"gnu", "posix", "ustar", "v7"}) {
        const fs::path tar = work / (std::string(format) + ".tar");
        // ustar and v7 cannot hold every name; tar still writes the rest.
        sh("tar -C '" + work.string() + "' --sort=name --format=" + format + " -cf '" + tar.string() + "' d 2>/dev/null || true");
        if(!fs::exists(tar)) continue;
        const Bytes bytes = read_host_file(tar.string());
        put(out / "tar" / (std::string(format) + ".tar"), bytes);
        put(out / "tar" / (std::string(format) + ".tar.gz"), gzip_compress(bytes));
        put(out / "tar" / (std::string(format) + ".tar.hs"), heatshrink_archive(bytes, 8, 4));
        if(std::string(format) == "gnu") {
            Bytes gz = gzip_compress(bytes);
            gz.insert(gz.begin(), 0x00); // gzip, 1-byte source pieces and reads
            put(out / "decoder" / "gnu.gz", gz);
            for(uint8_t layout = 0; layout < 8; layout++) {
                static const uint8_t sizes[8][2] = {{4, 3}, {8, 4}, {8, 7}, {10, 5}, {11, 4}, {13, 6}, {14, 8}, {15, 14}};
                Bytes hs = heatshrink_encode(bytes, sizes[layout][0], sizes[layout][1]);
                hs.insert(hs.begin(), (uint8_t)(1 | (layout << 1) | ((layout & 3) << 4) | ((layout & 3) << 6)));
                put(out / "decoder" / ("gnu.hs" + std::to_string(layout)), hs);
            }
        }
    }

    Bytes outside;
    for(const Bytes& entry : {ustar_entry("ok/", '5'), ustar_entry("ok/f", '0', to_bytes("f")),
                              ustar_entry("../up", '0', to_bytes("u")), ustar_entry("./ok/../../x", '0', to_bytes("x")),
                              ustar_entry("ok\\b", '0', to_bytes("b")), ustar_end()}) {
        outside.insert(outside.end(), entry.begin(), entry.end());
    }
    put(out / "tar" / "outside.tar", outside);
    put(out / "tar" / "outside.tar.gz", gzip_compress(outside));

    fs::remove_all(work);
    printf("%d seed inputs in %s\n", written, out.c_str());
    return 0;
}
