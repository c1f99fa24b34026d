// The embedded flash of the simulated chip, at register level: the shared
// driver (targets/shared/tarn_hal/tarn_hal_flash.cpp) reads and writes the
// controller's registers and stores programming data into the flash array
// through the register bus exactly as it does on the device.
//
// What the model keeps of the STM32U5 controller:
// - two banks of 8 KiB pages; a page erase names its bank (BKER) and the
//   page inside that bank (PNB) and sets the page to all ones;
// - programming gathers 32-bit stores into the write buffer: one quad-word
//   (16 bytes), or with BWR a burst of eight quad-words (128 bytes, aligned).
//   WDW reads set while the buffer is partly filled; when it is full BSY
//   rises for the programming time. A quad-word that has been programmed
//   since its last erase cannot be programmed again (its ECC is written):
//   the whole buffer is refused with PROGERR and nothing changes;
// - stores without PG, with the controller locked, or out of order raise
//   PGSERR/PGAERR, stores narrower than a word SIZERR; the key sequences
//   unlock NSCR and the option bits, and a wrong key keeps them locked
//   until the next reset;
// - option bytes: OPTR writes take effect with OPTSTRT, OBL_LAUNCH reloads
//   them and resets the controller (the host has no reset of its own, so
//   execution goes on after it);
// - ACR: the wait states (read back as written) and the prefetch enable;
// - time: erase and program keep BSY set for the part's typical times, in
//   device time, so polling the status costs what it costs on the device;
// - the information block reads its one-time-programmable area, the unique
//   id and the flash-size word; the model does not program the OTP area.
//
// The contents live in a file (or a memory file), mapped read-only at the
// flash base for everyone and writable for the model alone: firmware reads
// the flash through plain pointers, as on the device.

#include "targets/host/models/flash_model.h"
#include "targets/host/models/model_time.h"
#include "targets/host/regs/reg_bus_host.h"
#include "targets/host/tarn_hal/tarn_hal_flash_host.h"

#include "core/check.h"
#include "targets/shared/regs/stm32u5_registers.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace stm32u5::flash;

namespace {

constexpr uint32_t kRegsSize = 0x400;

// Typical figures of the STM32U5 datasheet (flash memory characteristics).
constexpr uint64_t kPageEraseNs = 1500000; // 8 KiB page erase
constexpr uint64_t kQuadWordNs = 118000;   // one 128-bit program
constexpr uint64_t kBurstNs = 338000;      // one burst of eight quad-words
// Option bytes are written like a page of the information block.
constexpr uint64_t kOptionProgramNs = kPageEraseNs;

constexpr uint32_t kMaxSizeKib = TARN_HAL_FLASH_HOST_DEFAULT_SIZE_KIB;
// Option register of a new part: read protection level 0, PA15 pull-up on.
constexpr uint32_t kFactoryOptr = 0x1FEFF8AAu;
constexpr uint64_t kForever = UINT64_MAX;
// ACR: LATENCY, PRFTEN, LPM, PDREQ1/2, SLEEP_PD.
constexpr uint32_t kAcrWritable = kAcrLatencyMask | kAcrPrftEn | (0xFu << 11);

// The simulated part's unique id (96 bits, as stored: lowest byte first).
constexpr uint8_t kDefaultUid[12] = {0x33, 0x00, 0x17, 0x00, 0x0A, 0x51, 0x33, 0x32, 0x30, 0x34, 0x38, 0x20};
constexpr uint32_t kUidOffset = (uint32_t)(kUidAddress - kInfoBase);
constexpr uint32_t kSizeWordOffset = (uint32_t)(kSizeDataAddress - kInfoBase);

enum class KeyState { Locked, FirstKey, Unlocked, LockedOut };

constexpr uint32_t kWordsPerQuadWord = kQuadWord / 4;
constexpr uint32_t kWordsPerBurst = kBurst / 4;

struct Flash {
    // Contents.
    int fd = -1;
    uint8_t* array = nullptr;     // writable view (the model's)
    const void* mapped = nullptr; // read-only view at the base
    size_t size = 0;
    uint16_t size_word = 0;
    std::vector<bool> programmed; // per quad-word, since its last erase

    // Information block (OTP area, unique id; the size word is above).
    std::array<uint8_t, kInfoSize> info{};

    // Registers.
    uint32_t acr = 0;
    uint32_t control = kCrLock | kCrOptlock;
    uint32_t flags = 0; // sticky NSSR flags
    KeyState key = KeyState::Locked;
    KeyState option_key = KeyState::Locked;
    uint32_t optr = kFactoryOptr;
    uint32_t option_bytes = kFactoryOptr;
    uint64_t busy_until = 0; // device time; 0: not busy

    // Write buffer.
    uint32_t buffer[kWordsPerBurst] = {};
    size_t buffered = 0; // words in the buffer
    size_t buffer_address = 0;
    bool buffer_burst = false;

    // Faults.
    bool busy_stuck = false;
    TarnHalFlashHostFault armed = TarnHalFlashHostFaultNone;
    uint32_t armed_in = 0;

    TarnHalFlashHostStats stats = {};

    Flash() {
        info.fill(0xFF);
        std::memcpy(info.data() + kUidOffset, kDefaultUid, sizeof(kDefaultUid));
    }
};

Flash& flash() {
    static Flash* instance = new Flash();
    return *instance;
}

bool busy() {
    Flash& f = flash();
    if(f.busy_stuck || f.busy_until == kForever) return true;
    if(f.busy_until != 0 && model_time_reached(f.busy_until)) f.busy_until = 0;
    return f.busy_until != 0;
}

bool valid_size_kib(uint32_t size_kib) {
    return size_kib > 0 && size_kib <= kMaxSizeKib && size_kib % 16 == 0;
}

void unmap() {
    Flash& f = flash();
    if(f.mapped) munmap(const_cast<void*>(f.mapped), f.size);
    if(f.array) munmap(f.array, f.size);
    if(f.fd >= 0) close(f.fd);
    f.mapped = nullptr;
    f.array = nullptr;
    f.fd = -1;
    f.size = 0;
}

// Resets the controller as a power-on would; the option bytes stay.
void reset_controller() {
    Flash& f = flash();
    f.acr = 0;
    f.control = kCrLock | kCrOptlock;
    f.flags = 0;
    f.key = KeyState::Locked;
    f.option_key = KeyState::Locked;
    f.optr = f.option_bytes;
    f.busy_until = 0;
    f.buffered = 0;
}

// Takes over `fd` (size already checked) as the flash.
bool map(int fd, size_t size) {
    Flash& f = flash();
    void* array = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if(array == MAP_FAILED) {
        close(fd);
        return false;
    }
    unmap();
    void* at_base =
        mmap(reinterpret_cast<void*>(kArrayBase), size, PROT_READ, MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
    if(at_base != reinterpret_cast<void*>(kArrayBase)) {
        // Something else of the host process lives at the flash base.
        if(at_base != MAP_FAILED) munmap(at_base, size);
        munmap(array, size);
        close(fd);
        tarn_crash("flash model: cannot map the flash at its base address");
    }
    f.fd = fd;
    f.array = static_cast<uint8_t*>(array);
    f.mapped = at_base;
    f.size = size;
    f.size_word = (uint16_t)(size / 1024);
    f.programmed.assign(size / kQuadWord, false);
    // A quad-word that is not all ones has been programmed.
    for(size_t qw = 0; qw < size / kQuadWord; qw++) {
        const uint8_t* bytes = f.array + qw * kQuadWord;
        for(size_t i = 0; i < kQuadWord; i++) {
            if(bytes[i] != 0xFF) {
                f.programmed[qw] = true;
                break;
            }
        }
    }
    f.stats = {};
    reset_controller();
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

bool attach_memory(uint32_t size_kib) {
    if(!valid_size_kib(size_kib)) return false;
    const size_t size = (size_t)size_kib * 1024;
    int fd = memfd_create("vantree-flash", MFD_CLOEXEC);
    if(fd < 0) return false;
    if(ftruncate(fd, (off_t)size) != 0 || !fill_erased(fd, size)) {
        close(fd);
        return false;
    }
    return map(fd, size);
}

void ensure_flash() {
    if(!flash().array && !attach_memory(TARN_HAL_FLASH_HOST_DEFAULT_SIZE_KIB)) {
        tarn_crash("flash model: cannot make the flash");
    }
}

// An operation starts: it counts toward the armed fault, and meets it when
// it is the one armed.
TarnHalFlashHostFault operation_fault() {
    Flash& f = flash();
    if(f.armed == TarnHalFlashHostFaultNone || f.armed_in == 0) return TarnHalFlashHostFaultNone;
    if(--f.armed_in > 0) return TarnHalFlashHostFaultNone;
    const TarnHalFlashHostFault fault = f.armed;
    f.armed = TarnHalFlashHostFaultNone;
    return fault;
}

void start_busy(uint64_t duration_ns, TarnHalFlashHostFault fault) {
    Flash& f = flash();
    if(fault == TarnHalFlashHostFaultHang) {
        f.busy_until = kForever;
        return;
    }
    f.busy_until = model_time_after(duration_ns);
    f.stats.busy_ns += duration_ns;
}

void sequence_error(uint32_t flag) {
    Flash& f = flash();
    f.flags |= flag;
    f.buffered = 0;
    f.stats.sequence_errors++;
}

uint32_t pages_per_bank() {
    return (uint32_t)(flash().size / kPageSize / 2);
}

void start_erase() {
    Flash& f = flash();
    if(f.control & kCrPg) {
        sequence_error(kSrPgserr);
        return;
    }
    const uint32_t bank = (f.control & kCrBker) ? 2 : 1;
    const uint32_t index = (f.control & kCrPnbMask) >> kCrPnbShift;
    if(index >= pages_per_bank()) {
        f.flags |= kSrOperr;
        return;
    }
    const TarnHalFlashHostFault fault = operation_fault();
    if(fault == TarnHalFlashHostFaultError) {
        f.flags |= kSrOperr;
        return;
    }
    const size_t page = (bank - 1) * pages_per_bank() + index;
    std::memset(f.array + page * kPageSize, 0xFF, kPageSize);
    for(size_t qw = 0; qw < kPageSize / kQuadWord; qw++) {
        f.programmed[page * kPageSize / kQuadWord + qw] = false;
    }
    f.stats.erases++;
    f.stats.erases_per_bank[bank - 1]++;
    f.stats.last_erase_bank = (uint8_t)bank;
    f.stats.last_erase_index = (uint8_t)index;
    start_busy(kPageEraseNs, fault);
}

void start_option_program() {
    Flash& f = flash();
    if(f.control & kCrOptlock) {
        sequence_error(kSrPgserr);
        return;
    }
    const TarnHalFlashHostFault fault = operation_fault();
    if(fault == TarnHalFlashHostFaultError) {
        f.flags |= kSrOptwerr;
        return;
    }
    f.option_bytes = f.optr;
    f.stats.option_programs++;
    start_busy(kOptionProgramNs, fault);
}

// The write buffer is full: program it, or refuse it whole.
void program_buffer() {
    Flash& f = flash();
    const size_t bytes = f.buffered * 4;
    const size_t offset = f.buffer_address - kArrayBase;
    f.buffered = 0;

    const TarnHalFlashHostFault fault = operation_fault();
    if(fault == TarnHalFlashHostFaultError) {
        f.flags |= kSrProgerr;
        return;
    }
    for(size_t qw = offset / kQuadWord; qw < (offset + bytes) / kQuadWord; qw++) {
        if(f.programmed[qw]) {
            f.flags |= kSrProgerr;
            f.stats.refused++;
            return;
        }
    }
    std::memcpy(f.array + offset, f.buffer, bytes);
    for(size_t qw = offset / kQuadWord; qw < (offset + bytes) / kQuadWord; qw++) {
        f.programmed[qw] = true;
    }
    if(f.buffer_burst) {
        f.stats.bursts++;
        start_busy(kBurstNs, fault);
    } else {
        f.stats.quad_words++;
        start_busy(kQuadWordNs, fault);
    }
}

void write_control(uint32_t value) {
    Flash& f = flash();
    if(f.control & kCrLock) return; // locked: writes are ignored
    const bool options_unlocked = !(f.control & kCrOptlock);

    // STRT, OPTSTRT and OBL_LAUNCH start something and read back clear;
    // LOCK and OPTLOCK can be set by software but only the keys clear them.
    uint32_t next = value & ~(kCrStrt | kCrOptstrt | kCrOblLaunch | kCrOptlock);
    next |= (f.control | value) & kCrOptlock;
    f.control = next;
    if(value & kCrOptlock) f.option_key = KeyState::Locked;
    if(value & kCrLock) {
        f.key = KeyState::Locked;
        return;
    }

    if(value & kCrStrt) {
        if(f.control & kCrPer) {
            start_erase();
        } else {
            sequence_error(kSrPgserr);
        }
    }
    if((value & kCrOptstrt) && options_unlocked) start_option_program();
    if((value & kCrOblLaunch) && options_unlocked) reset_controller();
}

void write_key(KeyState* state, uint32_t value, uint32_t first, uint32_t second, uint32_t lock_bit) {
    switch(*state) {
    case KeyState::Locked:
        *state = value == first ? KeyState::FirstKey : KeyState::LockedOut;
        break;
    case KeyState::FirstKey:
        if(value == second) {
            *state = KeyState::Unlocked;
            flash().control &= ~lock_bit;
        } else {
            *state = KeyState::LockedOut;
        }
        break;
    case KeyState::Unlocked:
    case KeyState::LockedOut:
        break;
    }
}

// A store of `width` bytes into the flash array: programming data.
void store(size_t address, uint32_t value, unsigned width) {
    Flash& f = flash();
    if(address + width > kArrayBase + f.size) {
        static char message[96];
        std::snprintf(message, sizeof(message), "flash model: store at 0x%08lx, beyond the flash",
                      (unsigned long)address);
        tarn_crash(message);
    }
    if((f.control & kCrLock) || !(f.control & kCrPg)) {
        sequence_error(kSrPgserr);
        return;
    }
    // The controller programs words only.
    if(width != 4) {
        sequence_error(kSrSizerr);
        return;
    }
    if(f.buffered == 0) {
        f.buffer_burst = (f.control & kCrBwr) != 0;
        const size_t row = f.buffer_burst ? kBurst : kQuadWord;
        if((address - kArrayBase) % row != 0) {
            sequence_error(kSrPgaerr);
            return;
        }
        f.buffer_address = address;
    } else if(address != f.buffer_address + f.buffered * 4) {
        // Not the next word of the same quad-word or burst.
        sequence_error(kSrPgaerr);
        return;
    }
    f.buffer[f.buffered++] = value;
    const size_t words = f.buffer_burst ? kWordsPerBurst : kWordsPerQuadWord;
    if(f.buffered == words) program_buffer();
}

uint32_t bytes_le(const uint8_t* bytes, unsigned width) {
    uint32_t v = 0;
    for(unsigned i = 0; i < width; i++) v |= (uint32_t)bytes[i] << (8 * i);
    return v;
}

// ---- The three address ranges ----------------------------------------------

class ControllerRegs : public RegModel {
public:
    const char* name() const override {
        return "FLASH";
    }
    void reset() override {
        reset_controller();
    }
    // The status changes by itself only when an operation ends.
    uint64_t stable_until(uint32_t offset) override {
        const Flash& f = flash();
        if((offset & ~3u) != NSSR::address - kBase || f.busy_stuck || f.busy_until == kForever) return UINT64_MAX;
        return f.busy_until != 0 ? f.busy_until : UINT64_MAX;
    }
    uint32_t read(uint32_t offset, unsigned width) override {
        ensure_flash();
        Flash& f = flash();
        const uint32_t o = offset & ~3u;
        uint32_t v = 0;
        if(o == ACR::address - kBase) {
            v = f.acr;
        } else if(o == NSSR::address - kBase) {
            v = f.flags | (busy() ? kSrBsy : 0) | (f.buffered ? kSrWdw : 0);
        } else if(o == NSCR::address - kBase) {
            v = f.control;
        } else if(o == OPTR::address - kBase) {
            v = f.optr;
        }
        if(width == 4) return v;
        return (v >> (8 * (offset % 4))) & ((1u << (8 * width)) - 1);
    }
    void write(uint32_t offset, uint32_t value, unsigned width) override {
        ensure_flash();
        Flash& f = flash();
        tarn_check(width == 4);
        const uint32_t o = offset & ~3u;
        if(o == ACR::address - kBase) {
            f.acr = value & kAcrWritable;
        } else if(o == NSKEYR::address - kBase) {
            if(f.control & kCrLock) {
                if(f.key == KeyState::Unlocked) f.key = KeyState::Locked;
                write_key(&f.key, value, kKey1, kKey2, kCrLock);
            }
        } else if(o == OPTKEYR::address - kBase) {
            if(!(f.control & kCrLock) && (f.control & kCrOptlock)) {
                if(f.option_key == KeyState::Unlocked) f.option_key = KeyState::Locked;
                write_key(&f.option_key, value, kOptKey1, kOptKey2, kCrOptlock);
            }
        } else if(o == NSSR::address - kBase) {
            // Write one to clear.
            f.flags &= ~(value & (kSrProgramErrors | kSrEop | kSrOptwerr));
        } else if(o == NSCR::address - kBase) {
            write_control(value);
        } else if(o == OPTR::address - kBase) {
            if(!(f.control & (kCrLock | kCrOptlock))) f.optr = value;
        }
    }
};

class FlashArray : public RegModel {
public:
    const char* name() const override {
        return "FLASH array";
    }
    uint64_t stable_until(uint32_t offset) override {
        (void)offset;
        return UINT64_MAX;
    }
    uint32_t read(uint32_t offset, unsigned width) override {
        ensure_flash();
        Flash& f = flash();
        tarn_check(offset + width <= f.size);
        return bytes_le(f.array + offset, width);
    }
    void write(uint32_t offset, uint32_t value, unsigned width) override {
        ensure_flash();
        store(kArrayBase + offset, value, width);
    }
};

class InformationBlock : public RegModel {
public:
    const char* name() const override {
        return "FLASH information block";
    }
    uint64_t stable_until(uint32_t offset) override {
        (void)offset;
        return UINT64_MAX;
    }
    uint32_t read(uint32_t offset, unsigned width) override {
        ensure_flash();
        Flash& f = flash();
        uint8_t bytes[4];
        for(unsigned i = 0; i < width; i++) {
            const uint32_t at = offset + i;
            if(at == kSizeWordOffset) {
                bytes[i] = (uint8_t)f.size_word;
            } else if(at == kSizeWordOffset + 1) {
                bytes[i] = (uint8_t)(f.size_word >> 8);
            } else {
                bytes[i] = f.info[at];
            }
        }
        return bytes_le(bytes, width);
    }
    void write(uint32_t offset, uint32_t value, unsigned width) override {
        (void)offset;
        (void)value;
        (void)width;
        // The OTP area is programmed at the factory; a store here is out
        // of any programming sequence the model takes.
        ensure_flash();
        sequence_error(kSrPgserr);
    }
};

ControllerRegs controller_regs;
FlashArray flash_array;
InformationBlock information_block;

} // namespace

uint32_t flash_model_wait_states(void) {
    RegBusHostLock lock;
    return flash().acr & kAcrLatencyMask;
}

void flash_model_attach(void) {
    reg_bus_host_attach(kBase, kRegsSize, &controller_regs);
    reg_bus_host_attach(kArrayBase, kArrayMaxSize, &flash_array);
    reg_bus_host_attach(kInfoBase, kInfoSize, &information_block);
}

bool tarn_hal_flash_host_attach_file(const char* path) {
    tarn_check(path);
    RegBusHostLock lock;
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
    return map(fd, size);
}

bool tarn_hal_flash_host_attach_memory(uint32_t size_kib) {
    RegBusHostLock lock;
    return attach_memory(size_kib);
}

void tarn_hal_flash_host_set_size_word(uint16_t word) {
    RegBusHostLock lock;
    ensure_flash();
    flash().size_word = word;
}

void tarn_hal_flash_host_set_option_bytes(uint32_t optr) {
    RegBusHostLock lock;
    flash().option_bytes = optr;
    flash().optr = optr;
}

uint32_t tarn_hal_flash_host_get_option_bytes(void) {
    RegBusHostLock lock;
    return flash().option_bytes;
}

void tarn_hal_flash_host_write_otp(uint32_t offset, const void* data, size_t size) {
    tarn_check(data && offset <= kOtpSize && size <= kOtpSize - offset);
    RegBusHostLock lock;
    std::memcpy(flash().info.data() + offset, data, size);
}

void tarn_hal_flash_host_erase_otp(void) {
    RegBusHostLock lock;
    std::memset(flash().info.data(), 0xFF, kOtpSize);
}

void tarn_hal_flash_host_set_unique_id(const uint8_t id[12]) {
    tarn_check(id);
    RegBusHostLock lock;
    std::memcpy(flash().info.data() + kUidOffset, id, 12);
}

void tarn_hal_flash_host_inject_fault(TarnHalFlashHostFault fault, uint32_t nth) {
    RegBusHostLock lock;
    Flash& f = flash();
    if(fault == TarnHalFlashHostFaultBusyStuck) {
        f.busy_stuck = true;
        return;
    }
    f.busy_stuck = false;
    f.armed = fault;
    f.armed_in = fault == TarnHalFlashHostFaultNone ? 0 : nth;
    if(fault == TarnHalFlashHostFaultNone && f.busy_until == kForever) f.busy_until = 0;
}

void tarn_hal_flash_host_get_stats(TarnHalFlashHostStats* stats) {
    tarn_check(stats);
    RegBusHostLock lock;
    *stats = flash().stats;
}

void tarn_hal_flash_host_reset_stats(void) {
    RegBusHostLock lock;
    flash().stats = {};
}
