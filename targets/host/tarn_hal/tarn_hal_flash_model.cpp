// The flash controller of the simulated board, at register level: the
// shared driver (targets/shared/tarn_hal/tarn_hal_flash.cpp) reads and
// writes these registers and stores programming data into the flash array
// exactly as it does on the device.
//
// What the model keeps of the STM32U5 controller:
// - two banks of 8 KiB pages; a page erase names its bank (BKER) and the
//   page inside that bank (PNB) and sets the page to all ones;
// - programming gathers 64-bit stores into the write buffer: one quad-word
//   (16 bytes), or with BWR a burst of eight quad-words (128 bytes, aligned).
//   WDW reads set while the buffer is partly filled; when it is full BSY
//   rises for the programming time. A quad-word that has been programmed
//   since its last erase cannot be programmed again (its ECC is written):
//   the whole buffer is refused with PROGERR and nothing changes;
// - stores without PG, with the controller locked, or out of order raise
//   PGSERR/PGAERR; the key sequences unlock NSCR and the option bits, and a
//   wrong key keeps them locked until the next reset;
// - option bytes: OPTR writes take effect with OPTSTRT, OBL_LAUNCH reloads
//   them and resets the controller (the host has no reset of its own, so
//   execution goes on after it);
// - time: erase and program keep BSY set for the part's typical times, in
//   device time, so polling the status costs what it costs on the device.
//
// The contents live in a file (or a memory file), mapped read-only at the
// flash base for everyone and writable for the model alone.

#include "targets/host/tarn_hal/tarn_hal_flash_host.h"
#include "targets/shared/tarn_hal/tarn_hal_flash_ll.h"

#include "core/check.h"
#include "lib/kernel/kernel.h"
#include "lib/kernel/port/host/kernel_host.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

using namespace tarn_hal_flash_ll;

namespace {

// Typical figures of the STM32U5 datasheet (flash memory characteristics).
constexpr uint64_t kPageEraseNs = 1500000;  // 8 KiB page erase
constexpr uint64_t kQuadWordNs = 118000;    // one 128-bit program
constexpr uint64_t kBurstNs = 338000;       // one burst of eight quad-words
// Option bytes are written like a page of the information block.
constexpr uint64_t kOptionProgramNs = kPageEraseNs;

constexpr uint32_t kMaxSizeKib = TARN_HAL_FLASH_HOST_DEFAULT_SIZE_KIB;
// Option register of a new part: read protection level 0, PA15 pull-up on.
constexpr uint32_t kFactoryOptr = 0x1FEFF8AAu;
constexpr uint64_t kForever = UINT64_MAX;

enum class KeyState { Locked, FirstKey, Unlocked, LockedOut };

struct Model {
    // Contents.
    int fd = -1;
    uint8_t* array = nullptr;      // writable view (the model's)
    const void* mapped = nullptr;  // read-only view at the base
    size_t size = 0;
    uint16_t size_word = 0;
    std::vector<bool> programmed;  // per quad-word, since its last erase

    // Registers.
    uint32_t control = kCrLock | kCrOptlock;
    uint32_t flags = 0;            // sticky NSSR flags
    KeyState key = KeyState::Locked;
    KeyState option_key = KeyState::Locked;
    uint32_t optr = kFactoryOptr;
    uint32_t option_bytes = kFactoryOptr;
    uint64_t busy_until = 0;       // device time

    // Write buffer.
    uint64_t buffer[kBurst / 8] = {};
    size_t buffered = 0;           // 64-bit words in the buffer
    size_t buffer_address = 0;
    bool buffer_burst = false;

    // Faults.
    bool busy_stuck = false;
    TarnHalFlashHostFault armed = TarnHalFlashHostFaultNone;
    uint32_t armed_in = 0;

    TarnHalFlashHostStats stats = {};
};

std::mutex model_mutex;
Model model;

uint64_t now_ns() {
    // Before the scheduler runs there is no device clock: operations end at
    // once.
    return xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED ? 0 : kernel_host_now_ns();
}

bool busy_locked() {
    return model.busy_stuck || model.busy_until == kForever || now_ns() < model.busy_until;
}

bool valid_size_kib(uint32_t size_kib) {
    return size_kib > 0 && size_kib <= kMaxSizeKib && size_kib % 16 == 0;
}

void unmap_locked() {
    if(model.mapped) munmap(const_cast<void*>(model.mapped), model.size);
    if(model.array) munmap(model.array, model.size);
    if(model.fd >= 0) close(model.fd);
    model.mapped = nullptr;
    model.array = nullptr;
    model.fd = -1;
    model.size = 0;
}

// Resets the controller as a power-on would; the option bytes stay.
void reset_controller_locked() {
    model.control = kCrLock | kCrOptlock;
    model.flags = 0;
    model.key = KeyState::Locked;
    model.option_key = KeyState::Locked;
    model.optr = model.option_bytes;
    model.busy_until = 0;
    model.buffered = 0;
}

// Takes over `fd` (size already checked) as the flash.
bool map_locked(int fd, size_t size) {
    void* array = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if(array == MAP_FAILED) {
        close(fd);
        return false;
    }
    unmap_locked();
    void* at_base = mmap(reinterpret_cast<void*>(kBase), size, PROT_READ, MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
    if(at_base != reinterpret_cast<void*>(kBase)) {
        // Something else of the host process lives at the flash base.
        if(at_base != MAP_FAILED) munmap(at_base, size);
        munmap(array, size);
        close(fd);
        tarn_crash("flash model: cannot map the flash at its base address");
    }
    model.fd = fd;
    model.array = static_cast<uint8_t*>(array);
    model.mapped = at_base;
    model.size = size;
    model.size_word = (uint16_t)(size / 1024);
    model.programmed.assign(size / kQuadWord, false);
    // A quad-word that is not all ones has been programmed.
    for(size_t qw = 0; qw < size / kQuadWord; qw++) {
        const uint8_t* bytes = model.array + qw * kQuadWord;
        for(size_t i = 0; i < kQuadWord; i++) {
            if(bytes[i] != 0xFF) {
                model.programmed[qw] = true;
                break;
            }
        }
    }
    model.stats = {};
    reset_controller_locked();
    return true;
}

bool fill_erased(int fd, size_t size) {
    std::vector<uint8_t> ones(64 * 1024, 0xFF);
    for(size_t offset = 0; offset < size; offset += ones.size()) {
        const size_t chunk = size - offset < ones.size() ? size - offset : ones.size();
        if(pwrite(fd, ones.data(), chunk, (off_t)offset) != (ssize_t)chunk) return false;
    }
    return true;
}

bool attach_memory_locked(uint32_t size_kib) {
    if(!valid_size_kib(size_kib)) return false;
    const size_t size = (size_t)size_kib * 1024;
    int fd = memfd_create("vantree-flash", MFD_CLOEXEC);
    if(fd < 0) return false;
    if(ftruncate(fd, (off_t)size) != 0 || !fill_erased(fd, size)) {
        close(fd);
        return false;
    }
    return map_locked(fd, size);
}

void ensure_flash_locked() {
    if(!model.array && !attach_memory_locked(TARN_HAL_FLASH_HOST_DEFAULT_SIZE_KIB)) {
        tarn_crash("flash model: cannot make the flash");
    }
}

// An operation starts: it counts toward the armed fault, and meets it when
// it is the one armed.
TarnHalFlashHostFault operation_fault() {
    if(model.armed == TarnHalFlashHostFaultNone || model.armed_in == 0) return TarnHalFlashHostFaultNone;
    if(--model.armed_in > 0) return TarnHalFlashHostFaultNone;
    const TarnHalFlashHostFault fault = model.armed;
    model.armed = TarnHalFlashHostFaultNone;
    return fault;
}

void start_busy(uint64_t duration_ns, TarnHalFlashHostFault fault) {
    if(fault == TarnHalFlashHostFaultHang) {
        model.busy_until = kForever;
        return;
    }
    model.busy_until = now_ns() + duration_ns;
    model.stats.busy_ns += duration_ns;
}

void sequence_error(uint32_t flag) {
    model.flags |= flag;
    model.buffered = 0;
    model.stats.sequence_errors++;
}

uint32_t pages_per_bank() {
    return (uint32_t)(model.size / kPageSize / 2);
}

void start_erase() {
    if(model.control & kCrPg) {
        sequence_error(kSrPgserr);
        return;
    }
    const uint32_t bank = (model.control & kCrBker) ? 2 : 1;
    const uint32_t index = (model.control & kCrPnbMask) >> kCrPnbShift;
    if(index >= pages_per_bank()) {
        model.flags |= kSrOperr;
        return;
    }
    const TarnHalFlashHostFault fault = operation_fault();
    if(fault == TarnHalFlashHostFaultError) {
        model.flags |= kSrOperr;
        return;
    }
    const size_t page = (bank - 1) * pages_per_bank() + index;
    std::memset(model.array + page * kPageSize, 0xFF, kPageSize);
    for(size_t qw = 0; qw < kPageSize / kQuadWord; qw++) {
        model.programmed[page * kPageSize / kQuadWord + qw] = false;
    }
    model.stats.erases++;
    model.stats.erases_per_bank[bank - 1]++;
    model.stats.last_erase_bank = (uint8_t)bank;
    model.stats.last_erase_index = (uint8_t)index;
    start_busy(kPageEraseNs, fault);
}

void start_option_program() {
    if(model.control & kCrOptlock) {
        sequence_error(kSrPgserr);
        return;
    }
    const TarnHalFlashHostFault fault = operation_fault();
    if(fault == TarnHalFlashHostFaultError) {
        model.flags |= kSrOptwerr;
        return;
    }
    model.option_bytes = model.optr;
    model.stats.option_programs++;
    start_busy(kOptionProgramNs, fault);
}

// The write buffer is full: program it, or refuse it whole.
void program_buffer() {
    const size_t bytes = model.buffered * 8;
    const size_t offset = model.buffer_address - kBase;
    model.buffered = 0;

    const TarnHalFlashHostFault fault = operation_fault();
    if(fault == TarnHalFlashHostFaultError) {
        model.flags |= kSrProgerr;
        return;
    }
    for(size_t qw = offset / kQuadWord; qw < (offset + bytes) / kQuadWord; qw++) {
        if(model.programmed[qw]) {
            model.flags |= kSrProgerr;
            model.stats.refused++;
            return;
        }
    }
    std::memcpy(model.array + offset, model.buffer, bytes);
    for(size_t qw = offset / kQuadWord; qw < (offset + bytes) / kQuadWord; qw++) {
        model.programmed[qw] = true;
    }
    if(model.buffer_burst) {
        model.stats.bursts++;
        start_busy(kBurstNs, fault);
    } else {
        model.stats.quad_words++;
        start_busy(kQuadWordNs, fault);
    }
}

void write_control(uint32_t value) {
    if(model.control & kCrLock) return; // locked: writes are ignored
    const bool options_unlocked = !(model.control & kCrOptlock);

    // STRT, OPTSTRT and OBL_LAUNCH start something and read back clear;
    // LOCK and OPTLOCK can be set by software but only the keys clear them.
    uint32_t next = value & ~(kCrStrt | kCrOptstrt | kCrOblLaunch | kCrOptlock);
    next |= (model.control | value) & kCrOptlock;
    model.control = next;
    if(value & kCrOptlock) model.option_key = KeyState::Locked;
    if(value & kCrLock) {
        model.key = KeyState::Locked;
        return;
    }

    if(value & kCrStrt) {
        if(model.control & kCrPer) {
            start_erase();
        } else {
            sequence_error(kSrPgserr);
        }
    }
    if((value & kCrOptstrt) && options_unlocked) start_option_program();
    if((value & kCrOblLaunch) && options_unlocked) reset_controller_locked();
}

void write_key(KeyState* state, uint32_t value, uint32_t first, uint32_t second, uint32_t lock_bit) {
    switch(*state) {
    case KeyState::Locked:
        *state = value == first ? KeyState::FirstKey : KeyState::LockedOut;
        break;
    case KeyState::FirstKey:
        if(value == second) {
            *state = KeyState::Unlocked;
            model.control &= ~lock_bit;
        } else {
            *state = KeyState::LockedOut;
        }
        break;
    case KeyState::Unlocked:
    case KeyState::LockedOut:
        break;
    }
}

} // namespace

namespace tarn_hal_flash_ll {

uint32_t read(Reg reg) {
    std::lock_guard<std::mutex> lock(model_mutex);
    ensure_flash_locked();
    switch(reg) {
    case Reg::NsKeyr:
    case Reg::OptKeyr:
        return 0;
    case Reg::NsSr:
        return model.flags | (busy_locked() ? kSrBsy : 0) | (model.buffered ? kSrWdw : 0);
    case Reg::NsCr:
        return model.control;
    case Reg::Optr:
        return model.optr;
    }
    return 0;
}

void write(Reg reg, uint32_t value) {
    std::lock_guard<std::mutex> lock(model_mutex);
    ensure_flash_locked();
    switch(reg) {
    case Reg::NsKeyr:
        if(model.control & kCrLock) {
            if(model.key == KeyState::Unlocked) model.key = KeyState::Locked;
            write_key(&model.key, value, kKey1, kKey2, kCrLock);
        }
        break;
    case Reg::OptKeyr:
        if(!(model.control & kCrLock) && (model.control & kCrOptlock)) {
            if(model.option_key == KeyState::Unlocked) model.option_key = KeyState::Locked;
            write_key(&model.option_key, value, kOptKey1, kOptKey2, kCrOptlock);
        }
        break;
    case Reg::NsSr:
        // Write one to clear.
        model.flags &= ~(value & (kSrProgramErrors | kSrEop | kSrOptwerr));
        break;
    case Reg::NsCr:
        write_control(value);
        break;
    case Reg::Optr:
        if(!(model.control & (kCrLock | kCrOptlock))) model.optr = value;
        break;
    }
}

void store64(size_t address, uint64_t value) {
    std::lock_guard<std::mutex> lock(model_mutex);
    ensure_flash_locked();
    // The driver only stores inside the flash it was given.
    tarn_check(address >= kBase && address + 8 <= kBase + model.size);

    if((model.control & kCrLock) || !(model.control & kCrPg)) {
        sequence_error(kSrPgserr);
        return;
    }
    if(model.buffered == 0) {
        model.buffer_burst = (model.control & kCrBwr) != 0;
        const size_t row = model.buffer_burst ? kBurst : kQuadWord;
        if((address - kBase) % row != 0) {
            sequence_error(kSrPgaerr);
            return;
        }
        model.buffer_address = address;
    } else if(address != model.buffer_address + model.buffered * 8) {
        // Not the next word of the same quad-word or burst.
        sequence_error(kSrPgaerr);
        return;
    }
    model.buffer[model.buffered++] = value;
    const size_t words = (model.buffer_burst ? kBurst : kQuadWord) / 8;
    if(model.buffered == words) program_buffer();
}

uint16_t size_word(void) {
    std::lock_guard<std::mutex> lock(model_mutex);
    ensure_flash_locked();
    return model.size_word;
}

} // namespace tarn_hal_flash_ll

bool tarn_hal_flash_host_attach_file(const char* path) {
    tarn_check(path);
    std::lock_guard<std::mutex> lock(model_mutex);
    int fd = open(path, O_RDWR | O_CLOEXEC);
    size_t size = 0;
    if(fd < 0 && errno == ENOENT) {
        fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if(fd < 0) return false;
        size = (size_t)TARN_HAL_FLASH_HOST_DEFAULT_SIZE_KIB * 1024;
        if(ftruncate(fd, (off_t)size) != 0 || !fill_erased(fd, size)) {
            close(fd);
            unlink(path);
            return false;
        }
    } else {
        if(fd < 0) return false;
        struct stat st;
        if(fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size % 1024 != 0 ||
           st.st_size / 1024 > kMaxSizeKib || !valid_size_kib((uint32_t)(st.st_size / 1024))) {
            close(fd);
            return false;
        }
        size = (size_t)st.st_size;
    }
    return map_locked(fd, size);
}

bool tarn_hal_flash_host_attach_memory(uint32_t size_kib) {
    std::lock_guard<std::mutex> lock(model_mutex);
    return attach_memory_locked(size_kib);
}

void tarn_hal_flash_host_set_size_word(uint16_t word) {
    std::lock_guard<std::mutex> lock(model_mutex);
    ensure_flash_locked();
    model.size_word = word;
}

void tarn_hal_flash_host_set_option_bytes(uint32_t optr) {
    std::lock_guard<std::mutex> lock(model_mutex);
    model.option_bytes = optr;
    model.optr = optr;
}

uint32_t tarn_hal_flash_host_get_option_bytes(void) {
    std::lock_guard<std::mutex> lock(model_mutex);
    return model.option_bytes;
}

void tarn_hal_flash_host_inject_fault(TarnHalFlashHostFault fault, uint32_t nth) {
    std::lock_guard<std::mutex> lock(model_mutex);
    if(fault == TarnHalFlashHostFaultBusyStuck) {
        model.busy_stuck = true;
        return;
    }
    model.busy_stuck = false;
    model.armed = fault;
    model.armed_in = fault == TarnHalFlashHostFaultNone ? 0 : nth;
    if(fault == TarnHalFlashHostFaultNone && model.busy_until == kForever) model.busy_until = 0;
}

void tarn_hal_flash_host_get_stats(TarnHalFlashHostStats* stats) {
    tarn_check(stats);
    std::lock_guard<std::mutex> lock(model_mutex);
    *stats = model.stats;
}

void tarn_hal_flash_host_reset_stats(void) {
    std::lock_guard<std::mutex> lock(model_mutex);
    model.stats = {};
}
