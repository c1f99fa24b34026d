#pragma once

// Host-only: the register bus behind regs::read/write. Peripheral models
// attach to address ranges; every access of the hardware layer is handed
// to the model that owns its address. Used by the models, the simulator
// and tests; firmware modules never see it.
//
// - An access to an address no model owns is a crash of the simulated
//   device: the crash report names the address (exit status 3). It never
//   reads 0 silently.
// - Every access costs device time (a few bus cycles), so that a driver
//   polling a status flag sees the device clock move on, as on the device.
//   In real time the host's clock moves by itself and nothing is charged
//   to it, but the accesses' time is still spent as a busy wait on the
//   kernel port (outside interrupt context), so that a task polling a
//   register takes the interrupts that fall due meanwhile, as on the device.
// - Accesses are serialised: a model sees one access at a time, and a
//   model's own events (run in interrupt context) do not interleave with an
//   access in progress.

#include <stddef.h>
#include <stdint.h>

// A peripheral's registers.
class RegModel {
public:
    virtual ~RegModel() = default;
    // For crash reports and traces.
    virtual const char* name() const = 0;
    // An access of `width` bytes (1, 2 or 4) at `offset` from the start of
    // the model's range. The model answers as the peripheral would (a
    // narrow access of a 32-bit register sees its bytes in place).
    virtual uint32_t read(uint32_t offset, unsigned width) = 0;
    virtual void write(uint32_t offset, uint32_t value, unsigned width) = 0;
    // Back to the reset state (a new run of the device, a new test).
    virtual void reset() {
    }
    // Until what device time a read at `offset` would return what it
    // returns now, unless software writes to the model: UINT64_MAX when
    // only a write can change it, 0 when the model cannot tell (the
    // default). Lets a polling loop skip ahead (see the poll window below).
    virtual uint64_t stable_until(uint32_t offset) {
        (void)offset;
        return 0;
    }
};

// The model owns [base, base + size). Ranges must not overlap (fatal).
void reg_bus_host_attach(uintptr_t base, size_t size, RegModel* model);
void reg_bus_host_detach(RegModel* model);
// The model owning `address`, or null.
RegModel* reg_bus_host_find(uintptr_t address);

// Every attached model back to its reset state.
void reg_bus_host_reset_models(void);

// Device time per register access.
constexpr uint64_t REG_BUS_HOST_ACCESS_NS = 25;

// The device clock including what the accesses so far have spent and not
// yet handed to the kernel (models ask this instead of the kernel when they
// need the time of an access).
uint64_t reg_bus_host_now_ns(void);

// Whether accesses charge the device clock right now: the scheduler runs
// in virtual time and the caller is not in interrupt context.
bool reg_bus_host_charging(void);

// Held by every access. A model's own events (a byte arriving, a transfer
// ending) hold it while they change the model's registers, so that an
// access never sees a model half-way through a change.
class RegBusHostLock {
public:
    RegBusHostLock();
    ~RegBusHostLock();
    RegBusHostLock(const RegBusHostLock&) = delete;
    RegBusHostLock& operator=(const RegBusHostLock&) = delete;
};

// Memory for bus masters. The firmware hands a DMA controller 32-bit
// addresses (regs::memory_address); on the host those name windows onto
// host memory: the heap region is at the device's SRAM address
// (0x20000000), other memory (thread stacks, test buffers) gets a window
// of its own when its address is first asked for. A model moving `size`
// bytes at `address` gets the host memory back here; null when no window
// holds the whole range (the transfer error of a bus master reaching for
// nothing).
void* reg_bus_host_memory(uint32_t address, size_t size);

// The accesses of the calling thread since it last took the window: a
// driver that polls a status register while it watches the cycle counter
// makes the same reads, with the same results, between two reads of the
// counter, over and over. When none of them can change before
// `stable_until`, the loop would spin unchanged until then, and the cycle
// counter's model lets the device clock advance to just before that time
// instead of spinning through it (a busy wait on the cycle counter costs
// device time, not host time).
typedef struct {
    uint64_t stable_until; // the earliest stable_until of the reads
    uint32_t reads;
    uintptr_t signature; // of the addresses read and their values
    bool wrote;
} RegBusHostPollWindow;

// Returns the window and starts a new one; called by a model while it
// answers a read, which itself stays out of the new window.
RegBusHostPollWindow reg_bus_host_take_poll_window(void);

// A loop polling one register on its own (waiting forever, with no look at
// the cycle counter): when a task reads a register again and gets what it
// got the read before, with no access in between, the read costs the
// device time until the register can change (stable_until), or
// REG_BUS_HOST_POLL_STEP_NS when only a write could change it. The loop
// sees the change at the device time it would on the device, without the
// host spinning through the wait; interrupts that fall due meanwhile are
// taken at their own time, since the time is paid outside the bus lock.
constexpr uint64_t REG_BUS_HOST_POLL_STEP_NS = 10000;

// Accesses since the program started (benchmarks).
uint64_t reg_bus_host_access_count(void);

// Wires the board's models onto the bus: called once by the bus before the
// first access. Defined by the board (targets/host/models/board.cpp).
void reg_bus_host_board_init(void);
