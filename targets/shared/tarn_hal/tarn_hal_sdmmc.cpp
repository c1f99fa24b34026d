// The SD/MMC host: brings up the storage card on SDMMC1 and moves 512-byte
// blocks with the controller's internal DMA.
//
// Bring-up tries the card as an eMMC device first and as an SD card when
// that fails, each from the identification clock (about 400 kHz, 1-bit
// bus) to a 4-bit bus at the fastest clock the card announces. Block
// transfers run the data path with the IDMA straight into the caller's
// buffer when it is word-aligned, through a bounce buffer a block at a
// time when it is not (the IDMA takes word addresses only). The interrupt
// handler ends a transfer (stopping a multiple-block one with CMD12) or
// collects its errors; the storage thread waits for it under a time limit.
// A transfer that fails marks the card dead: every later access of the
// file system sees it not ready until the next bring-up.
//
// Clock dividers: SDMMC_CK = SDMMCCLK / (2 x divider), and a divider of 0
// is the undivided clock. Where a step means to divide the clock down to a
// limit, a quotient below 1 is taken as 1 (half the kernel clock, within
// the limit), never as 0, which would run the card undivided above it.

#include "targets/include/tarn_hal_sdmmc.h"

#include "core/check.h"
#include "core/critical.h"
#include "core/event_flag.h"
#include "core/kernel.h"
#include "core/log.h"
#include "targets/include/tarn_hal_bus.h"
#include "targets/include/tarn_hal_clock.h"
#include "targets/include/tarn_hal_cortex.h"
#include "targets/include/tarn_hal_gpio.h"
#include "targets/include/tarn_hal_interrupt.h"
#include "targets/shared/regs/stm32u5_registers.h"
#include "targets/shared/tarn_hal/tarn_hal_sdmmc_clock.h"
#include "targets/shared/tarn_hal/tarn_hal_sdmmc_cmd.h"
#include "targets/shared/tarn_hal/tarn_hal_sdmmc_registers.h"

#include <string.h>

#define TAG "TarnHalSDMMC"

using namespace tarn_hal_sdmmc_cmd;

namespace {

namespace sd = stm32u5::sdmmc;

constexpr uintptr_t reg(uint32_t offset) {
    return sd::kBase + offset;
}

constexpr uint32_t kBlockSize = 512;
// Card power-up before the first command.
constexpr uint32_t kPowerUpMs = 135;
// Data time-out of a block transfer, in card clocks.
constexpr uint32_t kDataTimeoutClocks = 5000000;
// Register reads (EXT_CSD, SD status, SCR) are limited by software only.
constexpr uint32_t kRegisterDataTimeoutClocks = 0xFFFFFFFFu;
constexpr uint32_t kRegisterReadTimeoutMs = 5000;
constexpr uint32_t kTransferStateTimeoutMs = 5000;
constexpr uint32_t kRcaTimeoutMs = 5000;
constexpr uint32_t kMaxVoltTrials = 0xFFFF;
constexpr uint32_t kMaxSwitchPolls = 0xFFFF;

// eMMC power-up: sector mode, 2.7-3.6 V.
constexpr uint32_t kMmcOcrArgument = 0xC0FF8000u;
constexpr uint32_t kMmcOcrHighCapacity = 0xC0000000u;
constexpr uint32_t kMmcOcrHighCapacityMask = 0xFF000000u;
// The relative address the host gives an eMMC device.
constexpr uint16_t kMmcRca = 2;
// SD power-up: high capacity supported, 1.8 V switching asked, 3.2-3.3 V.
constexpr uint32_t kSdOcrArgument = 0xC1100000u;
constexpr uint32_t kOcrPowerUpDone = 1u << 31;
constexpr uint32_t kSdOcrCcs = 1u << 30;

// eMMC SWITCH arguments (write byte).
constexpr uint32_t kSwitchBusWidth1 = 0x03B70000u;
constexpr uint32_t kSwitchBusWidth4 = 0x03B70100u;
constexpr uint32_t kSwitchBusWidth8 = 0x03B70200u;
constexpr uint32_t kSwitchBusWidth4Ddr = 0x03B70500u;
constexpr uint32_t kSwitchBusWidth8Ddr = 0x03B70600u;
constexpr uint32_t kSwitchHsTimingOn = 0x03B90100u;
constexpr uint32_t kSwitchPowerClass = 0x03BB0000u;
// DEVICE_TYPE bits.
constexpr uint8_t kDeviceTypeHs52 = 1u << 1;
constexpr uint8_t kDeviceTypeDdr52 = 1u << 2;

// SCR: 4-bit bus supported (bit 50, bit 18 of the word holding bits 63:32).
constexpr uint32_t kScrWideBusSupport = 1u << 18;
// ACMD6 argument for a 4-bit bus.
constexpr uint32_t kSdBusWidth4 = 2;

// Pins: alternate function 12 (SDMMC1).
constexpr uint8_t kSdmmcAlternateFunction = 12;

// The error value of an event wait that timed out.
constexpr uint32_t kEventTimeout = 0xFFFFFFFEu;

// CURRENT_STATE of the card status.
enum SdCardState : uint32_t {
    SdCardStateReady = 1,
    SdCardStateIdentification = 2,
    SdCardStateStandby = 3,
    SdCardStateTransfer = 4,
    SdCardStateSending = 5,
    SdCardStateReceiving = 6,
    SdCardStateProgramming = 7,
    SdCardStateDisconnected = 8,
    SdCardStateError = 255,
};

// Transfer completion, set by the interrupt handler.
enum : uint32_t {
    SdMmcDmaEventComplete = 1,
    SdMmcDmaEventError = 2,
};

enum : uint32_t {
    SdMmcDmaStateEnabled = 1,
    SdMmcDmaStateSingleBlock = 2,
    SdMmcDmaStateMultiBlock = 4,
};

// Speeds of an eMMC device the power class is looked up for.
enum class MmcSpeed { Legacy, High, Ddr };

// The interrupts of a transfer.
constexpr uint32_t kDataInterrupts =
    sd::kStaDataEnd | sd::kStaDCrcFail | sd::kStaDTimeout | sd::kStaRxOverr | sd::kStaTxUnderr;

// The single card.
struct SdMmc {
    CardCSDInfo csd;
    CardStatus status;
    TarnHalSdInfo info;
    uint32_t card_rca; // in bits 31:16, as the commands take it
    volatile bool card_alive;
    CardExtendedCSDRegister ext_csd_reg;
    // Set-up of this bring-up.
    bool identified; // `info` describes the card
    uint32_t kernel_hz;
    uint32_t clock_divider;
    uint32_t bus_width;
    uint32_t cid[4];
    uint32_t csd_raw[4];
};

struct SdMmcDmaContext {
    uint8_t* rx_buffer;
    uint32_t rx_size;
    const uint8_t* tx_buffer;
    uint32_t tx_size;
    volatile uint32_t state;
    volatile uint32_t error;
    TarnEventFlag* event; // null: polling mode
    volatile uint32_t event_flags;
};

SdMmc sdmmc;
SdMmcDmaContext dma;
// Blocks of unaligned buffers pass through here.
alignas(4) uint8_t bounce_buffer[kBlockSize];

/* ---- Small helpers ---- */

// A limit in milliseconds on the cycle counter, in pieces the counter can
// hold (it covers about 26 s at a time).
class Deadline {
public:
    explicit Deadline(size_t ms) : left_ms_(ms) {
        next();
    }
    bool expired() {
        if(!tarn_hal_cortex_timer_is_expired(timer_)) return false;
        if(left_ms_ == 0) return true;
        next();
        return false;
    }

private:
    void next() {
        const size_t piece = left_ms_ < kPieceMs ? left_ms_ : kPieceMs;
        left_ms_ -= piece;
        timer_ = tarn_hal_cortex_timer_get((uint32_t)piece * 1000);
    }
    static constexpr size_t kPieceMs = 20000;
    size_t left_ms_;
    TarnHalCortexTimer timer_;
};

uint32_t status_flags() {
    return regs::read(reg(sd::STAR));
}

void clear_flags(uint32_t flags) {
    regs::write(reg(sd::ICR), flags);
}

// Bits [msb:lsb] of a 128-bit register held as four words, words[0]
// holding bits 127..96.
uint32_t bits(const uint32_t words[4], unsigned msb, unsigned lsb) {
    uint32_t value = 0;
    for(unsigned bit = msb + 1; bit-- > lsb;) {
        value = (value << 1) | ((words[3 - bit / 32] >> (bit % 32)) & 1u);
    }
    return value;
}

// Bits [msb:lsb] of a register sent most significant byte first.
uint32_t be_bits(const uint8_t* bytes, size_t size, unsigned msb, unsigned lsb) {
    uint32_t value = 0;
    for(unsigned bit = msb + 1; bit-- > lsb;) {
        const size_t byte = size - 1 - bit / 8;
        value = (value << 1) | ((bytes[byte] >> (bit % 8)) & 1u);
    }
    return value;
}

bool high_capacity() {
    return sdmmc.info.type == TarnHalSdTypeHCXC || sdmmc.info.type == TarnHalSdTypeMMCHighCapacity;
}

/* ---- Register reads through the FIFO ---- */

// Reads `words` words of a card register the last command is sending,
// within the software limit. Sets `*fifo_timeout` when that limit ended it.
uint32_t read_register_data(uint32_t* out, uint32_t words, bool* fifo_timeout) {
    *fifo_timeout = false;
    Deadline deadline(kRegisterReadTimeoutMs);
    uint32_t count = 0;
    for(;;) {
        const uint32_t status = status_flags();
        if(status & (sd::kStaRxOverr | sd::kStaDCrcFail | sd::kStaDTimeout)) break;
        if(!(status & sd::kStaRxFifoE) && count < words) {
            out[count++] = SDMMC_ReadFIFO();
            continue;
        }
        if((status & sd::kStaDataEnd) && (count == words || (status & sd::kStaRxFifoE))) break;
        if(deadline.expired()) {
            *fifo_timeout = true;
            SDMMC_ClearStaticFlags();
            return TarnHalSdErrorTimeout;
        }
    }
    const uint32_t status = status_flags();
    uint32_t error = TarnHalSdErrorNone;
    if(status & sd::kStaDTimeout) {
        error = TarnHalSdErrorDataTimeout;
    } else if(status & sd::kStaDCrcFail) {
        error = TarnHalSdErrorDataCrcFail;
    } else if(status & sd::kStaRxOverr) {
        error = TarnHalSdErrorRxOverrun;
    }
    SDMMC_ClearStaticFlags();
    return error;
}

// Words of the FIFO in the order the bytes came.
// A register comes through the FIFO: the IDMA must not take it (a failed
// block transfer leaves it enabled on its buffer), and flags a transfer
// abandoned at its time limit raised later must not end the read.
void fifo_data_path() {
    regs::write(reg(sd::IDMACTRLR), 0);
    SDMMC_ClearStaticFlags();
}

void words_to_bytes(const uint32_t* words, uint32_t count, uint8_t* bytes) {
    for(uint32_t i = 0; i < count; i++) {
        for(uint32_t b = 0; b < 4; b++) bytes[4 * i + b] = (uint8_t)(words[i] >> (8 * b));
    }
}

/* ---- Card state ---- */

uint32_t sdmmc_send_status(uint32_t* card_status) {
    const uint32_t error = SDMMC_CmdSendStatus(sdmmc.card_rca);
    if(error) {
        TARN_LOG_E(TAG, "SDMMC_CmdSendStatus failed with error 0x%08x", (unsigned)error);
        return error;
    }
    *card_status = SDMMC_GetResponse(1);
    return TarnHalSdErrorNone;
}

uint32_t sdmmc_get_card_state() {
    uint32_t card_status = 0;
    const uint32_t error = sdmmc_send_status(&card_status);
    if(error) {
        TARN_LOG_E(TAG, "sdmmc_send_status failed with error 0x%08x", (unsigned)error);
        return SdCardStateError;
    }
    return (card_status & kCardStatusStateMask) >> kCardStatusStateShift;
}

bool sdmmc_wait_for_transfer_state(size_t timeout_ms) {
    Deadline deadline(timeout_ms);
    for(;;) {
        if(sdmmc_get_card_state() == SdCardStateTransfer) return true;
        if(deadline.expired()) {
            TARN_LOG_E(TAG, "sdmmc_get_card_state failed");
            return false;
        }
    }
}

/* ---- Controller start ---- */

// Identification clock, 1-bit bus, power on, then the 74 clocks a card
// needs before its first command.
uint32_t sdmmc_low_speed_start() {
    InitConfig config;
    config.bus_width = 1;
    config.hardware_flow_control = true;
    config.clock_divider = tarn_hal_sdmmc_clock::identification_divider(sdmmc.kernel_hz);
    SDMMC_Init(config);
    sdmmc.clock_divider = config.clock_divider;
    sdmmc.bus_width = 1;
    SDMMC_PowerState_ON();
    const uint32_t wait_us = tarn_hal_sdmmc_clock::wait_74_clocks_us(sdmmc.kernel_hz, config.clock_divider);
    // No kernel clock, no card clock: nothing can be sent.
    if(wait_us == 0) return TarnHalSdErrorInvalidParameter;
    tarn_hal_cortex_delay_us(wait_us);
    return TarnHalSdErrorNone;
}

// The card's identity and size from its CID and CSD (and EXT_CSD).
void sdmmc_decode_registers(bool mmc) {
    const uint32_t* csd = sdmmc.csd_raw;
    CardCSDInfo& c = sdmmc.csd;
    c = CardCSDInfo{};
    c.csd_structure = (uint8_t)bits(csd, 127, 126);
    c.spec_version = (uint8_t)bits(csd, 125, 122);
    c.taac = (uint8_t)bits(csd, 119, 112);
    c.nsac = (uint8_t)bits(csd, 111, 104);
    c.max_bus_clock = (uint8_t)bits(csd, 103, 96);
    c.card_command_classes = (uint16_t)bits(csd, 95, 84);
    c.read_block_length = (uint8_t)bits(csd, 83, 80);
    c.partial_block_read = (uint8_t)bits(csd, 79, 79);
    c.write_block_misalign = (uint8_t)bits(csd, 78, 78);
    c.read_block_misalign = (uint8_t)bits(csd, 77, 77);
    c.dsr_implemented = (uint8_t)bits(csd, 76, 76);
    const bool sd_v2_csd = !mmc && c.csd_structure == 1;
    if(sd_v2_csd) {
        c.device_size = bits(csd, 69, 48);
    } else {
        c.device_size = bits(csd, 73, 62);
        c.max_read_current_vdd_min = (uint8_t)bits(csd, 61, 59);
        c.max_read_current_vdd_max = (uint8_t)bits(csd, 58, 56);
        c.max_write_current_vdd_min = (uint8_t)bits(csd, 55, 53);
        c.max_write_current_vdd_max = (uint8_t)bits(csd, 52, 50);
        c.device_size_multiplier = (uint8_t)bits(csd, 49, 47);
    }
    if(mmc) {
        c.erase_group_size = (uint8_t)bits(csd, 46, 42);
        c.erase_group_multiplier = (uint8_t)bits(csd, 41, 37);
        c.write_protect_group_size = (uint8_t)bits(csd, 36, 32);
        c.default_ecc = (uint8_t)bits(csd, 30, 29);
    } else {
        c.erase_group_size = (uint8_t)bits(csd, 46, 46);
        c.erase_group_multiplier = (uint8_t)bits(csd, 45, 39);
        c.write_protect_group_size = (uint8_t)bits(csd, 38, 32);
    }
    c.write_protect_group_enable = (uint8_t)bits(csd, 31, 31);
    c.write_speed_factor = (uint8_t)bits(csd, 28, 26);
    c.max_write_block_length = (uint8_t)bits(csd, 25, 22);
    c.partial_block_write = (uint8_t)bits(csd, 21, 21);
    if(mmc) c.content_protect_application = (uint8_t)bits(csd, 16, 16);
    c.file_format_group = (uint8_t)bits(csd, 15, 15);
    c.copy = (uint8_t)bits(csd, 14, 14);
    c.permanent_write_protect = (uint8_t)bits(csd, 13, 13);
    c.temporary_write_protect = (uint8_t)bits(csd, 12, 12);
    c.file_format = (uint8_t)bits(csd, 11, 10);
    if(mmc) c.ecc = (uint8_t)bits(csd, 9, 8);
    c.crc = (uint8_t)bits(csd, 7, 1);

    TarnHalSdInfo& info = sdmmc.info;
    info.logical_block_size = kBlockSize;
    if(sd_v2_csd) {
        info.logical_block_count = (c.device_size + 1) * 1024;
    } else if(mmc && info.type == TarnHalSdTypeMMCHighCapacity) {
        const uint8_t* sec = sdmmc.ext_csd_reg.SEC_COUNT;
        info.logical_block_count =
            (uint32_t)sec[0] | (uint32_t)sec[1] << 8 | (uint32_t)sec[2] << 16 | (uint32_t)sec[3] << 24;
    } else {
        const uint64_t blocks = (uint64_t)(c.device_size + 1) << (c.device_size_multiplier + 2);
        info.logical_block_count = (uint32_t)((blocks << c.read_block_length) / kBlockSize);
    }

    const uint32_t* cid = sdmmc.cid;
    info.manufacturer_id = (uint8_t)bits(cid, 127, 120);
    if(mmc) {
        // JEDEC layout: OEM id one byte (shown as two hex digits), a
        // six-letter name of which the first five fit, the year counted
        // from 1997 (EXT_CSD revision 4 and older) or 2013.
        static const char hex[] = "0123456789ABCDEF";
        const uint32_t oem = bits(cid, 111, 104);
        info.oem_id[0] = hex[oem >> 4];
        info.oem_id[1] = hex[oem & 0xF];
        info.oem_id[2] = 0;
        for(int i = 0; i < 5; i++) info.product_name[i] = (char)bits(cid, 103 - 8 * i, 96 - 8 * i);
        info.product_name[5] = 0;
        const uint32_t revision = bits(cid, 55, 48);
        info.product_revision_major = (uint8_t)(revision >> 4);
        info.product_revision_minor = (uint8_t)(revision & 0xF);
        info.product_serial_number = bits(cid, 47, 16);
        info.manufacturing_month = (uint8_t)bits(cid, 15, 12);
        info.manufacturing_year =
            (uint16_t)((sdmmc.ext_csd_reg.EXT_CSD_REV > 4 ? 2013 : 1997) + bits(cid, 11, 8));
    } else {
        info.oem_id[0] = (char)bits(cid, 119, 112);
        info.oem_id[1] = (char)bits(cid, 111, 104);
        info.oem_id[2] = 0;
        for(int i = 0; i < 5; i++) info.product_name[i] = (char)bits(cid, 103 - 8 * i, 96 - 8 * i);
        info.product_name[5] = 0;
        const uint32_t revision = bits(cid, 63, 56);
        info.product_revision_major = (uint8_t)(revision >> 4);
        info.product_revision_minor = (uint8_t)(revision & 0xF);
        info.product_serial_number = bits(cid, 55, 24);
        info.manufacturing_year = (uint16_t)(2000 + bits(cid, 19, 12));
        info.manufacturing_month = (uint8_t)bits(cid, 11, 8);
    }
}

void read_long_response(uint32_t words[4]) {
    for(uint32_t i = 0; i < 4; i++) words[i] = SDMMC_GetResponse(i + 1);
}

/* ---- eMMC ---- */

uint32_t sdmmc_mmc_read_ext_csd() {
    DataConfig config;
    config.timeout_clocks = kRegisterDataTimeoutClocks;
    config.length = sizeof(CardExtendedCSDRegister);
    config.block_size = sizeof(CardExtendedCSDRegister);
    config.to_host = true;
    SDMMC_ConfigData(config);
    fifo_data_path();
    uint32_t error = SDMMC_CmdSendEXTCSD(0);
    if(error) return error;
    uint32_t words[sizeof(CardExtendedCSDRegister) / 4];
    bool fifo_timeout = false;
    error = read_register_data(words, sizeof(words) / 4, &fifo_timeout);
    if(error) return error;
    words_to_bytes(words, sizeof(words) / 4, reinterpret_cast<uint8_t*>(&sdmmc.ext_csd_reg));
    return TarnHalSdErrorNone;
}

// Polls CMD13 until the device is ready for data again after a SWITCH.
uint32_t sdmmc_mmc_wait_switch(bool check_switch_error) {
    uint32_t card_status = 0;
    for(uint32_t count = 0;; count++) {
        if(count == kMaxSwitchPolls) return TarnHalSdErrorTimeout;
        const uint32_t error = SDMMC_CmdSendStatus(sdmmc.card_rca);
        if(error) return error;
        card_status = SDMMC_GetResponse(1);
        if(card_status & kCardStatusReadyForData) break;
    }
    if(check_switch_error && (card_status & kCardStatusSwitchError)) return TarnHalSdErrorGeneralUnknown;
    return TarnHalSdErrorNone;
}

// The power class the device supports for this bus and speed, switched
// to when it is not the current one.
uint32_t sdmm_mmc_pwr_class_update(uint32_t width, MmcSpeed speed) {
    if(width != 4 && width != 8) return TarnHalSdErrorNone;
    const CardExtendedCSDRegister& ext = sdmmc.ext_csd_reg;
    const uint8_t classes = speed == MmcSpeed::Ddr  ? ext.PWR_CL_DDR_52_195 :
                            speed == MmcSpeed::High ? ext.PWR_CL_52_195 :
                                                      ext.PWR_CL_26_195;
    const uint32_t supported = width == 8 ? (classes >> 4) & 0xF : classes & 0xF;
    if(supported == (ext.POWER_CLASS & 0xFu)) return TarnHalSdErrorNone;
    uint32_t error = SDMMC_CmdSwitch(kSwitchPowerClass | (supported << 8));
    if(error) return error;
    error = sdmmc_mmc_wait_switch(false);
    if(error) return error;
    return sdmmc_mmc_read_ext_csd();
}

MmcSpeed sdmmc_mmc_current_speed() {
    if(regs::read(reg(sd::CLKCR)) & sd::kClkcrDdr) return MmcSpeed::Ddr;
    return sdmmc.ext_csd_reg.HS_TIMING == 1 ? MmcSpeed::High : MmcSpeed::Legacy;
}

uint32_t sdmmc_mmc_power_on() {
    uint32_t error = sdmmc_low_speed_start();
    if(error) return error;
    error = SDMMC_CmdGoIdleState();
    if(error) return error;
    uint32_t ocr = 0;
    for(uint32_t count = 0; !(ocr & kOcrPowerUpDone); count++) {
        if(count == kMaxVoltTrials) return TarnHalSdErrorInvalidVoltRange;
        if(SDMMC_CmdOpCondition(kMmcOcrArgument) != TarnHalSdErrorNone) return TarnHalSdErrorUnsupportedFeature;
        ocr = SDMMC_GetResponse(1);
    }
    if((ocr & kMmcOcrHighCapacityMask) == kMmcOcrHighCapacity) {
        sdmmc.info.type = TarnHalSdTypeMMCHighCapacity;
        TARN_LOG_D(TAG, "Found high capacity MMC");
    } else {
        sdmmc.info.type = TarnHalSdTypeMMCLowCapacity;
        TARN_LOG_D(TAG, "Found low capacity MMC");
    }
    return TarnHalSdErrorNone;
}

uint32_t sdmmc_mmc_init_card() {
    if(!SDMMC_PowerIsOn()) return TarnHalSdErrorRequestNotApplicable;
    uint32_t error = SDMMC_CmdSendCID();
    if(error) return error;
    read_long_response(sdmmc.cid);
    // The host gives an eMMC device its address (0 would be the address
    // that deselects every device).
    error = SDMMC_CmdSetRelAddMmc(kMmcRca);
    if(error) return error;
    sdmmc.card_rca = (uint32_t)kMmcRca << 16;
    error = SDMMC_CmdSendCSD(sdmmc.card_rca);
    if(error) return error;
    read_long_response(sdmmc.csd_raw);
    error = SDMMC_CmdSelDesel(sdmmc.card_rca);
    if(error) return error;
    error = SDMMC_CmdSendStatus(sdmmc.card_rca);
    if(error) return error;
    error = sdmmc_mmc_read_ext_csd();
    if(error) return error;
    sdmmc_decode_registers(true);
    return SDMMC_CmdSendStatus(sdmmc.card_rca);
}

uint32_t sdmmc_mmc_wide_bus_mode(uint32_t width) {
    uint32_t error = sdmm_mmc_pwr_class_update(width, sdmmc_mmc_current_speed());
    if(error) return error;
    const uint32_t argument = width == 8 ? kSwitchBusWidth8 : width == 4 ? kSwitchBusWidth4 : kSwitchBusWidth1;
    error = SDMMC_CmdSwitch(argument);
    if(error) return error;
    error = sdmmc_mmc_wait_switch(true);
    if(error) return error;
    const uint32_t bus = width == 8 ? sd::kClkcrWidBus8 : width == 4 ? sd::kClkcrWidBus4 : sd::kClkcrWidBus1;
    regs::modify(reg(sd::CLKCR), sd::kClkcrWidBusMask, bus);
    sdmmc.bus_width = width;
    return TarnHalSdErrorNone;
}

uint32_t sdmmc_mmc_high_speed_on() {
    uint32_t error = sdmm_mmc_pwr_class_update(sdmmc.bus_width, MmcSpeed::High);
    if(error) return error;
    error = SDMMC_CmdSwitch(kSwitchHsTimingOn);
    if(error) return error;
    error = sdmmc_mmc_wait_switch(true);
    if(error) return error;
    sdmmc.ext_csd_reg.HS_TIMING = 1;
    InitConfig config;
    config.power_save = true;
    config.bus_width = sdmmc.bus_width;
    config.hardware_flow_control = true;
    config.clock_divider = tarn_hal_sdmmc_clock::mmc_high_speed_divider(sdmmc.kernel_hz);
    SDMMC_Init(config);
    sdmmc.clock_divider = config.clock_divider;
    regs::set(reg(sd::CLKCR), sd::kClkcrBusSpeed);
    return TarnHalSdErrorNone;
}

uint32_t sdmmc_mmc_ddr_on() {
    uint32_t error = sdmm_mmc_pwr_class_update(sdmmc.bus_width, MmcSpeed::Ddr);
    if(error) return error;
    error = SDMMC_CmdSwitch(sdmmc.bus_width == 8 ? kSwitchBusWidth8Ddr : kSwitchBusWidth4Ddr);
    if(error) return error;
    error = sdmmc_mmc_wait_switch(true);
    if(error) return error;
    regs::set(reg(sd::CLKCR), sd::kClkcrDdr);
    return TarnHalSdErrorNone;
}

uint32_t sdmmc_mmc_config_speed_bus_mode() {
    const uint8_t type = sdmmc.ext_csd_reg.DEVICE_TYPE;
    uint32_t error = TarnHalSdErrorNone;
    if(sdmmc.bus_width != 1 && (type & kDeviceTypeDdr52)) {
        error = sdmmc_mmc_high_speed_on();
        // DDR needs a divided clock.
        if(!error && sdmmc.clock_divider != 0) error = sdmmc_mmc_ddr_on();
    } else if(type & kDeviceTypeHs52) {
        error = sdmmc_mmc_high_speed_on();
    }
    if(error) return error;
    return sdmmc_wait_for_transfer_state(kTransferStateTimeoutMs) ? TarnHalSdErrorNone : TarnHalSdErrorTimeout;
}

bool sdmmc_init_mmc() {
    uint32_t error = sdmmc_mmc_power_on();
    if(error) {
        TARN_LOG_E(TAG, "sdmmc_mmc_power_on failed with error 0x%08x", (unsigned)error);
        TARN_LOG_E(TAG, "sdmmc_init_mmc failed");
        return false;
    }
    error = sdmmc_mmc_init_card();
    if(error) {
        TARN_LOG_E(TAG, "sdmmc_mmc_init_card failed with error 0x%08x", (unsigned)error);
        TARN_LOG_E(TAG, "sdmmc_init_mmc failed");
        return false;
    }
    error = SDMMC_CmdBlockLength(kBlockSize);
    if(error) {
        TARN_LOG_E(TAG, "SDMMC_CmdBlockLength failed with error 0x%08x", (unsigned)error);
        TARN_LOG_E(TAG, "sdmmc_init_mmc failed");
        return false;
    }
    if(sdmmc_mmc_wide_bus_mode(4) != TarnHalSdErrorNone) {
        TARN_LOG_E(TAG, "sdmmc_mmc_wide_bus_mode failed");
        return false;
    }
    if(sdmmc_mmc_config_speed_bus_mode() != TarnHalSdErrorNone) {
        TARN_LOG_E(TAG, "sdmmc_mmc_config_speed_bus_mode failed");
        return false;
    }
    return true;
}

/* ---- SD ---- */

uint32_t sdmmc_power_on() {
    uint32_t error = sdmmc_low_speed_start();
    if(error) return error;
    error = SDMMC_CmdGoIdleState();
    if(error) return error;
    if(SDMMC_CmdOperCond() != TarnHalSdErrorNone) {
        TARN_LOG_D(TAG, "No response to CMD8, assume SD card v1.x");
        sdmmc.info.version = TarnHalSdVersion1;
        error = SDMMC_CmdGoIdleState();
        if(error) return error;
    } else {
        TARN_LOG_D(TAG, "Response to CMD8, assume SD card v2.x");
        sdmmc.info.version = TarnHalSdVersion2;
        error = SDMMC_CmdAppCommand(0);
        if(error) return error;
    }
    uint32_t ocr = 0;
    for(uint32_t count = 0; !(ocr & kOcrPowerUpDone); count++) {
        if(count == kMaxVoltTrials) return TarnHalSdErrorInvalidVoltRange;
        error = SDMMC_CmdAppCommand(0);
        if(error) return error;
        error = SDMMC_CmdAppOperCommand(kSdOcrArgument);
        if(error) return error;
        ocr = SDMMC_GetResponse(1);
    }
    sdmmc.info.type = (ocr & kSdOcrCcs) ? TarnHalSdTypeHCXC : TarnHalSdTypeSC;
    return TarnHalSdErrorNone;
}

uint32_t sdmmc_init_card() {
    if(!SDMMC_PowerIsOn()) return TarnHalSdErrorRequestNotApplicable;
    uint32_t error = SDMMC_CmdSendCID();
    if(error) return error;
    read_long_response(sdmmc.cid);
    uint16_t rca = 0;
    Deadline deadline(kRcaTimeoutMs);
    while(rca == 0) {
        error = SDMMC_CmdSetRelAdd(&rca);
        if(error) return error;
        if(rca == 0 && deadline.expired()) return TarnHalSdErrorTimeout;
    }
    sdmmc.card_rca = (uint32_t)rca << 16;
    error = SDMMC_CmdSendCSD(sdmmc.card_rca);
    if(error) return error;
    read_long_response(sdmmc.csd_raw);
    sdmmc_decode_registers(false);
    return SDMMC_CmdSelDesel(sdmmc.card_rca);
}

// The SD status (ACMD13) into `sdmmc.status`.
uint32_t sd_mmc_get_card_status() {
    // The last response (CMD16) tells whether the card is locked.
    if(SDMMC_GetResponse(1) & kCardStatusLocked) return TarnHalSdErrorLockUnlockFailed;
    uint32_t error = SDMMC_CmdBlockLength(64);
    if(error) return error;
    error = SDMMC_CmdAppCommand(sdmmc.card_rca);
    if(error) return error;
    DataConfig config;
    config.timeout_clocks = kRegisterDataTimeoutClocks;
    config.length = 64;
    config.block_size = 64;
    config.to_host = true;
    SDMMC_ConfigData(config);
    fifo_data_path();
    error = SDMMC_CmdStatusRegister();
    if(error) return error;
    uint32_t words[16];
    bool fifo_timeout = false;
    error = read_register_data(words, 16, &fifo_timeout);
    if(error) return error;
    uint8_t raw[64];
    words_to_bytes(words, 16, raw);

    CardStatus& s = sdmmc.status;
    s.data_bus_width = (uint8_t)be_bits(raw, 64, 511, 510);
    s.secured_mode = (uint8_t)be_bits(raw, 64, 509, 509);
    s.card_type = (uint16_t)be_bits(raw, 64, 495, 480);
    s.protected_area_size = be_bits(raw, 64, 479, 448);
    s.speed_class = (uint8_t)be_bits(raw, 64, 447, 440);
    s.performance_move = (uint8_t)be_bits(raw, 64, 439, 432);
    s.allocation_unit_size = (uint8_t)be_bits(raw, 64, 431, 428);
    s.erase_size = (uint16_t)be_bits(raw, 64, 423, 408);
    s.erase_timeout = (uint8_t)be_bits(raw, 64, 407, 402);
    s.erase_offset = (uint8_t)be_bits(raw, 64, 401, 400);
    s.uhs_speed_grade = (uint8_t)be_bits(raw, 64, 399, 396);
    s.uhs_allocation_unit_size = (uint8_t)be_bits(raw, 64, 395, 392);
    s.video_speed_class = (uint8_t)be_bits(raw, 64, 391, 384);

    error = SDMMC_CmdBlockLength(kBlockSize);
    if(error) return error;
    if(sdmmc.info.type == TarnHalSdTypeHCXC) {
        sdmmc.info.speed = (s.uhs_speed_grade != 0 || s.uhs_allocation_unit_size != 0) ? TarnHalSdSpeedUltraHigh :
                                                                                          TarnHalSdSpeedHigh;
    } else {
        sdmmc.info.speed = TarnHalSdSpeedNormal;
    }
    return TarnHalSdErrorNone;
}

// The SCR (ACMD51): bits 63:32 and 31:0.
uint32_t sdmmc_find_scr(uint32_t scr[2]) {
    uint32_t error = SDMMC_CmdBlockLength(8);
    if(error) return error;
    error = SDMMC_CmdAppCommand(sdmmc.card_rca);
    if(error) return error;
    DataConfig config;
    config.timeout_clocks = kRegisterDataTimeoutClocks;
    config.length = 8;
    config.block_size = 8;
    config.to_host = true;
    SDMMC_ConfigData(config);
    fifo_data_path();
    error = SDMMC_CmdSendSCR();
    if(error) {
        TARN_LOG_E(TAG, "SDMMC_CmdSendSCR failed with error 0x%08x", (unsigned)error);
        return error;
    }
    uint32_t words[2] = {0, 0};
    bool fifo_timeout = false;
    error = read_register_data(words, 2, &fifo_timeout);
    if(fifo_timeout) {
        TARN_LOG_E(TAG, "SDMMC_ReadFIFO failed with timeout");
        return error;
    }
    if(error == TarnHalSdErrorDataTimeout) TARN_LOG_E(TAG, "SDTIMEOUT");
    if(error == TarnHalSdErrorDataCrcFail) TARN_LOG_E(TAG, "SDCRCFAIL");
    if(error == TarnHalSdErrorRxOverrun) TARN_LOG_E(TAG, "SDRXOVERR");
    if(error) return error;
    uint8_t raw[8];
    words_to_bytes(words, 2, raw);
    scr[0] = be_bits(raw, 8, 63, 32);
    scr[1] = be_bits(raw, 8, 31, 0);
    return TarnHalSdErrorNone;
}

uint32_t sdmmc_wide_bus_enable() {
    if(SDMMC_GetResponse(1) & kCardStatusLocked) {
        TARN_LOG_E(TAG, "SD Card unlock failed");
        return TarnHalSdErrorLockUnlockFailed;
    }
    uint32_t scr[2] = {0, 0};
    uint32_t error = sdmmc_find_scr(scr);
    if(error) return error;
    if(!(scr[0] & kScrWideBusSupport)) return TarnHalSdErrorRequestNotApplicable;
    error = SDMMC_CmdAppCommand(sdmmc.card_rca);
    if(error) return error;
    return SDMMC_CmdBusWidth(kSdBusWidth4);
}

bool sdmmc_config_wide_bus_operation() {
    const uint32_t error = sdmmc_wide_bus_enable();
    if(error) {
        TARN_LOG_E(TAG, "sdmmc_wide_bus_enable failed with error 0x%08x", (unsigned)error);
        TARN_LOG_E(TAG, "sdmmc_config_wide_bus_operation failed");
        return false;
    }
    return true;
}

bool sdmmc_init_sdcard() {
    uint32_t error = sdmmc_power_on();
    if(error) {
        TARN_LOG_E(TAG, "sdmmc_power_on failed with error 0x%08x", (unsigned)error);
        return false;
    }
    error = sdmmc_init_card();
    if(error) {
        TARN_LOG_E(TAG, "sdmmc_init_card failed with error 0x%08x", (unsigned)error);
        return false;
    }
    error = SDMMC_CmdBlockLength(kBlockSize);
    if(error) {
        TARN_LOG_E(TAG, "SDMMC_CmdBlockLength failed with error 0x%08x", (unsigned)error);
        return false;
    }
    if(sd_mmc_get_card_status() != TarnHalSdErrorNone) {
        TARN_LOG_E(TAG, "sd_mmc_get_card_status failed");
        return false;
    }
    if(!sdmmc_config_wide_bus_operation()) return false;

    InitConfig config;
    config.power_save = true;
    config.bus_width = 4;
    config.hardware_flow_control = true;
    config.clock_divider = tarn_hal_sdmmc_clock::sd_divider(sdmmc.kernel_hz, sdmmc.info.speed);
    SDMMC_Init(config);
    sdmmc.clock_divider = config.clock_divider;
    sdmmc.bus_width = 4;
    error = SDMMC_CmdBlockLength(kBlockSize);
    if(error) {
        TARN_LOG_E(TAG, "SDMMC_CmdBlockLength failed with error 0x%08x", (unsigned)error);
        return false;
    }
    if(!sdmmc_wait_for_transfer_state(kTransferStateTimeoutMs)) {
        TARN_LOG_E(TAG, "sdmmc_wait_for_transfer_state failed");
        return false;
    }
    return true;
}

/* ---- Transfers ---- */

void raise_event(uint32_t flags) {
    if(dma.event) {
        tarn_event_flag_set(dma.event, flags);
    } else {
        dma.event_flags = dma.event_flags | flags;
    }
}

// The bits of `flags` that came, or kEventTimeout.
uint32_t wait_event(uint32_t flags, size_t timeout_ms) {
    if(dma.event) {
        const uint32_t timeout = timeout_ms > 0xFFFFFFFEu ? 0xFFFFFFFEu : (uint32_t)timeout_ms;
        const uint32_t got = tarn_event_flag_wait(dma.event, flags, TarnFlagWaitAny, timeout);
        return (got & ~TARN_EVENT_FLAG_MASK) ? kEventTimeout : got;
    }
    Deadline deadline(timeout_ms);
    for(;;) {
        const uint32_t got = dma.event_flags & flags;
        if(got) {
            // The handler only sets bits, and not while this thread has
            // interrupts masked.
            TARN_CRITICAL_ENTER();
            dma.event_flags = dma.event_flags & ~got;
            TARN_CRITICAL_EXIT();
            return got;
        }
        if(deadline.expired()) return kEventTimeout;
    }
}

void clear_events() {
    if(dma.event) tarn_event_flag_clear(dma.event, SdMmcDmaEventComplete | SdMmcDmaEventError);
    dma.event_flags = 0;
    dma.error = 0;
}

void sdmmc_irq_handler(void* context) {
    (void)context;
    const uint32_t status = status_flags();
    if(status & sd::kStaDataEnd) {
        clear_flags(sd::kStaDataEnd);
        // The data path stops.
        regs::write(reg(sd::DLENR), 0);
        regs::write(reg(sd::DCTRL), 0);
        regs::write(reg(sd::IDMACTRLR), 0);
        if(dma.state & SdMmcDmaStateMultiBlock) {
            const uint32_t error = SDMMC_CmdStopTransfer();
            if(error) {
                dma.error = dma.error | error;
                raise_event(SdMmcDmaEventError);
            }
        }
        SDMMC_ClearStaticFlags();
        raise_event(SdMmcDmaEventComplete);
        return;
    }
    if(status & (sd::kStaDCrcFail | sd::kStaDTimeout | sd::kStaRxOverr | sd::kStaTxUnderr)) {
        uint32_t error = TarnHalSdErrorNone;
        if(status & sd::kStaDCrcFail) error |= TarnHalSdErrorDataCrcFail;
        if(status & sd::kStaDTimeout) error |= TarnHalSdErrorDataTimeout;
        if(status & sd::kStaRxOverr) error |= TarnHalSdErrorRxOverrun;
        if(status & sd::kStaTxUnderr) error |= TarnHalSdErrorTxUnderrun;
        dma.error = dma.error | error;
        SDMMC_ClearStaticFlags();
        regs::set(reg(sd::DCTRL), sd::kDctrlFifoRst);
        dma.error = dma.error | SDMMC_CmdStopTransfer();
        clear_flags(sd::kStaDAbort);
        if((dma.state & SdMmcDmaStateEnabled) && dma.error) {
            regs::write(reg(sd::IDMACTRLR), 0);
            raise_event(SdMmcDmaEventError);
        }
    }
}

// Sets up and starts the transfer of `blocks` blocks at `address`.
bool sdmmc_start_transfer(bool write, uint8_t* buffer, uint32_t address, uint32_t blocks) {
    dma.state = SdMmcDmaStateEnabled | (blocks == 1 ? SdMmcDmaStateSingleBlock : SdMmcDmaStateMultiBlock);
    if(write) {
        dma.tx_buffer = buffer;
        dma.tx_size = blocks * kBlockSize;
    } else {
        dma.rx_buffer = buffer;
        dma.rx_size = blocks * kBlockSize;
    }
    DataConfig config;
    config.timeout_clocks = kDataTimeoutClocks;
    config.length = blocks * kBlockSize;
    config.block_size = kBlockSize;
    config.to_host = !write;
    SDMMC_ConfigData(config);
    regs::write(reg(sd::IDMABASER), regs::memory_address(buffer));
    regs::write(reg(sd::IDMACTRLR), sd::kIdmaCtrlEn);

    const uint32_t card_address = high_capacity() ? address : address * kBlockSize;
    uint32_t error;
    if(write) {
        error = blocks == 1 ? SDMMC_CmdWriteSingleBlock(card_address) : SDMMC_CmdWriteMultiBlock(card_address);
    } else {
        error = blocks == 1 ? SDMMC_CmdReadSingleBlock(card_address) : SDMMC_CmdReadMultiBlock(card_address);
    }
    if(error) {
        SDMMC_ClearStaticFlags();
        if(write) {
            TARN_LOG_E(TAG, "sdmmc_write_blocks_dma failed with error 0x%08x", (unsigned)error);
            TARN_LOG_E(TAG, "sdmmc_write_blocks_dma call failed for %lu blocks at 0x%08lx", (unsigned long)blocks,
                       (unsigned long)address);
        } else {
            TARN_LOG_E(TAG, "SDMMC_CmdReadSingle/MultiBlock failed with error 0x%08x", (unsigned)error);
            TARN_LOG_E(TAG, "sdmmc_read_blocks_dma call failed for %lu blocks at 0x%08lx", (unsigned long)blocks,
                       (unsigned long)address);
        }
        return false;
    }
    regs::set(reg(sd::MASKR), sd::kStaDataEnd | sd::kStaDCrcFail | sd::kStaDTimeout |
                                  (write ? sd::kStaTxUnderr : sd::kStaRxOverr));
    return true;
}

bool sdmmc_transfer(bool write, uint8_t* buffer, uint32_t address, uint32_t count, size_t timeout_ms) {
    if(count == 0) return true;
    tarn_check(buffer);
    const uint32_t blocks = sdmmc.info.logical_block_count;
    // Compared without adding, which could wrap.
    if(count > blocks || address > blocks - count) {
        TARN_LOG_E(TAG, "Address out of range");
        return false;
    }

    regs::clear(reg(sd::MASKR), kDataInterrupts | sd::kStaCCrcFail | sd::kStaCTimeout | sd::kStaCmdRend |
                                    sd::kStaCmdSent | sd::kStaDAbort | sd::kStaBusyD0End);
    SDMMC_ClearStaticFlags();
    tarn_hal_interrupt_set_isr(TarnHalInterruptIdSdMmc1, sdmmc_irq_handler, nullptr);

    bool ok = true;
    while(ok && count > 0) {
        const bool aligned = ((uintptr_t)buffer & 3u) == 0;
        const uint32_t blocks_now = aligned ? count : 1;
        uint8_t* target = aligned ? buffer : bounce_buffer;
        if(write && !aligned) memcpy(bounce_buffer, buffer, kBlockSize);
        clear_events();
        ok = sdmmc_start_transfer(write, target, address, blocks_now);
        if(!ok) break;

        const uint32_t got = wait_event(SdMmcDmaEventComplete | SdMmcDmaEventError, timeout_ms);
        if(got == kEventTimeout) {
            TARN_LOG_E(TAG, "DMA operation timeout for %lu blocks at 0x%08lx", (unsigned long)blocks_now,
                       (unsigned long)address);
            ok = false;
        } else if(got & SdMmcDmaEventError) {
            TARN_LOG_E(TAG, "DMA operation error 0x%08x for %lu blocks at 0x%08lx", (unsigned)dma.error,
                       (unsigned long)blocks_now, (unsigned long)address);
            ok = false;
        }
        dma.state = 0;
        if(!ok) break;

        if(!sdmmc_wait_for_transfer_state(timeout_ms)) {
            TARN_LOG_E(TAG, "sdmmc_wait_for_transfer_state failed after DMA for %lu blocks at 0x%08lx",
                       (unsigned long)blocks_now, (unsigned long)address);
        }
        if(!write && !aligned) memcpy(buffer, bounce_buffer, kBlockSize);
        buffer += blocks_now * kBlockSize;
        address += blocks_now;
        count -= blocks_now;
    }

    if(!ok) {
        dma.state = 0;
        regs::clear(reg(sd::MASKR), kDataInterrupts);
        // The IDMA lets go of the caller's buffer, whatever became of the
        // transfer (a command without response leaves it pointing there).
        regs::write(reg(sd::IDMACTRLR), 0);
        SDMMC_ClearStaticFlags();
        sdmmc.card_alive = false;
    }
    tarn_hal_interrupt_set_isr(TarnHalInterruptIdSdMmc1, nullptr, nullptr);
    return ok;
}

void sdmmc_configure_pins() {
    const GpioPin* pins[] = {&gpio_sd_card_d0, &gpio_sd_card_d1, &gpio_sd_card_d2,
                             &gpio_sd_card_d3, &gpio_sd_card_ck, &gpio_sd_card_cmd};
    for(const GpioPin* pin : pins) {
        tarn_hal_gpio_init_ex(pin, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium, kSdmmcAlternateFunction);
    }
}

} // namespace

void tarn_hal_sdmmc_init(bool have_rtos) {
    if(have_rtos && !dma.event) dma.event = tarn_event_flag_alloc();
    if(!have_rtos && dma.event) {
        tarn_event_flag_free(dma.event);
        dma.event = nullptr;
    }
    sdmmc.card_alive = false;
    TARN_LOG_I(TAG, "Init OK");
}

bool tarn_hal_sdmmc_init_card(void) {
    sdmmc.card_alive = false;
    sdmmc.identified = false;
    sdmmc.info = TarnHalSdInfo{};
    sdmmc_configure_pins();
    stm32u5::rcc::CCIPR2::set(stm32u5::rcc::kCcipr2SdmmcSel);
    tarn_hal_bus_enable(TarnHalBusSDMMC1);
    tarn_delay_ms(kPowerUpMs);
    sdmmc.kernel_hz = tarn_hal_clock_get_freq(TarnHalClockHwSdMmc12);

    if(!sdmmc_init_mmc()) {
        TARN_LOG_E(TAG, "MMC init failed, trying SD card");
        sdmmc.info = TarnHalSdInfo{};
        if(!sdmmc_init_sdcard()) {
            TARN_LOG_E(TAG, "SD card init failed");
            return false;
        }
    }
    sdmmc.identified = true;
    sdmmc.card_alive = true;
    return true;
}

bool tarn_hal_sdmmc_read_blocks(uint8_t* buffer, uint32_t address, uint32_t count, size_t timeout_ms) {
    return sdmmc_transfer(false, buffer, address, count, timeout_ms);
}

bool tarn_hal_sdmmc_write_blocks(const uint8_t* buffer, uint32_t address, uint32_t count, size_t timeout_ms) {
    // The buffer is only read: the IDMA takes the blocks from it.
    return sdmmc_transfer(true, const_cast<uint8_t*>(buffer), address, count, timeout_ms);
}

bool tarn_hal_sdmmc_get_card_info(TarnHalSdInfo* info) {
    tarn_check(info);
    *info = sdmmc.identified ? sdmmc.info : TarnHalSdInfo{};
    return sdmmc.identified;
}

bool tarn_hal_sd_alive(void) {
    return sdmmc.card_alive;
}
