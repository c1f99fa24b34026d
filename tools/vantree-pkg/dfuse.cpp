/**
 * @file dfuse.cpp
 * DfuSe firmware files.
 */
#include "tools/vantree-pkg/dfuse.h"

#include <algorithm>
#include <cstring>

namespace pkg {
namespace {

constexpr size_t kPrefixSize = 11;
constexpr size_t kSuffixSize = 16;
constexpr size_t kTargetPrefixSize = 274;
constexpr size_t kElementHeaderSize = 8;
constexpr const char* kTargetName = "Vantree firmware";

// Inclusive byte range for messages. The sum is done in 64 bits, so an element ending at the top
// of the 32-bit space prints its real last byte instead of wrapping. For example, address 0x1000
// with size 0x20 prints 0x00001000-0x0000101F.
std::string range_text(uint32_t address, uint64_t size) {
    if(size == 0) return strf("0x%08X (empty)", address);
    return strf("0x%08X-0x%08llX", address, (unsigned long long)(address + size - 1));
}

// Page index counted from kFlashBase. The caller must already have checked that address >=
// kFlashBase, because the unsigned subtraction wraps otherwise.
uint32_t first_page(uint32_t address) {
    return (address - kFlashBase) / kFlashPage;
}

// Page holding the element's last byte, so size must be at least 1. With 8 KiB pages, an element
// at kFlashBase + 0x3000 of 0x2000 bytes ends at offset 0x4FFF, so it covers pages 1 to 2.
uint32_t last_page(uint32_t address, uint64_t size) {
    return uint32_t((address + size - 1 - kFlashBase) / kFlashPage);
}

} // namespace

// Checks run in this order: page alignment first (an error, with skipped left false), then a start
// outside flash, then an end past kFlashEnd (both marked skipped). Only non-empty elements that
// pass all three join placed. Each later element is tested for shared pages against every earlier
// placed one, so each sharing pair is reported once, on the later element.
std::vector<RangeProblem> dfuse_range_problems(const std::vector<FlashRange>& ranges) {
    std::vector<RangeProblem> problems;
    std::vector<size_t> placed; // elements that land in the flash, for the overlap test
    for(size_t i = 0; i < ranges.size(); i++) {
        const FlashRange& r = ranges[i];
        const std::string where = strf("element %zu at 0x%08X", i, r.address);
        if(r.address % kFlashPage != 0) {
            problems.push_back({where + strf(" (%s) is not on an %u KiB page boundary: the device stops the update there",
                                             range_text(r.address, r.size).c_str(), unsigned(kFlashPage / 1024))});
            continue;
        }
        // The updater checks the element's first and last byte against the
        // flash, [base, end), and skips the element otherwise.
        if(r.address < kFlashBase || r.address >= kFlashEnd) {
            problems.push_back({where + " lies outside flash: the device skips it", true});
            continue;
        }
        // Widened to 64 bits so that an address near 0xFFFFFFFF plus its size cannot wrap below
        // kFlashEnd.
        if(uint64_t(r.address) + r.size > kFlashEnd) {
            problems.push_back({where + strf(" (%s) runs past the end of flash at 0x%08X: the device skips it",
                                             range_text(r.address, r.size).c_str(), kFlashEnd),
                                true});
            continue;
        }
        // An empty element programs nothing, so it can neither collide with another nor enter
        // placed.
        if(r.size == 0) continue;
        for(size_t j : placed) {
            const FlashRange& o = ranges[j];
            // The two page spans intersect when the larger first page is not past the smaller last
            // page. lo is then the lowest shared page, the one named in the message. For example,
            // pages 1-2 and 2-4 give lo 2 and hi 2.
            uint32_t lo = std::max(first_page(r.address), first_page(o.address));
            uint32_t hi = std::min(last_page(r.address, r.size), last_page(o.address, o.size));
            if(lo <= hi) {
                problems.push_back({where + strf(" shares flash page %u with element %zu (programming a page "
                                                 "erases it first, so the later element wipes the earlier one)",
                                                 lo, j)});
            }
        }
        placed.push_back(i);
    }
    return problems;
}

// Builds a single target holding every element in the given order. The image size is first written
// as zero and patched once the image is complete. The suffix is appended last because its CRC
// covers every byte before it.
std::vector<uint8_t> dfuse_build(const std::vector<DfuseElement>& elements) {
    std::vector<uint8_t> out;
    out.insert(out.end(), {'D', 'f', 'u', 'S', 'e', 1});
    put32(out, 0); // image size, below
    out.push_back(1); // one target

    // Total of the element headers and data, which the target prefix records. It is checked
    // together with both prefixes against the 32-bit range, so the later uint32_t casts of the
    // target size, element sizes and image size cannot truncate.
    uint64_t target_size = 0;
    for(const DfuseElement& e : elements) target_size += kElementHeaderSize + e.data.size();
    if(target_size > UINT32_MAX - kPrefixSize - kTargetPrefixSize) throw Failure("firmware too large for a DfuSe file");

    const char signature[6] = {'T', 'a', 'r', 'g', 'e', 't'};
    out.insert(out.end(), signature, signature + 6);
    out.push_back(0); // alternate setting
    // The named flag is a 32-bit little-endian value: this byte 1 plus the three zero bytes below
    // encode 1, giving 6 + 1 + 4 + 255 + 4 + 4 = 274 bytes of target prefix.
    out.push_back(1); // named
    out.insert(out.end(), 3, 0); // reserved
    // Zero-filled so the name ends in zero bytes and the field is exactly 255 bytes; dfuse_inspect
    // reads it back with strnlen over 255. The name must stay shorter than 255 characters.
    std::string name(255, '\0');
    std::memcpy(name.data(), kTargetName, std::strlen(kTargetName));
    out.insert(out.end(), name.begin(), name.end());
    put32(out, uint32_t(target_size));
    put32(out, uint32_t(elements.size()));

    for(const DfuseElement& e : elements) {
        put32(out, e.address);
        put32(out, uint32_t(e.data.size()));
        out.insert(out.end(), e.data.begin(), e.data.end());
    }

    // The image size counts everything written so far, which is the file without its 16-byte
    // suffix. It is stored little-endian at offsets 6 to 9, where the zero placeholder sits.
    const uint32_t image_size = uint32_t(out.size());
    out[6] = uint8_t(image_size);
    out[7] = uint8_t(image_size >> 8);
    out[8] = uint8_t(image_size >> 16);
    out[9] = uint8_t(image_size >> 24);

    // Suffix fields go in the order device, product, vendor, DFU version, then the signature bytes
    // and the length 16. These match the offsets dfuse_inspect reads: 0, 2, 4, 6, 8 and 11.
    put16(out, kDfuDevice);
    put16(out, kDfuProduct);
    put16(out, kDfuVendor);
    put16(out, kDfuBcd);
    out.insert(out.end(), {'U', 'F', 'D', uint8_t(kSuffixSize)});
    // The stored value is the complement of crc32_update over every earlier byte, suffix fields
    // included. dfuse_inspect recomputes it the same way over the first size - 4 bytes.
    put32(out, ~crc32_update(0, out.data(), out.size()));
    return out;
}

// Returns the elements read before the first structure that would overrun the image, so a
// truncated file yields a shorter list rather than an error. A file shorter than prefix plus
// suffix yields none. Each offset indexes into file itself.
std::vector<DfuseElementRef> dfuse_elements(const std::vector<uint8_t>& file) {
    std::vector<DfuseElementRef> out;
    if(file.size() < kPrefixSize + kSuffixSize) return out;
    const uint8_t* p = file.data();
    const size_t image_end = file.size() - kSuffixSize;
    size_t pos = kPrefixSize;
    // p[10] is the target count from the prefix. Element counts come from offset 270 of each
    // target prefix; the target's own size field is not consulted.
    for(unsigned t = 0; t < p[10]; t++) {
        if(pos + kTargetPrefixSize > image_end) return out;
        const uint32_t count = le32(p + pos + 270);
        pos += kTargetPrefixSize;
        for(uint32_t e = 0; e < count; e++) {
            if(pos + kElementHeaderSize > image_end) return out;
            const uint32_t address = le32(p + pos);
            const uint32_t size = le32(p + pos + 4);
            pos += kElementHeaderSize;
            // Checked before recording, so every returned element's data lies wholly inside the
            // image.
            if(pos + size > image_end) return out;
            out.push_back({address, size, pos});
            pos += size;
        }
    }
    return out;
}

namespace {

// "3, 5-7, 9": page numbers as runs.
std::string page_runs(const std::vector<uint32_t>& pages) {
    std::string out;
    // Expects pages in ascending order. j advances while each next page is one more than the last,
    // so [3, 5, 6, 7, 9] becomes 3, then 5-7, then 9.
    for(size_t i = 0; i < pages.size();) {
        size_t j = i;
        while(j + 1 < pages.size() && pages[j + 1] == pages[j] + 1) j++;
        if(!out.empty()) out += ", ";
        out += j == i ? strf("%u", pages[i]) : strf("%u-%u", pages[i], pages[j]);
        i = j + 1;
    }
    return out;
}

} // namespace

// Each element from dfuse_elements is compared page by page with flash, whose byte 0 stands for
// kFlashBase. Verdicts go to report as lines, and mismatched or uncovered pages as errors. A
// closing line counts the fully matching elements; skipped elements count in the total but never
// as matching.
void dfuse_compare_flash(const std::vector<uint8_t>& file, const std::vector<uint8_t>& flash, Report& report) {
    const std::vector<DfuseElementRef> elements = dfuse_elements(file);
    size_t matching = 0;
    for(size_t i = 0; i < elements.size(); i++) {
        const DfuseElementRef& e = elements[i];
        const std::string where = strf("element %zu at %s", i, range_text(e.address, e.size).c_str());
        // Elements that start below kFlashBase, end past kFlashEnd or sit off a page boundary are
        // left out. Overlapping elements are still compared.
        if(e.address < kFlashBase || uint64_t(e.address) + e.size > kFlashEnd || e.address % kFlashPage != 0) {
            report.line("  " + where + ": not compared (the device does not program it)");
            continue;
        }
        const uint64_t start = e.address - kFlashBase;
        std::vector<uint32_t> differing;
        std::vector<uint32_t> missing;
        // Because the element starts on a page boundary, each kFlashPage step covers exactly one
        // flash page, and the last step compares only the remaining n bytes. For example, with 8
        // KiB pages a 0x2100-byte element is compared as 0x2000 bytes, then 0x100 bytes.
        for(uint64_t at = 0; at < e.size; at += kFlashPage) {
            const uint32_t page = uint32_t((start + at) / kFlashPage);
            const uint64_t n = std::min<uint64_t>(kFlashPage, e.size - at);
            // A page the copy does not fully hold is listed as missing instead of compared, so a
            // short flash file is never read past its end.
            if(start + at + n > flash.size()) {
                missing.push_back(page);
            } else if(std::memcmp(file.data() + e.offset + at, flash.data() + start + at, n) != 0) {
                differing.push_back(page);
            }
        }
        if(differing.empty() && missing.empty()) {
            matching++;
            report.line("  " + where + ": matches the flash");
            continue;
        }
        report.line("  " + where + ": differs from the flash");
        if(!differing.empty()) {
            report.error(strf("%s: flash %s %s differ%s from it", where.c_str(), differing.size() == 1 ? "page" : "pages",
                              page_runs(differing).c_str(), differing.size() == 1 ? "s" : ""));
        }
        if(!missing.empty()) {
            report.error(strf("%s: the flash file (%zu bytes) ends before %s %s", where.c_str(), flash.size(),
                              missing.size() == 1 ? "page" : "pages", page_runs(missing).c_str()));
        }
    }
    report.line(strf("flash: %zu of %zu element%s match", matching, elements.size(), elements.size() == 1 ? "" : "s"));
}

// Walks the file as the updater does. What it sees goes in as lines, what the updater refuses as
// errors, and what it tolerates or skips as warnings. The suffix line is built early but added
// after the element listing.
Report dfuse_inspect(const std::vector<uint8_t>& file) {
    Report report;
    const size_t size = file.size();
    report.line(strf("DfuSe firmware file, %zu bytes", size));
    if(size < kPrefixSize + kSuffixSize) {
        report.error(strf("too short for the 11-byte prefix and the 16-byte suffix"));
        return report;
    }
    const uint8_t* p = file.data();

    // Prefix.
    const uint32_t image_size = le32(p + 6);
    const unsigned targets = p[10];
    report.line(strf("prefix: version %u, image size %u, %u target%s", p[5], image_size, targets,
                     targets == 1 ? "" : "s"));
    if(std::memcmp(p, "DfuSe", 5) != 0) report.error("no \"DfuSe\" signature at the start");
    if(p[5] != 1) report.error(strf("prefix version %u, the updater reads version 1", p[5]));
    // Two image size conventions pass: file size minus the 16-byte suffix, as dfuse_build writes
    // it, and the whole file size, which is only a warning. Any other value is an error.
    if(image_size == size) {
        report.warn("the image size counts the suffix as well (as some packers write it); the updater accepts it");
    } else if(image_size != size - kSuffixSize) {
        report.error(strf("image size %u does not match the file (%zu bytes without the suffix)", image_size,
                          size - kSuffixSize));
    }
    if(targets == 0) report.error("no targets: the updater treats the file as invalid");

    // Suffix.
    const uint8_t* s = p + size - kSuffixSize;
    // Suffix offsets: device 0, product 2, vendor 4, DFU version 6, signature 8-10, length 11, CRC
    // 12-15.
    const uint16_t device = le16(s), product = le16(s + 2), vendor = le16(s + 4), bcd = le16(s + 6);
    const uint32_t stored_crc = le32(s + 12);
    // The CRC spans every byte except its own four, the same span dfuse_build uses.
    const uint32_t computed_crc = ~crc32_update(0, p, size - 4);
    const std::string suffix_line = strf("suffix: vendor 0x%04X, product 0x%04X, device 0x%04X, DFU 0x%04X, length %u, "
                     "CRC 0x%08X (%s)",
                     vendor, product, device, bcd, s[11], stored_crc,
                     stored_crc == computed_crc ? "matches" : strf("computed 0x%08X", computed_crc).c_str());
    if(s[11] != kSuffixSize) report.error(strf("suffix length %u, not 16", s[11]));
    if(bcd != kDfuBcd) report.error(strf("DFU version 0x%04X, the updater reads 0x%04X", bcd, kDfuBcd));
    if(vendor != kDfuVendor || product != kDfuProduct || device != kDfuDevice) {
        report.error(strf("the suffix names vendor 0x%04X, product 0x%04X, device 0x%04X; the updater expects "
                          "0x%04X, 0x%04X, 0x%04X",
                          vendor, product, device, kDfuVendor, kDfuProduct, kDfuDevice));
    }
    if(std::memcmp(s + 8, "UFD", 3) != 0) report.warn("the suffix signature is not \"UFD\" (the updater ignores it)");
    if(stored_crc != computed_crc) {
        report.error(strf("CRC mismatch: the suffix holds 0x%08X, the file's is 0x%08X", stored_crc, computed_crc));
    }

    // Targets and elements, as the updater walks them.
    const size_t image_end = size - kSuffixSize;
    // After a successful walk, pos marks the end of the last element, which the trailing-bytes
    // check uses. walk_ok false stops the walk and suppresses the target size warning, the
    // trailing-bytes warning and the page total, since each would rest on a partial walk.
    size_t pos = kPrefixSize;
    std::vector<FlashRange> ranges;
    uint64_t pages = 0;
    bool walk_ok = true;
    for(unsigned t = 0; t < targets && walk_ok; t++) {
        if(pos + kTargetPrefixSize > image_end) {
            report.error(strf("target %u: its prefix runs past the end of the image", t));
            walk_ok = false;
            break;
        }
        const uint8_t* tp = p + pos;
        // Offsets into the target prefix: alternate setting 6, name 11 (255 bytes), target size
        // 266, element count 270.
        const uint32_t target_size = le32(tp + 266);
        const uint32_t count = le32(tp + 270);
        std::string name(reinterpret_cast<const char*>(tp + 11), strnlen(reinterpret_cast<const char*>(tp + 11), 255));
        report.line(strf("target %u \"%s\": alternate setting %u, %u element%s, %u bytes", t, name.c_str(), tp[6], count,
                         count == 1 ? "" : "s", target_size));
        if(std::memcmp(tp, "Target", 6) != 0) report.warn(strf("target %u: no \"Target\" signature (ignored)", t));
        pos += kTargetPrefixSize;
        const size_t target_start = pos;
        for(uint32_t e = 0; e < count; e++) {
            if(pos + kElementHeaderSize > image_end) {
                report.error(strf("target %u element %u: its header runs past the end of the image", t, e));
                walk_ok = false;
                break;
            }
            const uint32_t address = le32(p + pos);
            const uint32_t esize = le32(p + pos + 4);
            pos += kElementHeaderSize;
            std::string pages_text;
            // Pages are counted only for non-empty elements inside the flash range, whether
            // aligned or not. A page shared by two elements is counted once for each, so the total
            // is per element, not distinct pages.
            if(esize > 0 && address >= kFlashBase && uint64_t(address) + esize <= kFlashEnd) {
                pages_text = strf(", pages %u-%u", first_page(address), last_page(address, esize));
                pages += last_page(address, esize) - first_page(address) + 1;
            }
            // Elements are numbered across all targets by ranges.size(), the same index
            // dfuse_range_problems uses in its messages.
            report.line(strf("  element %zu: %s, %u bytes%s", ranges.size(), range_text(address, esize).c_str(), esize,
                             pages_text.c_str()));
            if(pos + esize > image_end) {
                report.error(strf("element %zu: its %u bytes run past the end of the image", ranges.size(), esize));
                walk_ok = false;
                break;
            }
            if(esize == 0) report.warn(strf("element %zu is empty", ranges.size()));
            ranges.push_back({address, esize});
            pos += esize;
        }
        // Compares the target's size field with the bytes its headers and data actually took. It
        // is only a warning, since the walk goes by element count.
        if(walk_ok && pos - target_start != target_size) {
            report.warn(strf("target %u: its size field says %u bytes, its elements take %zu", t, target_size,
                             pos - target_start));
        }
    }
    // Problems the device survives by skipping the element become warnings; the rest become
    // errors.
    for(RangeProblem& problem : dfuse_range_problems(ranges)) {
        if(problem.skipped) {
            report.warn(std::move(problem.text));
        } else {
            report.error(std::move(problem.text));
        }
    }
    if(walk_ok && pos < image_end) {
        report.warn(strf("%zu bytes after the last element are not read by the updater", image_end - pos));
    }
    report.line(suffix_line);
    if(walk_ok) report.line(strf("flash pages written: %llu", (unsigned long long)pages));
    return report;
}

} // namespace pkg
