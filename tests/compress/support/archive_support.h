#pragma once

// Archives for the compression and tar tests: trees on the host packed by
// GNU tar and gzip, heatshrink archives made with our encoder, hand-made
// ustar entries for the cases tar will not write, and the tree an unpack
// left on the card.

#include "applications/services/storage/storage.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace archive_support {

using Bytes = std::vector<uint8_t>;

std::string to_string(const Bytes& bytes);
Bytes to_bytes(const std::string& text);

// Deterministic content: printable text with repeats (compresses well),
// pseudo-random bytes (does not), runs of zeros.
Bytes text_data(size_t size, uint32_t seed);
Bytes noise_data(size_t size, uint32_t seed);
Bytes mixed_data(size_t size, uint32_t seed);

// Runs a shell command; false (and the output on stderr) when it fails.
bool sh(const std::string& command);

Bytes read_host_file(const std::string& path);
void write_host_file(const std::string& path, const Bytes& data);

// `data` compressed by the gzip program (no name, no time stamp).
Bytes gzip_compress(const Bytes& data);

// `data` as a raw heatshrink stream, and as a heatshrink archive: the
// 7-byte "HSDS" header (version 1) followed by the stream.
Bytes heatshrink_encode(const Bytes& data, uint8_t window_sz2, uint8_t lookahead_sz2);
Bytes heatshrink_archive(const Bytes& data, uint8_t window_sz2, uint8_t lookahead_sz2);

// A ustar entry made by hand: the header block (checksum filled in) and
// `data` padded to whole blocks. `size` overrides the size field.
Bytes ustar_entry(const std::string& name, char type, const Bytes& data = {}, int64_t size = -1);
// The end of an archive: two zero blocks.
Bytes ustar_end();

// A tree: relative path -> content; directories end in '/' and map to "".
using Tree = std::map<std::string, std::string>;

// Makes `tree` below the host folder `root`.
void make_host_tree(const std::string& root, const Tree& tree);

// Everything below `root` on the card, in the same form (empty when
// `root` does not exist).
Tree card_tree(Storage* storage, const std::string& root);

// Removes `root` and everything below it from the card.
void card_remove_tree(Storage* storage, const std::string& root);

// Writes `data` as the card file `path`.
bool card_write(Storage* storage, const std::string& path, const Bytes& data);

} // namespace archive_support
