// OCTOSPI1 and its I/O manager in indirect write mode: see octospi_model.h.

#include "targets/host/models/octospi_model.h"

#include "targets/host/models/gpdma_model.h"
#include "targets/host/models/gpio_model.h"
#include "targets/host/models/rcc_model.h"
#include "targets/host/regs/reg_bus_host.h"

#include "core/check.h"
#include "lib/kernel/port/host/kernel_host.h"
#include "targets/shared/regs/stm32u5_registers.h"

#include <algorithm>
#include <vector>

namespace {

using namespace stm32u5;

// Both OCTOSPI1 and the manager take a window of this many bytes on the register bus.
constexpr uint32_t kSize = 0x400;
// Feeds byte_ns: with PRESCALER 0 on two lines a byte takes 4 cycles, so 4 * 1 * 1000000000 /
// 160000000 = 25 ns.
constexpr uint64_t kKernelHz = 160000000;
constexpr uint8_t kAf = 10;
// lines_reach_chip needs all three pins in alternate function kAf before any byte counts as sent.
constexpr GpioModelPin kIo0 = gpio_model_pin('B', 1);
constexpr GpioModelPin kIo1 = gpio_model_pin('B', 0);
constexpr GpioModelPin kClk = gpio_model_pin('B', 10);
// Clock enables: OCTOSPI1 in AHB2ENR2 bit 4, the manager in AHB2ENR1 bit 21.
constexpr uint32_t kOctospiBit = 4;
constexpr uint32_t kManagerBit = 21;

// Keeps OCTOSPI1's registers, the time its queued bytes finish going out, and at most one pending
// DMA block; the manager's PCR1 and CR live here too, so lines_reach_chip can see them.
class OctospiModel : public RegModel {
public:
    const char* name() const override {
        return "OCTOSPI1";
    }

    void reset() override {
        // Cancelling first keeps a scheduled on_dma_done from firing into the cleared state.
        cancel_dma();
        cr_ = dcr1_ = dcr2_ = dcr3_ = dcr4_ = ccr_ = wccr_ = tcr_ = ir_ = ar_ = 0;
        dlr_ = 0;
        busy_until_ns_ = 0;
    }

    void reset_manager() {
        // Only PCR1 returns to zero here; the manager's CR keeps its value.
        pcr1_ = 0x00000000;
    }

    uint32_t read(uint32_t offset, unsigned width) override {
        // With the clock off every register reads 0, and DR and unknown offsets read 0 even while
        // it runs.
        if(!clocked()) return 0;
        uint32_t value = 0;
        switch(offset & ~3u) {
        case octospi::CR: value = cr_; break;
        case octospi::DCR1: value = dcr1_; break;
        case octospi::DCR2: value = dcr2_; break;
        case octospi::DCR3: value = dcr3_; break;
        case octospi::DCR4: value = dcr4_; break;
        case octospi::SR: value = sr(); break;
        case octospi::DLR: value = dlr_; break;
        case octospi::AR: value = ar_; break;
        case octospi::CCR: value = ccr_; break;
        case octospi::TCR: value = tcr_; break;
        case octospi::IR: value = ir_; break;
        case octospi::WCCR: value = wccr_; break;
        default: break;
        }
        if(width == 4) return value;
        // Narrow reads pick bytes out of the word: width 1 at CR + 2 returns bits 23 to 16. Width
        // 4 returns early because 1u << 32 is undefined.
        return (value >> (8 * (offset % 4))) & ((1u << (8 * width)) - 1);
    }

    void write(uint32_t offset, uint32_t value, unsigned width) override {
        if(!clocked()) return;
        // DR takes 8-, 16- or 32-bit writes. queue_time pushes the busy horizon even when send
        // then drops the bytes, so BUSY still shows for them.
        if(offset >= octospi::DR && offset < octospi::DR + 4) {
            uint8_t bytes[4];
            for(unsigned i = 0; i < width; i++) bytes[i] = (uint8_t)(value >> (8 * i));
            send(bytes, width, queue_time(width));
            return;
        }
        // Every register other than DR takes only word writes.
        tarn_check(width == 4);
        switch(offset) {
        case octospi::CR:
            // ABORT is never stored, so it never reads back; it drops the pending DMA block, but
            // bytes already queued keep busy_until_ns_ and BUSY.
            cr_ = value & ~octospi::kCrAbort;
            if(value & octospi::kCrAbort) cancel_dma();
            break;
        // The configuration registers ignore writes while busy(); AR is written at any time.
        case octospi::DCR1: if(!busy()) dcr1_ = value; break;
        case octospi::DCR2: if(!busy()) dcr2_ = value; break;
        case octospi::DCR3: if(!busy()) dcr3_ = value; break;
        case octospi::DCR4: if(!busy()) dcr4_ = value; break;
        case octospi::DLR: if(!busy()) dlr_ = value; break;
        case octospi::AR: ar_ = value; break;
        case octospi::CCR: if(!busy()) ccr_ = value; break;
        case octospi::TCR: if(!busy()) tcr_ = value; break;
        case octospi::IR: if(!busy()) ir_ = value; break;
        case octospi::WCCR: if(!busy()) wccr_ = value; break;
        default: break;
        }
    }

    // A DMA channel on request 40 started or stopped.
    void dma_request(uint32_t channel, bool ready) {
        // A stop only matters for the channel being served; a stop from another channel leaves the
        // block pending.
        if(!ready) {
            if(dma_event_ && channel == dma_channel_) cancel_dma();
            return;
        }
        // Requests arriving while the controller is off, unclocked or without DMAEN are ignored
        // and are not replayed later.
        if(!clocked() || !(cr_ & octospi::kCrEn) || !(cr_ & octospi::kCrDmaen)) return;
        // A new request replaces any pending block.
        cancel_dma();
        const GpdmaModelChannel ch = gpdma_model_channel(channel);
        // The block size is the channel's remaining byte count in BR1. A count of zero schedules
        // nothing.
        const uint32_t bytes = ch.br1 & gpdma::kBr1BndtMask;
        if(bytes == 0) return;
        dma_channel_ = channel;
        dma_bytes_ = bytes;
        // The block completes when its last byte has gone out after any bytes already queued.
        // queue_time also extends busy_until_ns_, so SR shows BUSY until then.
        dma_event_ = kernel_host_event_schedule(queue_time(bytes), on_dma_done, this);
    }

    void dma_done() {
        dma_event_ = 0;
        std::vector<uint8_t> bytes(dma_bytes_);
        // n, the count the DMA model actually moves, may be smaller than dma_bytes_; only n bytes
        // are sent. They are stamped with the current time, which is the end that queue_time gave.
        const uint32_t n = gpdma_model_move_block(dma_channel_, (uint32_t)(base::OCTOSPI1 + octospi::DR),
                                                  bytes.data(), dma_bytes_);
        stats_.dma_blocks++;
        send(bytes.data(), n, kernel_host_now_ns());
    }

    uint32_t manager_read(uint32_t offset) const {
        if(!manager_clocked()) return 0;
        // Only PCR1 and CR are backed; every other manager offset reads 0.
        return offset == octospim::PCR1 ? pcr1_ : offset == octospim::CR ? mcr_ : 0;
    }

    void manager_write(uint32_t offset, uint32_t value) {
        if(!manager_clocked()) return;
        if(offset == octospim::PCR1) pcr1_ = value;
        if(offset == octospim::CR) mcr_ = value;
    }

    // Public so the free functions below can set them and read them under the bus lock.
    OctospiModelListener listener_ = nullptr;
    void* listener_context_ = nullptr;
    OctospiModelStats stats_{};

private:
    static bool clocked() {
        return rcc_model_clock_on(rcc::AHB2ENR2, kOctospiBit);
    }
    static bool manager_clocked() {
        return rcc_model_clock_on(rcc::AHB2ENR1, kManagerBit);
    }
    bool busy() const {
        // Busy while a DMA block is pending, or while bytes written to DR are still going out.
        return dma_event_ != 0 || busy_until_ns_ > kernel_host_now_ns();
    }
    uint32_t sr() const {
        // FTF is always set: bytes are timed, not stored, so the FIFO never fills.
        uint32_t value = octospi::kSrFtf;
        if(busy()) value |= octospi::kSrBusy;
        return value;
    }
    uint32_t data_lines() const {
        // DMODE field codes 1 to 4 give 1, 2, 4 or 8 lines; 0 (no data phase) and codes above 4
        // give 0.
        switch((ccr_ & octospi::kCcrDmodeMask) >> 24) {
        case 1: return 1;
        case 2: return 2;
        case 3: return 4;
        case 4: return 8;
        default: return 0;
        }
    }
    uint64_t byte_ns() const {
        // No data phase is timed as one line. Integer division truncates: eight lines at PRESCALER
        // 0 give 1 * 1000000000 / 160000000 = 6 ns, not 6.25. Two lines at PRESCALER 1 give 4 * 2
        // * 1000000000 / 160000000 = 50 ns.
        const uint32_t lines = data_lines() ? data_lines() : 1;
        const uint64_t cycles = 8 / lines;
        return cycles * ((dcr2_ & octospi::kDcr2PrescalerMask) + 1) * 1000000000u / kKernelHz;
    }
    // When `count` bytes queued now will have gone out.
    uint64_t queue_time(uint32_t count) {
        const uint64_t now = kernel_host_now_ns();
        // Taking the later of the horizon and now keeps idle time from counting: horizon 1000, now
        // 1500, four bytes at 25 ns end at 1600.
        busy_until_ns_ = std::max(busy_until_ns_, now) + count * byte_ns();
        return busy_until_ns_;
    }
    bool lines_reach_chip() const {
        // Needs the manager's clock, port 1's clock enable in PCR1, and all three pins in
        // alternate function 10.
        return manager_clocked() && (pcr1_ & octospim::kPcrClken) && gpio_model_in_alternate(kIo0, kAf) &&
               gpio_model_in_alternate(kIo1, kAf) && gpio_model_in_alternate(kClk, kAf);
    }
    void send(const uint8_t* bytes, size_t count, uint64_t time_ns) {
        // Without EN, or in any mode but indirect write, bytes vanish and count neither as sent
        // nor as lost.
        if(!(cr_ & octospi::kCrEn) || ((cr_ & octospi::kCrFmodeMask) != 0)) return;
        // Only a two-line data phase reaching a listener delivers; anything else counts as lost.
        if(data_lines() != 2 || !lines_reach_chip() || !listener_) {
            stats_.bytes_lost += count;
            return;
        }
        stats_.bytes_sent += count;
        listener_(bytes, count, time_ns, listener_context_);
    }
    void cancel_dma() {
        // The id is cleared even when no event was pending, so busy() falls back to busy_until_ns_
        // alone.
        if(dma_event_) kernel_host_event_cancel(dma_event_);
        dma_event_ = 0;
    }
    static void on_dma_done(void* context) {
        // Runs from a kernel host event, so it takes the bus lock as register accesses have it.
        RegBusHostLock lock;
        static_cast<OctospiModel*>(context)->dma_done();
    }

    uint32_t cr_ = 0, dcr1_ = 0, dcr2_ = 0, dcr3_ = 0, dcr4_ = 0, ccr_ = 0, wccr_ = 0, tcr_ = 0, ir_ = 0, ar_ = 0;
    uint32_t dlr_ = 0;
    uint32_t pcr1_ = 0, mcr_ = 0;
    uint64_t busy_until_ns_ = 0;
    KernelHostEventId dma_event_ = 0;
    uint32_t dma_channel_ = 0;
    uint32_t dma_bytes_ = 0;
};

OctospiModel& model() {
    // Created on first use and never deleted.
    static OctospiModel* m = new OctospiModel();
    return *m;
}

// Only a front for the manager's window: its state is held by OctospiModel.
class ManagerModel : public RegModel {
public:
    const char* name() const override {
        return "OCTOSPIM";
    }
    void reset() override {
        model().reset_manager();
    }
    uint32_t read(uint32_t offset, unsigned width) override {
        // Offset rounded down to a word, then narrowed as OctospiModel::read does.
        const uint32_t value = model().manager_read(offset & ~3u);
        if(width == 4) return value;
        return (value >> (8 * (offset % 4))) & ((1u << (8 * width)) - 1);
    }
    void write(uint32_t offset, uint32_t value, unsigned width) override {
        tarn_check(width == 4);
        // The offset is passed unrounded, so only word writes at exactly PCR1 or CR store
        // anything.
        model().manager_write(offset, value);
    }
};

ManagerModel& manager() {
    static ManagerModel* m = new ManagerModel();
    return *m;
}

} // namespace

void octospi_model_set_listener(OctospiModelListener listener, void* context) {
    RegBusHostLock lock;
    model().listener_ = listener;
    model().listener_context_ = context;
}

OctospiModelStats octospi_model_stats(void) {
    RegBusHostLock lock;
    return model().stats_;
}

void octospi_model_attach(void) {
    reg_bus_host_attach(base::OCTOSPI1, kSize, &model());
    reg_bus_host_attach(octospim::kBase, kSize, &manager());
    // RCC calls these when the peripheral's reset bit goes from 0 to 1.
    rcc_model_add_reset_listener(rcc::AHB2RSTR2, kOctospiBit, [](void*) { model().reset(); }, nullptr);
    rcc_model_add_reset_listener(rcc::AHB2RSTR1, kManagerBit, [](void*) { manager().reset(); }, nullptr);
    // GPDMA tells this listener when a channel serving the OCTOSPI1 request starts or stops.
    gpdma_model_set_request_listener(
        gpdma::kRequestOctospi1, [](uint32_t channel, bool ready, void*) { model().dma_request(channel, ready); },
        nullptr);
}
