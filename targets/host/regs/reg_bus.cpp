// The host's register bus: dispatch by address to the register models.

#include "targets/host/regs/reg_bus_host.h"
#include "targets/host/regs/regs_target.h"

#include "core/check.h"
#include "lib/kernel/kernel.h"
#include "targets/include/tarn_hal_memory.h"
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
    const Range* last = nullptr;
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

bool charging_possible() {
    return xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED &&
           kernel_host_get_time_mode() == KernelHostTimeVirtual && !kernel_host_in_isr();
}

// Whether the last payment could be made: what the time a model asks for
// during an access goes by. Asking the kernel there would be a kernel
// entry with the bus lock held, where the task could be switched out.
thread_local bool charging_seen = false;

void pay(bool all) {
    if(unpaid_ns == 0 || (!all && unpaid_ns < kPayEveryNs)) return;
    uint64_t ns = unpaid_ns;
    unpaid_ns = 0;
    charging_seen = charging_possible();
    if(charging_seen) kernel_host_busy_wait_ns(ns);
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
    if(b.last && address >= b.last->base && address < b.last->end) return b.last;
    auto it = std::upper_bound(b.ranges.begin(), b.ranges.end(), address,
                               [](uintptr_t a, const Range& r) { return a < r.base; });
    if(it == b.ranges.begin()) return nullptr;
    --it;
    if(address >= it->end) return nullptr;
    b.last = &*it;
    return b.last;
}

uint32_t bus_read(uintptr_t address, unsigned width) {
    charge();
    Bus& b = bus();
    std::lock_guard<std::recursive_mutex> guard(b.lock);
    const Range* r = find_locked(b, address);
    if(!r || address + width > r->end) no_device(address, false, width);
    return r->model->read((uint32_t)(address - r->base), width);
}

void bus_write(uintptr_t address, uint32_t value, unsigned width) {
    charge();
    Bus& b = bus();
    std::lock_guard<std::recursive_mutex> guard(b.lock);
    const Range* r = find_locked(b, address);
    if(!r || address + width > r->end) no_device(address, true, width);
    r->model->write((uint32_t)(address - r->base), value, width);
}

/* ---- Memory windows for bus masters ---- */

// A range of host memory under a 32-bit address.
struct Window {
    uint32_t address = 0;
    uintptr_t host = 0;
    size_t size = 0;
};

// The heap region sits where the device's SRAM starts.
constexpr uint32_t kSramAddress = 0x20000000u;
// Other windows: 64 MiB each from 0x60000000 (the external-memory part of
// the device's map, which this board leaves empty), reused in turn. A
// window starts 16 MiB below the memory it was made for, so the largest
// transfer of a bus master (32 MiB) fits on either side of it.
constexpr uint32_t kWindowsAddress = 0x60000000u;
constexpr size_t kWindowSize = 64u << 20;
constexpr size_t kWindowLead = 16u << 20;
constexpr size_t kLargestTransfer = 32u << 20;
constexpr size_t kWindows = 32;

struct Windows {
    Window heap;
    Window others[kWindows];
    size_t next = 0;
};

Windows& windows_locked() {
    static Windows* w = [] {
        Windows* made = new Windows();
        const TarnHalMemoryRegion* heap = tarn_hal_memory_get_region(TarnHalMemoryRegionIdHeap);
        made->heap = Window{kSramAddress, (uintptr_t)heap->start, heap->size_bytes};
        return made;
    }();
    return *w;
}

bool host_in(const Window& w, uintptr_t p, size_t size) {
    return w.size > 0 && p >= w.host && size <= w.size && p - w.host <= w.size - size;
}

bool address_in(const Window& w, uint32_t address, size_t size) {
    return w.size > 0 && address >= w.address && size <= w.size && address - w.address <= w.size - size;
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
    b.last = nullptr;
}

void reg_bus_host_detach(RegModel* model) {
    Bus& b = bus();
    std::lock_guard<std::recursive_mutex> guard(b.lock);
    b.ranges.erase(std::remove_if(b.ranges.begin(), b.ranges.end(),
                                  [model](const Range& r) { return r.model == model; }),
                   b.ranges.end());
    b.last = nullptr;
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
    return kernel_host_now_ns() + (charging_seen && !kernel_host_in_isr() ? unpaid_ns : 0);
}

RegBusHostLock::RegBusHostLock() {
    bus().lock.lock();
}

RegBusHostLock::~RegBusHostLock() {
    bus().lock.unlock();
}

void* reg_bus_host_memory(uint32_t address, size_t size) {
    std::lock_guard<std::recursive_mutex> guard(bus().lock);
    Windows& w = windows_locked();
    if(address_in(w.heap, address, size)) return (void*)(w.heap.host + (address - w.heap.address));
    for(const Window& other : w.others) {
        if(address_in(other, address, size)) return (void*)(other.host + (address - other.address));
    }
    return nullptr;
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

uint32_t memory_address(const volatile void* p) {
    const uintptr_t host = (uintptr_t)p;
    std::lock_guard<std::recursive_mutex> guard(bus().lock);
    Windows& w = windows_locked();
    if(host_in(w.heap, host, 1)) return w.heap.address + (uint32_t)(host - w.heap.host);
    for(const Window& other : w.others) {
        if(host_in(other, host, kLargestTransfer)) return other.address + (uint32_t)(host - other.host);
    }
    Window& made = w.others[w.next];
    made.address = kWindowsAddress + (uint32_t)(w.next * kWindowSize);
    made.host = host > kWindowLead ? host - kWindowLead : 0;
    made.size = kWindowSize;
    w.next = (w.next + 1) % kWindows;
    return made.address + (uint32_t)(host - made.host);
}

void modify_atomic32(uintptr_t address, uint32_t clear_bits, uint32_t set_bits) {
    // The bus lock is held across both halves, and interrupts (model
    // events) take it too: nothing comes in between.
    Bus& b = bus();
    std::lock_guard<std::recursive_mutex> guard(b.lock);
    write32(address, (read32(address) & ~clear_bits) | set_bits);
}

} // namespace regs::target
