// The SPI1 controller of the simulated chip and the chips on its lines:
// see spi_model.h.
//
// Frames are timed, not stepped: each access first brings the controller
// up to now (frames that have started shifting leave the FIFO, frames that
// have finished reach the chips), and one model event at the moment the
// FIFO will have drained does the same when software is not looking.

#include "targets/host/models/spi_model.h"

#include "targets/host/models/gpdma_model.h"
#include "targets/host/models/nvic_model.h"
#include "targets/host/models/rcc_model.h"
#include "targets/host/regs/reg_bus_host.h"

#include "core/check.h"
#include "lib/kernel/port/host/kernel_host.h"
#include "targets/shared/regs/stm32u5_interrupts.h"
#include "targets/shared/regs/stm32u5_registers.h"

#include <algorithm>
#include <deque>
#include <vector>

namespace {

using namespace stm32u5;

// Models two SPI controllers as register-bus devices that time their frames instead of stepping
// them. Each register access first calls advance with the current device time. That moves frames
// whose start has come from the transmit FIFO into the shift slot, and hands finished frames to
// the attached chips through deliver, which also fills the receive FIFO in full duplex.
// schedule_drain keeps one kernel event per controller set for the moment the queue will be empty,
// so frames reach the chips even when software is not accessing the registers. After every access
// or event, update_line recomputes the interrupt level from SR and IER.
constexpr uint32_t kSize = 0x400;
// Capacity of each FIFO in bytes, not frames: it holds 16 frames of 8 bits or 8 frames of 16 bits.
constexpr uint32_t kFifoBytes = 16;
// Kernel clocks (CCIPR1 SPIxSEL): the bus clock and SYSCLK as the board runs
// them, HSI16, MSIK.
constexpr uint64_t kKernelHz[] = {160000000, 160000000, 16000000, 4000000};

// Everything that differs between the two controllers. enr and bit gate register access, sel_shift
// picks the kernel clock, and the pin fields with their alternate functions decide whether frames
// reach the chips.
struct SpiConfig {
    const char* name;
    uintptr_t base;
    uintptr_t enr;
    uintptr_t rstr;
    uint32_t bit;
    uint32_t irq;
    GpioModelPin sck;
    uint8_t sck_af;
    GpioModelPin mosi;
    uint8_t mosi_af;
    uint32_t sel_shift; // SPIxSEL in CCIPR1
};

// SPI1: SCK PA5, MOSI PA7 (AF5), clock APB2ENR bit 12, SPI1SEL bits 21:20.
// SPI2: SCK PB13 (AF5), MOSI PC1 (AF3), clock APB1ENR1 bit 14, SPI2SEL bits 17:16.
const SpiConfig kSpi1{"SPI1", base::SPI1, rcc::APB2ENR, rcc::APB2RSTR, 12, irq::SPI1, gpio_model_pin('A', 5), 5,
                      gpio_model_pin('A', 7), 5, 20};
const SpiConfig kSpi2{"SPI2", base::SPI2, rcc::APB1ENR1, rcc::APB1RSTR1, 14, irq::SPI2, gpio_model_pin('B', 13), 5,
                      gpio_model_pin('C', 1), 3, 16};

constexpr uint32_t kCfg1Reset = 0x00070007;
// IER enable bits that update_line pairs with the matching status flags.
constexpr uint32_t kIerTxpIe = 1u << 1;
constexpr uint32_t kIerRxpIe = 1u << 0;
constexpr uint32_t kIerEotIe = 1u << 3;
constexpr uint32_t kIerOvrIe = 1u << 6;
constexpr uint32_t kIerModfIe = 1u << 9;

// A chip on a bus, with the two GPIO pins whose levels go into every frame it receives; the model
// never deletes the device.
struct Attached {
    SpiModelDevice* device;
    GpioModelPin cs;
    GpioModelPin dc;
};

class SpiModel : public RegModel {
public:
    explicit SpiModel(const SpiConfig& config) : config_(config) {
        reset_registers();
    }

    const char* name() const override {
        return config_.name;
    }

    // Bytes a DMA channel paced by a trigger has written into TXDR: each
    // left before the next came (a trigger period is far longer than a
    // frame), so they reach the chips one frame each, in order.
    void dma_block(const uint8_t* bytes, uint32_t count) {
        // DMA bytes count only while the controller is started as master; otherwise they are
        // dropped. sent_ is not advanced, so these frames never raise EOT.
        if(!started() || !(cfg2_ & spi::kCfg2Master)) return;
        for(uint32_t i = 0; i < count; i++) {
            shifting_ = bytes[i];
            deliver(shifting_);
        }
    }

    void reset() override {
        reset_registers();
        // All flags and IER are zero after the reset, so this drops the interrupt line if it was
        // up.
        update_line();
    }

    uint32_t read(uint32_t offset, unsigned width) override {
        // With the peripheral clock off, every register reads 0 and time is not advanced.
        if(!clock_on()) return 0;
        // Brings the FIFOs and flags up to now, so SR and RXDR reflect frames finished since the
        // last access.
        advance(now());
        // Byte and halfword reads of a register are served from its aligned word.
        const uint32_t o = offset & ~3u;
        uint32_t value = 0;
        switch(o) {
        case spi::CR1:
            value = cr1_;
            break;
        case spi::CR2:
            value = cr2_;
            break;
        case spi::CFG1:
            value = cfg1_;
            break;
        case spi::CFG2:
            value = cfg2_;
            break;
        case spi::IER:
            value = ier_;
            break;
        case spi::SR:
            value = sr();
            break;
        case spi::RXDR:
            value = read_rxdr(width);
            break;
        default:
            break;
        }
        // Reading RXDR can clear RXP, so the line is recomputed after the read.
        update_line();
        // RXDR already packs frames to the access width. Other narrow reads pick their lane: a
        // 1-byte read at CFG1+2 returns (cfg1_ >> 16) & 0xFF.
        if(o == spi::RXDR || width == 4) return value;
        return (value >> (8 * (offset % 4))) & ((1u << (8 * width)) - 1);
    }

    void write(uint32_t offset, uint32_t value, unsigned width) override {
        if(!clock_on()) return;
        const uint64_t t = now();
        advance(t);
        // TXDR accepts 8, 16 and 32-bit writes; every other register is written as a full word.
        if(offset == spi::TXDR) {
            write_txdr(value, width, t);
        } else {
            tarn_check(width == 4);
            switch(offset) {
            case spi::CR1:
                write_cr1(value, t);
                break;
            case spi::CR2:
                // CR2, CFG1 and CFG2 ignore writes while SPE is set, and only the TSIZE field of
                // CR2 is stored.
                if(!enabled()) cr2_ = value & spi::kCr2TsizeMask;
                break;
            case spi::CFG1:
                if(!enabled()) cfg1_ = value;
                break;
            case spi::CFG2:
                if(!enabled()) cfg2_ = value;
                break;
            case spi::IER:
                // IER takes writes at any time; new enables reach the line through update_line
                // below.
                ier_ = value;
                break;
            case spi::IFCR:
                // Each IFCR bit clears only its own flag; zero bits leave flags alone.
                if(value & spi::kIfcrEotc) eot_ = false;
                if(value & spi::kIfcrOvrc) ovr_ = false;
                if(value & spi::kIfcrModfc) modf_ = false;
                break;
            default:
                break;
            }
        }
        update_line();
    }

    // The model event: the FIFO should have drained by now.
    void drained() {
        // Cleared first because this event has already run, so reset_registers or schedule_drain
        // must not cancel it.
        event_ = 0;
        // Frames ending by now finish, possibly raising EOT or OVR, which update_line then
        // reports.
        advance(kernel_host_now_ns());
        update_line();
    }

    // Public so the attach and detach functions can edit it; deliver offers each frame to the
    // chips in this order.
    std::vector<Attached> devices_;

private:
    // A transmit frame and the device time it was written; it cannot start shifting before that
    // time.
    struct Queued {
        uint32_t data;
        uint64_t written_ns;
    };

    bool clock_on() const {
        return rcc_model_clock_on(config_.enr, config_.bit);
    }

    // The device clock. Not the bus's own view (reg_bus_host_now_ns): asking
    // it enters the kernel, which costs a task device time of its own; the
    // accesses it would add are below a microsecond.
    static uint64_t now() {
        return kernel_host_now_ns();
    }

    bool enabled() const {
        return cr1_ & spi::kCr1Spe;
    }
    // CSTART counts only together with SPE; write_cr1 clears CSTART whenever SPE is clear.
    bool started() const {
        return enabled() && (cr1_ & spi::kCr1CStart);
    }
    // DSIZE holds the frame size minus one: a field of 7 gives 8-bit frames.
    uint32_t bits() const {
        return (cfg1_ & spi::kCfg1DsizeMask) + 1;
    }
    uint32_t frame_bytes() const {
        // Bytes one frame takes in a FIFO, rounded up: 8 bits take 1, 12 bits take 2, 17 bits take
        // 3.
        return (bits() + 7) / 8;
    }
    uint32_t comm() const {
        // COMM field; 0 is full duplex, the only mode in which finish_frame fills the receive
        // FIFO.
        return (cfg2_ & spi::kCfg2CommMask) >> 17;
    }
    uint32_t packet_bytes() const {
        // Packet size in bytes for TXP and RXP: FTHLV + 1 frames. FTHLV 3 with 8-bit frames gives
        // 4 bytes.
        return (((cfg1_ & spi::kCfg1FthlvMask) >> 5) + 1) * frame_bytes();
    }
    uint64_t frame_ns() const {
        // The kernel clock is chosen by the two SPIxSEL bits and read at each call, so a clock
        // change applies to frames started afterwards.
        const uint64_t hz = kKernelHz[(rcc_model_read(rcc::CCIPR1::address) >> config_.sel_shift) & 3];
        // Baud divider 2^(MBR+1): MBR 0 divides by 2 and MBR 7 by 256.
        const uint64_t divider = 2ull << ((cfg1_ & spi::kCfg1MbrMask) >> 28);
        // Example: 8 bits, MBR 2 (divider 8) at 160 MHz gives 8 * 8 * 1e9 / 160e6 = 400 ns a
        // frame, truncated to whole nanoseconds.
        return bits() * divider * 1000000000ull / hz;
    }

    void reset_registers() {
        // A pending drain event is cancelled so it cannot run against reset state.
        if(event_) kernel_host_event_cancel(event_);
        event_ = 0;
        cr1_ = cr2_ = cfg2_ = ier_ = 0;
        cfg1_ = kCfg1Reset;
        flush();
        eot_ = ovr_ = modf_ = false;
    }

    void flush() {
        tx_.clear();
        rx_.clear();
        // The frame in the shift slot is forgotten too, so its data never reaches the chips.
        in_flight_ = false;
        shift_end_ns_ = 0;
        sent_ = 0;
    }

    uint32_t sr() const {
        uint32_t value = 0;
        // TXP needs room for a whole packet. With 8-bit frames, 13 queued and a 4-byte packet,
        // only 3 bytes are free, so TXP is clear.
        if((kFifoBytes - tx_.size() * frame_bytes()) >= packet_bytes()) value |= spi::kSrTxp;
        if(rx_.size() * frame_bytes() >= packet_bytes()) value |= spi::kSrRxp;
        if((value & spi::kSrTxp) && (value & spi::kSrRxp)) value |= spi::kSrDxp;
        if(eot_) value |= spi::kSrEot;
        if(ovr_) value |= spi::kSrOvr;
        if(modf_) value |= spi::kSrModf;
        // TXC also needs the shift slot empty, so it rises only after advance has passed the last
        // frame's end.
        if(tx_.empty() && !in_flight_) value |= spi::kSrTxc;
        return value;
    }

    void update_line() {
        const uint32_t s = sr();
        // TXP raises the line only while SPE is set, because TXP reads as set on a disabled
        // controller with an empty FIFO. The other flags count whatever SPE is.
        const bool level = ((ier_ & kIerTxpIe) && (s & spi::kSrTxp) && enabled()) ||
                           ((ier_ & kIerRxpIe) && (s & spi::kSrRxp)) || ((ier_ & kIerEotIe) && eot_) ||
                           ((ier_ & kIerOvrIe) && ovr_) || ((ier_ & kIerModfIe) && modf_);
        // The NVIC is called only when the level changes.
        if(level != line_) {
            line_ = level;
            nvic_model_set_line(config_.irq, level);
        }
    }

    void write_cr1(uint32_t value, uint64_t t) {
        const bool was_enabled = enabled();
        const bool was_started = started();
        cr1_ = value;
        if(!enabled()) {
            // Disabled: the controller stops, the FIFOs are flushed.
            cr1_ &= ~spi::kCr1CStart;
            // The FIFOs are flushed only when SPE actually falls; a further write with SPE clear
            // changes nothing else.
            if(was_enabled) flush();
            return;
        }
        // The mode-fault check runs only on the step from disabled to enabled, not on later CR1
        // writes.
        if(!was_enabled) {
            // A master whose slave-select input is active is in conflict
            // with another master.
            const bool master = cfg2_ & spi::kCfg2Master;
            if(master && (cfg2_ & spi::kCfg2Ssm) && !(cr1_ & spi::kCr1Ssi)) {
                modf_ = true;
                cr1_ &= ~(spi::kCr1Spe | spi::kCr1CStart);
                cfg2_ &= ~spi::kCfg2Master;
                return;
            }
        }
        // A controller that is not a master cannot start: CSTART is dropped unless MASTER is set.
        if(!(cfg2_ & spi::kCfg2Master)) cr1_ &= ~spi::kCr1CStart;
        if(started() && !was_started) {
            // advance starts no frame before start_ns_, so frames queued before CSTART wait for
            // it; sent_ restarts the TSIZE count.
            start_ns_ = t;
            sent_ = 0;
            // Frames queued while enabled but not started get their drain event now.
            schedule_drain(t);
        }
    }

    void write_txdr(uint32_t value, unsigned width, uint64_t t) {
        // TXDR writes while SPE is clear are dropped.
        if(!enabled()) return;
        // Frames per access: a 32-bit write pushes 4 frames of 8 bits or 2 of 16 bits; an access
        // narrower than a frame still pushes one.
        const uint32_t frames = std::max(1u, width / frame_bytes());
        // All or nothing: if the whole access does not fit, none of its frames are queued.
        if((kFifoBytes - tx_.size() * frame_bytes()) < frames * frame_bytes()) return; // lost
        const uint32_t mask = bits() >= 32 ? 0xFFFFFFFFu : (1u << bits()) - 1;
        for(uint32_t i = 0; i < frames; i++) {
            // Frames are taken from the low bytes up, each masked to the frame size: 0x11223344
            // with 8-bit frames queues 0x44, 0x33, 0x22, 0x11.
            tx_.push_back(Queued{(value >> (8 * frame_bytes() * i)) & mask, t});
        }
        // Called even when not started; schedule_drain then returns without scheduling.
        schedule_drain(t);
    }

    uint32_t read_rxdr(unsigned width) {
        // Pops up to as many frames as the access holds; frames missing from an empty FIFO read as
        // 0.
        const uint32_t frames = std::max(1u, width / frame_bytes());
        uint32_t value = 0;
        for(uint32_t i = 0; i < frames && !rx_.empty(); i++) {
            // Frames fill from the low bytes up, matching write_txdr.
            value |= rx_.front() << (8 * frame_bytes() * i);
            rx_.pop_front();
        }
        return value;
    }

    // Frames that have started by `t` leave the FIFO; those that have ended
    // reach the chips.
    void advance(uint64_t t) {
        // Finishes the frame in the slot if its end has passed, then starts the next queued frame
        // if its start time has come. It repeats until the slot is busy beyond t or nothing can
        // start. A controller stopped by EOT leaves the rest queued.
        while(true) {
            if(in_flight_ && shift_end_ns_ <= t) finish_frame();
            if(in_flight_ || tx_.empty() || !started()) return;
            // A frame starts at the latest of the previous frame's end, its own write time and the
            // CSTART time. Example: previous end 1000, written 1200, CSTART 500: it starts at
            // 1200.
            const uint64_t start = std::max({shift_end_ns_, tx_.front().written_ns, start_ns_});
            if(start > t) return;
            shifting_ = tx_.front().data;
            tx_.pop_front();
            in_flight_ = true;
            // frame_ns is read at the start, so a frame keeps its length if the clock changes
            // while it shifts.
            shift_end_ns_ = start + frame_ns();
        }
    }

    void finish_frame() {
        in_flight_ = false;
        // The chips get the frame at its end time; their reply is the received frame.
        const uint32_t in = deliver(shifting_);
        if(comm() == 0) {
            // If one more frame would pass 16 bytes, the incoming frame is dropped and OVR is set;
            // the FIFO keeps its earlier frames.
            if(rx_.size() * frame_bytes() + frame_bytes() > kFifoBytes) {
                ovr_ = true;
            } else {
                rx_.push_back(in);
            }
        }
        sent_++;
        const uint32_t tsize = cr2_ & spi::kCr2TsizeMask;
        // TSIZE 0 means no end. With TSIZE 4, the fourth frame since CSTART raises EOT, and
        // clearing CSTART stops further frames from starting.
        if(tsize && sent_ >= tsize) {
            eot_ = true;
            cr1_ &= ~spi::kCr1CStart;
        }
    }

    // A frame on the lines: what the chips shifted back.
    uint32_t deliver(uint32_t data) {
        // Starts from all ones masked to the frame size, the idle MISO level, and ANDs in each
        // chip's reply, so any chip driving a 0 pulls that bit low. With no chips, or with the
        // pins outside their alternate functions, the controller receives all ones.
        uint32_t in = bits() >= 32 ? 0xFFFFFFFFu : (1u << bits()) - 1;
        if(gpio_model_in_alternate(config_.sck, config_.sck_af) && gpio_model_in_alternate(config_.mosi, config_.mosi_af)) {
            for(const Attached& a : devices_) {
                // Every attached chip gets the frame whatever its chip-select level; the level is
                // passed so the chip decides.
                SpiModelFrame frame{data, (uint8_t)bits(), (cfg2_ & spi::kCfg2LsbFrst) != 0,
                                    (cfg2_ & spi::kCfg2Cpol) != 0, (cfg2_ & spi::kCfg2Cpha) != 0,
                                    gpio_model_level(a.cs), gpio_model_level(a.dc)};
                in &= a.device->frame(frame);
            }
        }
        return in;
    }

    // One event at the moment everything queued will have left.
    void schedule_drain(uint64_t t) {
        // Nothing shifts until started, so no event is set; write_cr1 schedules one when CSTART
        // rises.
        if(!started()) return;
        // Queued frames follow the frame in the slot, and start no earlier than now or the CSTART
        // time. Example: slot ends at 5000, now 4000, 3 frames of 400 ns: the event is at 6200.
        const uint64_t from = std::max(in_flight_ ? shift_end_ns_ : 0, std::max(t, start_ns_));
        const uint64_t at = from + tx_.size() * frame_ns();
        // One drain event per controller: any earlier one is replaced.
        if(event_) kernel_host_event_cancel(event_);
        event_ = kernel_host_event_schedule(at, on_drained, this);
    }

    static void on_drained(void* context) {
        // The event runs outside a register access, so it takes the bus lock itself.
        RegBusHostLock lock;
        static_cast<SpiModel*>(context)->drained();
    }

    SpiConfig config_;
    uint32_t cr1_ = 0, cr2_ = 0, cfg1_ = kCfg1Reset, cfg2_ = 0, ier_ = 0;
    bool eot_ = false, ovr_ = false, modf_ = false;
    std::deque<Queued> tx_;
    std::deque<uint32_t> rx_;
    bool in_flight_ = false;
    // Data of the frame in the shift slot, meaningful while in_flight_ is set.
    uint32_t shifting_ = 0;
    // End time of the current or last frame; 0 after a flush.
    uint64_t shift_end_ns_ = 0;
    // Time CSTART last rose; no frame starts before it.
    uint64_t start_ns_ = 0;
    // Frames finished since CSTART rose, compared with TSIZE.
    uint32_t sent_ = 0;
    // Last level passed to the NVIC, so only changes are sent.
    bool line_ = false;
    // Pending drain event, 0 when none.
    KernelHostEventId event_ = 0;
};

SpiModel& spi1() {
    // Created on first use and never deleted, so the drain event's context pointer stays valid.
    static SpiModel* instance = new SpiModel(kSpi1);
    return *instance;
}

SpiModel& spi2() {
    static SpiModel* instance = new SpiModel(kSpi2);
    return *instance;
}

SpiModel& model_of(SpiModelBus bus) {
    // Any value other than Spi2 selects SPI1.
    return bus == SpiModelBus::Spi2 ? spi2() : spi1();
}

} // namespace

void spi_model_attach_device(SpiModelBus bus, SpiModelDevice* device, GpioModelPin cs, GpioModelPin dc) {
    RegBusHostLock lock;
    tarn_check(device);
    // The same device may be added more than once and then receives each frame once per entry.
    model_of(bus).devices_.push_back(Attached{device, cs, dc});
}

void spi_model_detach_device(SpiModelBus bus, SpiModelDevice* device) {
    RegBusHostLock lock;
    auto& devices = model_of(bus).devices_;
    // Removes every entry for this device, whatever its pins.
    devices.erase(std::remove_if(devices.begin(), devices.end(), [device](const Attached& a) { return a.device == device; }),
                  devices.end());
}

void spi_model_attach_device(SpiModelDevice* device, GpioModelPin cs, GpioModelPin dc) {
    spi_model_attach_device(SpiModelBus::Spi1, device, cs, dc);
}

void spi_model_detach_device(SpiModelDevice* device) {
    spi_model_detach_device(SpiModelBus::Spi1, device);
}

void spi_model_attach(void) {
    reg_bus_host_attach(base::SPI1, kSize, &spi1());
    reg_bus_host_attach(base::SPI2, kSize, &spi2());
    // A clock-controller reset of either controller restores its registers and flushes its FIFOs.
    rcc_model_add_reset_listener(rcc::APB2RSTR, kSpi1.bit, [](void*) { spi1().reset(); }, nullptr);
    rcc_model_add_reset_listener(rcc::APB1RSTR1, kSpi2.bit, [](void*) { spi2().reset(); }, nullptr);
    // DMA writes to each TXDR arrive as whole blocks; the time argument is ignored and the bytes
    // go straight to dma_block.
    gpdma_model_set_block_sink((uint32_t)(base::SPI1 + spi::TXDR),
                               [](const uint8_t* b, uint32_t n, uint64_t, void*) { spi1().dma_block(b, n); }, nullptr);
    gpdma_model_set_block_sink((uint32_t)(base::SPI2 + spi::TXDR),
                               [](const uint8_t* b, uint32_t n, uint64_t, void*) { spi2().dma_block(b, n); }, nullptr);
}
