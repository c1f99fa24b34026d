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
//   In real time the host's clock moves by itself and nothing is charged.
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
    // The device time before which the register at `offset` cannot change
    // by itself (a status flag waiting for the end of a frame); 0 when the
    // model cannot tell, UINT64_MAX when nothing is on its way. Lets the
    // bus spend a polling loop's time in one step (see below).
    virtual uint64_t next_change_ns(uint32_t offset) {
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

// A polling loop: when a task reads the same register again and gets the
// same value, with no other access in between, and its model says when
// that register can next change, the read costs the device time up to that
// moment instead of one access; when the model cannot tell, at most
// REG_BUS_HOST_POLL_STEP_NS. The loop sees the change when it comes, as on
// the device, without the host spinning through every access of the wait.
// Interrupts that fall due in between are taken at their own time.
constexpr uint64_t REG_BUS_HOST_POLL_STEP_NS = 10000;
// A loop that also watches a deadline (the cycle counter's) says so before
// its next poll: the step stops there, so the loop sees its time run out
// when it does.
void reg_bus_host_poll_deadline(uint64_t at_ns);

// The device clock including what the accesses so far have spent and not
// yet handed to the kernel (models ask this instead of the kernel when they
// need the time of an access).
uint64_t reg_bus_host_now_ns(void);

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

// Accesses since the program started (benchmarks).
uint64_t reg_bus_host_access_count(void);

// Wires the board's models onto the bus: called once by the bus before the
// first access. Defined by the board (targets/host/models/board.cpp).
void reg_bus_host_board_init(void);
