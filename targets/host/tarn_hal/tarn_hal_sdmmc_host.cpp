// The card slot of the simulated board: which card model sits on the
// SDMMC1 controller model's bus, and the faults armed for it.

#include "targets/host/tarn_hal/tarn_hal_sdmmc_host.h"

#include "targets/host/models/mmc_card_model.h"
#include "targets/host/models/sd_card_model.h"
#include "targets/host/models/sdmmc_model.h"
#include "targets/host/regs/reg_bus_host.h"

#include "core/check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using namespace card_model;

struct Slot {
    std::unique_ptr<ImageCard> card;
    Faults faults;
};

Slot& slot() {
    static Slot* instance = new Slot();
    return *instance;
}

void put(std::unique_ptr<ImageCard> card) {
    // The controller lets go of the old card before it is destroyed.
    sdmmc_model_set_card(card.get());
    slot().card = std::move(card);
}

std::unique_ptr<ImageCard> make_card(TarnHalSdmmcHostCardKind kind, int fd, uint64_t blocks) {
    switch(kind) {
    case TarnHalSdmmcHostCardSd:
        return std::make_unique<SdCard>(SdKind::Hc, fd, blocks, &slot().faults);
    case TarnHalSdmmcHostCardSdUhs:
        return std::make_unique<SdCard>(SdKind::HcUhs, fd, blocks, &slot().faults);
    case TarnHalSdmmcHostCardSdsc:
        return std::make_unique<SdCard>(SdKind::ScV2, fd, blocks, &slot().faults);
    case TarnHalSdmmcHostCardSdV1:
        return std::make_unique<SdCard>(SdKind::ScV1, fd, blocks, &slot().faults);
    case TarnHalSdmmcHostCardMmc:
        return std::make_unique<MmcCard>(MmcKind::Ddr, fd, blocks, &slot().faults);
    case TarnHalSdmmcHostCardMmcHs:
        return std::make_unique<MmcCard>(MmcKind::Hs, fd, blocks, &slot().faults);
    case TarnHalSdmmcHostCardMmcLegacy:
        return std::make_unique<MmcCard>(MmcKind::Legacy, fd, blocks, &slot().faults);
    }
    return nullptr;
}

// The blocks a card of `kind` describes for an image of `blocks`: 0 when
// it cannot describe it at all, fewer than the image when its registers
// round down.
uint64_t reported(TarnHalSdmmcHostCardKind kind, uint64_t blocks) {
    switch(kind) {
    case TarnHalSdmmcHostCardSd:
        return SdCard::reported_blocks(SdKind::Hc, blocks);
    case TarnHalSdmmcHostCardSdUhs:
        return SdCard::reported_blocks(SdKind::HcUhs, blocks);
    case TarnHalSdmmcHostCardSdsc:
    case TarnHalSdmmcHostCardSdV1:
        return blocks > (4ull << 30) / 512 ? 0 : SdCard::reported_blocks(SdKind::ScV2, blocks);
    case TarnHalSdmmcHostCardMmc:
    case TarnHalSdmmcHostCardMmcHs:
    case TarnHalSdmmcHostCardMmcLegacy:
        return blocks > UINT32_MAX ? 0 : MmcCard::reported_blocks(blocks);
    }
    return 0;
}

// "CMD8" or "ACMD41": the occasion of a fault.
bool parse_command(const char* text, uint16_t* command) {
    uint16_t app = 0;
    if(std::strncmp(text, "ACMD", 4) == 0) {
        app = kAppCommand;
        text += 4;
    } else if(std::strncmp(text, "CMD", 3) == 0) {
        text += 3;
    } else {
        return false;
    }
    if(!*text) return false;
    char* end = nullptr;
    const long index = std::strtol(text, &end, 10);
    if(*end || index < 0 || index > 63) return false;
    *command = (uint16_t)(app | index);
    return true;
}

} // namespace

bool tarn_hal_sdmmc_host_insert_kind(const char* image_path, TarnHalSdmmcHostCardKind kind) {
    RegBusHostLock lock;
    put(nullptr);
    slot().faults.clear();
    if(!image_path) return false;
    int fd = open(image_path, O_RDWR | O_CLOEXEC);
    if(fd < 0) return false;
    struct stat st;
    uint64_t blocks = 0;
    if(fstat(fd, &st) == 0 && st.st_size > 0 && st.st_size % 512 == 0) blocks = (uint64_t)st.st_size / 512;
    // Block numbers are 32 bits wide on the bus (2 TiB).
    if(blocks == 0 || blocks > UINT32_MAX || reported(kind, blocks) == 0) {
        close(fd);
        return false;
    }
    std::unique_ptr<ImageCard> card = make_card(kind, fd, blocks);
    if(!card) {
        close(fd);
        return false;
    }
    put(std::move(card));
    return true;
}

bool tarn_hal_sdmmc_host_insert(const char* image_path) {
    return tarn_hal_sdmmc_host_insert_kind(image_path, TarnHalSdmmcHostCardSd);
}

void tarn_hal_sdmmc_host_remove(void) {
    RegBusHostLock lock;
    put(nullptr);
}

void tarn_hal_sdmmc_host_add_fault(const TarnHalSdmmcHostFault* fault) {
    tarn_check(fault);
    RegBusHostLock lock;
    Fault f;
    f.kind = (FaultKind)fault->kind;
    f.command = fault->command;
    f.skip = fault->skip;
    f.times = fault->times;
    slot().faults.add(f);
}

void tarn_hal_sdmmc_host_clear_faults(void) {
    RegBusHostLock lock;
    slot().faults.clear();
}

void tarn_hal_sdmmc_host_fail_read(uint32_t nth) {
    if(nth == 0) return;
    TarnHalSdmmcHostFault fault = {TarnHalSdmmcHostFaultDataCrc, TARN_HAL_SDMMC_HOST_ANY_READ_COMMAND, nth - 1, 1};
    tarn_hal_sdmmc_host_add_fault(&fault);
}

void tarn_hal_sdmmc_host_fail_write(uint32_t nth) {
    if(nth == 0) return;
    TarnHalSdmmcHostFault fault = {TarnHalSdmmcHostFaultDataCrc, TARN_HAL_SDMMC_HOST_ANY_WRITE_COMMAND, nth - 1, 1};
    tarn_hal_sdmmc_host_add_fault(&fault);
}

void tarn_hal_sdmmc_host_set_locked(bool locked) {
    RegBusHostLock lock;
    if(slot().card) slot().card->set_locked(locked);
}

bool tarn_hal_sdmmc_host_parse_kind(const char* text, TarnHalSdmmcHostCardKind* kind) {
    struct Name {
        const char* text;
        TarnHalSdmmcHostCardKind kind;
    };
    static const Name names[] = {
        {"sd", TarnHalSdmmcHostCardSd},         {"sd-uhs", TarnHalSdmmcHostCardSdUhs},
        {"sdsc", TarnHalSdmmcHostCardSdsc},     {"sdv1", TarnHalSdmmcHostCardSdV1},
        {"mmc", TarnHalSdmmcHostCardMmc},       {"mmc-hs", TarnHalSdmmcHostCardMmcHs},
        {"mmc-legacy", TarnHalSdmmcHostCardMmcLegacy},
    };
    if(!text) return false;
    for(const Name& n : names) {
        if(std::strcmp(text, n.text) == 0) {
            *kind = n.kind;
            return true;
        }
    }
    return false;
}

bool tarn_hal_sdmmc_host_parse_fault(const char* text, TarnHalSdmmcHostFault* fault, bool* locked) {
    if(!text) return false;
    *fault = TarnHalSdmmcHostFault{TarnHalSdmmcHostFaultNoResponse, TARN_HAL_SDMMC_HOST_ANY_COMMAND, 0, 1};
    *locked = false;
    const char* colon = std::strchr(text, ':');
    const size_t name_length = colon ? (size_t)(colon - text) : std::strlen(text);
    auto is = [&](const char* name) {
        return std::strlen(name) == name_length && std::strncmp(text, name, name_length) == 0;
    };
    uint16_t command = 0;
    const bool has_command = colon && parse_command(colon + 1, &command);
    if(colon && !has_command) return false;

    if(is("no-response") && has_command) {
        fault->kind = TarnHalSdmmcHostFaultNoResponse;
        fault->command = command;
    } else if(is("cmd-crc") && has_command) {
        fault->kind = TarnHalSdmmcHostFaultCommandCrc;
        fault->command = command;
    } else if(is("data-crc") && !colon) {
        fault->kind = TarnHalSdmmcHostFaultDataCrc;
        fault->command = TARN_HAL_SDMMC_HOST_ANY_DATA_COMMAND;
    } else if(is("read-crc") && !colon) {
        fault->kind = TarnHalSdmmcHostFaultDataCrc;
        fault->command = TARN_HAL_SDMMC_HOST_ANY_READ_COMMAND;
    } else if(is("write-crc") && !colon) {
        fault->kind = TarnHalSdmmcHostFaultDataCrc;
        fault->command = TARN_HAL_SDMMC_HOST_ANY_WRITE_COMMAND;
    } else if(is("data-timeout") && !colon) {
        fault->kind = TarnHalSdmmcHostFaultDataTimeout;
        fault->command = TARN_HAL_SDMMC_HOST_ANY_READ_COMMAND;
    } else if(is("busy")) {
        fault->kind = TarnHalSdmmcHostFaultStaysBusy;
        fault->command = has_command ? command : TARN_HAL_SDMMC_HOST_ANY_WRITE_COMMAND;
    } else if(is("locked") && !colon) {
        *locked = true;
    } else {
        return false;
    }
    return true;
}

void tarn_hal_sdmmc_host_get_stats(TarnHalSdmmcHostStats* stats) {
    tarn_check(stats);
    RegBusHostLock lock;
    *stats = TarnHalSdmmcHostStats{};
    if(slot().card) {
        const Stats card = slot().card->stats();
        stats->read_operations = card.read_operations;
        stats->read_blocks = card.read_blocks;
        stats->write_operations = card.write_operations;
        stats->write_blocks = card.write_blocks;
        stats->max_data_clock_hz = slot().card->max_data_clock_hz();
    }
    const SdmmcModelStats controller = sdmmc_model_stats();
    stats->commands = controller.commands;
    stats->bus_busy_ns = controller.busy_ns;
    stats->data_bytes = controller.data_bytes;
    stats->data_ns = controller.data_ns;
    stats->card_clock_hz = controller.card_clock_hz;
    stats->bus_width = controller.bus_width;
    stats->ddr = controller.ddr;
}
