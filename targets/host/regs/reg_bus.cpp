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

// Whether the clock is virtual. Asking the kernel port takes its lock, and
// a polling driver asks on every access; the answer changes only before
// the scheduler starts (or when the kernel is reset for a new test run),
// so it is looked up again each time accesses are paid for and in between
// taken as it was. -1: not looked up yet. The kernel itself is never
// asked: a kernel entry may switch tasks, and models ask for the time with
// the bus lock held.
std::atomic<int> virtual_clock{-1};

bool look_up_virtual_clock() {
    const bool runs = kernel_host_get_time_mode() == KernelHostTimeVirtual;
    virtual_clock.store(runs ? 1 : 0, std::memory_order_relaxed);
    return runs;
}

// Whether accesses charge the device clock: virtual time, outside
// interrupt context.
bool charging_possible() {
    if(kernel_host_in_isr()) return false;
    const int known = virtual_clock.load(std::memory_order_relaxed);
    return known < 0 ? look_up_virtual_clock() : known == 1;
}

thread_local RegBusHostPollWindow window = {UINT64_MAX, 0, 0, false};
// The read in progress took the window: it is the loop's clock, not one of
// the reads the loop waits on, and stays out of the next window.
thread_local bool window_taken_by_read = false;

// The last read, to recognise a loop polling one register on its own.
thread_local uintptr_t poll_address = 0;
thread_local uint32_t poll_value = 0;
// The device time of the access in progress (0: none), for the models.
thread_local uint64_t access_now = 0;

// Hands the time spent to the kernel port, which runs the interrupts that
// fall due meanwhile: never with the bus lock held.
void pay(bool all) {
    if(unpaid_ns == 0 || (!all && unpaid_ns < kPayEveryNs)) return;
    if(kernel_host_in_isr()) {
        unpaid_ns = 0;
        return;
    }
    if(!look_up_virtual_clock()) {
        // Real time: the clock follows the host's and models ask it, not
        // this account. But a task that polls a register (a transmit FIFO
        // with room) calls no kernel function, and only a wait on the
        // kernel port takes the interrupts and model events that fall due
        // meanwhile: without one the loop never sees what they change, and
        // once the clock stands at its cap (the earliest pending deadline
        // plus a little) it would read the same flags for ever. So the
        // accesses' time is spent as a busy wait there too, as on the
        // device, where the loop is interrupted and its accesses take time
        // with interrupts masked as well.
        const uint64_t ns = unpaid_ns;
        unpaid_ns = 0;
        if(kernel_host_scheduler_running()) kernel_host_busy_wait_ns(ns);
        return;
    }
    // Before the device clock starts there is nothing to pay into: the
    // time stays owed, so that what models see of it keeps moving forward.
    if(kernel_host_now_ns() == 0) return;
    const uint64_t ns = unpaid_ns;
    unpaid_ns = 0;
    kernel_host_busy_wait_ns(ns);
}

void charge() {
    accesses.fetch_add(1, std::memory_order_relaxed);
    unpaid_ns += REG_BUS_HOST_ACCESS_NS;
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

// The time of an access, asked once: models ask it often while they act.
class AccessTime {
public:
    AccessTime() : outer_(access_now == 0) {
        if(outer_) access_now = reg_bus_host_now_ns();
    }
    ~AccessTime() {
        if(outer_) access_now = 0;
    }

private:
    bool outer_;
};

// A task reading one register again and getting what it got the read
// before, with no access in between: a loop polling it on its own. The
// time until the register can change is spent in one step (see
// reg_bus_host.h).
void poll_step(const Range* r, uint32_t offset, uintptr_t address, uint32_t value) {
    const bool again = address == poll_address && value == poll_value;
    poll_address = address;
    poll_value = value;
    if(!again || !charging_possible()) return;
    uint64_t until = r->model->stable_until(offset);
    if(until == 0) return;
    const uint64_t now = reg_bus_host_now_ns();
    if(until == UINT64_MAX) until = now + REG_BUS_HOST_POLL_STEP_NS;
    if(until > now) unpaid_ns += until - now;
}

// One access with the bus lock held; the time is paid by the caller once
// the lock is released.
uint32_t read_locked(Bus& b, uintptr_t address, unsigned width) {
    charge();
    const Range* r = find_locked(b, address);
    if(!r || address + width > r->end) no_device(address, false, width);
    AccessTime time;
    const uint32_t offset = (uint32_t)(address - r->base);
    const uint64_t stable = r->model->stable_until(offset);
    const uint32_t value = r->model->read(offset, width);
    if(window_taken_by_read) {
        window_taken_by_read = false;
        poll_address = 0;
    } else {
        if(stable < window.stable_until) window.stable_until = stable;
        window.reads++;
        window.signature = (window.signature * 31 + address) * 31 + value;
        poll_step(r, offset, address, value);
    }
    return value;
}

void write_locked(Bus& b, uintptr_t address, uint32_t value, unsigned width) {
    charge();
    const Range* r = find_locked(b, address);
    if(!r || address + width > r->end) no_device(address, true, width);
    AccessTime time;
    window.wrote = true;
    poll_address = 0;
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

uint32_t bus_read(uintptr_t address, unsigned width) {
    uint32_t value;
    {
        Bus& b = bus();
        std::lock_guard<std::recursive_mutex> guard(b.lock);
        value = read_locked(b, address, width);
    }
    pay(false);
    return value;
}

void bus_write(uintptr_t address, uint32_t value, unsigned width) {
    {
        Bus& b = bus();
        std::lock_guard<std::recursive_mutex> guard(b.lock);
        write_locked(b, address, value, width);
    }
    pay(false);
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
    if(access_now) return access_now;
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
    {
        Bus& b = bus();
        std::lock_guard<std::recursive_mutex> guard(b.lock);
        write_locked(b, address, (read_locked(b, address, 4) & ~clear_bits) | set_bits, 4);
    }
    pay(false);
}

} // namespace regs::target
