// The SD/MMC host of the simulated board: an SD card (high capacity, 4-bit
// bus, high speed) whose blocks are the 512-byte blocks of a disk-image
// file. Transfers spin until done, as the device does in polled mode, and
// cost device time: a command overhead plus the bus time of every block.
//
// Faults: the card can be pulled out (every command then times out) and a
// data error can be armed on the nth read or write operation. A failed
// transfer marks the card not alive, as on the device; a range beyond the
// card is refused before anything is sent and leaves the card alive.

#include "targets/include/tarn_hal_sdmmc.h"
#include "targets/host/tarn_hal/tarn_hal_sdmmc_host.h"

#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "lib/kernel/kernel.h"
#include "lib/kernel/port/host/kernel_host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#define TAG "TarnHalSDMMC"

namespace {

constexpr uint32_t BLOCK_SIZE = 512;

// Device time of a transfer: command and response, then the data blocks at
// about 25 MB/s for reads and 12 MB/s for writes (the card programs while
// it receives), and the card's busy time after a write.
constexpr uint64_t READ_COMMAND_NS = 100000;
constexpr uint64_t READ_BLOCK_NS = 21000;
constexpr uint64_t WRITE_COMMAND_NS = 250000;
constexpr uint64_t WRITE_BLOCK_NS = 41000;
// Card power-up before the first command.
constexpr uint32_t POWER_UP_MS = 135;

struct Card {
    int fd = -1;              // the image, -1 when the slot is empty
    uint64_t image_blocks = 0;
    bool alive = false;
    bool brought_up = false;  // `info` describes the card in the slot
    TarnHalSdInfo info = {};
    uint32_t fail_read_in = 0;  // countdown to the armed read error, 0: none
    uint32_t fail_write_in = 0;
    TarnHalSdmmcHostStats stats = {};
};

// The model's state is shared by the storage thread and the host threads
// that configure it. Sections under the lock never enter the kernel: a
// task switched out while holding it would stall every other task.
std::mutex card_mutex;
Card card;

bool scheduler_running() {
    return xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED;
}

void spend_device_time(uint64_t ns) {
    if(scheduler_running()) kernel_host_busy_wait_ns(ns);
}

void close_image_locked() {
    if(card.fd >= 0) close(card.fd);
    card.fd = -1;
    card.image_blocks = 0;
    card.alive = false;
    card.brought_up = false;
    card.info = {};
    card.fail_read_in = 0;
    card.fail_write_in = 0;
    card.stats = {};
}

// The identity an SD card reports in its CID and CSD registers.
TarnHalSdInfo card_identity(uint64_t blocks) {
    TarnHalSdInfo info = {};
    info.logical_block_count = (uint32_t)blocks;
    info.logical_block_size = BLOCK_SIZE;
    info.version = TarnHalSdVersion2;
    info.type = TarnHalSdTypeHCXC;
    info.speed = TarnHalSdSpeedHigh;
    info.manufacturer_id = 0x5A;
    std::memcpy(info.oem_id, "VT", 3);
    std::memcpy(info.product_name, "SIMSD", 6);
    info.product_revision_major = 1;
    info.product_revision_minor = 0;
    info.product_serial_number = 0x5EED0001;
    info.manufacturing_month = 3;
    info.manufacturing_year = 2024;
    return info;
}

enum class Outcome {
    Ok,
    OutOfRange,
    NoCard,     // the command got no response
    DataError,  // the data phase failed (armed fault or host I/O error)
};

// Decrements an armed countdown; true when this operation is the one to fail.
bool fault_due(uint32_t* countdown) {
    if(*countdown == 0) return false;
    *countdown -= 1;
    return *countdown == 0;
}

bool io_all(bool write, int fd, uint8_t* data, size_t size, off_t offset) {
    while(size > 0) {
        ssize_t n = write ? pwrite(fd, data, size, offset) : pread(fd, data, size, offset);
        if(n <= 0) return false;
        data += n;
        size -= (size_t)n;
        offset += n;
    }
    return true;
}

Outcome transfer(bool write, uint8_t* buffer, uint32_t address, uint32_t count) {
    std::lock_guard<std::mutex> lock(card_mutex);
    if(!card.brought_up || (uint64_t)address + count > card.info.logical_block_count) {
        return Outcome::OutOfRange;
    }
    if(card.fd < 0) {
        card.alive = false;
        return Outcome::NoCard;
    }
    if(fault_due(write ? &card.fail_write_in : &card.fail_read_in)) {
        card.alive = false;
        return Outcome::DataError;
    }
    if(!io_all(write, card.fd, buffer, (size_t)count * BLOCK_SIZE, (off_t)address * BLOCK_SIZE)) {
        card.alive = false;
        return Outcome::DataError;
    }
    if(write) {
        card.stats.write_operations++;
        card.stats.write_blocks += count;
    } else {
        card.stats.read_operations++;
        card.stats.read_blocks += count;
    }
    return Outcome::Ok;
}

bool finish(bool write, Outcome outcome, uint32_t address, uint32_t count) {
    switch(outcome) {
    case Outcome::Ok:
        spend_device_time(write ? WRITE_COMMAND_NS + WRITE_BLOCK_NS * count : READ_COMMAND_NS + READ_BLOCK_NS * count);
        return true;
    case Outcome::OutOfRange:
        TARN_LOG_E(TAG, "Address out of range");
        return false;
    case Outcome::NoCard:
        spend_device_time(write ? WRITE_COMMAND_NS : READ_COMMAND_NS);
        if(write) {
            TARN_LOG_E(TAG, "sdmmc_write_blocks_dma failed with error 0x%08x", (unsigned)TarnHalSdErrorCmdRspTimeout);
            TARN_LOG_E(TAG, "sdmmc_write_blocks_dma call failed for %lu blocks at 0x%08lx", (unsigned long)count,
                       (unsigned long)address);
        } else {
            TARN_LOG_E(TAG, "SDMMC_CmdReadSingle/MultiBlock failed with error 0x%08x",
                       (unsigned)TarnHalSdErrorCmdRspTimeout);
            TARN_LOG_E(TAG, "sdmmc_read_blocks_dma call failed for %lu blocks at 0x%08lx", (unsigned long)count,
                       (unsigned long)address);
        }
        return false;
    case Outcome::DataError:
        spend_device_time(write ? WRITE_COMMAND_NS : READ_COMMAND_NS);
        TARN_LOG_E(TAG, "DMA operation error 0x%08x for %lu blocks at 0x%08lx",
                   (unsigned)(write ? TarnHalSdErrorTxUnderrun : TarnHalSdErrorDataCrcFail), (unsigned long)count,
                   (unsigned long)address);
        return false;
    }
    return false;
}

} // namespace

void tarn_hal_sdmmc_init(bool have_rtos) {
    (void)have_rtos; // the model completes transfers without interrupts
    {
        std::lock_guard<std::mutex> lock(card_mutex);
        card.alive = false;
    }
    TARN_LOG_I(TAG, "Init OK");
}

bool tarn_hal_sdmmc_init_card(void) {
    {
        std::lock_guard<std::mutex> lock(card_mutex);
        card.alive = false;
    }
    if(scheduler_running() && !tarn_kernel_is_irq_or_masked()) tarn_delay_ms(POWER_UP_MS);

    bool present;
    {
        std::lock_guard<std::mutex> lock(card_mutex);
        present = card.fd >= 0;
        if(present) {
            card.info = card_identity(card.image_blocks);
            card.brought_up = true;
            card.alive = true;
        }
    }
    // The card is an SD card: the MMC attempt always fails first.
    TARN_LOG_E(TAG, "MMC init failed, trying SD card");
    if(!present) {
        TARN_LOG_E(TAG, "SD card init failed");
        return false;
    }
    TARN_LOG_D(TAG, "Response to CMD8, assume SD card v2.x");
    return true;
}

bool tarn_hal_sdmmc_read_blocks(uint8_t* buffer, uint32_t address, uint32_t count, size_t timeout_ms) {
    (void)timeout_ms; // the model never stalls a transfer
    if(count == 0) return true;
    tarn_check(buffer);
    return finish(false, transfer(false, buffer, address, count), address, count);
}

bool tarn_hal_sdmmc_write_blocks(const uint8_t* buffer, uint32_t address, uint32_t count, size_t timeout_ms) {
    (void)timeout_ms;
    if(count == 0) return true;
    tarn_check(buffer);
    return finish(true, transfer(true, const_cast<uint8_t*>(buffer), address, count), address, count);
}

bool tarn_hal_sdmmc_get_card_info(TarnHalSdInfo* info) {
    tarn_check(info);
    std::lock_guard<std::mutex> lock(card_mutex);
    *info = card.brought_up ? card.info : TarnHalSdInfo{};
    return card.brought_up;
}

bool tarn_hal_sd_alive(void) {
    std::lock_guard<std::mutex> lock(card_mutex);
    return card.alive;
}

bool tarn_hal_sdmmc_host_insert(const char* image_path) {
    std::lock_guard<std::mutex> lock(card_mutex);
    close_image_locked();
    if(!image_path) return false;
    int fd = open(image_path, O_RDWR | O_CLOEXEC);
    if(fd < 0) return false;
    struct stat st;
    uint64_t blocks = 0;
    if(fstat(fd, &st) == 0 && st.st_size > 0 && st.st_size % BLOCK_SIZE == 0) {
        blocks = (uint64_t)st.st_size / BLOCK_SIZE;
    }
    // Block numbers of the card are 32 bits wide (2 TiB).
    if(blocks == 0 || blocks > UINT32_MAX) {
        close(fd);
        return false;
    }
    card.fd = fd;
    card.image_blocks = blocks;
    return true;
}

void tarn_hal_sdmmc_host_remove(void) {
    std::lock_guard<std::mutex> lock(card_mutex);
    if(card.fd >= 0) close(card.fd);
    card.fd = -1;
    card.alive = false;
}

void tarn_hal_sdmmc_host_fail_read(uint32_t nth) {
    std::lock_guard<std::mutex> lock(card_mutex);
    card.fail_read_in = nth;
}

void tarn_hal_sdmmc_host_fail_write(uint32_t nth) {
    std::lock_guard<std::mutex> lock(card_mutex);
    card.fail_write_in = nth;
}

void tarn_hal_sdmmc_host_get_stats(TarnHalSdmmcHostStats* stats) {
    tarn_check(stats);
    std::lock_guard<std::mutex> lock(card_mutex);
    *stats = card.stats;
}
