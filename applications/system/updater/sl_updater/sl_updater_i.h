#pragma once

// Inside the SiWx917 bootloader client: the object and the text handling,
// for the client's own sources and its tests.

#include "applications/system/updater/sl_updater/sl_updater.h"

#include "applications/services/storage/storage.h"
#include "applications/system/updater/helpers/kermit.h"
#include "core/event_loop.h"
#include "core/event_loop_timer.h"
#include "core/stream_buffer.h"
#include "core/string.h"
#include "targets/include/tarn_hal_serial.h"

#include <stddef.h>

// Received text kept for matching: only the most recent bytes count, so a
// chattering or noisy line cannot grow it without bound.
#define SL_UPDATER_RX_STRING_MAX 1024U
#define SL_UPDATER_RX_BUFFER_SIZE 512U

struct SlUpdater {
    TarnEventLoop* event_loop;
    TarnStreamBuffer* rx_buffer;
    TarnString* rx_string;
    TarnString* bootloader_version;
    TarnHalSerialHandle* serial_handle;
    TarnEventLoopTimer* idle_timer;
    // Ends the current phase (menu dialogue, transfer, installation) when
    // its time is up, however much the bootloader says meanwhile.
    TarnEventLoopTimer* deadline_timer;
    uint32_t leaders_sent;       // leaders sent at the new line speed this run
    uint8_t install_timeout_seconds;
    bool is_stack_image;
    uint8_t baud_throttle;
    Si917BootloaderState bootloader_state;
    Si917BootloaderMode bootloader_mode;
    Storage* storage;
    File* firmware_file;
    kermit_t* kermit;
    kermit_io_t kermit_io;
    SlUpdaterProgressCallback progress_callback;
    void* progress_callback_context;
    size_t rx_dropped;           // bytes lost because the receive buffer was full
    uint32_t last_activity_tick; // last arrival, or the end of our last packet
    const char* failure;         // why the last run failed, null when it did not
};

// Appends received bytes to the text kept for matching: NUL bytes are
// dropped (they would end the text early) and only the last
// SL_UPDATER_RX_STRING_MAX bytes are kept.
void sl_updater_rx_append(SlUpdater* instance, const uint8_t* data, size_t length);
// Searches all the text kept; on a match the text up to the match's end is
// consumed, and what followed it stays for the next step of the dialogue.
bool sl_updater_check_rx_for(SlUpdater* instance, const char* text);
// Probe mode: keeps the version line found in the text, if complete.
bool sl_update_get_version(SlUpdater* instance);
