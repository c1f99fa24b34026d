// The SDMMC1 controller of the simulated chip: see sdmmc_model.h.
//
// The model is a timeline: the command path, the data path and the card's
// busy signal each have the device time of their next step. Every register
// access first brings the model up to the access's time (so a driver that
// polls a flag, even from an interrupt handler, sees the transfer move on
// as device time passes), and a kernel event at the earliest next step
// keeps the interrupt line on time when nobody polls.

#include "targets/host/models/sdmmc_model.h"

#include "targets/host/models/nvic_model.h"
#include "targets/host/models/rcc_model.h"
#include "targets/host/regs/reg_bus_host.h"

#include "lib/kernel/port/host/kernel_host.h"
#include "targets/shared/regs/stm32u5_interrupts.h"
#include "targets/shared/regs/stm32u5_registers.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

namespace {

using namespace stm32u5;
using namespace stm32u5::sdmmc;
using card_model::DataStatus;

// Marks a step that is not scheduled. after() saturates to it, so sums of times never wrap, and
// the minimum over the three step times only picks it when nothing is pending.
constexpr uint64_t kNever = UINT64_MAX;
// Clocks from the end of a command to the start of its response (NCR is 2
// to 64; cards answer early).
constexpr uint64_t kNcrClocks = 8;
// A response that does not start within 64 clocks never comes.
constexpr uint64_t kResponseTimeoutClocks = 64;
// Clocks between a write command's response and the data (NWR), and for
// the card's CRC status token after a block.
constexpr uint64_t kNwrClocks = 2;
// After a written block, the card's CRC status token ends this many clocks later. The card's busy
// time and the write time-out are both measured from that point.
constexpr uint64_t kCrcStatusClocks = 8;
// Bytes the FIFO moves at a time when software reads it (half of it).
constexpr uint32_t kFifoChunk = kFifoWords * 2;

// The clock controller's registers the kernel clock depends on.
constexpr uint32_t kRccCr = 0x000;
// These offsets are read live from the clock controller's model on every clock computation, so a
// PLL or source change shows up in the next card_hz() or clocks() call.
constexpr uint32_t kRccPll1Cfgr = 0x028;
constexpr uint32_t kRccPll1Divr = 0x034;
constexpr uint32_t kRccCcipr1 = 0x0E0;
constexpr uint32_t kRccCcipr2 = 0x0E4;
constexpr uint32_t kCrHsi48On = 1u << 12;
constexpr uint32_t kCrPll1On = 1u << 24;
constexpr uint32_t kPll1CfgrPEn = 1u << 16;
constexpr uint32_t kPll1CfgrQEn = 1u << 17;
constexpr uint32_t kCcipr1IclkSelShift = 26;
constexpr uint32_t kSdmmc1EnableBit = 27; // AHB2ENR1

// The board's oscillators.
constexpr uint64_t kHseHz = 16000000;
constexpr uint64_t kHsi16Hz = 16000000;
constexpr uint64_t kMsisHz = 4000000;
constexpr uint64_t kHsi48Hz = 48000000;

// Registers live in the fields below. Each timed step of the command path, the data path and the
// D0 busy signal is held as an absolute device time. Accesses and kernel events first call sync()
// and then finish_access().
class SdmmcModel : public RegModel {
public:
    // reset() sets every register and state machine to its idle value before the first access.
    SdmmcModel() {
        reset();
    }

    const char* name() const override {
        return "SDMMC1";
    }

    // Also runs on a clock controller reset. The attached card, the statistics and the accounting
    // time survive. The interrupt line is dropped and any pending kernel event is cancelled.
    void reset() override {
        cancel_event();
        power_ = clkcr_ = argr_ = cmdr_ = respcmd_ = 0;
        std::fill(std::begin(resp_), std::end(resp_), 0u);
        dtimer_ = dlen_ = dctrl_ = dcount_ = star_ = mask_ = acktimer_ = 0;
        idmactrl_ = idmabsize_ = idmabase_ = idmala_ = idmaba_ = 0;
        cpsm_ = Cpsm::Idle;
        dpsm_ = Dpsm::Idle;
        cpsm_at_ = dpsm_at_ = busy_at_ = kNever;
        fifo_.clear();
        active_ = false;
        set_line(false);
    }

    // An unclocked peripheral reads 0 and does not advance. Any word inside the FIFO window pops
    // one word. Sub-word reads shift the aligned word, e.g. offset 0x06 with width 2 returns bits
    // 16 to 31. Width 4 returns early because 1u << 32 cannot be formed.
    uint32_t read(uint32_t offset, unsigned width) override {
        if(!clocked()) return 0;
        sync(reg_bus_host_now_ns());
        uint32_t value = 0;
        const uint32_t o = offset & ~3u;
        if(o >= FIFOR && o < FIFOR + kFifoWords * 4) {
            value = pop_fifo();
        } else {
            value = register_value(o);
        }
        finish_access();
        if(width == 4) return value;
        return (value >> (8 * (offset % 4))) & ((1u << (8 * width)) - 1);
    }

    void write(uint32_t offset, uint32_t value, unsigned width) override {
        (void)width; // the registers take word writes
        if(!clocked()) return;
        const uint64_t now = reg_bus_host_now_ns();
        // Steps due before this write run under the old register values first.
        sync(now);
        const uint32_t o = offset & ~3u;
        switch(o) {
        case POWER:
            power_ = value & 0x1F;
            // Leaving the power-on state aborts both state machines and drops D0 busy.
            if((power_ & kPowerPwrCtrlMask) != kPowerPwrCtrlOn) stop_everything();
            break;
        case CLKCR:
            // Only while neither state machine runs.
            if(cpsm_ == Cpsm::Idle && dpsm_ == Dpsm::Idle) clkcr_ = value & 0x003FD3FFu;
            // The statistics are refreshed even when the write was refused.
            stats_.card_clock_hz = card_hz();
            stats_.bus_width = bus_width();
            stats_.ddr = (clkcr_ & kClkcrDdr) != 0;
            break;
        case ARGR:
            if(cpsm_ == Cpsm::Idle) argr_ = value;
            break;
        case CMDR:
            if(cpsm_ == Cpsm::Idle) {
                cmdr_ = value & 0x0001FFFFu;
                // A CMDR write while a command runs is dropped. With CPSMEN set, the command
                // starts at the write's time.
                if(cmdr_ & kCmdrCpsmEn) start_command(now);
            }
            break;
        case DTIMER:
            if(dpsm_ == Dpsm::Idle) dtimer_ = value;
            break;
        case DLENR:
            if(dpsm_ == Dpsm::Idle) dlen_ = value & kDlenrMask;
            break;
        case DCTRL:
            // The FIFO reset takes effect even during a transfer. While the data path runs, only
            // the FIFORST bit of the written value is kept.
            if(value & kDctrlFifoRst) fifo_.clear();
            if(dpsm_ == Dpsm::Idle) {
                dctrl_ = value & 0x3FFFu;
                if(dctrl_ & kDctrlDtEn) {
                    // A data transfer without a command (not for memory cards).
                    if(dctrl_ & kDctrlDtDir) {
                        begin_read(now);
                    } else {
                        begin_write(now);
                    }
                }
            } else {
                dctrl_ = (dctrl_ & ~kDctrlFifoRst) | (value & kDctrlFifoRst);
            }
            break;
        case ICR:
            // Only the latched flags clear. Activity and FIFO flags are computed in status() and
            // cannot be cleared.
            star_ &= ~(value & kStaStaticFlags);
            break;
        case MASKR:
            mask_ = value & 0x1FFFFFFFu;
            break;
        case ACKTIMER:
            acktimer_ = value & kDlenrMask;
            break;
        case IDMACTRLR:
            if(dpsm_ == Dpsm::Idle) idmactrl_ = value & 3u;
            break;
        case IDMABSIZER:
            if(dpsm_ == Dpsm::Idle) idmabsize_ = value & 0x0001FFE0u;
            break;
        case IDMABASER:
            // Word-aligned: the two low bits are always 0.
            if(dpsm_ == Dpsm::Idle) idmabase_ = value & ~3u;
            break;
        case IDMALAR:
            idmala_ = value;
            break;
        case IDMABAR:
            idmaba_ = value & ~3u;
            break;
        default:
            break; // FIFO writes and reserved addresses: writes need the IDMA here
        }
        finish_access();
    }

    // The card is not owned by the model. Swapping it aborts any command or transfer and ends a
    // pending busy wait without setting BUSYD0END.
    void set_card(card_model::Card* card) {
        card_ = card;
        // Whatever was on the bus is gone with the old card.
        if(cpsm_ != Cpsm::Idle || dpsm_ != Dpsm::Idle) stop_everything();
        busy_at_ = kNever;
        star_ &= ~kStaBusyD0;
        finish_access();
    }

    SdmmcModelStats stats() const {
        return stats_;
    }

    // A divider of 0 passes the kernel clock straight through. Otherwise the clock is kernel / (2
    // * div), e.g. 48 MHz with div 60 gives 400 kHz. With the power off the card clock is 0, and
    // every clocks() call becomes never.
    uint32_t card_hz() const {
        if((power_ & kPowerPwrCtrlMask) != kPowerPwrCtrlOn) return 0;
        const uint64_t kernel = kernel_hz();
        const uint32_t div = clkcr_ & kClkcrClkDivMask;
        return (uint32_t)(div == 0 ? kernel : kernel / (2ull * div));
    }

    static void on_event(void* context);

private:
    enum class Cpsm { Idle, Send, Wait, Timeout };
    enum class Dpsm {
        Idle,
        ReadWait,    // waiting for the next block's start bit
        ReadTimeout, // the data time-out falls due
        ReadBlock,   // a block on the lines (to memory through the IDMA)
        ReadChunk,   // part of a block on the lines (into the FIFO)
        ReadStalled, // FIFO full: the card clock is held (hardware flow control)
        FifoDrain,   // everything received, waiting for software to empty the FIFO
        WriteBlock,  // a block on the lines to the card
        WriteBusy,   // the card programs
        WriteTimeout,
        WriteCrcFail,
    };

    // Gates all register access on the AHB2 enable bit in the clock controller model.
    static bool clocked() {
        return rcc_model_clock_on(rcc::AHB2ENR1, kSdmmc1EnableBit);
    }

    // With no clock controller attached every read is 0, so the kernel clock and card clock come
    // out as 0.
    static uint32_t rcc_reg(uint32_t offset) {
        RegModel* rcc = reg_bus_host_find(rcc::kBase);
        return rcc ? rcc->read(offset, 4) : 0;
    }

    // PLL1 output `divider_shift` (P: 9, Q: 16) of the divider register.
    static uint64_t pll1_out_hz(uint32_t enable_bit, unsigned divider_shift) {
        if(!(rcc_reg(kRccCr) & kCrPll1On)) return 0;
        const uint32_t cfgr = rcc_reg(kRccPll1Cfgr);
        if(!(cfgr & enable_bit)) return 0;
        const uint32_t divr = rcc_reg(kRccPll1Divr);
        uint64_t source = 0;
        switch(cfgr & 3u) {
        case 1:
            source = kMsisHz;
            break;
        case 2:
            source = kHsi16Hz;
            break;
        case 3:
            source = kHseHz;
            break;
        default:
            return 0;
        }
        const uint64_t m = ((cfgr >> 8) & 0xF) + 1;
        const uint64_t n = (divr & 0x1FF) + 1;
        const uint64_t out = ((divr >> divider_shift) & 0x7F) + 1;
        return source / m * n / out;
    }

    // The CCIPR2 select bit overrides CCIPR1 and picks PLL1 P. Otherwise CCIPR1 chooses between
    // HSI48, counted only while it is on, and PLL1 Q.
    static uint64_t kernel_hz() {
        if(rcc_reg(kRccCcipr2) & rcc::kCcipr2SdmmcSel) return pll1_out_hz(kPll1CfgrPEn, 9);
        switch((rcc_reg(kRccCcipr1) >> kCcipr1IclkSelShift) & 3u) {
        case 0:
            return (rcc_reg(kRccCr) & kCrHsi48On) ? kHsi48Hz : 0;
        case 2:
            return pll1_out_hz(kPll1CfgrQEn, 16);
        default:
            return 0; // PLL2 Q and MSIK are not part of this board's model
        }
    }

    unsigned bus_width() const {
        switch(clkcr_ & kClkcrWidBusMask) {
        case kClkcrWidBus4:
            return 4;
        case kClkcrWidBus8:
            return 8;
        default:
            return 1;
        }
    }

    // A snapshot of the bus as configured now, handed to the card so it can time its data.
    card_model::Bus bus() const {
        card_model::Bus b;
        b.width = bus_width();
        b.ddr = (clkcr_ & kClkcrDdr) != 0;
        b.clock_hz = card_hz();
        return b;
    }

    // Device time of `n` card clocks (never, with no clock).
    uint64_t clocks(uint64_t n) const {
        const uint64_t hz = card_hz();
        if(hz == 0) return kNever;
        return (n * 1000000000ull + hz - 1) / hz;
    }

    // Saturating addition: a never input or an overflowing sum yields never.
    static uint64_t after(uint64_t t, uint64_t d) {
        return (t == kNever || d == kNever || kNever - t < d) ? kNever : t + d;
    }

    // Clocks a block of `bytes` takes on the data lines, start bit, CRC and
    // end bit included.
    uint64_t block_clocks(uint32_t bytes) const {
        const uint64_t per_clock = (uint64_t)bus_width() * ((clkcr_ & kClkcrDdr) ? 2 : 1);
        return 2 + 16 + ((uint64_t)bytes * 8 + per_clock - 1) / per_clock;
    }

    uint32_t register_value(uint32_t o) const {
        switch(o) {
        case POWER:
            return power_;
        case CLKCR:
            return clkcr_;
        case ARGR:
            return argr_;
        case CMDR:
            return cmdr_;
        case RESPCMDR:
            return respcmd_;
        case RESP1R:
        case RESP1R + 4:
        case RESP1R + 8:
        case RESP1R + 12:
            return resp_[(o - RESP1R) / 4];
        case DTIMER:
            return dtimer_;
        case DLENR:
            return dlen_;
        case DCTRL:
            return dctrl_;
        case DCNTR:
            return dcount_;
        case STAR:
            return status();
        case MASKR:
            return mask_;
        case ACKTIMER:
            return acktimer_;
        case IDMACTRLR:
            return idmactrl_;
        case IDMABSIZER:
            return idmabsize_;
        case IDMABASER:
            return idmabase_;
        case IDMALAR:
            return idmala_;
        case IDMABAR:
            return idmaba_;
        default:
            return 0; // ICR reads 0, reserved addresses too
        }
    }

    // STAR: the latched flags with the state and FIFO flags of the moment.
    uint32_t status() const {
        uint32_t s = star_;
        if(cpsm_ != Cpsm::Idle) s |= kStaCpsmAct;
        if(dpsm_ != Dpsm::Idle) s |= kStaDpsmAct;
        // The receive FIFO's flags, while data comes in through it.
        const bool fifo_read = !(idmactrl_ & kIdmaCtrlEn) && (dctrl_ & kDctrlDtDir);
        if(fifo_read) {
            if(fifo_.empty()) s |= kStaRxFifoE;
            if(fifo_.size() >= kFifoWords / 2) s |= kStaRxFifoHf;
            if(fifo_.size() >= kFifoWords) s |= kStaRxFifoF;
        }
        return s;
    }

    /* ---- Time ---- */

    bool active() const {
        return cpsm_ != Cpsm::Idle || dpsm_ != Dpsm::Idle;
    }

    // Counts device time with a state machine running.
    void account(uint64_t t) {
        if(active_ && t > accounted_at_) stats_.busy_ns += t - accounted_at_;
        accounted_at_ = std::max(accounted_at_, t);
        active_ = active();
    }

    // Runs every step due at or before `now` in time order. On a tie the command path goes first,
    // then the data path, then the end of busy. It loops because one step can schedule another
    // that is already due, e.g. a response end that starts a write. account() before a step
    // charges time at the old activity; the call after refreshes it.
    void sync(uint64_t now) {
        for(;;) {
            const uint64_t next = std::min({cpsm_at_, dpsm_at_, busy_at_});
            if(next == kNever || next > now) break;
            account(next);
            if(next == cpsm_at_) {
                cpsm_step(next);
            } else if(next == dpsm_at_) {
                dpsm_step(next);
            } else {
                busy_at_ = kNever;
                // The card released D0: BUSYD0 clears and the latched BUSYD0END rises.
                star_ = (star_ & ~kStaBusyD0) | kStaBusyD0End;
            }
            account(next);
        }
        account(now);
    }

    void finish_access() {
        // Refreshes active_ without advancing time. Then the line follows any unmasked flag, and
        // the next step is armed.
        account(accounted_at_);
        set_line((status() & mask_) != 0);
        arm();
    }

    // Only level changes reach the NVIC model.
    void set_line(bool level) {
        if(level == line_) return;
        line_ = level;
        nvic_model_set_line(irq::SDMMC1, level);
    }

    void cancel_event() {
        if(event_ != 0) kernel_host_event_cancel(event_);
        event_ = 0;
        event_at_ = kNever;
    }

    // The earliest pending step gets a kernel event. If that time is already armed, the existing
    // event is kept.
    void arm() {
        const uint64_t next = std::min({cpsm_at_, dpsm_at_, busy_at_});
        if(next == event_at_) return;
        cancel_event();
        if(next == kNever) return;
        event_at_ = next;
        event_ = kernel_host_event_schedule(next, &SdmmcModel::on_event, this);
    }

    void stop_everything() {
        cpsm_idle();
        dpsm_end();
        busy_at_ = kNever;
        star_ &= ~kStaBusyD0;
    }

    /* ---- Command path ---- */

    void start_command(uint64_t now) {
        // With the power off nothing starts and the command path stays idle. With no card clock
        // the Send step is never due.
        if((power_ & kPowerPwrCtrlMask) != kPowerPwrCtrlOn) return;
        account(now);
        // The index, argument and flags are latched here, so ARGR or CMDR changes during the
        // command have no effect on it.
        index_ = (uint8_t)(cmdr_ & kCmdrCmdIndexMask);
        argument_ = argr_;
        wait_response_ = cmdr_ & kCmdrWaitRespMask;
        transfer_ = (cmdr_ & kCmdrCmdTrans) != 0;
        stop_ = (cmdr_ & kCmdrCmdStop) != 0;
        cpsm_ = Cpsm::Send;
        // The Send step falls after the 48-bit command frame plus 2 further clocks.
        cpsm_at_ = after(now, clocks(48 + 2));
        stats_.commands++;
        stats_.card_clock_hz = card_hz();
        account(now);
    }

    void cpsm_idle() {
        cpsm_ = Cpsm::Idle;
        cpsm_at_ = kNever;
        // Clearing CPSMEN makes CMDR read back as idle once the command path finishes.
        cmdr_ &= ~kCmdrCpsmEn;
    }

    void cpsm_step(uint64_t t) {
        switch(cpsm_) {
        case Cpsm::Send: {
            // The card sees the command when the frame has been sent. With no card attached, the
            // default Response counts as unanswered.
            response_ = card_ ? card_->command(index_, argument_, t) : card_model::Response{};
            // A stop command aborts a running transfer and latches DABORT.
            if(stop_ && dpsm_ != Dpsm::Idle) {
                star_ |= kStaDAbort;
                dpsm_end();
            }
            // When no response is expected, CMDSENT is set at once and any data transfer begins
            // right away.
            if(wait_response_ == kCmdrWaitRespNone) {
                star_ |= kStaCmdSent;
                cpsm_idle();
                if(transfer_) begin_data(t);
                return;
            }
            if(!response_.answered) {
                cpsm_ = Cpsm::Timeout;
                // A card that stays silent gives CTIMEOUT 64 clocks after the command.
                cpsm_at_ = after(t, clocks(kResponseTimeoutClocks));
                return;
            }
            cpsm_ = Cpsm::Wait;
            // The response ends after NCR plus 136 bits for a long format or 48 for a short one.
            cpsm_at_ = after(t, clocks(kNcrClocks + (response_.long_format ? 136 : 48)));
            // Read data may start while the response is still on CMD.
            if(transfer_ && (dctrl_ & kDctrlDtDir)) begin_read(t);
            return;
        }
        case Cpsm::Timeout:
            star_ |= kStaCTimeout;
            cpsm_idle();
            return;
        case Cpsm::Wait: {
            // A response is flagged bad when its length differs from what CMDR asked for. It is
            // also bad when its CRC is checked and is missing or wrong. Either way the response
            // registers are filled.
            const bool long_expected = wait_response_ == kCmdrWaitRespLong;
            const bool checked = wait_response_ != kCmdrWaitRespShortNoCrc;
            const bool bad = long_expected != response_.long_format ||
                             (checked && (!response_.has_crc || response_.crc_error));
            respcmd_ = response_.index;
            if(response_.long_format) {
                std::copy(std::begin(response_.words), std::end(response_.words), resp_);
                // The lowest bit of the last long-response word is forced to 0.
                resp_[3] &= ~1u;
            } else {
                resp_[0] = response_.words[0];
                resp_[1] = resp_[2] = resp_[3] = 0;
            }
            star_ |= bad ? kStaCCrcFail : kStaCmdRend;
            // D0 busy is tracked only after a short response without data whose busy time lies in
            // the future. It ends through busy_at_, separately from the data path.
            if(!response_.long_format && !transfer_ && response_.busy_until_ns > t) {
                star_ |= kStaBusyD0;
                busy_at_ = response_.busy_until_ns;
            }
            cpsm_idle();
            // A write starts only once the response is complete, unlike a read.
            if(transfer_ && !(dctrl_ & kDctrlDtDir)) begin_write(t);
            return;
        }
        case Cpsm::Idle:
            return;
        }
    }

    /* ---- Data path ---- */

    void begin_data(uint64_t t) {
        if(dctrl_ & kDctrlDtDir) {
            begin_read(t);
        } else {
            begin_write(t);
        }
    }

    // Block size and length of the transfer; false when nothing moves.
    bool configure() {
        // Size codes 0 to 14 mean 2^code bytes; code 15 falls back to 1 byte.
        const uint32_t size_code = (dctrl_ & kDctrlDBlockSizeMask) >> 4;
        block_size_ = size_code <= 14 ? (1u << size_code) : 1u;
        // A length that is not a whole number of blocks moves the whole
        // blocks only.
        remaining_ = dlen_ / block_size_ * block_size_;
        dcount_ = remaining_;
        idma_offset_ = 0;
        using_idma_ = (idmactrl_ & kIdmaCtrlEn) != 0;
        return remaining_ > 0;
    }

    void dpsm_end() {
        dpsm_ = Dpsm::Idle;
        dpsm_at_ = kNever;
        // Clearing DTEN lets a new DCTRL write start the next transfer.
        dctrl_ &= ~kDctrlDtEn;
    }

    void dpsm_fail(uint32_t flag) {
        star_ |= flag;
        dpsm_end();
    }

    // DATAEND latches even while received words remain in the FIFO. The data path then stays
    // active in FifoDrain until software pops the last word.
    void complete() {
        star_ |= kStaDataEnd;
        if(!using_idma_ && !fifo_.empty()) {
            dpsm_ = Dpsm::FifoDrain;
            dpsm_at_ = kNever;
        } else {
            dpsm_end();
        }
    }

    void begin_read(uint64_t t) {
        // Ignored while a transfer runs, so a second start from DCTRL and from a command cannot
        // overlap.
        if(dpsm_ != Dpsm::Idle) return;
        if(!configure()) {
            star_ |= kStaDataEnd;
            return;
        }
        dpsm_ = Dpsm::ReadWait;
        read_wait(t);
    }

    // The next block's start bit, or the data time-out.
    void read_wait(uint64_t t) {
        const uint64_t deadline = after(t, clocks(dtimer_));
        const uint64_t start = card_ ? after(t, after(card_->read_access_ns(), clocks(1))) : kNever;
        if(start <= deadline && start != kNever) {
            dpsm_ = Dpsm::ReadWait;
            dpsm_at_ = start;
        } else {
            dpsm_ = Dpsm::ReadTimeout;
            dpsm_at_ = deadline;
        }
        wait_started_ = t;
    }

    void dpsm_step(uint64_t t) {
        switch(dpsm_) {
        case Dpsm::ReadWait: {
            // The card hands the whole block over at its start bit. Timing then decides when it
            // reaches memory or the FIFO.
            block_.assign(block_size_, 0);
            block_status_ = card_ ? card_->read_block(block_.data(), block_size_, bus(), t) : DataStatus::None;
            if(block_status_ == DataStatus::None) {
                // Nothing came: the time-out counts from the start of the wait.
                dpsm_ = Dpsm::ReadTimeout;
                // The wait already lasted since wait_started_, so the deadline does not restart.
                // If it has already passed, the time-out fires at `t`.
                dpsm_at_ = after(wait_started_, clocks(dtimer_));
                if(dpsm_at_ < t) dpsm_at_ = t;
                return;
            }
            block_started_ = t;
            if(using_idma_) {
                dpsm_ = Dpsm::ReadBlock;
                dpsm_at_ = after(t, clocks(block_clocks(block_size_)));
            } else {
                chunk_pos_ = 0;
                next_chunk(t);
            }
            return;
        }
        case Dpsm::ReadTimeout:
        case Dpsm::WriteTimeout:
            dpsm_fail(kStaDTimeout);
            return;
        case Dpsm::WriteCrcFail:
            dpsm_fail(kStaDCrcFail);
            return;
        case Dpsm::ReadBlock: {
            count_data(t);
            // The IDMA writes the whole block into memory at the block's end. An address the bus
            // cannot map fails with IDMATE, and no later block is read.
            void* memory = reg_bus_host_memory(idmabase_ + idma_offset_, block_size_);
            if(!memory) {
                dpsm_fail(kStaIdmaTe);
                return;
            }
            std::memcpy(memory, block_.data(), block_size_);
            idma_offset_ += block_size_;
            block_done(t);
            return;
        }
        case Dpsm::ReadChunk: {
            const uint32_t chunk = std::min(kFifoChunk, block_size_ - chunk_pos_);
            const uint32_t words = (chunk + 3) / 4;
            // The next chunk must fit in whole words. If it does not, hardware flow control holds
            // the clock; without it the chunk is lost to RXOVERR.
            if(fifo_.size() + words > kFifoWords) {
                if(clkcr_ & kClkcrHwFcEn) {
                    // The card clock stops until software makes room.
                    dpsm_ = Dpsm::ReadStalled;
                    dpsm_at_ = kNever;
                } else {
                    dpsm_fail(kStaRxOverr);
                }
                return;
            }
            for(uint32_t i = 0; i < words; i++) {
                uint32_t word = 0;
                // Bytes pack little-endian into words. A short final chunk leaves the top of its
                // last word zero; e.g. 6 bytes give two words, the second holding bytes 4 and 5 in
                // its low half.
                for(uint32_t b = 0; b < 4 && chunk_pos_ + 4 * i + b < block_size_; b++) {
                    word |= (uint32_t)block_[chunk_pos_ + 4 * i + b] << (8 * b);
                }
                fifo_.push_back(word);
            }
            chunk_pos_ += chunk;
            if(chunk_pos_ < block_size_) {
                next_chunk(t);
            } else {
                count_data(t);
                block_done(t);
            }
            return;
        }
        case Dpsm::WriteBlock: {
            count_data(t);
            uint64_t busy_until = 0;
            const DataStatus status =
                card_ ? card_->write_block(block_.data(), block_size_, bus(), t, &busy_until) : DataStatus::None;
            const uint64_t crc_end = after(t, clocks(kCrcStatusClocks));
            if(status == DataStatus::None) {
                dpsm_ = Dpsm::WriteTimeout;
                // No CRC status from the card gives a data time-out after DTIMER clocks.
                dpsm_at_ = after(t, clocks(dtimer_));
                return;
            }
            if(status == DataStatus::CrcError) {
                dpsm_ = Dpsm::WriteCrcFail;
                // DCRCFAIL latches when the CRC status token has been received.
                dpsm_at_ = crc_end;
                return;
            }
            idma_offset_ += block_size_;
            remaining_ -= block_size_;
            dcount_ = remaining_;
            // Programming ends at the later of the card's busy end and the CRC token. If that is
            // beyond DTIMER clocks after the token, the write times out instead.
            const uint64_t busy_end = std::max(busy_until, crc_end);
            const uint64_t deadline = after(crc_end, clocks(dtimer_));
            if(busy_end > deadline) {
                dpsm_ = Dpsm::WriteTimeout;
                dpsm_at_ = deadline;
            } else {
                dpsm_ = Dpsm::WriteBusy;
                dpsm_at_ = busy_end;
            }
            return;
        }
        case Dpsm::WriteBusy:
            if(remaining_ == 0) {
                complete();
            } else {
                write_next(t);
            }
            return;
        // These states have no timed step. Only pop_fifo() or dpsm_end() moves them on.
        case Dpsm::ReadStalled:
        case Dpsm::FifoDrain:
        case Dpsm::Idle:
            dpsm_at_ = kNever;
            return;
        }
    }

    // data_ns runs from the block's start bit (or NWR end for writes) to the step that finished
    // it.
    void count_data(uint64_t t) {
        stats_.data_bytes += block_size_;
        stats_.data_ns += t - block_started_;
    }

    // Clocks for one FIFO chunk. The first chunk adds the start bit and the last adds 16 CRC
    // clocks plus the end bit. Summed over a block this gives the same 18 extra clocks as
    // block_clocks(). For example, a 32-byte chunk on a 4-bit SDR bus takes 64 clocks plus those
    // extras.
    void next_chunk(uint64_t t) {
        const uint32_t chunk = std::min(kFifoChunk, block_size_ - chunk_pos_);
        const uint64_t per_clock = (uint64_t)bus_width() * ((clkcr_ & kClkcrDdr) ? 2 : 1);
        uint64_t n = ((uint64_t)chunk * 8 + per_clock - 1) / per_clock;
        if(chunk_pos_ == 0) n += 1;                   // start bit
        if(chunk_pos_ + chunk >= block_size_) n += 17; // CRC and end bit
        dpsm_ = Dpsm::ReadChunk;
        dpsm_at_ = after(t, clocks(n));
    }

    // A whole block is in: its CRC decides, then the next one or the end.
    void block_done(uint64_t t) {
        // The count falls before the CRC check, so DCNTR also drops for a block that fails.
        remaining_ -= block_size_;
        dcount_ = remaining_;
        if(block_status_ == DataStatus::CrcError) {
            dpsm_fail(kStaDCrcFail);
            return;
        }
        if(remaining_ == 0) {
            complete();
            return;
        }
        read_wait(t);
    }

    // A write without the IDMA has nothing to send. It fails at once with TXUNDERR.
    void begin_write(uint64_t t) {
        if(dpsm_ != Dpsm::Idle) return;
        if(!configure()) {
            star_ |= kStaDataEnd;
            return;
        }
        if(!using_idma_) {
            // The FIFO has nothing to send: software writes are not modelled.
            dpsm_fail(kStaTxUnderr);
            return;
        }
        write_next(t);
    }

    void write_next(uint64_t t) {
        void* memory = reg_bus_host_memory(idmabase_ + idma_offset_, block_size_);
        if(!memory) {
            dpsm_fail(kStaIdmaTe);
            return;
        }
        // The block is copied from memory when it starts. Memory changed during its transfer does
        // not reach the card.
        block_.assign((const uint8_t*)memory, (const uint8_t*)memory + block_size_);
        block_started_ = after(t, clocks(kNwrClocks));
        dpsm_ = Dpsm::WriteBlock;
        // The WriteBlock step is due after NWR plus the block's clocks on the lines.
        dpsm_at_ = after(t, clocks(kNwrClocks + block_clocks(block_size_)));
    }

    // An empty FIFO reads 0. Popping lets a stalled read resume once the next chunk fits, timed
    // from this access. It also ends a drain when the last word is taken.
    uint32_t pop_fifo() {
        if(fifo_.empty()) return 0;
        const uint32_t word = fifo_.front();
        fifo_.pop_front();
        const uint64_t now = reg_bus_host_now_ns();
        if(dpsm_ == Dpsm::ReadStalled) {
            const uint32_t chunk = std::min(kFifoChunk, block_size_ - chunk_pos_);
            if(fifo_.size() + (chunk + 3) / 4 <= kFifoWords) next_chunk(now);
        } else if(dpsm_ == Dpsm::FifoDrain && fifo_.empty()) {
            dpsm_end();
        }
        return word;
    }

    // Registers.
    uint32_t power_, clkcr_, argr_, cmdr_, respcmd_;
    // A long response copies all four card words in order. A short one fills only the first word
    // and zeroes the others.
    uint32_t resp_[4];
    uint32_t dtimer_, dlen_, dctrl_, dcount_, star_, mask_, acktimer_;
    uint32_t idmactrl_, idmabsize_, idmabase_, idmala_, idmaba_;

    card_model::Card* card_ = nullptr;

    // Command path.
    Cpsm cpsm_ = Cpsm::Idle;
    uint64_t cpsm_at_ = kNever;
    uint8_t index_ = 0;
    uint32_t argument_ = 0;
    uint32_t wait_response_ = 0;
    bool transfer_ = false;
    bool stop_ = false;
    card_model::Response response_;
    // Device time at which the card releases D0 after a busy response; never when no busy is
    // pending.
    uint64_t busy_at_ = kNever;

    // Data path.
    Dpsm dpsm_ = Dpsm::Idle;
    uint64_t dpsm_at_ = kNever;
    uint32_t block_size_ = 512;
    // Bytes still to move in whole blocks. DCNTR mirrors it after each block.
    uint32_t remaining_ = 0;
    uint32_t idma_offset_ = 0;
    bool using_idma_ = false;
    std::vector<uint8_t> block_;
    DataStatus block_status_ = DataStatus::Ok;
    uint32_t chunk_pos_ = 0;
    // Start of the current wait for a start bit, so a missing block times out relative to it.
    uint64_t wait_started_ = 0;
    uint64_t block_started_ = 0;
    // Received words only. Writes never use it, since FIFO writes are not modelled.
    std::deque<uint32_t> fifo_;

    // Interrupt line and event.
    bool line_ = false;
    // The pending kernel event and its time. 0 and never mean none is armed.
    KernelHostEventId event_ = 0;
    uint64_t event_at_ = kNever;

    // Figures.
    SdmmcModelStats stats_;
    // Whether a state machine ran after the last accounting, and the device time accounted so far.
    bool active_ = false;
    uint64_t accounted_at_ = 0;
};

SdmmcModel& model() {
    // Created on first use and never deleted, so the pointers handed to kernel events and to the
    // reset listener stay valid.
    static SdmmcModel* instance = new SdmmcModel();
    return *instance;
}

// Runs from the kernel timeline, so it takes the bus lock like a register access. The fired event
// is forgotten first, so arm() schedules a new one instead of cancelling this one.
void SdmmcModel::on_event(void* context) {
    SdmmcModel* self = static_cast<SdmmcModel*>(context);
    RegBusHostLock lock;
    self->event_ = 0;
    self->event_at_ = kNever;
    self->sync(reg_bus_host_now_ns());
    self->finish_access();
}

} // namespace

void sdmmc_model_attach(void) {
    // Maps the register window on the host bus and hooks the model's reset to the SDMMC1 bit of
    // AHB2RSTR1.
    reg_bus_host_attach(base::SDMMC1, kSize, &model());
    // A reset through the clock controller puts the registers back.
    rcc_model_add_reset_listener(
        rcc::AHB2RSTR1, kSdmmc1EnableBit, [](void* context) { static_cast<SdmmcModel*>(context)->reset(); },
        &model());
}

void sdmmc_model_set_card(card_model::Card* card) {
    // Each entry point below holds the bus lock against concurrent register accesses and events.
    RegBusHostLock lock;
    model().set_card(card);
}

SdmmcModelStats sdmmc_model_stats(void) {
    RegBusHostLock lock;
    return model().stats();
}

uint32_t sdmmc_model_card_clock_hz(void) {
    RegBusHostLock lock;
    return model().card_hz();
}
