#include "tests/kermit/support/kermit_image.h"

#include <random>

namespace kermit_image {

std::vector<uint8_t> firmware_like(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> image;
    image.reserve(size);
    // Every byte value once, then sections of code followed by padding.
    for(int i = 0; i < 256 && image.size() < size; i++) image.push_back((uint8_t)i);
    while(image.size() < size) {
        size_t code = 2048 + rng() % 30000;
        for(size_t i = 0; i < code && image.size() < size; i++) {
            // Instruction streams: many small values and 0x00/0xFF bytes
            // among the rest.
            uint32_t r = rng();
            uint8_t b = (r & 3) == 0 ? (uint8_t)(r >> 8) & 0x1F : (uint8_t)(r >> 8);
            image.push_back(b);
        }
        size_t pad = rng() % 8192;
        uint8_t fill = (rng() & 1) ? 0x00 : 0xFF;
        for(size_t i = 0; i < pad && image.size() < size; i++) image.push_back(fill);
    }
    return image;
}

} // namespace kermit_image
