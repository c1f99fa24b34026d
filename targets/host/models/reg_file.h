#pragma once

// Host-only: the plain storage of a peripheral's 32-bit registers, for the
// register models. A narrow access sees, or changes, its bytes in place.

#include <array>
#include <stdint.h>

template <uint32_t Size>
class RegFile {
public:
    uint32_t& word(uint32_t offset) {
        return words_[(offset & (Size - 1)) / 4];
    }
    uint32_t word(uint32_t offset) const {
        return words_[(offset & (Size - 1)) / 4];
    }
    void clear() {
        words_.fill(0);
    }

    // What an access of `width` bytes at `offset` reads from `value`, the
    // whole register.
    static uint32_t narrow(uint32_t value, uint32_t offset, unsigned width) {
        if(width == 4) return value;
        return (value >> (8 * (offset % 4))) & ((1u << (8 * width)) - 1);
    }
    // The bits a write of `width` bytes at `offset` changes, in place.
    static uint32_t lanes(uint32_t offset, unsigned width) {
        if(width == 4) return 0xFFFFFFFFu;
        return ((1u << (8 * width)) - 1) << (8 * (offset % 4));
    }
    // `old` with a write of `width` bytes at `offset` merged in.
    static uint32_t merge(uint32_t old, uint32_t offset, uint32_t value, unsigned width) {
        if(width == 4) return value;
        const uint32_t mask = lanes(offset, width);
        return (old & ~mask) | ((value << (8 * (offset % 4))) & mask);
    }

private:
    static_assert((Size & (Size - 1)) == 0, "a power of two");
    std::array<uint32_t, Size / 4> words_{};
};
