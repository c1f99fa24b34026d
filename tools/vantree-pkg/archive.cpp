/**
 * @file archive.cpp
 * Tar archives as the device reads them.
 */
#include "tools/vantree-pkg/archive.h"

#include "lib/heatshrink/heatshrink.h"
#include "tools/vantree-pkg/resources.h"
#include "tools/vantree-sd/card_names.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace fs = std::filesystem;

namespace pkg {
namespace {

constexpr size_t kBlock = 512;
constexpr size_t kHeatshrinkHeader = 7;
constexpr size_t kHeatshrinkInput = 16384; // the device's staging buffer
constexpr size_t kManifestLimit = 16 << 20;

/* ---- Byte sources: the archive's tar bytes, decompressed when needed ---- */

class Source {
public:
    virtual ~Source() = default;
    /** Up to `size` bytes; fewer only at the end. Throws Failure on damaged data. */
    virtual size_t read(uint8_t* out, size_t size) = 0;
};

class FileSource : public Source {
public:
    // Opens the file once in binary mode and keeps the handle until destruction; a failed open
    // throws with the system's error text, so a constructed FileSource always holds an open
    // handle.
    explicit FileSource(const fs::path& path) : path_(path), f_(std::fopen(path.c_str(), "rb")) {
        if(!f_) throw Failure(path.string() + ": " + std::strerror(errno));
    }
    ~FileSource() override {
        std::fclose(f_);
    }
    size_t read(uint8_t* out, size_t size) override {
        size_t n = std::fread(out, 1, size, f_);
        // A short count without a stream error means end of file and is returned as is; only a
        // real read error throws.
        if(n < size && std::ferror(f_)) throw Failure(path_.string() + ": read error");
        return n;
    }

private:
    fs::path path_;
    FILE* f_;
};

class GzipSource : public Source {
public:
    explicit GzipSource(std::unique_ptr<Source> in) : in_(std::move(in)) {
        // Window bits of 31 are zlib's 15-bit window plus 16, which makes inflate expect and check
        // a gzip header and trailer rather than a raw zlib stream.
        if(inflateInit2(&zs_, 31) != Z_OK) throw Failure("zlib cannot start");
    }
    ~GzipSource() override {
        inflateEnd(&zs_);
    }
    size_t read(uint8_t* out, size_t size) override {
        zs_.next_out = out;
        zs_.avail_out = uInt(size);
        // Loops until the caller's buffer is full or the gzip stream has ended; once ended_ is
        // set, later calls return 0, and any bytes after the stream's end are never read.
        while(zs_.avail_out > 0 && !ended_) {
            // Refills only when zlib has used up its input; a refill of 0 bytes marks the
            // underlying source as exhausted, so it is not asked again.
            if(zs_.avail_in == 0 && !eof_) {
                size_t n = in_->read(buf_, sizeof buf_);
                eof_ = n == 0;
                zs_.next_in = buf_;
                zs_.avail_in = uInt(n);
            }
            int r = inflate(&zs_, Z_NO_FLUSH);
            if(r == Z_STREAM_END) {
                ended_ = true;
            } else if(r == Z_BUF_ERROR && zs_.avail_in == 0 && eof_) {
                throw Failure("the gzip data is cut short");
            } else if(r != Z_OK && r != Z_BUF_ERROR) {
                throw Failure(std::string("damaged gzip data: ") + (zs_.msg ? zs_.msg : "inflate failed"));
            }
        }
        // Bytes produced are what zlib did not leave free in the caller's buffer; for example, a
        // 512-byte request with avail_out at 112 returns 400.
        return size - zs_.avail_out;
    }

private:
    std::unique_ptr<Source> in_;
    z_stream zs_{};
    uint8_t buf_[8192];
    bool eof_ = false;
    bool ended_ = false;
};

class HeatshrinkSource : public Source {
public:
    HeatshrinkSource(std::unique_ptr<Source> in, uint8_t window, uint8_t lookahead) : in_(std::move(in)) {
        // The decoder's input buffer size equals buf_'s size, kHeatshrinkInput, so the decoder is
        // built for the same staging size as the device.
        d_ = heatshrink_decoder_alloc(kHeatshrinkInput, window, lookahead);
        if(!d_) throw Failure("the heatshrink decoder refuses this layout");
    }
    ~HeatshrinkSource() override {
        heatshrink_decoder_free(d_);
    }
    size_t read(uint8_t* out, size_t size) override {
        size_t done = 0;
        // Each pass tries, in order, to drain decoded output, feed buffered input, refill from the
        // source, and finally finish the stream; output is always drained before more input is
        // sunk, so the decoder never has to hold more than it can.
        while(done < size) {
            size_t n = 0;
            heatshrink_decoder_poll(d_, out + done, size - done, &n);
            done += n;
            if(n > 0) continue;
            if(pos_ < len_) {
                size_t taken = 0;
                heatshrink_decoder_sink(d_, buf_ + pos_, len_ - pos_, &taken);
                pos_ += taken;
                // The decoder may refuse input while its output is full; a poll that gives nothing
                // followed by more than two sinks that take nothing is treated as stuck rather
                // than looping forever.
                if(taken == 0 && ++stalls_ > 2) throw Failure("the heatshrink decoder stalls");
                continue;
            }
            // Reached only when buf_ has been fully sunk, so the stall count restarts for the next
            // buffer.
            stalls_ = 0;
            if(!eof_) {
                len_ = in_->read(buf_, sizeof buf_);
                pos_ = 0;
                eof_ = len_ == 0;
                continue;
            }
            // At end of input, finish may report that output remains; the loop then polls again,
            // and it leaves only when the decoder has nothing more, so a short return means the
            // end.
            if(heatshrink_decoder_finish(d_) == HSDR_FINISH_MORE) continue;
            break;
        }
        return done;
    }

private:
    std::unique_ptr<Source> in_;
    heatshrink_decoder* d_;
    uint8_t buf_[kHeatshrinkInput];
    size_t pos_ = 0;
    size_t len_ = 0;
    bool eof_ = false;
    int stalls_ = 0;
};

/* ---- Tar ---- */

std::string field(const uint8_t* p, size_t width) {
    // Text up to the first NUL or the full width, whichever comes first, since tar name fields
    // need no terminator when full.
    return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), width));
}

// An octal number padded with blanks or NULs; false for anything else.
bool octal_field(const uint8_t* p, size_t width, uint64_t* value) {
    size_t i = 0;
    while(i < width && p[i] == ' ') i++;
    uint64_t v = 0;
    size_t digits = 0;
    while(i < width && p[i] >= '0' && p[i] <= '7') {
        // Refuses a value whose top four bits are set before multiplying by 8, so v * 8 + 7 cannot
        // overflow 64 bits.
        if(v >> 60) return false;
        v = v * 8 + uint64_t(p[i] - '0');
        i++;
        digits++;
    }
    while(i < width && (p[i] == ' ' || p[i] == '\0')) i++;
    // Requires at least one digit and only blanks or NULs after the digits; for example "0000644 "
    // in an 8-byte field gives 420, while an all-blank field or one with a stray letter gives
    // false.
    if(i != width || digits == 0) return false;
    *value = v;
    return true;
}

bool checksum_ok(const uint8_t* b) {
    uint64_t stored;
    if(!octal_field(b + 148, 8, &stored)) return false;
    int64_t sum_unsigned = 0, sum_signed = 0;
    for(size_t i = 0; i < kBlock; i++) {
        // The checksum field itself counts as eight spaces, as tar defines it; both the unsigned
        // and the signed byte sum are accepted, because some tar writers use the signed one.
        uint8_t c = (i >= 148 && i < 156) ? ' ' : b[i];
        sum_unsigned += c;
        sum_signed += int8_t(c);
    }
    return int64_t(stored) == sum_unsigned || int64_t(stored) == sum_signed;
}

bool is_zero(const uint8_t* b) {
    for(size_t i = 0; i < kBlock; i++) {
        if(b[i]) return false;
    }
    return true;
}

// "key=value" records of a pax extended header: "LEN key=value\n".
// Sets *has_size when a size record is present.
void pax_records(const std::string& data, std::string* path, uint64_t* size, bool* has_size) {
    size_t pos = 0;
    while(pos < data.size()) {
        size_t space = data.find(' ', pos);
        if(space == std::string::npos) return;
        uint64_t len;
        // A record's length counts its own digits, the space and the trailing newline; a missing
        // space, a bad or zero length, or a length past the data stops parsing and keeps the
        // records read so far.
        if(!parse_uint(data.substr(pos, space - pos), &len) || len == 0 || pos + len > data.size()) return;
        // Takes the text between the space and the newline; for "12 path=abc\n", space is 2 and
        // len is 12, so the substring starts at 3 with length 12 - 2 - 2 = 8, giving "path=abc".
        std::string record = data.substr(space + 1, pos + len - space - 2);
        size_t eq = record.find('=');
        if(eq != std::string::npos) {
            std::string key = record.substr(0, eq), value = record.substr(eq + 1);
            uint64_t v;
            if(key == "path") *path = value;
            if(key == "size" && parse_uint(value, &v)) {
                *size = v;
                *has_size = true;
            }
        }
        pos += len;
    }
}

// One regular file or folder the walk accepted, with its normalised path below the destination and
// the MD5 of its data; folders have an empty digest.
struct Entry {
    std::string path;
    bool directory;
    uint64_t size;
    Md5 md5;
};

const char* type_name(char type) {
    switch(type) {
    case '1':
        return "hard link";
    case '2':
        return "symbolic link";
    case '3':
        return "character device";
    case '4':
        return "block device";
    case '6':
        return "FIFO";
    case '7':
        return "contiguous file";
    default:
        return "unknown type";
    }
}

// Walks a tar stream one header at a time, reporting each entry to the Report and collecting the
// entries that pass its checks, the folders seen and the resource manifest's text, which walk()
// fills and the accessors read afterwards.
class Walker {
public:
    Walker(Source& src, Report& report) : src_(src), r_(report) {}

    void walk() {
        uint8_t block[kBlock];
        std::string long_name;
        std::string pax_path;
        uint64_t pax_size = 0;
        bool has_pax_size = false;
        for(;;) {
            // offset_ counts every byte consumed, headers and padded data alike, so it always sits
            // at the next header's position.
            size_t n = src_.read(block, kBlock);
            offset_ += n;
            if(n == 0) {
                r_.error("the archive ends without its end-of-archive block; the updater's walk fails there");
                return;
            }
            if(n < kBlock) {
                r_.error("the archive ends inside a header");
                return;
            }
            // A single all-zero block is taken as the end of the archive, and nothing after it is
            // read.
            if(is_zero(block)) {
                ended_ = true;
                return;
            }
            const std::string where = strf("header at byte %llu", (unsigned long long)(offset_ - kBlock));
            if(!checksum_ok(block)) {
                r_.error(where + ": bad header checksum; the updater's walk fails here");
                return;
            }
            uint64_t size;
            // A set high bit in the size field marks base-256 encoding, which is refused along
            // with anything that is not plain octal.
            if(block[124] & 0x80 || !octal_field(block + 124, 12, &size)) {
                r_.error(where + ": the size field is not an octal number; the updater's walk fails here");
                return;
            }
            const char type = char(block[156]);
            // GNU long names, pax headers and long link names apply to the next header only; their
            // data is read here, up to 16 MiB kept, and the loop moves on to that header.
            if(type == 'L' || type == 'x' || type == 'g' || type == 'K') {
                std::string data = read_data(size, nullptr, kManifestLimit);
                if(type == 'L') long_name = field(reinterpret_cast<const uint8_t*>(data.data()), data.size());
                if(type == 'x') pax_records(data, &pax_path, &pax_size, &has_pax_size);
                continue;
            }

            std::string name;
            // Name priority is GNU long name, then pax path, then the ustar prefix and name joined
            // with a slash; the pending long name and pax values are cleared so they apply to one
            // header only.
            if(!long_name.empty()) {
                name = long_name;
            } else if(!pax_path.empty()) {
                name = pax_path;
            } else {
                if(std::memcmp(block + 257, "ustar\0", 6) == 0 && block[345]) name = field(block + 345, 155) + "/";
                name += field(block, 100);
            }
            if(has_pax_size) size = pax_size;
            long_name.clear();
            pax_path.clear();
            has_pax_size = false;
            // Links, devices and folders carry no data, whatever the size says.
            if(type >= '1' && type <= '6') size = 0;
            // Rounds the data up to whole blocks and refuses an archive whose next header would
            // start past UINT32_MAX minus one block; for example, 1000 bytes of data take 1024.
            if(offset_ + (size + kBlock - 1) / kBlock * kBlock > UINT32_MAX - kBlock) {
                r_.error(where + ": the archive reaches past 4 GiB, further than the updater's tar reader goes");
                return;
            }
            entry(name, type, size);
        }
    }

    bool ended() const {
        return ended_;
    }
    const std::vector<Entry>& entries() const {
        return entries_;
    }
    const std::optional<std::string>& manifest() const {
        return manifest_;
    }

private:
    // Reads an entry's data and its padding; feeds `md5` and keeps up to
    // `keep` bytes.
    std::string read_data(uint64_t size, Md5Builder* md5, size_t keep) {
        std::string kept;
        // Data is padded to a multiple of 512 bytes; for a size of 700, left starts at 1024 and
        // data_left at 700, so the MD5 and the kept text cover 700 bytes while all 1024 are
        // consumed.
        uint64_t left = (size + kBlock - 1) / kBlock * kBlock;
        uint64_t data_left = size;
        std::vector<uint8_t> buf(256 * 1024);
        while(left > 0) {
            size_t want = size_t(std::min<uint64_t>(left, buf.size()));
            size_t n = src_.read(buf.data(), want);
            offset_ += n;
            size_t data_n = size_t(std::min<uint64_t>(n, data_left));
            if(md5) md5->update(buf.data(), data_n);
            if(kept.size() < keep) kept.append(reinterpret_cast<char*>(buf.data()), std::min(data_n, keep - kept.size()));
            data_left -= data_n;
            left -= n;
            // Checked after the bytes read have been counted, so offset_ and the digest stay
            // consistent up to the throw, which walk()'s caller turns into an error.
            if(n < want) throw Failure("the archive ends inside an entry's data");
        }
        return kept;
    }

    void entry(const std::string& name, char type, uint64_t size) {
        const bool directory = type == '5';
        const bool file = type == '0' || type == '\0';
        std::string path;
        const bool safe = tar_entry_path(name, &path);

        // Links, devices and other types are listed and warned about, and their data is skipped so
        // the stream stays aligned; they are never added to entries_.
        if(!directory && !file) {
            r_.line(strf("  ? %s (%s)", printable(name).c_str(), type_name(type)));
            r_.warn(strf("\"%s\": a %s, which the updater does not unpack", printable(name).c_str(), type_name(type)));
            read_data(size, nullptr, 0);
            return;
        }
        Md5Builder md5;
        // Only the resource manifest's data is kept in memory, up to 16 MiB; every other file is
        // only hashed as it streams by.
        std::string data = read_data(size, &md5, path == kResourceManifestName ? kManifestLimit : 0);
        Entry e{path, directory, size, md5.finish()};
        if(directory) {
            r_.line(strf("  d %s", printable(name).c_str()));
        } else {
            r_.line(strf("  - %10llu %s", (unsigned long long)size, printable(name).c_str()));
        }

        // From here on, every early return leaves the entry out of entries_, so a rejected name is
        // neither counted nor checked against the manifest.
        if(name.size() > kTarNameMax) {
            r_.error(strf("\"%.40s...\": a name of %zu bytes, longer than the %zu the updater's tar reader takes",
                          printable(name).c_str(), name.size(), kTarNameMax));
            return;
        }
        if(!safe || (file && path.empty())) {
            r_.error(strf("\"%s\": a name with \".\" or \"..\" components or a backslash, which the updater skips",
                          printable(name).c_str()));
            return;
        }
        // An entry whose path normalises to nothing is the destination folder itself: it was
        // already listed but is not recorded.
        if(path.empty()) return; // the destination folder itself
        size_t start = 0;
        // Checks each slash-separated component in turn; for "a/b.txt" it checks "a", then
        // "b.txt", stopping at the first component the card refuses.
        while(start <= path.size()) {
            size_t end = path.find('/', start);
            if(end == std::string::npos) end = path.size();
            std::string problem = card_name_problem(path.substr(start, end - start));
            if(!problem.empty()) {
                r_.error(strf("\"%s\": the name %s", printable(path).c_str(), problem.c_str()));
                return;
            }
            start = end + 1;
        }
        const size_t slash = path.rfind('/');
        // Folders are matched by their card key, and only folders that came earlier in the archive
        // count; this is reported as an error, but the entry is still recorded.
        if(slash != std::string::npos && !folders_.count(card_name_key(path.substr(0, slash)))) {
            r_.error(strf("\"%s\" comes before its folder; the updater makes no parent folders, so unpacking fails "
                          "unless /ext/%s already exists",
                          printable(path).c_str(), printable(path.substr(0, slash)).c_str()));
        }
        const std::string key = card_name_key(path);
        // seen_ keeps the first path for each card key: a later entry whose key matches but whose
        // text differs is an error, while an exact repeat of a file is only a warning.
        auto [earlier, fresh] = seen_.emplace(key, path);
        if(!fresh && earlier->second != path) {
            r_.error(strf("\"%s\" and \"%s\" are one name on the card, which keeps only the last of them; a "
                          "Manifest listing both makes the next update's removal of the other fail",
                          printable(earlier->second).c_str(), printable(path).c_str()));
        } else if(!fresh && !directory) {
            r_.warn(strf("\"%s\" is in the archive more than once; the last one stays", printable(path).c_str()));
        }
        if(directory) folders_.insert(key);
        if(file && size > UINT32_MAX) r_.error(strf("\"%s\": 4 GiB or larger", printable(path).c_str()));
        // Only a regular file at exactly the manifest's name, at the top level, supplies the
        // manifest; a later copy replaces an earlier one.
        if(file && path == kResourceManifestName) manifest_ = data;
        entries_.push_back(e);
    }

    Source& src_;
    Report& r_;
    uint64_t offset_ = 0;
    bool ended_ = false;
    std::vector<Entry> entries_;
    std::set<std::string> folders_;
    // Keyed by card_name_key so that paths the card treats as one name collide.
    std::map<std::string, std::string> seen_; // the card's key of a path -> the path first seen
    std::optional<std::string> manifest_;
};

// The archive's own resource manifest against what the archive holds.
void check_manifest(const std::string& text, const std::vector<Entry>& entries, Report& r) {
    // Parse problems go into a separate Report so they can be re-emitted with the "Manifest "
    // prefix.
    Report parsed;
    std::vector<ResourceManifestLine> lines = resource_manifest_parse(text, parsed);
    for(std::string& e : parsed.errors) r.error("Manifest " + e);
    for(std::string& w : parsed.warnings) r.warn("Manifest " + w);

    std::map<std::string, const Entry*> held;
    // If a path appears more than once, the map keeps the last entry, matching the one that stays
    // on the card.
    for(const Entry& e : entries) held[e.path] = &e;
    std::set<std::string> listed;
    size_t files = 0, folders = 0;
    for(const ResourceManifestLine& l : lines) {
        // Only 'D' and 'F' lines name archive contents; other line types and names that do not
        // normalise are skipped and do not count as listed.
        if(l.type != 'D' && l.type != 'F') continue;
        std::string path;
        if(!tar_entry_path(l.name, &path)) continue;
        listed.insert(path);
        auto it = held.find(path);
        const bool want_dir = l.type == 'D';
        (want_dir ? folders : files)++;
        if(it == held.end() || it->second->directory != want_dir) {
            r.error(strf("Manifest line %zu lists %s \"%s\", which the archive does not hold", l.line,
                         want_dir ? "folder" : "file", printable(l.name).c_str()));
            continue;
        }
        // A size mismatch is reported instead of an MD5 mismatch, since different sizes already
        // mean different contents.
        if(!want_dir && it->second->size != l.size) {
            r.error(strf("Manifest line %zu: \"%s\" is %llu bytes in the archive, the manifest says %llu", l.line,
                         printable(l.name).c_str(), (unsigned long long)it->second->size, (unsigned long long)l.size));
        } else if(!want_dir && it->second->md5 != l.md5) {
            r.error(strf("Manifest line %zu: the MD5 of \"%s\" is %s, the manifest says %s", l.line, printable(l.name).c_str(),
                         hex(it->second->md5.data(), 16).c_str(), hex(l.md5.data(), 16).c_str()));
        }
    }
    size_t unlisted = 0;
    for(const Entry& e : entries) {
        if(e.path.empty() || e.path == kResourceManifestName || listed.count(e.path)) continue;
        // Names at most five unlisted entries; for eight unlisted, five get their own warning and
        // the summary below says "3 entries" more.
        if(unlisted++ < 5) {
            r.warn(strf("\"%s\" is not in the Manifest; the next update will not remove it", printable(e.path).c_str()));
        }
    }
    if(unlisted > 5) {
        r.warn(strf("%s more %s not in the Manifest", count_text(unlisted - 5, "entry", "entries").c_str(),
                    unlisted - 5 == 1 ? "is" : "are"));
    }
    r.line(strf("Manifest: %s and %s listed%s", count_text(files, "file").c_str(), count_text(folders, "folder").c_str(),
                parsed.valid() ? ", sizes and MD5 checked against the archive" : ""));
}

} // namespace

ArchiveCompression archive_probe(const uint8_t* head, size_t size) {
    // Checks the "HSDS" header first, then the gzip magic bytes 1F 8B with method 8 (deflate);
    // anything else, including input shorter than three bytes, is taken as plain tar.
    if(size >= 4 && std::memcmp(head, "HSDS", 4) == 0) return ArchiveCompression::Heatshrink;
    if(size >= 3 && head[0] == 0x1F && head[1] == 0x8B && head[2] == 0x08) return ArchiveCompression::Gzip;
    return ArchiveCompression::None;
}

Report archive_inspect(const fs::path& path, ArchiveCompression compression, std::vector<ArchiveEntry>* entries) {
    Report r;
    // Sources are stacked: the file is wrapped by a decompressor when needed, and the Walker reads
    // only the outermost source.
    std::unique_ptr<Source> src = std::make_unique<FileSource>(path);
    const uint64_t file_size = fs::file_size(path);
    switch(compression) {
    case ArchiveCompression::None:
        r.line(strf("tar archive, %llu bytes", (unsigned long long)file_size));
        break;
    case ArchiveCompression::Gzip:
        r.line(strf("gzip-compressed tar archive, %llu bytes", (unsigned long long)file_size));
        src = std::make_unique<GzipSource>(std::move(src));
        break;
    case ArchiveCompression::Heatshrink: {
        uint8_t h[kHeatshrinkHeader];
        // The seven header bytes are consumed from the file here, so the decoder wrapped around it
        // starts at the compressed data; bytes 4, 5 and 6 carry the format version and the window
        // and look-ahead exponents.
        if(src->read(h, sizeof h) < sizeof h) {
            r.line("heatshrink-compressed tar archive");
            r.error("too short for the 7-byte heatshrink header");
            return r;
        }
        r.line(strf("heatshrink-compressed tar archive, %llu bytes: format version %u, window 2^%u, look-ahead 2^%u",
                    (unsigned long long)file_size, h[4], h[5], h[6]));
        if(!heatshrink_params_valid(h[5], h[6])) {
            r.error(strf("window 2^%u with look-ahead 2^%u is not a layout the decoder reads", h[5], h[6]));
            return r;
        }
        src = std::make_unique<HeatshrinkSource>(std::move(src), h[5], h[6]);
        break;
    }
    }

    Walker walker(*src, r);
    // Failures raised during the walk become errors, so the entries found before the damage are
    // still counted and checked; an unopenable file throws from the constructor above, before this
    // point.
    try {
        walker.walk();
    } catch(const Failure& f) {
        r.error(f.what());
    }
    uint64_t bytes = 0;
    size_t files = 0, folders = 0;
    for(const Entry& e : walker.entries()) {
        // Entries with an empty path stand for the destination folder and are not handed to the
        // caller.
        if(entries && !e.path.empty()) entries->push_back({e.path, e.directory, e.size});
        if(e.directory) {
            folders++;
        } else {
            files++;
            bytes += e.size;
        }
    }
    r.line(strf("%s (%s) and %s%s", count_text(files, "file").c_str(), count_text(bytes, "byte").c_str(),
                count_text(folders, "folder").c_str(),
                walker.ended() ? ", end-of-archive block present" : ""));
    if(walker.manifest()) {
        check_manifest(*walker.manifest(), walker.entries(), r);
    } else {
        r.warn("no Manifest at the top of the archive: once unpacked, the next update cannot remove these resources");
    }
    return r;
}

} // namespace pkg
