#pragma once

// Test images shaped like the co-processor's firmware files: a header,
// code-like bytes, long runs of zero and 0xFF padding, and every byte value.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kermit_image {

std::vector<uint8_t> firmware_like(size_t size, uint32_t seed);

} // namespace kermit_image
