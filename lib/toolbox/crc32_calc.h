#pragma once

// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320, initial and final
// inversion), the checksum of Ethernet, zip and gzip. "123456789" gives
// 0xCBF43926.

#include "applications/services/storage/storage.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Progress of a file CRC in percent.
typedef void (*FileCrcProgressCb)(uint8_t progress, void* context);

// Chainable: start with 0 and pass the previous result to continue, so the
// CRC of "1234" fed into "56789" equals the CRC of "123456789".
uint32_t crc32_calc_buffer(uint32_t crc, const void* buffer, size_t size);

// The CRC of a whole open file, read from its start in blocks of 512
// bytes. `progress_cb` (optional) is called after every full block with
// the percentage done. A file that is not open or cannot be rewound is a
// fatal check.
uint32_t crc32_calc_file(File* file, FileCrcProgressCb progress_cb, void* context);

#ifdef __cplusplus
}
#endif
