#pragma once

// The SD/MMC host: brings up the storage card and moves 512-byte blocks
// between memory and the card with a time limit. Only the storage thread
// calls it.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Error bits of the host: the controller's flags, the card status errors
// of a response (R1), and the layer's own conditions.
typedef enum {
    TarnHalSdErrorNone = 0x00000000U,
    TarnHalSdErrorCmdCrcFail = 0x00000001U,       // response CRC failed
    TarnHalSdErrorDataCrcFail = 0x00000002U,      // data block CRC failed
    TarnHalSdErrorCmdRspTimeout = 0x00000004U,    // no response to a command
    TarnHalSdErrorDataTimeout = 0x00000008U,      // data (or the card's busy period) timed out
    TarnHalSdErrorTxUnderrun = 0x00000010U,
    TarnHalSdErrorRxOverrun = 0x00000020U,
    TarnHalSdErrorAddrMisaligned = 0x00000040U,   // ADDRESS_ERROR
    TarnHalSdErrorBlockLenErr = 0x00000080U,      // BLOCK_LEN_ERROR
    TarnHalSdErrorEraseSeqErr = 0x00000100U,      // ERASE_SEQ_ERROR
    TarnHalSdErrorBadEraseParam = 0x00000200U,    // ERASE_PARAM
    TarnHalSdErrorWriteProtViolation = 0x00000400U, // WP_VIOLATION
    TarnHalSdErrorLockUnlockFailed = 0x00000800U, // LOCK_UNLOCK_FAILED, or the card is locked
    TarnHalSdErrorComCrcFailed = 0x00001000U,     // COM_CRC_ERROR
    TarnHalSdErrorIllegalCmd = 0x00002000U,       // ILLEGAL_COMMAND
    TarnHalSdErrorCardEccFailed = 0x00004000U,    // CARD_ECC_FAILED
    TarnHalSdErrorCcErr = 0x00008000U,            // CC_ERROR
    TarnHalSdErrorGeneralUnknown = 0x00010000U,   // ERROR, an eMMC SWITCH_ERROR, an unexpected response
    TarnHalSdErrorStreamReadUnderrun = 0x00020000U,
    TarnHalSdErrorStreamWriteOverrun = 0x00040000U,
    TarnHalSdErrorCidCsdOverwrite = 0x00080000U,  // CID/CSD_OVERWRITE
    TarnHalSdErrorAkeSeqErr = 0x00800000U,        // AKE_SEQ_ERROR
    TarnHalSdErrorInvalidVoltRange = 0x01000000U,
    TarnHalSdErrorAddrOutOfRange = 0x02000000U,   // OUT_OF_RANGE
    TarnHalSdErrorRequestNotApplicable = 0x04000000U,
    TarnHalSdErrorInvalidParameter = 0x08000000U,
    TarnHalSdErrorUnsupportedFeature = 0x10000000U,
    TarnHalSdErrorTimeout = 0x80000000U,
} TarnHalSdError;

typedef enum {
    TarnHalSdVersion1 = 0,
    TarnHalSdVersion2 = 1,
} TarnHalSdVersion;

typedef enum {
    TarnHalSdTypeSC = 0,
    TarnHalSdTypeHCXC = 1,
    TarnHalSdTypeMMCLowCapacity = 2,
    TarnHalSdTypeMMCHighCapacity = 3,
} TarnHalSdType;

typedef enum {
    TarnHalSdSpeedNormal = 0,
    TarnHalSdSpeedHigh = 1,
    TarnHalSdSpeedUltraHigh = 2,
} TarnHalSdSpeed;

// Identity and size of the card, as read at bring-up.
typedef struct {
    uint32_t logical_block_count; // 512-byte blocks
    uint32_t logical_block_size;  // always 512
    TarnHalSdVersion version;
    TarnHalSdType type;
    TarnHalSdSpeed speed;
    uint8_t manufacturer_id;
    char oem_id[3];       // two letters and NUL
    char product_name[6]; // five letters and NUL
    uint8_t product_revision_major;
    uint8_t product_revision_minor;
    uint32_t product_serial_number;
    uint8_t manufacturing_month;
    uint16_t manufacturing_year;
} TarnHalSdInfo;

// Hardware start-up: with `have_rtos` an event flag carries transfer
// completion, otherwise transfers are polled. Marks the card not alive and
// logs "Init OK".
void tarn_hal_sdmmc_init(bool have_rtos);

// Full card bring-up; true, and the card alive, when the card answered.
bool tarn_hal_sdmmc_init_card(void);

// Block transfers: `address` and `count` in 512-byte blocks, `count` 0
// succeeds at once. A range beyond the card is refused and leaves the card
// alive; any other failure marks the card not alive.
bool tarn_hal_sdmmc_read_blocks(uint8_t* buffer, uint32_t address, uint32_t count, size_t timeout_ms);
bool tarn_hal_sdmmc_write_blocks(const uint8_t* buffer, uint32_t address, uint32_t count, size_t timeout_ms);

// Copies the card's identity (null is fatal); false when no card has been
// brought up.
bool tarn_hal_sdmmc_get_card_info(TarnHalSdInfo* info);

// The card-alive flag.
bool tarn_hal_sd_alive(void);

#ifdef __cplusplus
}
#endif
