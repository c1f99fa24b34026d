#pragma once

// The SD/MMC host's command layer on the SDMMC1 registers: controller
// set-up (clock, bus, power, data path), and one helper per card command,
// each sending the command and checking its response the way the SD
// Physical Layer Simplified Specification and the JEDEC eMMC description
// define the response kinds (R1, R1b, R2, R3, R6, R7). A helper returns 0
// or the TarnHalSdError bits of what went wrong: the controller's flags
// (CRC failure, response time-out), the card status error bits of an R1,
// TarnHalSdErrorTimeout when the controller itself does not finish.
//
// Only the SD/MMC host (tarn_hal_sdmmc.cpp) uses this, from the storage
// thread and from its interrupt handler (the stop command).

#include <stdint.h>

#include "targets/include/tarn_hal_sdmmc.h"

namespace tarn_hal_sdmmc_cmd {

// Card status (R1) bits the host looks at.
constexpr uint32_t kCardStatusLocked = 1u << 25;     // CARD_IS_LOCKED
constexpr uint32_t kCardStatusReadyForData = 1u << 8; // READY_FOR_DATA
constexpr uint32_t kCardStatusSwitchError = 1u << 7;  // eMMC SWITCH_ERROR
constexpr uint32_t kCardStatusStateShift = 9;         // CURRENT_STATE, 4 bits
constexpr uint32_t kCardStatusStateMask = 0xFu << kCardStatusStateShift;

// Controller set-up (CLKCR).
struct InitConfig {
    bool falling_edge = false;     // NEGEDGE
    bool power_save = false;       // PWRSAV: no clock while the bus is idle
    uint32_t bus_width = 1;        // 1, 4 or 8 data lines
    bool hardware_flow_control = true;
    uint32_t clock_divider = 0;    // SDMMC_CK = SDMMCCLK / (2 x divider); 0: SDMMCCLK
};
void SDMMC_Init(const InitConfig& config);
// Card power on (POWER PWRCTRL).
void SDMMC_PowerState_ON();
bool SDMMC_PowerIsOn();

// Data path of the next data command (DTIMER, DLENR, DCTRL): block mode,
// `block_size` a power of two.
struct DataConfig {
    uint32_t timeout_clocks = 0;
    uint32_t length = 0;
    uint32_t block_size = 512;
    bool to_host = true;
};
void SDMMC_ConfigData(const DataConfig& config);

// RESP1R..RESP4R: `n` from 1 to 4.
uint32_t SDMMC_GetResponse(uint32_t n);
// One word of the receive FIFO.
uint32_t SDMMC_ReadFIFO();
// Clears every static flag of the controller.
void SDMMC_ClearStaticFlags();

// Commands. `rca` arguments are the card's relative address in bits 31:16.
uint32_t SDMMC_CmdGoIdleState();                       // CMD0
uint32_t SDMMC_CmdOpCondition(uint32_t argument);      // CMD1 (eMMC), R3
uint32_t SDMMC_CmdSendCID();                           // CMD2, R2
uint32_t SDMMC_CmdSetRelAdd(uint16_t* rca);            // CMD3 (SD), R6: the card publishes its address
uint32_t SDMMC_CmdSetRelAddMmc(uint16_t rca);          // CMD3 (eMMC), R1: the host assigns it
uint32_t SDMMC_CmdSwitch(uint32_t argument);           // CMD6 (eMMC SWITCH), R1b
uint32_t SDMMC_CmdSelDesel(uint32_t rca);              // CMD7, R1b
uint32_t SDMMC_CmdOperCond();                          // CMD8 (SD SEND_IF_COND), R7
uint32_t SDMMC_CmdSendEXTCSD(uint32_t argument);       // CMD8 (eMMC), R1, 512 bytes follow
uint32_t SDMMC_CmdSendCSD(uint32_t rca);               // CMD9, R2
uint32_t SDMMC_CmdStopTransfer();                      // CMD12, R1b, aborts the data path
uint32_t SDMMC_CmdSendStatus(uint32_t rca);            // CMD13, R1
uint32_t SDMMC_CmdBlockLength(uint32_t length);        // CMD16, R1
uint32_t SDMMC_CmdReadSingleBlock(uint32_t address);   // CMD17, R1, data follows
uint32_t SDMMC_CmdReadMultiBlock(uint32_t address);    // CMD18
uint32_t SDMMC_CmdWriteSingleBlock(uint32_t address);  // CMD24
uint32_t SDMMC_CmdWriteMultiBlock(uint32_t address);   // CMD25
uint32_t SDMMC_CmdAppCommand(uint32_t rca);            // CMD55, R1
uint32_t SDMMC_CmdBusWidth(uint32_t width);            // ACMD6, R1
uint32_t SDMMC_CmdStatusRegister();                    // ACMD13, R1, 64 bytes follow
uint32_t SDMMC_CmdAppOperCommand(uint32_t argument);   // ACMD41, R3
uint32_t SDMMC_CmdSendSCR();                           // ACMD51, R1, 8 bytes follow

} // namespace tarn_hal_sdmmc_cmd
