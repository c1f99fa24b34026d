// The I2C bus driver against the I2C1 model with a register chip on the
// bus: what the chip receives for each kind of access (write_reg_16 sends
// the register, then the high byte, then the low byte), transfers longer
// than one count, paused and resumed transfers, the bit time TIMINGR gives,
// NACKs and time-outs ending a transfer with false and leaving the bus
// usable, pins that do not carry the bus, and the bus's ownership.

#include "targets/host/models/gpio_model.h"
#include "targets/host/models/i2c_model.h"
#include "targets/host/models/i2c_register_chip_model.h"
#include "targets/host/models/rcc_model.h"
#include "targets/host/regs/reg_bus_host.h"
#include "targets/include/tarn_hal_bus.h"
#include "targets/include/tarn_hal_gpio.h"
#include "targets/include/tarn_hal_i2c.h"
#include "targets/include/tarn_hal_resources.h"
#include "targets/shared/regs/stm32u5_registers.h"
#include "tests/hal/support/hal_chip.h"
#include "tests/core/support/crash_capture.h"
#include "tests/storage/support/storage_harness.h"

#include "lib/kernel/port/host/kernel_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <vector>

CRASH_CAPTURE_THREADSAFE_DEATH_TESTS();

namespace {

using namespace stm32u5;
using Bytes = std::vector<uint8_t>;
using Transaction = I2cRegisterChipModel::Transaction;

constexpr uint8_t kChip = 0xD6; // 8-bit form
constexpr uint32_t kTimeout = 50;
TarnHalI2cBusHandle* const handle = &tarn_hal_i2c_handle_1;

// One SCL period at TIMINGR 0x10F02A89 from 160 MHz: (0x89 + 1 + 0x2A + 1)
// x 2 + 6 kernel clock cycles.
constexpr uint64_t kBitNs = (138 + 43) * 2 * 1000 / 160 + 6 * 1000 / 160;

} // namespace

void PrintTo(const Transaction& t, std::ostream* os) {
    *os << (t.read ? "read" : "write") << " {";
    for(uint8_t b : t.bytes) *os << " " << std::hex << (int)b;
    *os << " }";
}

namespace {

Transaction write_of(Bytes bytes) {
    return Transaction{false, std::move(bytes)};
}
Transaction read_of(Bytes bytes) {
    return Transaction{true, std::move(bytes)};
}

// The board after the early start-up, the chip on the bus and the bus
// taken; the bus is given back afterwards.
void with_bus(I2cRegisterChipModel& chip, const std::function<void()>& body) {
    storage_harness::run([&] {
        hal_chip::reset_and_boot();
        tarn_hal_bus_init_early();
        tarn_hal_resources_init_early();
        tarn_hal_i2c_init_early();
        i2c_model_attach_target(&chip);
        tarn_hal_i2c_acquire(handle);
        body();
        tarn_hal_i2c_release(handle);
        i2c_model_detach_target(&chip);
    });
}

TEST(I2c, RegisterAccessesReachTheChipAsBytes) {
    struct Case {
        const char* name;
        std::function<bool(uint8_t* out)> access;
        std::vector<Transaction> seen;
        Bytes out;
    };
    const Case cases[] = {
        {"write_reg_8", [](uint8_t*) { return tarn_hal_i2c_write_reg_8(handle, kChip, 0x10, 0xAB, kTimeout); },
         {write_of({0x10, 0xAB})}, {}},
        {"write_reg_16 high byte first",
         [](uint8_t*) { return tarn_hal_i2c_write_reg_16(handle, kChip, 0x06, 0x01F4, kTimeout); },
         {write_of({0x06, 0x01, 0xF4})}, {}},
        {"read_reg_8", [](uint8_t* out) { return tarn_hal_i2c_read_reg_8(handle, kChip, 0x48, out, kTimeout); },
         {write_of({0x48}), read_of({0x19})}, {0x19}},
        {"read_mem", [](uint8_t* out) { return tarn_hal_i2c_read_mem(handle, kChip, 0x1B, out, 5, kTimeout); },
         {write_of({0x1B}), read_of({0x1B, 0x1C, 0x1D, 0x1E, 0x1F})}, {0x1B, 0x1C, 0x1D, 0x1E, 0x1F}},
        {"tx", [](uint8_t*) { const uint8_t b[] = {0x2E, 0x80}; return tarn_hal_i2c_tx(handle, kChip, b, 2, kTimeout); },
         {write_of({0x2E, 0x80})}, {}},
        {"rx from where the chip's pointer is", [](uint8_t* out) { return tarn_hal_i2c_rx(handle, kChip, out, 2, kTimeout); },
         {read_of({0x00, 0x01})}, {0x00, 0x01}},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        I2cRegisterChipModel chip(kChip >> 1);
        for(int i = 0; i < 256; i++) chip.registers[i] = (uint8_t)i;
        chip.registers[0x48] = 0x19;
        Bytes out(c.out.size());
        with_bus(chip, [&] {
            EXPECT_TRUE(c.access(out.data()));
            // Every transfer ends with the bus idle and no flag left over.
            EXPECT_EQ(regs::read(base::I2C1 + i2c::ISR) & ~i2c::kIsrTxe, 0u);
        });
        EXPECT_EQ(chip.transactions, c.seen);
        EXPECT_EQ(out, c.out);
        // A read after its register address comes with a repeated start:
        // one stop condition per access.
        EXPECT_EQ(chip.stops, 1u);
    }
    // The value written lands in the chip's registers.
    I2cRegisterChipModel chip(kChip >> 1);
    with_bus(chip, [&] { EXPECT_TRUE(tarn_hal_i2c_write_reg_16(handle, kChip, 0x03, 0x0096, kTimeout)); });
    EXPECT_EQ(chip.registers[0x03], 0x00);
    EXPECT_EQ(chip.registers[0x04], 0x96);
}

// More than 255 bytes take several counts (RELOAD) in one transaction; the
// transfer takes nine SCL periods a byte.
TEST(I2c, LongTransfersAreOneTransaction) {
    I2cRegisterChipModel chip(kChip >> 1);
    Bytes data(600);
    for(size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 7);
    data[0] = 0x00; // register address
    Bytes back(300);
    uint64_t write_ns = 0;
    with_bus(chip, [&] {
        const uint64_t start = kernel_host_now_ns();
        EXPECT_TRUE(tarn_hal_i2c_tx(handle, kChip, data.data(), data.size(), 200));
        write_ns = kernel_host_now_ns() - start;
        EXPECT_TRUE(tarn_hal_i2c_read_mem(handle, kChip, 0x10, back.data(), back.size(), 200));
    });
    ASSERT_EQ(chip.transactions.size(), 3u);
    EXPECT_EQ(chip.transactions[0], write_of(data));
    EXPECT_EQ(chip.transactions[2].bytes.size(), 300u);
    for(size_t i = 0; i < back.size(); i++) {
        // Registers 0x10 on, wrapping after 0xFF; the write filled them
        // from 0 with the bytes after the register address (wrapping too).
        const uint8_t reg = (uint8_t)(0x10 + i);
        EXPECT_EQ(back[i], chip.registers[reg]) << i;
    }
    const uint64_t bits = 1 + 9 * (1 + data.size()) + 1; // start, address, data, stop
    EXPECT_GE(write_ns, bits * kBitNs);
    EXPECT_LE(write_ns, bits * kBitNs * 5 / 4);
}

TEST(I2c, PausedTransfersResumeInTheSameTransaction) {
    I2cRegisterChipModel chip(kChip >> 1);
    with_bus(chip, [&] {
        const uint8_t reg = 0x20;
        const uint8_t values[] = {1, 2, 3};
        EXPECT_TRUE(tarn_hal_i2c_tx_ext(handle, kChip, &reg, 1, TarnHalI2cBeginStart, TarnHalI2cEndPause, kTimeout));
        EXPECT_TRUE(tarn_hal_i2c_tx_ext(handle, kChip, values, 3, TarnHalI2cBeginResume, TarnHalI2cEndStop, kTimeout));
    });
    EXPECT_EQ(chip.transactions, std::vector<Transaction>{write_of({0x20, 1, 2, 3})});
    EXPECT_EQ(chip.stops, 1u);
}

// A byte or an address that is not acknowledged ends the transfer with a
// stop condition: false, and the next transfer works.
TEST(I2c, NackEndsTheTransferWithFalse) {
    struct Case {
        const char* name;
        bool present;
        uint32_t nack_write_byte;
        std::function<bool()> access;
    };
    uint8_t byte = 0;
    const Case cases[] = {
        {"nobody at the address", false, 0, [] { return tarn_hal_i2c_write_reg_8(handle, kChip, 1, 2, kTimeout); }},
        {"value byte refused", true, 2, [] { return tarn_hal_i2c_write_reg_16(handle, kChip, 6, 0x01F4, kTimeout); }},
        {"last byte refused", true, 3, [] { return tarn_hal_i2c_write_reg_16(handle, kChip, 6, 0x01F4, kTimeout); }},
        {"register address of a read refused", true, 1,
         [&] { return tarn_hal_i2c_read_reg_8(handle, kChip, 0x48, &byte, kTimeout); }},
        {"another address", true, 0, [] { return tarn_hal_i2c_write_reg_8(handle, 0x40, 1, 2, kTimeout); }},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        I2cRegisterChipModel chip(kChip >> 1);
        chip.present = c.present;
        chip.nack_write_byte = c.nack_write_byte;
        with_bus(chip, [&] {
            const uint64_t start = kernel_host_now_ns();
            EXPECT_FALSE(c.access());
            // Ended at the NACK, not by the time-out.
            EXPECT_LT(kernel_host_now_ns() - start, 1000000u);
            EXPECT_EQ(regs::read(base::I2C1 + i2c::ISR) & ~i2c::kIsrTxe, 0u);
            chip.present = true;
            chip.nack_write_byte = 0;
            EXPECT_TRUE(tarn_hal_i2c_write_reg_8(handle, kChip, 0x30, 0x55, kTimeout));
        });
        EXPECT_EQ(chip.registers[0x30], 0x55);
    }
}

// A chip holding SCL low longer than the time-out: false after the
// time-out, and the controller reset so that the next transfer works.
TEST(I2c, TimeOutEndsTheTransferWithFalse) {
    I2cRegisterChipModel chip(kChip >> 1);
    with_bus(chip, [&] {
        chip.stretch = 200000000; // 200 ms after each byte
        const uint64_t start = kernel_host_now_ns();
        EXPECT_FALSE(tarn_hal_i2c_write_reg_8(handle, kChip, 0x30, 0x55, kTimeout));
        const uint64_t spent = kernel_host_now_ns() - start;
        EXPECT_GE(spent, kTimeout * 1000000ull);
        EXPECT_LT(spent, (kTimeout + 5) * 1000000ull);
        EXPECT_EQ(regs::read(base::I2C1 + i2c::ISR) & i2c::kIsrBusy, 0u);
        chip.stretch = 0;
        EXPECT_TRUE(tarn_hal_i2c_write_reg_8(handle, kChip, 0x31, 0x66, kTimeout));
    });
    EXPECT_EQ(chip.registers[0x31], 0x66);
}

// The chip hears the controller only through SCL and SDA configured as
// the bus needs them: I2C1's alternate function, open-drain.
TEST(I2c, PinsMustCarryTheBus) {
    struct Case {
        const char* name;
        std::function<void()> misconfigure;
    };
    const Case cases[] = {
        {"SDA push-pull",
         [] { tarn_hal_gpio_init_ex(&gpio_i2c_sda, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedLow, 4); }},
        {"SCL on another function",
         [] { tarn_hal_gpio_init_ex(&gpio_i2c_scl, GpioModeAltFunctionOpenDrain, GpioPullNo, GpioSpeedLow, 5); }},
        {"SDA an input", [] { tarn_hal_gpio_init_simple(&gpio_i2c_sda, GpioModeInput); }},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        I2cRegisterChipModel chip(kChip >> 1);
        with_bus(chip, [&] {
            c.misconfigure();
            EXPECT_FALSE(tarn_hal_i2c_write_reg_8(handle, kChip, 1, 2, kTimeout));
        });
        EXPECT_TRUE(chip.transactions.empty());
    }
}

TEST(I2c, AcquireAndReleaseOwnTheBus) {
    I2cRegisterChipModel chip(kChip >> 1);
    storage_harness::run([&] {
        hal_chip::reset_and_boot();
        tarn_hal_bus_init_early();
        tarn_hal_resources_init_early();
        tarn_hal_i2c_init_early();
        i2c_model_attach_target(&chip);

        tarn_hal_i2c_acquire(handle);
        EXPECT_TRUE(rcc_model_clock_on(rcc::APB1ENR1, 21));
        EXPECT_TRUE(gpio_model_in_alternate(gpio_model_pin('B', 8), 4));
        EXPECT_EQ(regs::read(base::I2C1 + i2c::TIMINGR), 0x10F02A89u);
        // A second user waits until the bus is given back.
        std::atomic<bool> second_done{false};
        storage_harness::Spawned second("Second", "test", [&] {
            tarn_hal_i2c_acquire(handle);
            second_done = true;
            EXPECT_TRUE(tarn_hal_i2c_write_reg_8(handle, kChip, 0x40, 1, kTimeout));
            tarn_hal_i2c_release(handle);
        });
        storage_harness::sleep_ms(20);
        EXPECT_FALSE(second_done);
        tarn_hal_i2c_release(handle);
        second.join();
        EXPECT_TRUE(second_done);

        // Released: clock off, lines high, pins in analog mode.
        EXPECT_FALSE(rcc_model_clock_on(rcc::APB1ENR1, 21));
        for(char port_pin : {8, 9}) {
            const GpioModelPinConfig config = gpio_model_config(gpio_model_pin('B', (uint8_t)port_pin));
            EXPECT_EQ(config.mode, GpioModelMode::Analog);
        }
        i2c_model_detach_target(&chip);
    });
    EXPECT_EQ(chip.registers[0x40], 1);
}

TEST(I2cDeathTest, TransfersNeedTheCurrentHandle) {
    uint8_t byte = 0;
    tarn_hal_i2c_init_early();
    EXPECT_EXIT(tarn_hal_i2c_read_reg_8(handle, kChip, 0, &byte, kTimeout),
                testing::ExitedWithCode(TARN_CRASH_HOST_EXIT_STATUS), "");
    EXPECT_EXIT(tarn_hal_i2c_release(handle), testing::ExitedWithCode(TARN_CRASH_HOST_EXIT_STATUS), "");
}

} // namespace
