// The LED-driver stream: word and command encoding, the gamma and index
// tables, the frame stream and the register writes, byte for byte.

#include "applications/services/front_display/front_display_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

namespace {

using Word = std::array<uint8_t, 4>;

// Wraps the encoder so a 4-byte result compares with EXPECT_EQ.
Word encode(uint16_t word, uint8_t command) {
    Word out{};
    led_driver_encode_word(out.data(), word, command);
    return out;
}

TEST(FrontDisplayDriver, WordsCarryDataOnEvenBitsAndCommandsOnOddBits) {
    struct Case {
        uint16_t word;
        uint8_t command;
        Word bytes;
    };
    // Each byte carries one nibble of the word, most significant first, with nibble bit k at byte
    // bit 2k: 0x1234 gives 0x01, 0x04, 0x05, 0x10. The command sets the odd bits of the last N bit
    // pairs. DataLatch turns 0x10 into 0x12 (one pair); 16 sets every odd bit.
    const Case cases[] = {
        {0x1234, LedDriverCmdNone, {0x01, 0x04, 0x05, 0x10}},
        {0x1234, LedDriverCmdDataLatch, {0x01, 0x04, 0x05, 0x12}},
        {0x1234, LedDriverCmdVsync, {0x01, 0x04, 0x05, 0x3A}},
        {0x1234, LedDriverCmdWriteCfg3, {0x01, 0x04, 0xAF, 0xBA}},
        {0x1234, 16, {0xAB, 0xAE, 0xAF, 0xBA}}, // LE high for the whole word
        {0xFFFF, LedDriverCmdNone, {0x55, 0x55, 0x55, 0x55}},
        {0x0000, LedDriverCmdPreactive, {0x0A, 0xAA, 0xAA, 0xAA}},
    };
    for(const Case& c : cases) {
        EXPECT_EQ(encode(c.word, c.command), c.bytes) << std::hex << c.word << " command " << std::dec << (int)c.command;
    }
}

TEST(FrontDisplayDriver, GammaTableScalesWithBrightness) {
    struct Case {
        uint8_t brightness;
        uint16_t top;
    };
    // Above 100 counts as 100.
    const Case cases[] = {{100, 65535}, {50, 32767}, {0, 0}, {150, 65535}, {255, 65535}, {1, 655}};
    for(const Case& c : cases) {
        uint16_t lut[256];
        front_display_driver_build_gamma(lut, c.brightness);
        EXPECT_EQ(lut[0], 0) << (int)c.brightness;
        EXPECT_EQ(lut[255], c.top) << (int)c.brightness;
        EXPECT_TRUE(std::is_sorted(lut, lut + 256)) << (int)c.brightness;
    }
    uint16_t lut[256];
    front_display_driver_build_gamma(lut, 100);
    // The curve: 65535 * (128 / 255)^(1 / 0.35), well below the linear half.
    EXPECT_NEAR(lut[128], 9000, 200);
}

TEST(FrontDisplayDriver, IndexTableVisitsEveryPixelOnceInScanOrder) {
    std::vector<uint16_t> lut(FRONT_DISPLAY_TRANSFERS);
    front_display_driver_build_index(lut.data());
    // Taking index = row*72 + column, transfers 0 to 2 are row 15 at columns 48, 24 and 0 (1128,
    // 1104, 1080), and transfer 3 moves to row 14.
    EXPECT_EQ(lut[0], 72 * 15 + 48);
    EXPECT_EQ(lut[1], 1104);
    EXPECT_EQ(lut[2], 1080);
    EXPECT_EQ(lut[3], 72 * 14 + 48);
    // Channel 8 of the first scan position is row 0; the next position is
    // the next column.
    EXPECT_EQ(lut[3 * 8], 48);
    EXPECT_EQ(lut[48], 72 * 15 + 49);
    std::vector<uint16_t> sorted = lut;
    std::sort(sorted.begin(), sorted.end());
    // Sorted, the table must be exactly 0..N-1, so it is a permutation: no pixel is missed or sent
    // twice.
    for(uint16_t i = 0; i < FRONT_DISPLAY_TRANSFERS; i++) ASSERT_EQ(sorted[i], i);
}

TEST(FrontDisplayDriver, BlackFrameIsZeroExceptTheLatchAtEachGroupsEnd) {
    // Prefilling the output with 0xEE makes any byte the encoder skips fail the check.
    std::vector<uint8_t> frame(FRONT_DISPLAY_FRAME_SIZE, 0), out(FRONT_DISPLAY_STREAM_SIZE, 0xEE);
    uint16_t gamma[256], index[FRONT_DISPLAY_TRANSFERS];
    front_display_driver_build_gamma(gamma, 100);
    front_display_driver_build_index(index);
    front_display_driver_encode_frame(out.data(), frame.data(), gamma, index);
    for(size_t i = 0; i < out.size(); i++) {
        // 0x02 is the odd bit of the last pair, a one-pair latch as in the word table, so each
        // group's final word still carries its latch when all data is zero.
        ASSERT_EQ(out[i], i % FRONT_DISPLAY_GROUP_BYTES == FRONT_DISPLAY_GROUP_BYTES - 1 ? 0x02 : 0x00) << i;
    }
}

TEST(FrontDisplayDriver, PixelsGoOutGammaCorrectedInTheFramesByteOrder) {
    std::vector<uint8_t> frame(FRONT_DISPLAY_FRAME_SIZE, 0), out(FRONT_DISPLAY_STREAM_SIZE);
    uint16_t gamma[256], index[FRONT_DISPLAY_TRANSFERS];
    front_display_driver_build_gamma(gamma, 100);
    front_display_driver_build_index(index);
    // The pixel of transfer 4: group 1, the middle chip.
    const uint8_t px[3] = {0x10, 0x80, 0xFF};
    // Frames hold three bytes per pixel, so pixel p starts at byte 3*p.
    std::copy(px, px + 3, frame.begin() + 3 * index[4]);
    front_display_driver_encode_frame(out.data(), frame.data(), gamma, index);
    for(int w = 0; w < 3; w++) {
        Word expected = encode(gamma[px[w]], 0);
        Word got;
        // Transfer t's three words start at byte 12*t, so transfer 4 fills bytes 48 to 59, which
        // the black check below skips.
        std::copy_n(out.begin() + 12 * 4 + 4 * w, 4, got.begin());
        EXPECT_EQ(got, expected) << w;
    }
    // Everything else is black.
    for(size_t i = 0; i < out.size(); i++) {
        if(i >= 48 && i < 60) continue;
        ASSERT_EQ(out[i], i % FRONT_DISPLAY_GROUP_BYTES == FRONT_DISPLAY_GROUP_BYTES - 1 ? 0x02 : 0x00) << i;
    }
}

TEST(FrontDisplayDriver, RegisterWritesSpreadTheCommandOverTheLastRound) {
    const uint16_t data[3] = {0x7FFF, 0x73FF, 0x5FFF};
    struct Case {
        uint8_t command;
        uint8_t last[3]; // LE lengths of the last round's words
    };
    // The 40-byte write is one Preactive word followed by three rounds of the three words, in
    // reverse order (data[2] first). Only the last round carries the command, filled from the end
    // at up to 16 per word. For example, 20 becomes 0, 4, 16 and 40 becomes 8, 16, 16.
    const Case cases[] = {{LedDriverCmdWriteCfg2, {0, 0, 6}}, {LedDriverCmdEnOp, {0, 0, 12}}, {20, {0, 4, 16}},
                          {40, {8, 16, 16}}};
    for(const Case& c : cases) {
        uint8_t out[40];
        led_driver_encode_reg(out, c.command, data);
        EXPECT_EQ((Word{out[0], out[1], out[2], out[3]}), encode(0, LedDriverCmdPreactive));
        for(int round = 0; round < 3; round++) {
            for(int w = 0; w < 3; w++) {
                const uint8_t* p = out + 4 + 12 * round + 4 * w;
                EXPECT_EQ((Word{p[0], p[1], p[2], p[3]}), encode(data[2 - w], round == 2 ? c.last[w] : 0))
                    << "command " << (int)c.command << " round " << round << " word " << w;
            }
        }
    }
}

} // namespace
