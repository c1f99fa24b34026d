/**
 * @file dfuse.h
 * DfuSe firmware files: written from binary images and their flash
 * addresses, and read back with everything the updater checks.
 *
 * Layout (little-endian): an 11-byte prefix ("DfuSe", version 1, image size
 * = file size - 16, target count), per target a 274-byte prefix ("Target",
 * alternate setting, name, size, element count) followed by its elements
 * (address, size, data), and the 16-byte DFU suffix (device, product,
 * vendor, DFU version 0x011A, "UFD", length 16, CRC). The CRC is the
 * complement of the CRC-32 of every byte before it, so the CRC-32 of the
 * whole file is 0xFFFFFFFF.
 */
#pragma once

#include "tools/vantree-pkg/pkg_util.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pkg {

struct DfuseElement {
    uint32_t address = 0;
    std::vector<uint8_t> data;
};

/** Where an element lands in the flash. */
struct FlashRange {
    uint32_t address;
    uint64_t size;
};

/** One thing the updater would do with an element other than program it. */
struct RangeProblem {
    std::string text;
    // True when the device skips the element and carries on (it reports
    // success without it); false when the update goes wrong.
    bool skipped = false;
};

/**
 * What the updater would do wrong with elements at these ranges: an
 * address off an 8 KiB page boundary (the walk fails), two elements sharing
 * a page (programming a page erases it first, so the later one wipes the
 * earlier one's bytes), and a range that does not lie within the flash,
 * which the device skips. Empty when all is well.
 */
std::vector<RangeProblem> dfuse_range_problems(const std::vector<FlashRange>& ranges);

/** One target of several elements with the updater's identity in the suffix. */
std::vector<uint8_t> dfuse_build(const std::vector<DfuseElement>& elements);

/** Where an element of a file lies: its flash address, size and data's offset in the file. */
struct DfuseElementRef {
    uint32_t address;
    uint32_t size;
    size_t offset;
};

/**
 * The elements of every target in file order, as the updater walks them; the
 * walk stops at a prefix or element that runs past the image.
 */
std::vector<DfuseElementRef> dfuse_elements(const std::vector<uint8_t>& file);

/**
 * Compares every element of the file with a copy of the flash (`flash`, its
 * first byte at the flash's base address, as the simulator keeps it) the way
 * the updater's check after programming does: each element's bytes against
 * the flash at its address. Lines tell each element's verdict; pages that
 * differ, and elements beyond the copy's end, are errors. Elements the
 * device skips are not compared.
 */
void dfuse_compare_flash(const std::vector<uint8_t>& file, const std::vector<uint8_t>& flash, Report& report);

/** The file's structure and everything the updater would refuse or skip. */
Report dfuse_inspect(const std::vector<uint8_t>& file);

} // namespace pkg
