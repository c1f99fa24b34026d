// The internal flash driver against the host's model of the controller:
// geometry, bank selection, the burst and quad-word split of a program
// with the contents checked byte for byte, the device time charged, the
// option-bit step, the model's refusal to program a quad-word twice, file
// persistence, and every way an operation halts the system.

#include "targets/include/tarn_hal_flash.h"

#include "lib/kernel/port/host/kernel_host.h"
#include "targets/host/tarn_hal/tarn_hal_flash_host.h"
#include "targets/shared/regs/stm32u5_registers.h"
#include "tests/storage/support/storage_harness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using storage_harness::run;

namespace {

constexpr size_t kBase = 0x08000000;
constexpr size_t kPage = 8192;

const uint8_t* flash_at(size_t offset) {
    return reinterpret_cast<const uint8_t*>(kBase + offset);
}

std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> data(size);
    for(uint8_t& b : data) {
        seed = seed * 1103515245u + 12345u;
        b = (uint8_t)(seed >> 16);
    }
    return data;
}

bool all_erased(size_t offset, size_t size) {
    for(size_t i = 0; i < size; i++) {
        if(flash_at(offset)[i] != 0xFF) return false;
    }
    return true;
}

TarnHalFlashHostStats stats() {
    TarnHalFlashHostStats s;
    tarn_hal_flash_host_get_stats(&s);
    return s;
}

// A fresh erased flash of `size_kib` with the given size word.
void fresh_flash(uint32_t size_kib, uint16_t size_word) {
    ASSERT_TRUE(tarn_hal_flash_host_attach_memory(size_kib));
    tarn_hal_flash_host_set_size_word(size_word);
}

TEST(FlashTest, Geometry) {
    struct Case {
        uint32_t size_kib;   // model
        uint16_t size_word;  // what the data word reads
        uint16_t pages;
        size_t end;
    };
    const Case cases[] = {
        {4096, 0xFFFF, 512, kBase + 0x400000}, // blank word: 4 MiB
        {4096, 0x0000, 512, kBase + 0x400000},
        {4096, 4096, 512, kBase + 0x400000},
        {2048, 2048, 256, kBase + 0x200000},
    };
    run([&] {
        for(const Case& c : cases) {
            fresh_flash(c.size_kib, c.size_word);
            SCOPED_TRACE(c.size_word);
            EXPECT_EQ(tarn_hal_flash_get_base(), kBase);
            EXPECT_EQ(tarn_hal_flash_get_page_size(), kPage);
            EXPECT_EQ(tarn_hal_flash_get_page_count(), c.pages);
            EXPECT_EQ((size_t)tarn_hal_flash_get_free_end_address(), c.end);
            EXPECT_EQ(tarn_hal_flash_get_page_number(kBase - 1), -1);
            EXPECT_EQ(tarn_hal_flash_get_page_number(kBase), 0);
            EXPECT_EQ(tarn_hal_flash_get_page_number(kBase + 8191), 0);
            EXPECT_EQ(tarn_hal_flash_get_page_number(kBase + 8192), 1);
            EXPECT_EQ(tarn_hal_flash_get_page_number(c.end - 1), c.pages - 1);
            EXPECT_EQ(tarn_hal_flash_get_page_number(c.end), -1);
        }
    });
}

TEST(FlashTest, OtpBlockAddresses) {
    EXPECT_EQ(tarn_hal_flash_otp_get_block_address(TarnHalFlashOtpBlock1), 0x0BFA0000u);
    EXPECT_EQ(tarn_hal_flash_otp_get_block_address(TarnHalFlashOtpBlock2), 0x0BFA0080u);
    EXPECT_EQ(tarn_hal_flash_otp_get_block_address(TarnHalFlashOtpBlock3), 0x0BFA0100u);
    EXPECT_EQ(tarn_hal_flash_otp_get_block_address(TarnHalFlashOtpBlock4), 0x0BFA0180u);
}

// Each page is erased in its own bank, and nothing else changes: pages above
// 255 must not land on a page of the first bank.
TEST(FlashTest, EraseSelectsBankAndPage) {
    struct Case {
        uint32_t size_kib;
        uint16_t page;
        uint8_t bank;
        uint8_t index;
    };
    const Case cases[] = {
        {2048, 130, 2, 2},
        {2048, 127, 1, 127},
        {2048, 128, 2, 0},
        {4096, 255, 1, 255},
        {4096, 256, 2, 0},
        {4096, 300, 2, 44},
        {4096, 511, 2, 255},
    };
    run([&] {
        for(const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.size_kib << " KiB, page " << c.page);
            fresh_flash(c.size_kib, (uint16_t)c.size_kib);
            const std::vector<uint8_t> data = pattern(kPage, c.page);
            // Fill the page, its neighbours and the page with the same
            // index in the other bank.
            const uint16_t per_bank = (uint16_t)(c.size_kib / 16);
            const uint16_t twin = c.page >= per_bank ? c.page - per_bank : c.page + per_bank;
            const std::vector<uint16_t> written = {(uint16_t)(c.page - 1), c.page, twin};
            for(uint16_t page : written) tarn_hal_flash_program_page(page, data.data(), (uint16_t)kPage);
            tarn_hal_flash_host_reset_stats();

            tarn_hal_flash_erase(c.page);
            const TarnHalFlashHostStats s = stats();
            EXPECT_EQ(s.erases, 1u);
            EXPECT_EQ(s.last_erase_bank, c.bank);
            EXPECT_EQ(s.last_erase_index, c.index);
            EXPECT_TRUE(all_erased(c.page * kPage, kPage));
            EXPECT_EQ(std::memcmp(flash_at((c.page - 1) * kPage), data.data(), kPage), 0);
            EXPECT_EQ(std::memcmp(flash_at(twin * kPage), data.data(), kPage), 0);
        }
    });
}

// Bursts for the bulk, quad-words for the tail, the rest of the page
// erased; the whole page is checked byte for byte.
TEST(FlashTest, ProgramSplitsIntoBurstsAndQuadWords) {
    struct Case {
        uint16_t length;
        uint64_t bursts;
        uint64_t quad_words;
    };
    const Case cases[] = {
        {200, 1, 5}, // the last quad-word: 8 data bytes, 8 bytes 0xFF
        {1, 0, 1},
        {16, 0, 1},
        {17, 0, 2},
        {127, 0, 8},
        {128, 1, 0},
        {8191, 63, 8},
        {8192, 64, 0},
    };
    run([&] {
        fresh_flash(4096, 0xFFFF);
        uint16_t page = 3;
        for(const Case& c : cases) {
            SCOPED_TRACE(c.length);
            // Previous contents of the page must go: program it full first.
            const std::vector<uint8_t> old = pattern(kPage, 99);
            tarn_hal_flash_program_page(page, old.data(), (uint16_t)kPage);
            tarn_hal_flash_host_reset_stats();

            const std::vector<uint8_t> data = pattern(c.length, c.length);
            tarn_hal_flash_program_page(page, data.data(), c.length);
            const TarnHalFlashHostStats s = stats();
            EXPECT_EQ(s.erases, 1u);
            EXPECT_EQ(s.bursts, c.bursts);
            EXPECT_EQ(s.quad_words, c.quad_words);
            EXPECT_EQ(s.refused, 0u);
            EXPECT_EQ(s.sequence_errors, 0u);

            std::vector<uint8_t> expected(kPage, 0xFF);
            std::memcpy(expected.data(), data.data(), c.length);
            EXPECT_EQ(std::memcmp(flash_at(page * kPage), expected.data(), kPage), 0);
            page += 2;
        }
        // Pages between the ones written were never touched.
        EXPECT_TRUE(all_erased(4 * kPage, kPage));
    });
}

// Erase and program cost device time as the part takes it (typical
// figures): a full page is one erase and 64 bursts.
TEST(FlashTest, OperationsTakeDeviceTime) {
    run([] {
        fresh_flash(4096, 0xFFFF);
        const std::vector<uint8_t> data = pattern(kPage, 5);
        tarn_hal_flash_host_reset_stats();
        const uint64_t before = kernel_host_now_ns();
        tarn_hal_flash_program_page(7, data.data(), (uint16_t)kPage);
        const uint64_t spent = kernel_host_now_ns() - before;
        const TarnHalFlashHostStats s = stats();
        EXPECT_EQ(s.busy_ns, 1500000u + 64u * 338000u);
        EXPECT_GE(spent, s.busy_ns);
        std::printf("full page: %.2f ms of device time (controller busy %.2f ms)\n", spent / 1e6, s.busy_ns / 1e6);
    });
}

// The model at register level: a programmed quad-word cannot be
// programmed again until its page is erased, and stores outside the
// programming sequence are refused.
TEST(FlashTest, ModelRefusesToProgramTwice) {
    using namespace stm32u5::flash;
    run([] {
        fresh_flash(4096, 0xFFFF);
        const uint8_t first[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        tarn_hal_flash_program_page(9, first, sizeof(first));

        auto store_quad_word = [](size_t address, uint64_t low, uint64_t high) {
            NSKEYR::write(kKey1);
            NSKEYR::write(kKey2);
            NSSR::write(kSrProgramErrors);
            NSCR::set(kCrPg);
            const uint32_t words[4] = {(uint32_t)low, (uint32_t)(low >> 32), (uint32_t)high, (uint32_t)(high >> 32)};
            for(uint32_t i = 0; i < 4; i++) regs::write(address + 4 * i, words[i]);
            while(NSSR::read() & kSrBsy) {
                kernel_host_busy_wait_ns(1000);
            }
            const uint32_t sr = NSSR::read();
            NSCR::modify(kCrPg, kCrLock);
            return sr;
        };

        // Over the programmed quad-word, even with all ones: refused whole.
        EXPECT_TRUE(store_quad_word(kBase + 9 * kPage, 0, ~0ull) & kSrProgerr);
        EXPECT_TRUE(store_quad_word(kBase + 9 * kPage, ~0ull, ~0ull) & kSrProgerr);
        EXPECT_EQ(std::memcmp(flash_at(9 * kPage), first, sizeof(first)), 0);
        EXPECT_EQ(stats().refused, 2u);

        // The next quad-word is still erased and takes data once.
        EXPECT_FALSE(store_quad_word(kBase + 9 * kPage + 16, 0x1122334455667788ull, 0) & kSrProgramErrors);
        EXPECT_TRUE(store_quad_word(kBase + 9 * kPage + 16, 0, 0) & kSrProgerr);

        // A misaligned quad-word and a store without PG are sequence errors.
        EXPECT_TRUE(store_quad_word(kBase + 10 * kPage + 8, 0, 0) & kSrPgaerr);
        regs::write(kBase + 10 * kPage, 0);
        EXPECT_TRUE(NSSR::read() & kSrPgserr);
        NSSR::write(kSrProgramErrors);

        // The controller takes words only: a narrower store is a size error.
        NSKEYR::write(kKey1);
        NSKEYR::write(kKey2);
        NSCR::set(kCrPg);
        regs::write16(kBase + 10 * kPage, 0);
        EXPECT_TRUE(NSSR::read() & kSrSizerr);
        NSSR::write(kSrProgramErrors);
        NSCR::modify(kCrPg, kCrLock);
        EXPECT_TRUE(all_erased(10 * kPage, kPage));
    });
}

// The controller's registers beside programming: the wait states read back
// as written, and the information block reads the flash-size word.
TEST(FlashTest, AccessControlAndInformationBlock) {
    using namespace stm32u5::flash;
    run([] {
        fresh_flash(2048, 2048);
        const uint32_t before = ACR::read();
        for(uint32_t latency : {0u, 4u, 15u}) {
            ACR::write_field(kAcrLatencyMask, latency);
            EXPECT_EQ(ACR::read_field(kAcrLatencyMask), latency);
        }
        ACR::write(before);
        EXPECT_EQ(regs::read16(kSizeDataAddress), 2048);
        // The flash array reads through the bus as through memory.
        const uint8_t data[4] = {0x11, 0x22, 0x33, 0x44};
        tarn_hal_flash_program_page(2, data, sizeof(data));
        EXPECT_EQ(regs::read(kBase + 2 * kPage), 0x44332211u);
    });
}

TEST(FlashTest, StartupClearsThePa15PullUpOnce) {
    run([] {
        fresh_flash(4096, 0xFFFF);
        tarn_hal_flash_host_set_option_bytes(0x1FEFF8AAu);
        tarn_hal_flash_host_reset_stats();

        tarn_hal_flash_init();
        EXPECT_EQ(tarn_hal_flash_host_get_option_bytes(), 0x0FEFF8AAu);
        EXPECT_EQ(stats().option_programs, 1u);

        // Already clear: nothing is written.
        tarn_hal_flash_init();
        EXPECT_EQ(stats().option_programs, 1u);

        // The controller is locked again and still works.
        const uint8_t data[3] = {1, 2, 3};
        tarn_hal_flash_program_page(0, data, sizeof(data));
        EXPECT_EQ(std::memcmp(flash_at(0), data, sizeof(data)), 0);
    });
}

TEST(FlashTest, ContentsLiveInTheFlashFile) {
    storage_harness::TempDir dir;
    const std::string path = dir.path("flash.bin");
    const std::vector<uint8_t> data = pattern(5000, 17);
    run([&] {
        // A missing file is made: 4 MiB, erased.
        ASSERT_TRUE(tarn_hal_flash_host_attach_file(path.c_str()));
        EXPECT_EQ(tarn_hal_flash_get_page_count(), 512);
        EXPECT_TRUE(all_erased(0, 4 * 1024 * 1024));
        tarn_hal_flash_program_page(300, data.data(), (uint16_t)data.size());
        ASSERT_TRUE(tarn_hal_flash_host_attach_memory(4096)); // lets go of the file
    });

    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(file.size(), 4u * 1024 * 1024);
    EXPECT_EQ(std::memcmp(file.data() + 300 * kPage, data.data(), data.size()), 0);
    EXPECT_EQ(file[300 * kPage + 5000], 0xFF);

    run([&] {
        // Opened again: the contents are back, and what was programmed
        // counts as programmed.
        ASSERT_TRUE(tarn_hal_flash_host_attach_file(path.c_str()));
        EXPECT_EQ(std::memcmp(flash_at(300 * kPage), data.data(), data.size()), 0);
        tarn_hal_flash_program_page(300, data.data(), 16);
        EXPECT_EQ(stats().refused, 0u);
        EXPECT_EQ(std::memcmp(flash_at(300 * kPage), data.data(), 16), 0);
        EXPECT_TRUE(all_erased(300 * kPage + 16, kPage - 16));
    });

    // Files that cannot be a flash are refused and the flash stays.
    const std::string odd = dir.path("odd.bin");
    std::ofstream(odd, std::ios::binary) << std::string(1000, '\xFF');
    const std::string huge = dir.path("huge.bin");
    std::ofstream(huge, std::ios::binary) << std::string(8 * 1024 * 1024, '\xFF');
    run([&] {
        EXPECT_FALSE(tarn_hal_flash_host_attach_file(odd.c_str()));
        EXPECT_FALSE(tarn_hal_flash_host_attach_file(huge.c_str()));
        EXPECT_FALSE(tarn_hal_flash_host_attach_file(dir.path("").c_str()));
        EXPECT_FALSE(tarn_hal_flash_host_attach_file(dir.path("missing/flash.bin").c_str()));
        EXPECT_EQ(std::memcmp(flash_at(300 * kPage), data.data(), 16), 0);
    });
}

// Bad arguments, time-outs and controller errors halt the system.
TEST(FlashDeathTest, FailuresHalt) {
    struct Case {
        const char* name;
        TarnHalFlashHostFault fault;
        uint32_t nth;
        uint16_t page;
        uint16_t length; // 0xFFFF: erase only
        const char* message;
    };
    const Case cases[] = {
        {"no data", TarnHalFlashHostFaultNone, 0, 1, 0, "tarn_check failed"},
        {"too long", TarnHalFlashHostFaultNone, 0, 1, 8193, "tarn_check failed"},
        {"page beyond the flash", TarnHalFlashHostFaultNone, 0, 512, 16, "tarn_check failed"},
        {"erase beyond the flash", TarnHalFlashHostFaultNone, 0, 512, 0xFFFF, "tarn_check failed"},
        {"busy before erase", TarnHalFlashHostFaultBusyStuck, 0, 1, 200, "BSY timeout: Erase pre-op"},
        {"erase never ends", TarnHalFlashHostFaultHang, 1, 1, 200, "erase timeout"},
        {"erase error", TarnHalFlashHostFaultError, 1, 1, 200, "tarn_check failed"},
        {"burst never ends", TarnHalFlashHostFaultHang, 2, 1, 200, "BSY clear timeout: Burst write"},
        {"burst error", TarnHalFlashHostFaultError, 2, 1, 200, "tarn_check failed"},
        {"quad-word never ends", TarnHalFlashHostFaultHang, 3, 1, 200, "BSY clear timeout: QW write"},
        {"quad-word error", TarnHalFlashHostFaultError, 7, 1, 200, "error: QW write"},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            run([&] {
                fresh_flash(4096, 0xFFFF);
                tarn_hal_flash_host_inject_fault(c.fault, c.nth);
                const std::vector<uint8_t> data = pattern(8192, 1);
                if(c.length == 0xFFFF) {
                    tarn_hal_flash_erase(c.page);
                } else if(c.length == 0) {
                    tarn_hal_flash_program_page(c.page, nullptr, 16);
                } else {
                    tarn_hal_flash_program_page(c.page, data.data(), c.length);
                }
            }),
            testing::ExitedWithCode(3),
            c.message);
    }
    EXPECT_EXIT(tarn_hal_flash_program_page(1, pattern(16, 1).data(), 0), testing::ExitedWithCode(3), "tarn_check failed");
    EXPECT_EXIT(
        tarn_hal_flash_otp_get_block_address((TarnHalFlashOtpBlock)4), testing::ExitedWithCode(3), "Fatal Error");
    EXPECT_EXIT(
        run([] {
            fresh_flash(4096, 0xFFFF);
            tarn_hal_flash_host_set_option_bytes(0x1FEFF8AAu);
            tarn_hal_flash_host_inject_fault(TarnHalFlashHostFaultError, 1);
            tarn_hal_flash_init();
        }),
        testing::ExitedWithCode(3),
        "tarn_check failed");
}

} // namespace
