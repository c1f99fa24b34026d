// Internal flash driver, the same on every target: geometry, page erase,
// page program (128-byte bursts, then quad-words for the tail), the OTP
// block addresses and the option-bit step of the start-up. Registers and
// programming stores go through the register bus (the controller itself on
// the device, its model on the host); reads of the flash contents are plain
// loads, the flash being memory-mapped on both targets.
//
// Every wait on the controller has a time-out on the cycle-counter timer;
// a time-out or a controller error halts the system. A flash write that
// went wrong is never handed back as a soft error: the caller would go on
// to run or verify a half-written image.

#include "targets/include/tarn_hal_flash.h"

#include "core/check.h"
#include "core/critical.h"
#include "targets/include/tarn_hal_cortex.h"
#include "targets/shared/regs/stm32u5_registers.h"

#include <string.h>

using namespace stm32u5::flash;

namespace {

constexpr uint32_t kDefaultSizeKib = 4096;
constexpr uint32_t kTimeoutUs = 1000000;
constexpr uint32_t kEraseTimeoutUs = 3000000;
// NSSR flags written back to clear them: the program errors, and EOP too
// before a quad-word when the write buffer still holds data.
constexpr uint32_t kSrClearBeforeQw = kSrProgramErrors | kSrEop;

constexpr uint32_t kOtpBlockAddress[] = {0x0BFA0000u, 0x0BFA0080u, 0x0BFA0100u, 0x0BFA0180u};

uint32_t size_kib() {
    const uint16_t word = regs::read16(kSizeDataAddress);
    return (word == 0 || word == 0xFFFF) ? kDefaultSizeKib : word;
}

uint32_t pages_per_bank() {
    return size_kib() / 16;
}

uint32_t page_count() {
    return size_kib() / 8;
}

uint32_t status() {
    return NSSR::read();
}

void control_set(uint32_t bits) {
    NSCR::set(bits);
}

void control_clear(uint32_t bits) {
    NSCR::clear(bits);
}

// Polls the status register until `done` holds for it; halts with
// `message` once `timer` has expired.
template <typename Done>
void wait_until(Done done, TarnHalCortexTimer timer, const char* message) {
    while(!done(status())) {
        if(tarn_hal_cortex_timer_is_expired(timer)) {
            if(done(status())) return;
            tarn_crash(message);
        }
    }
}

template <typename Done>
void wait_until(Done done, uint32_t timeout_us, const char* message) {
    wait_until(done, tarn_hal_cortex_timer_get(timeout_us), message);
}

bool not_busy(uint32_t sr) {
    return (sr & kSrBsy) == 0;
}

bool no_data_waiting(uint32_t sr) {
    return (sr & kSrWdw) == 0;
}

void unlock() {
    tarn_check(NSCR::read() & kCrLock);
    NSKEYR::write(kKey1);
    NSKEYR::write(kKey2);
    tarn_check(!(NSCR::read() & kCrLock));
}

void lock() {
    control_set(kCrLock);
    tarn_check(NSCR::read() & kCrLock);
}

void unlock_options() {
    const uint32_t control = NSCR::read();
    tarn_check(!(control & kCrLock));
    tarn_check(control & kCrOptlock);
    OPTKEYR::write(kOptKey1);
    OPTKEYR::write(kOptKey2);
    tarn_check(!(NSCR::read() & kCrOptlock));
}

uint64_t load64(const uint8_t* bytes) {
    uint64_t value;
    memcpy(&value, bytes, sizeof(value));
    return value;
}

// One 64-bit word of programming data: two word stores in ascending order,
// the order in which the write buffer takes a quad-word's words.
void store64(size_t address, uint64_t value) {
    regs::write(address, (uint32_t)value);
    regs::write(address + 4, (uint32_t)(value >> 32));
}

void program_burst(size_t destination, const uint8_t* data) {
    wait_until(not_busy, kTimeoutUs, "BSY timeout: Burst pre-op");
    tarn_check(no_data_waiting(status()));
    NSSR::write(kSrProgramErrors);
    control_set(kCrBwr | kCrPg);

    for(size_t offset = 0; offset < kBurst; offset += 8) {
        store64(destination + offset, load64(data + offset));
    }

    // The controller starts once the sixteenth word is in: WDW drops and
    // BSY rises, then BSY drops when the burst is written.
    wait_until(
        [](uint32_t sr) { return (sr & kSrBsy) || !(sr & kSrWdw); },
        kTimeoutUs,
        "BSY/WDW timeout: Burst write");
    wait_until(not_busy, kTimeoutUs, "BSY clear timeout: Burst write");

    const uint32_t sr = status();
    if(sr & kSrEop) NSSR::write(kSrEop);
    tarn_check(!(sr & kSrProgramErrors));
    control_clear(kCrBwr | kCrPg);
}

// `count` bytes (1 to 16) into one quad-word, padded with 0xFF.
void program_quad_word(size_t destination, const uint8_t* data, size_t count) {
    uint8_t block[kQuadWord];
    memset(block, 0xFF, sizeof(block));
    memcpy(block, data, count < 8 ? count : 8);
    if(count > 8) memcpy(block + 8, data + 8, (count < 16 ? count : 16) - 8);

    wait_until(not_busy, kTimeoutUs, "BSY timeout: QW pre-write");
    if(!no_data_waiting(status())) {
        NSSR::write(kSrClearBeforeQw);
        wait_until(no_data_waiting, kTimeoutUs, "WDW timeout: QW pre-write");
    }

    NSSR::write(kSrProgramErrors);
    control_set(kCrPg);
    store64(destination, load64(block));
    store64(destination + 8, load64(block + 8));

    wait_until(no_data_waiting, kTimeoutUs, "WDW timeout: QW write");
    wait_until(not_busy, kTimeoutUs, "BSY clear timeout: QW write");

    const uint32_t sr = status();
    if(sr & kSrEop) NSSR::write(kSrEop);
    if(sr & kSrProgramErrors) tarn_crash("error: QW write");
    control_clear(kCrPg);
}

} // namespace

void tarn_hal_flash_init(void) {
    if(!(OPTR::read() & kOptrPa15Pupen)) return;

    // One deadline for the whole option change.
    const TarnHalCortexTimer timer = tarn_hal_cortex_timer_get(kTimeoutUs);
    TARN_CRITICAL_ENTER();
    wait_until(not_busy, timer, "BSY timeout");
    unlock();
    unlock_options();
    OPTR::clear(kOptrPa15Pupen);
    control_set(kCrOptstrt);
    wait_until(not_busy, timer, "BSY timeout: programming option bytes");
    const uint32_t sr = status();
    tarn_check(!(sr & kSrOptwerr));
    tarn_check(!(sr & kSrPgserr));
    // Reloads the option bytes, which resets the microcontroller.
    control_set(kCrOblLaunch);
    lock();
    TARN_CRITICAL_EXIT();

    tarn_check(!(OPTR::read() & kOptrPa15Pupen));
}

size_t tarn_hal_flash_get_base(void) {
    return kArrayBase;
}

size_t tarn_hal_flash_get_page_size(void) {
    return kPageSize;
}

const void* tarn_hal_flash_get_free_end_address(void) {
    return reinterpret_cast<const void*>(kArrayBase + (size_t)size_kib() * 1024u);
}

uint16_t tarn_hal_flash_get_page_count(void) {
    return (uint16_t)page_count();
}

int16_t tarn_hal_flash_get_page_number(size_t address) {
    const size_t end = kArrayBase + (size_t)size_kib() * 1024u;
    if(address < kArrayBase || address >= end) return -1;
    return (int16_t)((address - kArrayBase) / kPageSize);
}

void tarn_hal_flash_erase(uint16_t page) {
    tarn_check(page < page_count());
    const uint32_t per_bank = pages_per_bank();
    const bool second_bank = page >= per_bank;
    const uint32_t index = second_bank ? page - per_bank : page;
    // The page field of the control register has eight bits.
    tarn_check(index <= (kCrPnbMask >> kCrPnbShift));

    TARN_CRITICAL_ENTER();
    unlock();
    wait_until(not_busy, kTimeoutUs, "BSY timeout: Erase pre-op");

    uint32_t control = NSCR::read() & ~(kCrPnbMask | kCrBker);
    if(second_bank) control |= kCrBker;
    control |= index << kCrPnbShift;
    control |= kCrPer;
    NSCR::write(control);
    NSCR::write(control | kCrStrt);

    wait_until(not_busy, kEraseTimeoutUs, "erase timeout");
    tarn_check(!(status() & (kSrOperr | kSrWrperr | kSrPgserr)));

    control_clear(kCrPer);
    lock();
    TARN_CRITICAL_EXIT();
}

void tarn_hal_flash_program_page(uint16_t page, const uint8_t* data, uint16_t length) {
    tarn_check(page < page_count());
    tarn_check(data);
    tarn_check(length >= 1 && length <= kPageSize);

    tarn_hal_flash_erase(page);

    TARN_CRITICAL_ENTER();
    unlock();
    const size_t destination = kArrayBase + (size_t)page * kPageSize;
    size_t offset = 0;

    const size_t bursts = length / kBurst;
    for(size_t i = 0; i < bursts; i++) {
        program_burst(destination + offset, data + offset);
        offset += kBurst;
    }
    control_clear(kCrBwr);

    while(offset < length) {
        const size_t count = length - offset < kQuadWord ? length - offset : kQuadWord;
        program_quad_word(destination + offset, data + offset, count);
        offset += kQuadWord;
    }

    control_clear(kCrBwr | kCrPg);
    lock();
    TARN_CRITICAL_EXIT();
}

uint32_t tarn_hal_flash_otp_get_block_address(TarnHalFlashOtpBlock block) {
    const uint32_t index = (uint32_t)block;
    if(index >= sizeof(kOtpBlockAddress) / sizeof(kOtpBlockAddress[0])) tarn_crash(nullptr);
    return kOtpBlockAddress[index];
}
