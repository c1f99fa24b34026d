/**
 * @file resources.cpp
 * Resource sets, their manifest and their tar archive.
 */
#include "tools/vantree-pkg/resources.h"

#include "tools/vantree-sd/card_names.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

namespace fs = std::filesystem;

namespace pkg {
namespace {

constexpr size_t kBlock = 512;
constexpr size_t kRecord = 20 * kBlock; // tar's usual blocking: archives end on a 10 KiB record

// Top-level names the device keeps for itself on /ext: the resource
// manifest, the update folder, the pointer file and the session file.
// A resource set may not replace them.
constexpr const char* kReservedTop[] = {"Manifest", "update", ".sys_update.txt", ".update_session.json"};

std::string tar_entry_name(const ResourceEntry& e) {
    return e.directory ? e.path + "/" : e.path;
}

// Every problem goes into `problems` (the scan goes on, so that all of them
// are told at once); read errors end the scan.
void scan_folder(const fs::path& host, const std::string& rel, ResourceSet* set, std::vector<std::string>* problems) {
    // Children are gathered first and then sorted, so a directory listing's own order never
    // reaches the set.
    std::vector<fs::directory_entry> children;
    std::error_code ec;
    // The error_code form stops at the first failing step instead of throwing; that failure
    // becomes a Failure naming the folder just below.
    for(fs::directory_iterator it(host, ec), end; !ec && it != end; it.increment(ec)) children.push_back(*it);
    if(ec) throw Failure(printable(host.string()) + ": " + ec.message());
    // The sort uses the byte order of the names, so entries, and with them the manifest and the
    // archive, come out the same on every host.
    std::sort(children.begin(), children.end(),
              [](const fs::directory_entry& a, const fs::directory_entry& b) {
                  return a.path().filename().string() < b.path().filename().string();
              });

    // Keyed per folder, so names collide only among siblings. The first name in sorted order is
    // kept and each later one with the same key is reported against it; e.g. "A.txt" sorts before
    // "a.txt", so "a.txt" is the one reported.
    std::map<std::string, std::string> folded; // the card's key of a name -> name, within this folder
    for(const fs::directory_entry& child : children) {
        const std::string name = child.path().filename().string();
        // rel is empty only at the root, so top-level paths have no leading '/'; e.g. rel "img"
        // and name "a.png" give "img/a.png".
        const std::string path = rel.empty() ? name : rel + "/" + name;
        const std::string shown = printable(child.path().string());
        auto problem = [&](const std::string& text) { problems->push_back(shown + ": " + text); };

        // usable only decides whether a file is hashed and added; problems are still collected, so
        // every one is reported in one pass.
        bool usable = true;
        const std::string name_problem = card_name_problem(name);
        if(!name_problem.empty()) {
            problem("the name " + name_problem);
            usable = false;
        }
        const std::string key = card_name_key(name);
        auto [it, fresh] = folded.emplace(key, name);
        if(!fresh) {
            problem("differs from \"" + printable(it->second) +
                    "\" only in case; the card's file system treats them as one name");
            usable = false;
        }
        // Reserved names are compared through the card's key, so a variant that the key folds to
        // the same name is caught too.
        if(rel.empty()) {
            for(const char* reserved : kReservedTop) {
                if(key == card_name_key(reserved)) {
                    problem("\"" + printable(name) +
                            "\" at the top of a resource set would replace the device's own file or folder of that "
                            "name under /ext");
                    usable = false;
                }
            }
        }

        // symlink_status does not follow links, so a link is seen as a link and its target is
        // never read or descended into.
        fs::file_status st = child.symlink_status(ec);
        if(ec) throw Failure(shown + ": " + ec.message());
        ResourceEntry e;
        e.path = path;
        e.host = child.path();
        if(fs::is_directory(st)) {
            e.directory = true;
        } else if(fs::is_regular_file(st)) {
            // The size is taken before hashing; the hash loop compares the bytes it got against it
            // to notice a file that changed in between.
            e.size = fs::file_size(child.path(), ec);
            if(ec) throw Failure(shown + ": " + ec.message());
            // The limit matches resource_manifest_parse, which ends its reading at a size above
            // UINT32_MAX.
            if(e.size > UINT32_MAX) {
                problem("4 GiB or larger; the resource manifest holds 32-bit sizes");
                usable = false;
            }
        } else if(fs::is_symlink(st)) {
            problem("a symbolic link; resource sets hold regular files and folders only");
            // continue drops the entry entirely: it is not added, hashed or checked for length, so
            // only the name checks above and this problem are reported for it.
            continue;
        } else {
            problem("not a regular file or folder");
            continue;
        }
        // Names that do not fit the ustar fields go into a pax record,
        // which the device's tar reader takes up to its own limit.
        const std::string tar_name = tar_entry_name(e);
        // The length is measured on the archive name, with a folder's trailing '/', since that is
        // what the device's tar reader sees.
        if(tar_name.size() > kTarNameMax) {
            problem(strf("the path \"%s\" is %zu bytes%s; the device's tar reader takes paths of at most %zu bytes",
                         printable(path).c_str(), tar_name.size(),
                         e.directory ? " with the folder's trailing '/'" : "", kTarNameMax));
            usable = false;
        }

        // A folder is pushed before its recursion so it precedes its contents in entries, the
        // order the manifest and archive need. Folders are recorded and descended even with a
        // problem so problems below them are found too; resource_scan throws the whole set away
        // when any problem was reported.
        if(e.directory) {
            set->folders++;
            set->entries.push_back(e);
            scan_folder(child.path(), path, set, problems);
        } else if(usable) {
            // Only usable files are read. The file is hashed in pieces, and the count of bytes
            // read must equal the size taken above, or the file changed during the scan.
            Md5Builder md5;
            uint64_t got = 0;
            read_pieces(child.path(), [&](const uint8_t* data, size_t size) {
                md5.update(data, size);
                got += size;
            });
            if(got != e.size) throw Failure(shown + ": changed while it was read");
            e.md5 = md5.finish();
            set->files++;
            set->file_bytes += e.size;
            set->entries.push_back(e);
        }
    }
}

// Writes the value as zero-padded octal in width - 1 characters plus a NUL; e.g. width 8 and 0755
// give "0000755". A 12-byte field holds 11 digits, up to 8^11 - 1, and a larger value throws
// instead of being cut.
void octal(uint8_t* field, size_t width, uint64_t value) {
    // width - 1 digits and a terminating NUL.
    std::string digits = strf("%0*llo", int(width - 1), (unsigned long long)value);
    if(digits.size() > width - 1) throw Failure("a number does not fit its tar header field");
    std::memcpy(field, digits.data(), width - 1);
    field[width - 1] = 0;
}

// One header block; a name that the ustar fields cannot hold is given
// whole to the caller's pax record and only its tail stands here.
void tar_header(uint8_t block[kBlock], const std::string& name, char type, uint64_t size, uint64_t mtime) {
    // Fields not set below stay zero, which ustar reads as empty: user and group names, device
    // numbers, link name.
    std::memset(block, 0, kBlock);
    std::string prefix, rest;
    // When the name cannot be split, only its last 100 bytes go into the name field and the prefix
    // stays empty; the full name travels in the pax record put_entry_header writes before this
    // header.
    if(!tar_split_name(name, &prefix, &rest)) {
        prefix.clear();
        rest = name.size() > 100 ? name.substr(name.size() - 100) : name;
    }
    std::memcpy(block, rest.data(), rest.size());
    // Mode 0755 for folders (type '5') and 0644 otherwise; owner and group ids are 0.
    octal(block + 100, 8, type == '5' ? 0755 : 0644);
    octal(block + 108, 8, 0);
    octal(block + 116, 8, 0);
    octal(block + 124, 12, size);
    // Every entry gets the same mtime, the timestamp passed in, so two builds of the same tree
    // with the same timestamp give the same bytes.
    octal(block + 136, 12, mtime);
    block[156] = uint8_t(type);
    // Magic "ustar" with its NUL and version "00" mark the POSIX layout that gives the prefix
    // field at offset 345 its meaning.
    std::memcpy(block + 257, "ustar", 6); // with its NUL
    std::memcpy(block + 263, "00", 2);
    std::memcpy(block + 345, prefix.data(), prefix.size());
    // The checksum is the sum of all 512 bytes taken as unsigned, with its own 8-byte field
    // counted as spaces; it is then stored as six octal digits, a NUL and a space.
    std::memset(block + 148, ' ', 8);
    unsigned sum = 0;
    for(size_t i = 0; i < kBlock; i++) sum += block[i];
    std::string chk = strf("%06o", sum);
    std::memcpy(block + 148, chk.data(), 6);
    block[154] = 0;
    block[155] = ' ';
}

// Writes the archive while keeping a running byte count, so pad and finish work out their zero
// fill from the total alone. A failed write throws; if finish is never reached, the destructor
// just closes the file.
class TarWriter {
public:
    explicit TarWriter(const fs::path& path) : path_(path), f_(std::fopen(path.c_str(), "wb")) {
        if(!f_) throw Failure(path.string() + ": " + std::strerror(errno));
    }
    ~TarWriter() {
        if(f_) std::fclose(f_);
    }
    void put(const void* data, size_t size) {
        if(size && std::fwrite(data, 1, size, f_) != size) throw Failure(path_.string() + ": write error");
        written_ += size;
    }
    void pad() {
        static const uint8_t zeros[kBlock] = {};
        // Fills to the next 512-byte boundary; the outer % makes an aligned total add nothing,
        // e.g. 1300 bytes written add 236 zeros, 1536 add none.
        put(zeros, (kBlock - written_ % kBlock) % kBlock);
    }
    void finish() {
        static const uint8_t zeros[kBlock] = {};
        // Two zero blocks end the archive, then whole zero blocks follow until the size is a
        // multiple of 10240; with each entry padded by its caller the total is block-aligned here,
        // so the loop reaches a record boundary.
        put(zeros, kBlock);
        put(zeros, kBlock);
        while(written_ % kRecord) put(zeros, kBlock);
        // f_ is cleared before fclose so the destructor never closes the stream a second time,
        // even when fclose fails and this throws.
        FILE* f = f_;
        f_ = nullptr;
        if(std::fclose(f) != 0) throw Failure(path_.string() + ": write error");
    }

private:
    fs::path path_;
    FILE* f_;
    // Bytes handed to put so far; pad and finish derive their fill from it.
    uint64_t written_ = 0;
};

} // namespace

// Names of at most 100 bytes go whole into the name field. Longer ones are cut at a '/', searched
// backwards from byte 155, so the prefix is as long as allowed; e.g. a 130-byte name whose last
// '/' is at index 50 gives a 50-byte prefix and a 79-byte rest.
bool tar_split_name(const std::string& name, std::string* prefix, std::string* rest) {
    if(name.size() <= 100) {
        prefix->clear();
        *rest = name;
        return true;
    }
    // The prefix ends at a '/' that is not part of either field.
    for(size_t i = std::min(name.size() - 1, size_t(155)); i > 0; i--) {
        if(name[i] != '/') continue;
        // Moving the cut further left only lengthens the rest, so once it passes 100 bytes no cut
        // can work.
        if(name.size() - i - 1 > 100) return false;
        // A '/' at the very end, as in a folder's name, would leave the name field empty, so the
        // search goes on to the previous '/'.
        if(name.size() - i - 1 == 0) continue;
        *prefix = name.substr(0, i);
        *rest = name.substr(i + 1);
        return true;
    }
    return false;
}

// E.g. "./a//b/" gives "a/b", and "./" or "" give an empty path, which names the destination
// itself.
bool tar_entry_path(const std::string& name, std::string* path) {
    path->clear();
    if(name.find('\\') != std::string::npos) return false;
    size_t i = 0;
    while(name.compare(i, 2, "./") == 0) i += 2;
    while(i < name.size()) {
        while(i < name.size() && name[i] == '/') i++;
        size_t end = name.find('/', i);
        if(end == std::string::npos) end = name.size();
        // Reached when only slashes were left, such as a folder name's trailing '/'.
        if(end == i) break;
        const std::string component = name.substr(i, end - i);
        if(component == "." || component == "..") return false;
        if(!path->empty()) *path += '/';
        *path += component;
        i = end;
    }
    return true;
}

std::vector<ResourceManifestLine> resource_manifest_parse(const std::string& text, Report& report) {
    std::vector<ResourceManifestLine> entries;
    // Lines are counted from 1, blank ones included, so warnings point at the text as written; a
    // last line without '\n' is read too.
    size_t line_no = 0;
    size_t start = 0;
    while(start < text.size()) {
        size_t end = text.find('\n', start);
        if(end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        line_no++;
        const size_t first = line.find_first_not_of(" \t\r\n");
        if(first == std::string::npos) continue;
        // Blanks and '\r' are trimmed at both ends, so CRLF text reads like LF text.
        line = line.substr(first, line.find_last_not_of(" \t\r\n") - first + 1);

        ResourceManifestLine e;
        e.line = line_no;
        e.type = line[0];
        // The payload starts after the letter and one separator, whatever it is; the check below
        // only warns when it is not ':'.
        const std::string rest = line.size() >= 2 ? line.substr(2) : "";
        if(e.type != 'V' && e.type != 'T' && e.type != 'D' && e.type != 'F') {
            report.warn(strf("line %zu: not an entry, passed over", line_no));
            continue;
        }
        if(line.size() >= 2 && line[1] != ':') {
            report.warn(strf("line %zu: the letter is followed by '%c', not ':' (the updater drops it all the same)",
                             line_no, line[1]));
        }
        if(e.type == 'F') {
            const size_t colon = rest.find(':');
            // The first colon in the payload must sit at offset 32 with hex digits before it, as
            // in "F:<32 hex digits>:1234:img/a.png". A colon found there means rest has at least
            // 33 bytes, so the indexes below stay in range.
            bool hash_ok = colon == 32;
            for(size_t k = 0; hash_ok && k < 32; k++) hash_ok = std::isxdigit(static_cast<unsigned char>(rest[k]));
            if(!hash_ok) {
                report.warn(strf("line %zu: a file line without 32 hex digits before its first colon, passed over",
                                 line_no));
                continue;
            }
            // Each pair of hex digits becomes one byte of the hash, first pair first.
            for(size_t k = 0; k < 16; k++) e.md5[k] = uint8_t(std::stoul(rest.substr(2 * k, 2), nullptr, 16));
            size_t digits = colon + 1;
            uint64_t size = 0;
            bool overflow = false;
            // Digits are read up to the first non-digit. overflow stays set once the value passes
            // UINT32_MAX, so a long run that later wraps 64 bits still counts as too large.
            while(digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) {
                size = size * 10 + uint64_t(rest[digits] - '0');
                overflow = overflow || size > UINT32_MAX;
                digits++;
            }
            // No digits, or a size over 32 bits, ends the whole reading with break, not just this
            // line; entries after it are not returned.
            if(digits == colon + 1 || overflow) {
                report.error(strf("line %zu: the size is not a 32-bit number; the updater stops reading the "
                                  "manifest here",
                                  line_no));
                break;
            }
            if(digits >= rest.size() || rest[digits] != ':') {
                report.warn(strf("line %zu: no colon and path after the size, passed over", line_no));
                continue;
            }
            e.size = size;
            e.name = rest.substr(digits + 1);
        } else {
            e.name = rest;
        }
        // Only D and F lines name things the updater removes, so only their paths are checked the
        // way the tar reader normalises them.
        if(e.type == 'D' || e.type == 'F') {
            std::string path;
            if(!tar_entry_path(e.name, &path)) {
                report.warn(strf("line %zu: \"%s\" has \".\" or \"..\" components or a backslash; the updater "
                                 "will not remove it",
                                 line_no, printable(e.name).c_str()));
            } else if(path.empty()) {
                report.warn(strf("line %zu: names /ext itself, which the updater cannot remove", line_no));
            }
        }
        entries.push_back(std::move(e));
    }

    // Folders are removed from the end of the manifest backwards: a folder
    // listed before its parent folder is reached after it, when the parent
    // is not empty yet.
    std::map<std::string, size_t> folder_index;
    // For a folder listed more than once, folder_index keeps its last position in entries.
    for(size_t i = 0; i < entries.size(); i++) {
        if(entries[i].type == 'D') folder_index[entries[i].name] = i;
    }
    for(size_t i = 0; i < entries.size(); i++) {
        if(entries[i].type != 'D') continue;
        const size_t slash = entries[i].name.rfind('/');
        if(slash == std::string::npos) continue;
        auto parent = folder_index.find(entries[i].name.substr(0, slash));
        if(parent != folder_index.end() && parent->second > i) {
            report.warn(strf("line %zu: folder \"%s\" is listed before its parent folder, which the updater then "
                             "cannot remove",
                             entries[i].line, printable(entries[i].name).c_str()));
        }
    }
    return entries;
}

ResourceSet resource_scan(const fs::path& root) {
    std::error_code ec;
    fs::file_status st = fs::status(root, ec);
    // Only a folder is accepted as root: a path that cannot be read reports the system's message,
    // anything else that is not a folder "not a folder".
    if(ec || !fs::is_directory(st)) {
        throw Failure(printable(root.string()) + ": " + (ec ? ec.message() : std::string("not a folder")));
    }
    ResourceSet set;
    set.root = root;
    std::vector<std::string> problems;
    // Problems are gathered over the whole tree and thrown as one Failure, each on its own line.
    scan_folder(root, "", &set, &problems);
    if(!problems.empty()) {
        std::string text = strf("%s: the resource files cannot go onto the card as they are (%s):",
                                printable(root.string()).c_str(), count_text(problems.size(), "problem").c_str());
        for(const std::string& p : problems) text += "\n  " + p;
        throw Failure(text);
    }
    return set;
}

uint64_t resource_timestamp() {
    const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
    uint64_t value;
    // A SOURCE_DATE_EPOCH that parse_uint rejects falls back to the current time without an error.
    if(epoch && parse_uint(epoch, &value)) return value;
    return uint64_t(std::time(nullptr));
}

std::string resource_manifest_text(const ResourceSet& set, uint64_t timestamp) {
    // Lines follow the set's entry order, folders before their contents; e.g. a 1234-byte file
    // gives "F:<32 hex digits>:1234:img/a.png".
    std::string out = "V:1\n";
    out += strf("T:%llu\n", (unsigned long long)timestamp);
    for(const ResourceEntry& e : set.entries) {
        if(e.directory) {
            out += "D:" + e.path + "\n";
        } else {
            out += "F:" + hex(e.md5.data(), e.md5.size()) + strf(":%llu:", (unsigned long long)e.size) + e.path + "\n";
        }
    }
    return out;
}

namespace {

// "LEN path=NAME\n", LEN counting the whole record with its own digits.
std::string pax_path_record(const std::string& name) {
    // LEN counts its own digits, so it is found by iterating to a fixed point: for a 98-byte body,
    // 99 needs 2 digits giving 100, which needs 3 giving 101, which holds. body covers " path=",
    // the name and the newline.
    const size_t body = std::strlen(" path=") + name.size() + 1;
    size_t len = body + 1;
    while(std::to_string(len).size() + body != len) len = std::to_string(len).size() + body;
    return std::to_string(len) + " path=" + name + "\n";
}

// The entry's header, after a pax extended header with its path when the
// ustar name and prefix fields cannot hold it.
void put_entry_header(TarWriter& tar, const std::string& name, char type, uint64_t size, uint64_t mtime) {
    uint8_t header[kBlock];
    std::string prefix, rest;
    // A pax header is written only when the ustar fields cannot hold the name; it applies to the
    // entry header that follows it.
    if(!tar_split_name(name, &prefix, &rest)) {
        const std::string record = pax_path_record(name);
        // Searching from size - 2 skips a folder's trailing '/', so base is the last component
        // with its slash; it is cut to its last 80 bytes so "PaxHeader/" plus base fits the
        // 100-byte name field.
        const size_t slash = name.find_last_of('/', name.size() - 2);
        std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
        if(base.size() > 80) base = base.substr(base.size() - 80);
        tar_header(header, "PaxHeader/" + base, 'x', record.size(), mtime);
        tar.put(header, kBlock);
        tar.put(record.data(), record.size());
        tar.pad();
    }
    tar_header(header, name, type, size, mtime);
    tar.put(header, kBlock);
}

} // namespace

void resource_write_tar(const ResourceSet& set, const std::string& manifest, uint64_t timestamp, const fs::path& out) {
    TarWriter tar(out);
    uint8_t header[kBlock];
    // The manifest goes first as a plain file entry, followed by every entry in the set's order;
    // folders get only a header of type '5' and size 0.
    tar_header(header, kResourceManifestName, '0', manifest.size(), timestamp);
    tar.put(header, kBlock);
    tar.put(manifest.data(), manifest.size());
    tar.pad();
    for(const ResourceEntry& e : set.entries) {
        if(e.directory) {
            put_entry_header(tar, tar_entry_name(e), '5', 0, timestamp);
            continue;
        }
        put_entry_header(tar, e.path, '0', e.size, timestamp);
        Md5Builder md5;
        uint64_t got = 0;
        // The file is read again and its bytes are hashed as they are written. Bytes past the
        // scanned size are not written, so the data never exceeds the size already in the header;
        // a length or hash mismatch then throws before finish.
        read_pieces(e.host, [&](const uint8_t* data, size_t size) {
            got += size;
            if(got > e.size) return; // reported below
            md5.update(data, size);
            tar.put(data, size);
        });
        if(got != e.size || md5.finish() != e.md5) {
            throw Failure(e.host.string() + ": changed while the package was being built");
        }
        tar.pad();
    }
    tar.finish();
}

} // namespace pkg
