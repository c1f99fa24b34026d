/*
 * Holds the card registers the SD/MMC host decodes: a flat set of CSD fields shared by SD cards
 * and eMMC devices, the fields of the SD status, and a byte-exact image of the eMMC EXT_CSD. The
 * first two are plain value holders, where a field one standard lacks stays 0. The EXT_CSD struct
 * is laid over the 512 bytes that follow CMD8 (SEND_EXT_CSD), so every member sits at the byte
 * index the JEDEC table gives it. Every EXT_CSD member is a uint8_t or an array of them, so the
 * struct has no padding. The static_asserts at the end pin its size and a sample of offsets.
 */
#pragma once

// The card registers the SD/MMC host decodes: the CSD (SD and eMMC), the
// SD status, and the eMMC EXT_CSD byte by byte with the JEDEC field names.

#include <stddef.h>
#include <stdint.h>

// CSD fields (both standards; fields one of them lacks stay 0).
struct CardCSDInfo {
    // SD cards: 0 marks a CSD version 1.0 (standard capacity) and 1 a version 2.0 (high capacity);
    // the version decides how device_size and device_size_multiplier give the capacity.
    uint8_t csd_structure;
    uint8_t spec_version; // eMMC SPEC_VERS
    uint8_t taac;
    uint8_t nsac;
    uint8_t max_bus_clock; // TRAN_SPEED
    uint16_t card_command_classes;
    uint8_t read_block_length; // READ_BL_LEN (2^n bytes)
    uint8_t partial_block_read;
    uint8_t write_block_misalign;
    uint8_t read_block_misalign;
    uint8_t dsr_implemented;
    // CSD 1.0 capacity is (C_SIZE + 1) × 2^(C_SIZE_MULT + 2) × 2^READ_BL_LEN bytes: C_SIZE 4095,
    // C_SIZE_MULT 7 and READ_BL_LEN 9 give 4096 × 512 × 512 = 1 GiB. An SD CSD 2.0 has no
    // multiplier: capacity is (C_SIZE + 1) × 512 KiB, so 15159 gives 15160 × 512 KiB, about 7.4
    // GiB.
    uint32_t device_size; // C_SIZE (12 bits, or 22 bits in an SD CSD 2.0)
    uint8_t max_read_current_vdd_min;
    uint8_t max_read_current_vdd_max;
    uint8_t max_write_current_vdd_min;
    uint8_t max_write_current_vdd_max;
    // Only meaningful with a 12-bit device_size; it stays 0 for an SD CSD 2.0.
    uint8_t device_size_multiplier; // C_SIZE_MULT
    uint8_t erase_group_size;       // SD: ERASE_BLK_EN; eMMC: ERASE_GRP_SIZE
    uint8_t erase_group_multiplier; // SD: SECTOR_SIZE; eMMC: ERASE_GRP_MULT
    uint8_t write_protect_group_size;
    uint8_t write_protect_group_enable;
    uint8_t default_ecc; // eMMC DEFAULT_ECC
    uint8_t write_speed_factor;
    uint8_t max_write_block_length;
    uint8_t partial_block_write;
    uint8_t content_protect_application; // eMMC CONTENT_PROT_APP
    uint8_t file_format_group;
    uint8_t copy;
    uint8_t permanent_write_protect;
    uint8_t temporary_write_protect;
    uint8_t file_format;
    uint8_t ecc; // eMMC ECC
    uint8_t crc;
};

// SD status fields.
struct CardStatus {
    // The SD status DAT_BUS_WIDTH code: 0 for a 1-bit bus, 2 for the 4-bit bus that ACMD6 selects.
    uint8_t data_bus_width;
    uint8_t secured_mode;
    uint16_t card_type;
    uint32_t protected_area_size;
    // The SPEED_CLASS code, not the class number: codes 0 to 4 stand for classes 0, 2, 4, 6 and
    // 10.
    uint8_t speed_class;
    uint8_t performance_move;
    uint8_t allocation_unit_size;
    uint16_t erase_size;
    uint8_t erase_timeout;
    uint8_t erase_offset;
    uint8_t uhs_speed_grade;
    uint8_t uhs_allocation_unit_size;
    uint8_t video_speed_class;
};

// The eMMC EXT_CSD, 512 bytes as the device sends them (multi-byte fields
// least significant byte first).
struct CardExtendedCSDRegister {
    // The reserved arrays hold every named field at its JEDEC byte index. Changing any array
    // length shifts all later fields, and the asserts below catch that only at the offsets they
    // check.
    uint8_t reserved_0[15];                          // [14:0]
    uint8_t CMDQ_MODE_EN;                            // [15]
    uint8_t SECURE_REMOVAL_TYPE;                     // [16]
    uint8_t PRODUCT_STATE_AWARENESS_ENABLEMENT;      // [17]
    uint8_t MAX_PRE_LOADING_DATA_SIZE[4];            // [21:18]
    uint8_t PRE_LOADING_DATA_SIZE[4];                // [25:22]
    uint8_t FFU_STATUS;                              // [26]
    uint8_t reserved_27[2];                          // [28:27]
    uint8_t MODE_OPERATION_CODES;                    // [29]
    uint8_t MODE_CONFIG;                             // [30]
    uint8_t BARRIER_CTRL;                            // [31]
    uint8_t FLUSH_CACHE;                             // [32]
    uint8_t CACHE_CTRL;                              // [33]
    uint8_t POWER_OFF_NOTIFICATION;                  // [34]
    uint8_t PACKED_FAILURE_INDEX;                    // [35]
    uint8_t PACKED_COMMAND_STATUS;                   // [36]
    // Fields wider than a byte stay byte arrays, so no alignment padding can appear. Their values
    // must be assembled least significant byte first, as described above.
    uint8_t CONTEXT_CONF[15];                        // [51:37]
    uint8_t EXT_PARTITIONS_ATTRIBUTE[2];             // [53:52]
    uint8_t EXCEPTION_EVENTS_STATUS[2];              // [55:54]
    uint8_t EXCEPTION_EVENTS_CTRL[2];                // [57:56]
    uint8_t DYNCAP_NEEDED;                           // [58]
    uint8_t CLASS_6_CTRL;                            // [59]
    uint8_t INI_TIMEOUT_EMU;                         // [60]
    uint8_t DATA_SECTOR_SIZE;                        // [61]
    uint8_t USE_NATIVE_SECTOR;                       // [62]
    uint8_t NATIVE_SECTOR_SIZE;                      // [63]
    uint8_t VENDOR_SPECIFIC_FIELD[64];               // [127:64]
    uint8_t reserved_128[2];                         // [129:128]
    uint8_t PROGRAM_CID_CSD_DDR_SUPPORT;             // [130]
    uint8_t PERIODIC_WAKEUP;                         // [131]
    uint8_t TCASE_SUPPORT;                           // [132]
    uint8_t PRODUCTION_STATE_AWARENESS;              // [133]
    uint8_t SEC_BAD_BLK_MGMNT;                       // [134]
    uint8_t reserved_135;                            // [135]
    uint8_t ENH_START_ADDR[4];                       // [139:136]
    uint8_t ENH_SIZE_MULT[3];                        // [142:140]
    // Four general purpose partitions, each with a three-byte size multiplier, laid one after
    // another: 4 × 3 = 12 bytes.
    uint8_t GP_SIZE_MULT[12];                        // [154:143]
    uint8_t PARTITION_SETTING_COMPLETED;             // [155]
    uint8_t PARTITIONS_ATTRIBUTE;                    // [156]
    uint8_t MAX_ENH_SIZE_MULT[3];                    // [159:157]
    uint8_t PARTITIONING_SUPPORT;                    // [160]
    uint8_t HPI_MGMT;                                // [161]
    uint8_t RST_n_FUNCTION;                          // [162]
    uint8_t BKOPS_EN;                                // [163]
    uint8_t BKOPS_START;                             // [164]
    uint8_t SANITIZE_START;                          // [165]
    uint8_t WR_REL_PARAM;                            // [166]
    uint8_t WR_REL_SET;                              // [167]
    // The RPMB partition size in units of 128 KiB: a value of 4 means 512 KiB.
    uint8_t RPMB_SIZE_MULT;                          // [168]
    uint8_t FW_CONFIG;                               // [169]
    uint8_t reserved_170;                            // [170]
    uint8_t USER_WP;                                 // [171]
    uint8_t reserved_172;                            // [172]
    uint8_t BOOT_WP;                                 // [173]
    uint8_t BOOT_WP_STATUS;                          // [174]
    // Set to 1 (via SWITCH), this makes the device use the high-capacity erase group size
    // (HC_ERASE_GRP_SIZE) instead of the CSD's ERASE_GRP_SIZE and ERASE_GRP_MULT.
    uint8_t ERASE_GROUP_DEF;                         // [175]
    uint8_t reserved_176;                            // [176]
    uint8_t BOOT_BUS_CONDITIONS;                     // [177]
    uint8_t BOOT_CONFIG_PROT;                        // [178]
    // Selects the partition that reads and writes address (user area, a boot partition, RPMB or a
    // general purpose partition). Changing it needs a SWITCH whose index byte is this offset, 179.
    uint8_t PARTITION_CONFIG;                        // [179]
    uint8_t reserved_180;                            // [180]
    uint8_t ERASED_MEM_CONT;                         // [181]
    uint8_t reserved_182;                            // [182]
    // Writable through SWITCH (CMD6): 0 selects 1 data line, 1 selects 4 and 2 selects 8. The
    // controller's bus_width in InitConfig must be changed to match after the device accepts the
    // switch.
    uint8_t BUS_WIDTH;                               // [183]
    uint8_t STROBE_SUPPORT;                          // [184]
    // Writable through SWITCH; 1 selects high-speed timing. The device only accepts modes its
    // DEVICE_TYPE byte (offset 196) lists.
    uint8_t HS_TIMING;                               // [185]
    uint8_t reserved_186;                            // [186]
    uint8_t POWER_CLASS;                             // [187]
    uint8_t reserved_188;                            // [188]
    uint8_t CMD_SET_REV;                             // [189]
    uint8_t reserved_190;                            // [190]
    uint8_t CMD_SET;                                 // [191]
    uint8_t EXT_CSD_REV;                             // [192]
    uint8_t reserved_193;                            // [193]
    uint8_t CSD_STRUCTURE;                           // [194]
    uint8_t reserved_195;                            // [195]
    // The boot partition size in units of 128 KiB: 0x20 gives 32 × 128 KiB = 4 MiB for each of the
    // two boot partitions.
    uint8_t DEVICE_TYPE;                             // [196]
    uint8_t DRIVER_STRENGTH;                         // [197]
    uint8_t OUT_OF_INTERRUPT_TIME;                   // [198]
    uint8_t PARTITION_SWITCH_TIME;                   // [199]
    uint8_t PWR_CL_52_195;                           // [200]
    uint8_t PWR_CL_26_195;                           // [201]
    uint8_t PWR_CL_52_360;                           // [202]
    uint8_t PWR_CL_26_360;                           // [203]
    uint8_t reserved_204;                            // [204]
    uint8_t MIN_PERF_R_4_26;                         // [205]
    uint8_t MIN_PERF_W_4_26;                         // [206]
    uint8_t MIN_PERF_R_8_26_4_52;                    // [207]
    uint8_t MIN_PERF_W_8_26_4_52;                    // [208]
    uint8_t MIN_PERF_R_8_52;                         // [209]
    uint8_t MIN_PERF_W_8_52;                         // [210]
    uint8_t SECURE_WP_INFO;                          // [211]
    // The user area size in 512-byte sectors, least significant byte first. The bytes 00 00 00 01
    // give 0x01000000 = 16 777 216 sectors, which is 8 GiB.
    uint8_t SEC_COUNT[4];                            // [215:212]
    uint8_t SLEEP_NOTIFICATION_TIME;                 // [216]
    uint8_t S_A_TIMEOUT;                             // [217]
    uint8_t PRODUCTION_STATE_AWARENESS_TIMEOUT;      // [218]
    uint8_t S_C_VCCQ;                                // [219]
    uint8_t S_C_VCC;                                 // [220]
    // Longest time a SWITCH may keep the device busy, in units of 10 ms: 25 means 250 ms. The R1b
    // wait after SDMMC_CmdSwitch must cover this.
    uint8_t HC_WP_GRP_SIZE;                          // [221]
    uint8_t REL_WR_SEC_C;                            // [222]
    uint8_t ERASE_TIMEOUT_MULT;                      // [223]
    uint8_t HC_ERASE_GRP_SIZE;                       // [224]
    uint8_t ACC_SIZE;                                // [225]
    uint8_t BOOT_SIZE_MULT;                          // [226]
    uint8_t reserved_227;                            // [227]
    uint8_t BOOT_INFO;                               // [228]
    uint8_t SEC_TRIM_MULT;                           // [229]
    uint8_t SEC_ERASE_MULT;                          // [230]
    uint8_t SEC_FEATURE_SUPPORT;                     // [231]
    uint8_t TRIM_MULT;                               // [232]
    uint8_t reserved_233;                            // [233]
    uint8_t MIN_PERF_DDR_R_8_52;                     // [234]
    uint8_t MIN_PERF_DDR_W_8_52;                     // [235]
    uint8_t PWR_CL_200_130;                          // [236]
    uint8_t PWR_CL_200_195;                          // [237]
    uint8_t PWR_CL_DDR_52_195;                       // [238]
    uint8_t PWR_CL_DDR_52_360;                       // [239]
    uint8_t CACHE_FLUSH_POLICY;                      // [240]
    uint8_t INI_TIMEOUT_AP;                          // [241]
    uint8_t CORRECTLY_PRG_SECTORS_NUM[4];            // [245:242]
    uint8_t BKOPS_STATUS;                            // [246]
    uint8_t POWER_OFF_LONG_TIME;                     // [247]
    uint8_t GENERIC_CMD6_TIME;                       // [248]
    uint8_t CACHE_SIZE[4];                           // [252:249]
    uint8_t PWR_CL_DDR_200_360;                      // [253]
    uint8_t FIRMWARE_VERSION[8];                     // [261:254]
    uint8_t DEVICE_VERSION[2];                       // [263:262]
    uint8_t OPTIMAL_TRIM_UNIT_SIZE;                  // [264]
    uint8_t OPTIMAL_WRITE_SIZE;                      // [265]
    uint8_t OPTIMAL_READ_SIZE;                       // [266]
    uint8_t PRE_EOL_INFO;                            // [267]
    uint8_t DEVICE_LIFE_TIME_EST_TYP_A;              // [268]
    uint8_t DEVICE_LIFE_TIME_EST_TYP_B;              // [269]
    uint8_t VENDOR_PROPRIETARY_HEALTH_REPORT[32];    // [301:270]
    uint8_t NUMBER_OF_FW_SECTORS_CORRECTLY_PROGRAMMED[4]; // [305:302]
    uint8_t reserved_306;                            // [306]
    uint8_t CMDQ_DEPTH;                              // [307]
    uint8_t CMDQ_SUPPORT;                            // [308]
    // 309 + 177 = 486, so BARRIER_SUPPORT lands on byte 486 as its index comment states.
    uint8_t reserved_309[177];                       // [485:309]
    uint8_t BARRIER_SUPPORT;                         // [486]
    uint8_t FFU_ARG[4];                              // [490:487]
    uint8_t OPERATION_CODE_TIMEOUT;                  // [491]
    uint8_t FFU_FEATURES;                            // [492]
    uint8_t SUPPORTED_MODES;                         // [493]
    uint8_t EXT_SUPPORT;                             // [494]
    uint8_t LARGE_UNIT_SIZE_M1;                      // [495]
    uint8_t CONTEXT_CAPABILITIES;                    // [496]
    uint8_t TAG_RES_SIZE;                            // [497]
    uint8_t TAG_UNIT_SIZE;                           // [498]
    uint8_t DATA_TAG_SUPPORT;                        // [499]
    uint8_t MAX_PACKED_WRITES;                       // [500]
    uint8_t MAX_PACKED_READS;                        // [501]
    uint8_t BKOPS_SUPPORT;                           // [502]
    uint8_t HPI_FEATURES;                            // [503]
    uint8_t S_CMD_SET;                               // [504]
    uint8_t EXT_SECURITY_ERR;                        // [505]
    // Bytes 506 to 511 close the block: 506 + 6 = 512.
    uint8_t reserved_506[6];                         // [511:506]
};

// Any change to an array length above that leaves the total other than 512 fails here.
static_assert(sizeof(CardExtendedCSDRegister) == 512, "EXT_CSD is 512 bytes");
// Chosen fields spread across the register, each named by later SWITCH arguments or sizing code,
// so an error in any stretch of reserved bytes is caught near where it happens.
static_assert(offsetof(CardExtendedCSDRegister, PARTITIONING_SUPPORT) == 160, "EXT_CSD layout");
static_assert(offsetof(CardExtendedCSDRegister, BUS_WIDTH) == 183, "EXT_CSD layout");
static_assert(offsetof(CardExtendedCSDRegister, HS_TIMING) == 185, "EXT_CSD layout");
static_assert(offsetof(CardExtendedCSDRegister, POWER_CLASS) == 187, "EXT_CSD layout");
static_assert(offsetof(CardExtendedCSDRegister, DEVICE_TYPE) == 196, "EXT_CSD layout");
static_assert(offsetof(CardExtendedCSDRegister, PWR_CL_52_195) == 200, "EXT_CSD layout");
static_assert(offsetof(CardExtendedCSDRegister, SEC_COUNT) == 212, "EXT_CSD layout");
static_assert(offsetof(CardExtendedCSDRegister, PWR_CL_DDR_52_195) == 238, "EXT_CSD layout");
static_assert(offsetof(CardExtendedCSDRegister, GENERIC_CMD6_TIME) == 248, "EXT_CSD layout");
static_assert(offsetof(CardExtendedCSDRegister, CMDQ_SUPPORT) == 308, "EXT_CSD layout");
static_assert(offsetof(CardExtendedCSDRegister, S_CMD_SET) == 504, "EXT_CSD layout");
