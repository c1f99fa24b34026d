#pragma once

// DfuSe firmware files: an 11-byte prefix, targets made of address-tagged
// elements, and the 16-byte DFU suffix whose CRC covers the whole file.
// Validation checks the CRC and the identity; the walk hands every element
// to a page task one flash page at a time.

#include "applications/services/storage/storage.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DFU_FILE_PREFIX_SIZE 11
#define DFU_FILE_SUFFIX_SIZE 16
#define DFU_FILE_TARGET_PREFIX_SIZE 274
#define DFU_FILE_ELEMENT_HEADER_SIZE 8

// The identity a file's suffix must name.
typedef struct {
    uint16_t vendor;
    uint16_t product;
    uint16_t device;
} DfuValidationParams;

// One block of an element for flash page `page`, starting at the page's
// first byte: a full page, or the element's last part. False stops the walk.
typedef bool (*DfuPageTaskCb)(uint16_t page, const uint8_t* data, uint16_t length);
// Percentage of the current step.
typedef void (*DfuPageTaskProgressCb)(uint8_t progress, void* context);
// True when an address may be written. Called with an element's first and
// last byte address.
typedef bool (*DfuAddressValidationCb)(size_t address);

typedef struct {
    DfuPageTaskCb task_cb;             // required
    DfuPageTaskProgressCb progress_cb; // optional
    DfuAddressValidationCb address_cb; // optional
    void* context;                     // for progress_cb
} DfuUpdateTask;

typedef enum {
    UpdateBlockResult_Unknown = 0,
    UpdateBlockResult_OK = 1,
    UpdateBlockResult_Skipped = 2,
    UpdateBlockResult_Failed = 3,
} DfuUpdateBlockResult;

// True when the CRC-32 of the whole open file, suffix included, is
// 0xFFFFFFFF (which holds exactly when the suffix carries the file's DFU
// CRC). Progress in percent after every 512-byte block.
bool dfu_file_validate_crc(File* file, DfuPageTaskProgressCb progress_cb, void* context);

// The number of targets when prefix and suffix are valid and the suffix
// names `reference`; 0 otherwise (also for a file with no targets). The
// prefix's image size may count the suffix or not.
uint8_t dfu_file_validate_headers(File* file, const DfuValidationParams* reference);

// Walks `n_targets` targets and all their elements, calling the page task
// for every page of data. Elements the address check rejects are skipped;
// a misaligned element, an element that wraps the address space or runs
// into the suffix, a short read or a refused page ends the walk with false.
bool dfu_file_process_targets(const DfuUpdateTask* task, File* file, uint8_t n_targets);

#ifdef __cplusplus
}
#endif
