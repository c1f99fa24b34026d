// The host's register bus: dispatch by address to the register models.

#include "targets/host/regs/reg_bus_host.h"
#include "targets/host/regs/regs_target.h"

#include "core/check.h"
#include "lib/kernel/kernel.h"
#include "lib/kernel/port/host/kernel_host.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdio.h>
#include <vector>

namespace {

struct Range {
    uintptr_t base;
    uintptr_t end; // one past the last byte
    RegModel* model;
};

struct Bus {
    std::recursive_mutex lock;
    std::vector<Range> ranges; // sorted by base
    // The two ranges found last, most recent first: a driver polling one
    // peripheral while it watches the cycle counter alternates between two.
    const Range* recent[2] = {nullptr, nullptr};
    bool board_wired = false;
    bool wiring = false;
};

Bus& bus() {
    static Bus* instance = new Bus();
    return *instance;
}

std::atomic<uint64_t> accesses{0};
// Device time spent on accesses and not yet handed to the kernel port.
thread_local uint64_t unpaid_ns = 0;
// Paid in pieces of this size: often enough that a polling loop sees time
// move, rarely enough that the bus stays cheap.
constexpr uint64_t kPayEveryNs = 1000;

// Whether the scheduler runs in virtual time. Asking the kernel takes its
// locks, and a polling driver asks on every access; the answer changes
// only when the scheduler starts or ends, so it is looked up again each
// time accesses are paid for (every microsecond of device time) and in
// between taken as it was. -1: not looked up yet.
std::atomic<int> virtual_clock_runs{-1};

bool look_up_virtual_clock() {
    const bool runs =
        kernel_host_scheduler_running() && kernel_host_get_time_mode() == KernelHostTimeVirtual;
    virtual_clock_runs.store(runs ? 1 : 0, std::memory_order_relaxed);
    return runs;
}

bool charging_possible() {
    if(kernel_host_in_isr()) return false;
    const int known = virtual_clock_runs.load(std::memory_order_relaxed);
    return known < 0 ? look_up_virtual_clock() : known == 1;
}

thread_local RegBusHostPollWindow window = {UINT64_MAX, 0, 0, false};
// The read in progress took the window: it is the loop's clock, not one of
// the reads the loop waits on, and stays out of the next window.
thread_local bool window_taken_by_read = false;

void pay(bool all) {
    if(unpaid_ns == 0 || (!all && unpaid_ns < kPayEveryNs)) return;
    uint64_t ns = unpaid_ns;
    unpaid_ns = 0;
    if(kernel_host_in_isr()) return;
    // Virtual time: the accesses move the clock on. Real time: the device
    // clock passes the next deadline only once the scheduler has looked at
    // it, so a loop polling a register (a transfer's status) waits here and
    // lets the interrupts and model events that fall due run, or it would
    // watch a clock that stands still.
    if(look_up_virtual_clock() || kernel_host_scheduler_running()) kernel_host_busy_wait_ns(ns);
}

void charge() {
    accesses.fetch_add(1, std::memory_order_relaxed);
    unpaid_ns += REG_BUS_HOST_ACCESS_NS;
    pay(false);
}

void wire_board_locked(Bus& b) {
    if(b.board_wired || b.wiring) return;
    b.wiring = true;
    reg_bus_host_board_init();
    b.wiring = false;
    b.board_wired = true;
}

[[noreturn]] void no_device(uintptr_t address, bool write, unsigned width) {
    static char message[96];
    snprintf(message, sizeof(message), "Bus fault: %u-bit %s at 0x%08lx, no device there", width * 8,
             write ? "write" : "read", (unsigned long)address);
    tarn_crash(message);
}

// Finds the owner of [address, address + width) with the bus locked.
Range const* find_locked(Bus& b, uintptr_t address) {
    wire_board_locked(b);
    const Range* r = b.recent[0];
    if(r && address >= r->base && address < r->end) return r;
    r = b.recent[1];
    if(r && address >= r->base && address < r->end) {
        b.recent[1] = b.recent[0];
        b.recent[0] = r;
        return r;
    }
    auto it = std::upper_bound(b.ranges.begin(), b.ranges.end(), address,
                               [](uintptr_t a, const Range& r) { return a < r.base; });
    if(it == b.ranges.begin()) return nullptr;
    --it;
    if(address >= it->end) return nullptr;
    b.recent[1] = b.recent[0];
    b.recent[0] = &*it;
    return b.recent[0];
}

uint32_t bus_read(uintptr_t address, unsigned width) {
    charge();
    Bus& b = bus();
    std::lock_guard<std::recursive_mutex> guard(b.lock);
    const Range* r = find_locked(b, address);
    if(!r || address + width > r->end) no_device(address, false, width);
    const uint32_t offset = (uint32_t)(address - r->base);
    const uint64_t stable = r->model->stable_until(offset);
    const uint32_t value = r->model->read(offset, width);
    if(window_taken_by_read) {
        window_taken_by_read = false;
    } else {
        if(stable < window.stable_until) window.stable_until = stable;
        window.reads++;
        window.signature = (window.signature * 31 + address) * 31 + value;
    }
    return value;
}

void bus_write(uintptr_t address, uint32_t value, unsigned width) {
    charge();
    Bus& b = bus();
    std::lock_guard<std::recursive_mutex> guard(b.lock);
    const Range* r = find_locked(b, address);
    if(!r || address + width > r->end) no_device(address, true, width);
    window.wrote = true;
    r->model->write((uint32_t)(address - r->base), value, width);
}

} // namespace

void reg_bus_host_attach(uintptr_t base, size_t size, RegModel* model) {
    tarn_check(model && size > 0);
    Bus& b = bus();
    std::lock_guard<std::recursive_mutex> guard(b.lock);
    Range range{base, base + size, model};
    auto it = std::upper_bound(b.ranges.begin(), b.ranges.end(), base,
                               [](uintptr_t a, const Range& r) { return a < r.base; });
    tarn_check(it == b.ranges.end() || it->base >= range.end);
    tarn_check(it == b.ranges.begin() || std::prev(it)->end <= base);
    b.ranges.insert(it, range);
    b.recent[0] = b.recent[1] = nullptr;
}

void reg_bus_host_detach(RegModel* model) {
    Bus& b = bus();
    std::lock_guard<std::recursive_mutex> guard(b.lock);
    b.ranges.erase(std::remove_if(b.ranges.begin(), b.ranges.end(),
                                  [model](const Range& r) { return r.model == model; }),
                   b.ranges.end());
    b.recent[0] = b.recent[1] = nullptr;
}

RegModel* reg_bus_host_find(uintptr_t address) {
    Bus& b = bus();
    std::lock_guard<std::recursive_mutex> guard(b.lock);
    const Range* r = find_locked(b, address);
    return r ? r->model : nullptr;
}

void reg_bus_host_reset_models(void) {
    Bus& b = bus();
    std::lock_guard<std::recursive_mutex> guard(b.lock);
    wire_board_locked(b);
    RegModel* previous = nullptr;
    for(const Range& r : b.ranges) {
        // A model with several ranges is reset once per range run.
        if(r.model != previous) r.model->reset();
        previous = r.model;
    }
    unpaid_ns = 0;
}

uint64_t reg_bus_host_now_ns(void) {
    // Not paid here: paying runs due interrupts, and a model asking for the
    // time is in the middle of an access.
    if(unpaid_ns == 0) return kernel_host_now_ns();
    return kernel_host_now_ns() + (charging_possible() ? unpaid_ns : 0);
}

RegBusHostPollWindow reg_bus_host_take_poll_window(void) {
    const RegBusHostPollWindow taken = window;
    window = {UINT64_MAX, 0, 0, false};
    window_taken_by_read = true;
    return taken;
}

bool reg_bus_host_charging(void) {
    return charging_possible();
}

RegBusHostLock::RegBusHostLock() {
    bus().lock.lock();
}

RegBusHostLock::~RegBusHostLock() {
    bus().lock.unlock();
}

uint64_t reg_bus_host_access_count(void) {
    return accesses.load(std::memory_order_relaxed);
}

namespace regs::target {

uint32_t read32(uintptr_t address) {
    return bus_read(address, 4);
}
void write32(uintptr_t address, uint32_t value) {
    bus_write(address, value, 4);
}
uint16_t read16(uintptr_t address) {
    return (uint16_t)bus_read(address, 2);
}
void write16(uintptr_t address, uint16_t value) {
    bus_write(address, value, 2);
}
uint8_t read8(uintptr_t address) {
    return (uint8_t)bus_read(address, 1);
}
void write8(uintptr_t address, uint8_t value) {
    bus_write(address, value, 1);
}

void modify_atomic32(uintptr_t address, uint32_t clear_bits, uint32_t set_bits) {
    // The bus lock is held across both halves, and interrupts (model
    // events) take it too: nothing comes in between.
    Bus& b = bus();
    std::lock_guard<std::recursive_mutex> guard(b.lock);
    write32(address, (read32(address) & ~clear_bits) | set_bits);
}

} // namespace regs::target
