// The SD/MMC host's command layer: see tarn_hal_sdmmc_cmd.h.
//
// A command is its argument in ARGR and its index with the response kind
// in CMDR; the command path state machine sends it and raises CMDSENT (no
// response), CMDREND, CCRCFAIL or CTIMEOUT. The helpers poll those flags
// under a time limit of their own (the controller answers within 64 card
// clocks; the limit only catches a controller without a clock), then clear
// the command flags and leave the data flags to the data path.

#include "targets/shared/tarn_hal/tarn_hal_sdmmc_cmd.h"

#include "targets/include/tarn_hal_cortex.h"
#include "targets/shared/regs/stm32u5_registers.h"

namespace tarn_hal_sdmmc_cmd {

namespace {

using namespace stm32u5::sdmmc;

constexpr uintptr_t reg(uint32_t offset) {
    return kBase + offset;
}

// How long a command may take before the controller is given up on.
constexpr uint32_t kCommandTimeoutUs = 100000;

constexpr uint32_t kCommandFlags = kStaCCrcFail | kStaCTimeout | kStaCmdRend | kStaCmdSent | kStaBusyD0End;

// SEND_IF_COND: 2.7-3.6 V and the check pattern.
constexpr uint32_t kIfCondArgument = 0x000001AAu;

// Card status error bits (R1) and the error each one means.
struct StatusError {
    uint32_t bit;
    uint32_t error;
};
constexpr StatusError kStatusErrors[] = {
    {1u << 31, TarnHalSdErrorAddrOutOfRange},      {1u << 30, TarnHalSdErrorAddrMisaligned},
    {1u << 29, TarnHalSdErrorBlockLenErr},         {1u << 28, TarnHalSdErrorEraseSeqErr},
    {1u << 27, TarnHalSdErrorBadEraseParam},       {1u << 26, TarnHalSdErrorWriteProtViolation},
    {1u << 24, TarnHalSdErrorLockUnlockFailed},    {1u << 23, TarnHalSdErrorComCrcFailed},
    {1u << 22, TarnHalSdErrorIllegalCmd},          {1u << 21, TarnHalSdErrorCardEccFailed},
    {1u << 20, TarnHalSdErrorCcErr},               {1u << 19, TarnHalSdErrorGeneralUnknown},
    {1u << 18, TarnHalSdErrorStreamReadUnderrun},  {1u << 17, TarnHalSdErrorStreamWriteOverrun},
    {1u << 16, TarnHalSdErrorCidCsdOverwrite},     {1u << 3, TarnHalSdErrorAkeSeqErr},
};

// R6 (published RCA) carries three status bits in its low half.
constexpr uint32_t kR6ComCrcError = 1u << 15;
constexpr uint32_t kR6IllegalCommand = 1u << 14;
constexpr uint32_t kR6Error = 1u << 13;

void send(uint8_t index, uint32_t argument, uint32_t response, uint32_t extra = 0) {
    regs::write(reg(ARGR), argument);
    regs::write(reg(CMDR), (index & kCmdrCmdIndexMask) | response | extra | kCmdrCpsmEn);
}

// Waits until the command path is done with one of `flags` raised; 0 when
// the controller never finishes.
uint32_t wait_flags(uint32_t flags) {
    const TarnHalCortexTimer timer = tarn_hal_cortex_timer_get(kCommandTimeoutUs);
    for(;;) {
        const uint32_t status = regs::read(reg(STAR));
        if((status & flags) && !(status & kStaCpsmAct)) return status;
        if(tarn_hal_cortex_timer_is_expired(timer)) {
            const uint32_t last = regs::read(reg(STAR));
            return ((last & flags) && !(last & kStaCpsmAct)) ? last : 0;
        }
    }
}

// The controller's verdict on a response: 0 when it arrived intact.
uint32_t response_flags(bool crc_checked) {
    const uint32_t status = wait_flags(kStaCCrcFail | kStaCTimeout | kStaCmdRend);
    if(status == 0) return TarnHalSdErrorTimeout;
    regs::write(reg(ICR), kCommandFlags);
    if(status & kStaCTimeout) return TarnHalSdErrorCmdRspTimeout;
    if((status & kStaCCrcFail) && crc_checked) return TarnHalSdErrorCmdCrcFail;
    return TarnHalSdErrorNone;
}

uint32_t status_errors(uint32_t status) {
    uint32_t errors = TarnHalSdErrorNone;
    for(const StatusError& e : kStatusErrors) {
        if(status & e.bit) errors |= e.error;
    }
    return errors;
}

// R1 (and R1b: the busy period is the caller's to wait for).
uint32_t response_r1(uint8_t index) {
    const uint32_t error = response_flags(true);
    if(error) return error;
    if(regs::read(reg(RESPCMDR)) != index) return TarnHalSdErrorGeneralUnknown;
    return status_errors(regs::read(reg(RESP1R)));
}

// R2 (CID, CSD): the controller checks the register's own CRC.
uint32_t response_r2() {
    return response_flags(true);
}

// R3 (OCR): no CRC to check.
uint32_t response_r3() {
    return response_flags(false);
}

uint32_t command_r1(uint8_t index, uint32_t argument, uint32_t extra = 0) {
    send(index, argument, kCmdrWaitRespShort, extra);
    return response_r1(index);
}

} // namespace

void SDMMC_Init(const InitConfig& config) {
    uint32_t width = kClkcrWidBus1;
    if(config.bus_width == 4) width = kClkcrWidBus4;
    if(config.bus_width == 8) width = kClkcrWidBus8;
    const uint32_t value = (config.clock_divider & kClkcrClkDivMask) | (config.power_save ? kClkcrPwrSav : 0) |
                           width | (config.falling_edge ? kClkcrNegEdge : 0) |
                           (config.hardware_flow_control ? kClkcrHwFcEn : 0);
    regs::modify(reg(CLKCR), kClkcrClkDivMask | kClkcrPwrSav | kClkcrWidBusMask | kClkcrNegEdge | kClkcrHwFcEn,
                 value);
}

void SDMMC_PowerState_ON() {
    regs::modify(reg(POWER), kPowerPwrCtrlMask, kPowerPwrCtrlOn);
}

bool SDMMC_PowerIsOn() {
    return (regs::read(reg(POWER)) & kPowerPwrCtrlMask) == kPowerPwrCtrlOn;
}

void SDMMC_ConfigData(const DataConfig& config) {
    const uint32_t size_code = config.block_size ? (uint32_t)__builtin_ctz(config.block_size) : 0;
    regs::write(reg(DTIMER), config.timeout_clocks);
    regs::write(reg(DLENR), config.length & kDlenrMask);
    regs::write(reg(DCTRL), regs::field_value(kDctrlDBlockSizeMask, size_code) | (config.to_host ? kDctrlDtDir : 0) |
                                kDctrlDtModeBlock);
}

uint32_t SDMMC_GetResponse(uint32_t n) {
    return regs::read(reg(RESP1R + 4 * (n - 1)));
}

uint32_t SDMMC_ReadFIFO() {
    return regs::read(reg(FIFOR));
}

void SDMMC_ClearStaticFlags() {
    regs::write(reg(ICR), kStaStaticFlags);
}

uint32_t SDMMC_CmdGoIdleState() {
    send(0, 0, kCmdrWaitRespNone);
    const uint32_t status = wait_flags(kStaCmdSent);
    if(status == 0) return TarnHalSdErrorTimeout;
    regs::write(reg(ICR), kCommandFlags);
    return TarnHalSdErrorNone;
}

uint32_t SDMMC_CmdOpCondition(uint32_t argument) {
    send(1, argument, kCmdrWaitRespShortNoCrc);
    return response_r3();
}

uint32_t SDMMC_CmdSendCID() {
    send(2, 0, kCmdrWaitRespLong);
    return response_r2();
}

uint32_t SDMMC_CmdSetRelAdd(uint16_t* rca) {
    send(3, 0, kCmdrWaitRespShort);
    const uint32_t error = response_flags(true);
    if(error) return error;
    if(regs::read(reg(RESPCMDR)) != 3) return TarnHalSdErrorGeneralUnknown;
    const uint32_t response = regs::read(reg(RESP1R));
    uint32_t errors = TarnHalSdErrorNone;
    if(response & kR6ComCrcError) errors |= TarnHalSdErrorComCrcFailed;
    if(response & kR6IllegalCommand) errors |= TarnHalSdErrorIllegalCmd;
    if(response & kR6Error) errors |= TarnHalSdErrorGeneralUnknown;
    if(errors == TarnHalSdErrorNone) *rca = (uint16_t)(response >> 16);
    return errors;
}

uint32_t SDMMC_CmdSetRelAddMmc(uint16_t rca) {
    return command_r1(3, (uint32_t)rca << 16);
}

uint32_t SDMMC_CmdSwitch(uint32_t argument) {
    return command_r1(6, argument);
}

uint32_t SDMMC_CmdSelDesel(uint32_t rca) {
    return command_r1(7, rca);
}

uint32_t SDMMC_CmdOperCond() {
    send(8, kIfCondArgument, kCmdrWaitRespShort);
    return response_flags(true);
}

uint32_t SDMMC_CmdSendEXTCSD(uint32_t argument) {
    return command_r1(8, argument, kCmdrCmdTrans);
}

uint32_t SDMMC_CmdSendCSD(uint32_t rca) {
    send(9, rca, kCmdrWaitRespLong);
    return response_r2();
}

uint32_t SDMMC_CmdStopTransfer() {
    // The controller aborts its data path once the command is out.
    regs::write(reg(ARGR), 0);
    regs::write(reg(CMDR), 12 | kCmdrWaitRespShort | kCmdrCmdStop | kCmdrCpsmEn);
    return response_r1(12);
}

uint32_t SDMMC_CmdSendStatus(uint32_t rca) {
    return command_r1(13, rca);
}

uint32_t SDMMC_CmdBlockLength(uint32_t length) {
    return command_r1(16, length);
}

uint32_t SDMMC_CmdReadSingleBlock(uint32_t address) {
    return command_r1(17, address, kCmdrCmdTrans);
}

uint32_t SDMMC_CmdReadMultiBlock(uint32_t address) {
    return command_r1(18, address, kCmdrCmdTrans);
}

uint32_t SDMMC_CmdWriteSingleBlock(uint32_t address) {
    return command_r1(24, address, kCmdrCmdTrans);
}

uint32_t SDMMC_CmdWriteMultiBlock(uint32_t address) {
    return command_r1(25, address, kCmdrCmdTrans);
}

uint32_t SDMMC_CmdAppCommand(uint32_t rca) {
    return command_r1(55, rca);
}

uint32_t SDMMC_CmdBusWidth(uint32_t width) {
    return command_r1(6, width);
}

uint32_t SDMMC_CmdStatusRegister() {
    return command_r1(13, 0, kCmdrCmdTrans);
}

uint32_t SDMMC_CmdAppOperCommand(uint32_t argument) {
    send(41, argument, kCmdrWaitRespShortNoCrc);
    return response_r3();
}

uint32_t SDMMC_CmdSendSCR() {
    return command_r1(51, 0, kCmdrCmdTrans);
}

} // namespace tarn_hal_sdmmc_cmd
