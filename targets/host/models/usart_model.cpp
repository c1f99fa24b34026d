// The serial ports of the simulated chip, and the peers on their wires.
//
// The model keeps time lazily: a byte written to TDR gets the device times
// at which it enters the shift register and leaves the line as soon as it
// is written, and every flag is worked out from those times when it is
// read. Model events only run where the outside world must see something:
// the peer receives the bytes that have left the line (a handful at a
// time), a frame from the peer arrives, and the interrupt line changes
// with a flag whose interrupt is enabled.
//
// State changes under the bus lock; peers are called without it (a peer
// answers by sending, which takes the lock again, maybe from another
// thread).

#include "targets/host/models/usart_model.h"
#include "targets/host/models/tarn_hal_serial_host.h"

#include "targets/host/models/gpio_model.h"
#include "targets/host/models/nvic_model.h"
#include "targets/host/models/rcc_model.h"
#include "targets/host/regs/reg_bus_host.h"

#include "core/check.h"
#include "lib/kernel/port/host/kernel_host.h"
#include "targets/shared/regs/stm32u5_interrupts.h"
#include "targets/shared/regs/stm32u5_registers.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <vector>

namespace {

using namespace stm32u5;

constexpr uint64_t kNever = UINT64_MAX;
constexpr uint32_t kSize = 0x400;
// TEACK and REACK follow TE and RE after this long (a few kernel clocks).
constexpr uint64_t kAckNs = 100;
constexpr uint8_t kAf7 = 7;

// How the board wires each port: clocks, interrupt line, pins.
struct Wiring {
    TarnHalSerialId id;
    const char* name;
    uintptr_t base;
    uint32_t irqn;
    uintptr_t enr;
    uintptr_t rstr;
    uint32_t bit;
    uintptr_t ccipr;
    uint32_t sel_mask;
    bool pins; // TX and RX reach the board
    GpioModelPin tx, rx;
    bool flow; // RTS and CTS reach the board
    GpioModelPin rts, cts;
    uint8_t af;
};

const Wiring kWiring[TarnHalSerialIdMax] = {
    {TarnHalSerialIdUsart1, "USART1", base::USART1, irq::USART1, rcc::APB2ENR, rcc::APB2RSTR, 14,
     rcc::CCIPR1::address, rcc::kCcipr1Usart1SelMask, true, gpio_model_pin('B', 6), gpio_model_pin('B', 7), true,
     gpio_model_pin('B', 3), gpio_model_pin('B', 4), kAf7},
    {TarnHalSerialIdUsart2, "USART2", base::USART2, irq::USART2, rcc::APB1ENR1, rcc::APB1RSTR1, 17,
     rcc::CCIPR1::address, rcc::kCcipr1Usart2SelMask, true, gpio_model_pin('A', 2), gpio_model_pin('A', 3), false,
     {}, {}, kAf7},
    {TarnHalSerialIdUsart3, "USART3", base::USART3, irq::USART3, rcc::APB1ENR1, rcc::APB1RSTR1, 18,
     rcc::CCIPR1::address, rcc::kCcipr1Usart3SelMask, false, {}, {}, false, {}, {}, kAf7},
    {TarnHalSerialIdUart4, "UART4", base::UART4, irq::UART4, rcc::APB1ENR1, rcc::APB1RSTR1, 19,
     rcc::CCIPR1::address, rcc::kCcipr1Uart4SelMask, false, {}, {}, false, {}, {}, 8},
    {TarnHalSerialIdUart5, "UART5", base::UART5, irq::UART5, rcc::APB1ENR1, rcc::APB1RSTR1, 20,
     rcc::CCIPR1::address, rcc::kCcipr1Uart5SelMask, false, {}, {}, false, {}, {}, 8},
    {TarnHalSerialIdUsart6, "USART6", base::USART6, irq::USART6, rcc::APB1ENR1, rcc::APB1RSTR1, 25,
     rcc::CCIPR2::address, rcc::kCcipr2Usart6SelMask, true, gpio_model_pin('C', 3), gpio_model_pin('C', 2), false,
     {}, {}, kAf7},
};

// Bits a write only changes while the port is disabled (UE clear).
constexpr uint32_t kCr1Wake = 1u << 11;
constexpr uint32_t kCr1DedtMask = 0x1Fu << 16;
constexpr uint32_t kCr1DeatMask = 0x1Fu << 21;
constexpr uint32_t kCr1DisabledOnly = usart::kCr1Fifoen | usart::kCr1M1 | kCr1DeatMask | kCr1DedtMask |
                                      usart::kCr1Over8 | usart::kCr1M0 | kCr1Wake | usart::kCr1Pce | usart::kCr1Ps;
constexpr uint32_t kCr2DisabledOnly = (1u << 0) | (1u << 3) | (1u << 4) | (1u << 5) | (1u << 8) | (1u << 9) |
                                      (1u << 10) | (1u << 11) | usart::kCr2StopMask | (1u << 14) | (1u << 15) |
                                      (1u << 16) | (1u << 17) | (1u << 18) | (1u << 19);
constexpr uint32_t kCr3DisabledOnly = (1u << 1) | (1u << 2) | (1u << 3) | (1u << 4) | (1u << 5) | usart::kCr3Rtse |
                                      usart::kCr3Ctse | (1u << 11) | usart::kCr3Ovrdis | (1u << 13) | (1u << 14) |
                                      (1u << 15) | (7u << 17);
// ISR flags kept until software clears them.
constexpr uint32_t kSticky = usart::kIsrPe | usart::kIsrFe | usart::kIsrNe | usart::kIsrOre | usart::kIsrIdle |
                             usart::kIsrAbre | usart::kIsrAbrf | usart::kIsrCtsif;
// ISR of a disabled port.
constexpr uint32_t kIsrDisabled = usart::kIsrTc | usart::kIsrTxfnf;

bool rates_agree(uint32_t a, uint32_t b) {
    const uint64_t diff = a > b ? a - b : b - a;
    return b != 0 && diff * 100 <= (uint64_t)b * 4;
}

uint64_t frame_ns_at(uint32_t baud) {
    return baud ? (10ull * 1000000000ull + baud / 2) / baud : 0;
}

// The log's far end when nothing else is wired: standard output, a line
// at a time (at once where the firmware cannot wait: a crash report).
class StdoutPeer : public TarnHalSerialHostPeer {
public:
    void serial_receive(const uint8_t* data, size_t size, uint32_t baud) override {
        (void)baud;
        buffer_.insert(buffer_.end(), data, data + size);
        // (No kernel call here: this runs inside a register access.)
        const bool urgent = kernel_host_in_isr() || kernel_host_interrupts_masked();
        if(urgent || buffer_.size() >= 512 || std::find(data, data + size, '\n') != data + size) flush();
    }
    bool serial_immediate() const override {
        return true;
    }

private:
    void flush() {
        const uint8_t* p = buffer_.data();
        size_t size = buffer_.size();
        while(size > 0) {
            ssize_t written = ::write(STDOUT_FILENO, p, size);
            if(written < 0) {
                if(errno == EINTR) continue;
                break; // nobody reads the log any more: drop it
            }
            p += written;
            size -= (size_t)written;
        }
        buffer_.clear();
    }
    std::vector<uint8_t> buffer_;
};

StdoutPeer stdout_peer;

struct TxByte {
    uint16_t value;
    bool scheduled; // start and end are known (else the transmitter is held)
    uint64_t start; // enters the shift register
    uint64_t end;   // has left the line
    uint32_t baud;  // the rate of its frame on the line
};

struct RxFrame {
    uint8_t value;
    uint32_t baud;
    uint32_t errors;
    uint64_t start;
    uint64_t end;
};

struct Delivery {
    TarnHalSerialHostPeer* peer;
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> bauds;
};

class Usart : public RegModel {
public:
    explicit Usart(const Wiring& wiring) : w_(wiring) {
        reset_registers();
    }

    const char* name() const override {
        return w_.name;
    }

    void reset() override {
        // A reset from the clock controller cuts what is on the line short.
        const uint64_t now = reg_bus_host_now_ns();
        abort_tx(now);
        reset_registers();
        update_outputs();
        update_line(now);
    }

    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, uint32_t value, unsigned width) override;
    // ISR changes by itself when a frame starts or ends, an acknowledge
    // comes or the line falls idle: the model knows when. Other registers
    // change only by software (RDR by its own reads: not told).
    uint64_t stable_until(uint32_t offset) override {
        if(offset == usart::RDR) return 0;
        if(offset != usart::ISR) return UINT64_MAX;
        return next_change(reg_bus_host_now_ns());
    }

    /* ---- Host side (bus lock held) ---- */

    void attach_peer(TarnHalSerialHostPeer* peer) {
        peer_ = peer;
    }

    void send(const uint8_t* data, size_t size, uint32_t baud, uint32_t errors) {
        const uint64_t frame = frame_ns_at(baud);
        uint64_t t = std::max(reg_bus_host_now_ns(), line_in_free_);
        for(size_t i = 0; i < size; i++) {
            line_in_.push_back(RxFrame{data[i], baud, errors, t, t + frame});
            t += frame;
            kernel_host_event_schedule(t, &Usart::arrive_event, this);
        }
        line_in_free_ = t;
    }

    void cancel_rx() {
        line_in_.clear();
        line_in_free_ = reg_bus_host_now_ns();
    }

    void stall(bool stalled) {
        const uint64_t now = reg_bus_host_now_ns();
        stalled_ = stalled;
        retime(now);
        update_line(now);
    }

    uint32_t current_rate() const {
        return clocked() && (cr1_ & usart::kCr1Ue) ? rate() : 0;
    }

    uint64_t tx_count() const {
        return tx_count_;
    }

    void cts_changed() {
        const uint64_t now = reg_bus_host_now_ns();
        if(cr3_ & usart::kCr3Ctse) sticky_ |= usart::kIsrCtsif;
        retime(now);
        update_line(now);
    }

    const Wiring& wiring() const {
        return w_;
    }

private:
    /* ---- Clock, rate and frame ---- */

    // What the clock controller gives the port, read again after each change
    // of the controller.
    void clock_view() const {
        const uint64_t generation = rcc_model_generation();
        if(generation == clock_generation_) return;
        clock_generation_ = generation;
        clocked_ = rcc_model_clock_on(w_.enr, w_.bit);
        const uint32_t sel = (rcc_model_read(w_.ccipr) & w_.sel_mask) >> __builtin_ctz(w_.sel_mask);
        switch(sel) {
        case rcc::kUsartSelPclk:
        case rcc::kUsartSelSysclk:
            kernel_hz_ = 160000000u;
            break;
        case rcc::kUsartSelHsi16:
            kernel_hz_ = 16000000u;
            break;
        default:
            kernel_hz_ = 32768u;
            break;
        }
    }

    bool clocked() const {
        clock_view();
        return clocked_;
    }

    uint64_t kernel_hz() const {
        clock_view();
        return kernel_hz_;
    }

    uint32_t prescaler() const {
        const uint32_t p = presc_ & usart::kPrescMask;
        return p < 12 ? usart::kPrescalers[p] : 256u;
    }

    // USARTDIV in kernel-clock periods of the prescaled clock (per bit with
    // 16-fold oversampling, per two bits' worth of halves with 8-fold).
    uint32_t usartdiv() const {
        if(cr1_ & usart::kCr1Over8) return (brr_ & 0xFFF0u) | ((brr_ & 0x7u) << 1);
        return brr_ & 0xFFFFu;
    }

    // The rate and the bit time follow BRR, PRESC, OVER8 and the kernel
    // clock selection, taken when one of the port's registers is written.
    void refresh_rate() {
        const uint32_t div = usartdiv();
        if(div == 0) {
            rate_ = 0;
            bit_ps_ = 0;
            return;
        }
        const uint64_t hz = kernel_hz() * ((cr1_ & usart::kCr1Over8) ? 2 : 1);
        rate_ = (uint32_t)(hz / ((uint64_t)prescaler() * div));
        bit_ps_ = (uint64_t)((unsigned __int128)div * prescaler() * 1000000000000ull / hz);
    }
    uint32_t rate() const {
        return rate_;
    }
    // Picoseconds per bit.
    uint64_t bit_ps() const {
        return bit_ps_;
    }

    // Data bits of a word, parity included.
    uint32_t word_bits() const {
        if(cr1_ & usart::kCr1M1) return 7;
        if(cr1_ & usart::kCr1M0) return 9;
        return 8;
    }

    // Frame length in half bits: start, word, stop bits.
    uint32_t frame_half_bits() const {
        static const uint32_t stop_half_bits[4] = {2, 1, 4, 3}; // 1, 0.5, 2, 1.5
        return 2 * (1 + word_bits()) + stop_half_bits[(cr2_ & usart::kCr2StopMask) >> 12];
    }

    uint64_t frame_ns() const {
        return bit_ps() * frame_half_bits() / 2000;
    }

    /* ---- Transmitter ---- */

    bool fifo_mode() const {
        return cr1_ & usart::kCr1Fifoen;
    }
    uint32_t capacity() const {
        return fifo_mode() ? usart::kFifoDepth : 1;
    }

    bool tx_on() const {
        return (cr1_ & (usart::kCr1Ue | usart::kCr1Te)) == (usart::kCr1Ue | usart::kCr1Te) && clocked();
    }

    bool cts_holds() const {
        if(!(cr3_ & usart::kCr3Ctse) || !w_.flow) return false;
        // CTS is active low; a pin not in the port's function holds it.
        return !gpio_model_in_alternate(w_.cts, w_.af) || gpio_model_level(w_.cts);
    }

    bool tx_moving() const {
        return tx_on() && !stalled_ && !cts_holds() && bit_ps() > 0;
    }

    bool wire_out() const {
        return w_.pins && gpio_model_in_alternate(w_.tx, w_.af);
    }
    bool wire_in() const {
        return w_.pins && gpio_model_in_alternate(w_.rx, w_.af);
    }

    // Bytes in the FIFO (not yet in the shift register).
    uint32_t queued(uint64_t now) const {
        uint32_t n = 0;
        for(auto it = tx_.rbegin(); it != tx_.rend(); ++it) {
            if(it->scheduled && it->start <= now) break;
            n++;
        }
        return n;
    }

    bool sending(uint64_t now) const {
        for(auto it = tx_.rbegin(); it != tx_.rend(); ++it) {
            if(!it->scheduled || it->end > now) return true;
            break;
        }
        return false;
    }

    // Gives every byte not yet started its times from `now` on, or holds
    // them while the transmitter cannot move.
    void retime(uint64_t now) {
        const bool moving = tx_moving();
        const uint64_t frame = moving ? frame_ns() : 0;
        const uint32_t baud = rate();
        uint64_t t = std::max(now, te_idle_until_);
        for(TxByte& b : tx_) {
            if(b.scheduled && b.start <= now) {
                t = std::max(t, b.end);
                continue;
            }
            if(!moving) {
                b.scheduled = false;
                continue;
            }
            b.scheduled = true;
            b.start = t;
            b.end = t + frame;
            b.baud = baud;
            t = b.end;
        }
        schedule_delivery();
    }

    // The rate changed at `now`: the byte on the line finishes at the new
    // rate, garbled; the others follow at the new rate.
    void rate_changed(uint64_t now, uint64_t old_bit_ps) {
        const uint64_t new_bit_ps = bit_ps();
        if(new_bit_ps == old_bit_ps) return;
        rate_changed_at_ = now;
        for(TxByte& b : tx_) {
            if(!b.scheduled || b.start > now) break;
            if(b.end <= now) continue;
            if(new_bit_ps == 0 || old_bit_ps == 0) continue;
            const uint64_t rest = (uint64_t)((unsigned __int128)(b.end - now) * new_bit_ps / old_bit_ps);
            b.end = now + rest;
            const uint64_t duration = std::max<uint64_t>(b.end - b.start, 1);
            b.baud = (uint32_t)((uint64_t)frame_half_bits() * 500000000ull / duration);
        }
        retime(now);
    }

    // UE cleared or a reset: the byte on the line is cut short (the line
    // goes back to idle, so its later bits read as ones) and the FIFO is
    // emptied.
    void abort_tx(uint64_t now) {
        std::deque<TxByte> kept;
        for(TxByte& b : tx_) {
            if(!b.scheduled || b.start > now) break;
            if(b.end > now) {
                const uint64_t bit_ns = std::max<uint64_t>((b.end - b.start) * 2 / frame_half_bits(), 1);
                const uint32_t sent_bits = (uint32_t)((now - b.start) / bit_ns); // start bit included
                if(sent_bits <= 1) break;                                        // nothing but a start bit
                b.value |= (uint16_t)(0xFFFFu << (sent_bits - 1));
                b.value &= 0xFF;
                b.end = now;
            }
            kept.push_back(b);
        }
        tx_.swap(kept);
        schedule_delivery();
    }

    void tdr_write(uint16_t value, uint64_t now) {
        tc_cleared_ = false;
        txfe_cleared_ = false;
        if(!clocked()) return;
        TarnHalSerialHostPeer* peer = peer_of();
        if(peer && peer->serial_immediate() && tx_.empty() && tx_moving()) {
            // Nothing on the line to wait for: the byte is there at once.
            if(wire_out()) {
                const uint8_t byte = (uint8_t)value;
                tx_count_++;
                peer->serial_receive(&byte, 1, rate());
            }
            return;
        }
        if(queued(now) >= capacity()) return; // a full FIFO drops the write
        tx_.push_back(TxByte{value, false, 0, 0, 0});
        retime(now);
    }

    TarnHalSerialHostPeer* peer_of() const {
        if(peer_) return peer_;
        return w_.id == TarnHalSerialIdUsart6 ? &stdout_peer : nullptr;
    }

    void schedule_delivery() {
        uint64_t last_end = 0;
        for(const TxByte& b : tx_) {
            if(!b.scheduled) break;
            last_end = b.end;
        }
        if(last_end == 0) return;
        // Already coming no later: it takes the rest on from there.
        if(deliver_event_ && deliver_at_ <= last_end) return;
        if(deliver_event_) kernel_host_event_cancel(deliver_event_);
        deliver_at_ = last_end;
        deliver_event_ = kernel_host_event_schedule(last_end, &Usart::deliver_event, this);
    }

    static void deliver_event(void* context) {
        Usart* u = static_cast<Usart*>(context);
        Delivery d;
        {
            RegBusHostLock lock;
            u->deliver_event_ = 0;
            u->deliver_at_ = 0;
            const uint64_t now = reg_bus_host_now_ns();
            const bool wire = u->wire_out();
            d.peer = u->peer_of();
            while(!u->tx_.empty() && u->tx_.front().scheduled && u->tx_.front().end <= now) {
                const TxByte b = u->tx_.front();
                u->tx_.pop_front();
                if(!wire) continue;
                u->tx_count_++;
                d.bytes.push_back((uint8_t)b.value);
                d.bauds.push_back(b.baud);
            }
            u->schedule_delivery();
            u->update_line(now);
        }
        if(!d.peer) return;
        // One call per run of bytes at the same rate.
        size_t i = 0;
        while(i < d.bytes.size()) {
            size_t j = i + 1;
            while(j < d.bytes.size() && d.bauds[j] == d.bauds[i]) j++;
            d.peer->serial_receive(d.bytes.data() + i, j - i, d.bauds[i]);
            i = j;
        }
    }

    /* ---- Receiver ---- */

    bool rx_on_since(uint64_t t) const {
        return re_since_ != kNever && re_since_ <= t;
    }

    static void arrive_event(void* context) {
        Usart* u = static_cast<Usart*>(context);
        RegBusHostLock lock;
        const uint64_t now = reg_bus_host_now_ns();
        while(!u->line_in_.empty() && u->line_in_.front().end <= now) {
            const RxFrame frame = u->line_in_.front();
            u->line_in_.pop_front();
            u->receive(frame);
        }
        u->update_outputs();
        u->update_line(now);
    }

    // The level of bit `index` of a peer's 8N1 frame: start, data LSB
    // first, stop, then idle (or the next frame's start bit).
    static bool frame_bit(const RxFrame& f, uint32_t index, bool next_adjacent) {
        if(index == 0) return false;
        if(index <= 8) return (f.value >> (index - 1)) & 1;
        if(index == 10 && next_adjacent) return false;
        return true;
    }

    void receive(const RxFrame& f) {
        if(!clocked() || !(cr1_ & usart::kCr1Ue) || !rx_on_since(f.start) || !wire_in()) return;
        if(abr_armed_ && (cr2_ & usart::kCr2Abren)) {
            abr_armed_ = false;
            measure(f);
        }
        const bool next_adjacent = !line_in_.empty() && line_in_.front().start == f.end;
        const uint32_t word = word_bits();
        const uint32_t port_rate = rate();
        const bool clean = rates_agree(f.baud, port_rate) && !(rate_changed_at_ > f.start && rate_changed_at_ <= f.end);
        uint32_t value = 0;
        bool stop = true;
        if(clean) {
            for(uint32_t i = 0; i < word; i++) value |= (uint32_t)frame_bit(f, 1 + i, next_adjacent) << i;
            stop = frame_bit(f, 1 + word, next_adjacent);
        } else {
            // Sampled in the middle of the port's bit times.
            const uint64_t rx_bit = std::max<uint64_t>(bit_ps(), 1);
            const uint64_t tx_bit = std::max<uint64_t>(1000000000000ull / std::max<uint32_t>(f.baud, 1), 1);
            auto sample = [&](uint32_t k) { return frame_bit(f, (uint32_t)((2 * k + 1) * rx_bit / 2 / tx_bit), next_adjacent); };
            for(uint32_t i = 0; i < word; i++) value |= (uint32_t)sample(1 + i) << i;
            stop = false;
        }
        bool parity_error = false;
        if(cr1_ & usart::kCr1Pce) {
            const bool odd_ones = __builtin_popcount(value) & 1;
            parity_error = (cr1_ & usart::kCr1Ps) ? !odd_ones : odd_ones;
        }
        uint32_t flags = 0;
        if(!stop || (f.errors & TarnHalSerialRxEventFrameError)) flags |= usart::kIsrFe;
        if(parity_error || (f.errors & TarnHalSerialRxEventParityError)) flags |= usart::kIsrPe;
        if(f.errors & TarnHalSerialRxEventNoiseError) flags |= usart::kIsrNe;
        if(rx_fifo_.size() >= capacity()) {
            if(!(cr3_ & usart::kCr3Ovrdis)) sticky_ |= usart::kIsrOre;
        } else {
            rx_fifo_.push_back((uint16_t)value);
            sticky_ |= flags;
        }
        idle_armed_ = true;
        idle_at_ = f.end + frame_ns();
    }

    // Automatic baud-rate detection on frame `f`.
    void measure(const RxFrame& f) {
        const uint32_t mode = (cr2_ & usart::kCr2AbrmodMask) >> 21;
        // Bits of the frame the measurement spans, and what the port takes
        // them for.
        uint32_t measured = 1;
        uint32_t assumed = 1;
        bool ok = true;
        switch(mode) {
        case 0: // the start bit, up to the first rising edge
            while(measured < 9 && !frame_bit(f, measured, false)) measured++;
            break;
        case 1: { // falling edge to the next falling edge: "10" after the start bit
            assumed = 2;
            measured = 0;
            for(uint32_t i = 1; i <= 9; i++) {
                if(frame_bit(f, i - 1, false) && !frame_bit(f, i, false)) {
                    measured = i;
                    break;
                }
            }
            ok = measured != 0;
            break;
        }
        case 2:
            ok = f.value == 0x7F;
            break;
        default:
            ok = f.value == 0x55;
            break;
        }
        sticky_ |= usart::kIsrAbrf;
        if(!ok || f.baud == 0) {
            sticky_ |= usart::kIsrAbre;
            return;
        }
        const uint64_t hz = kernel_hz() / prescaler();
        const bool over8 = cr1_ & usart::kCr1Over8;
        const uint64_t num = hz * measured * (over8 ? 2 : 1);
        const uint64_t den = (uint64_t)f.baud * assumed;
        const uint64_t div = (num + den / 2) / den;
        if(div < 16 || div > 0xFFFF) {
            sticky_ |= usart::kIsrAbre;
            return;
        }
        const uint64_t old_bit = bit_ps();
        brr_ = over8 ? (uint32_t)((div & 0xFFF0u) | ((div & 0xFu) >> 1)) : (uint32_t)div;
        refresh_rate();
        // The measured frame itself is read at the new rate.
        const uint64_t saved = rate_changed_at_;
        rate_changed(f.end, old_bit);
        rate_changed_at_ = saved;
    }

    /* ---- Flags and the interrupt line ---- */

    void catch_up(uint64_t now) {
        if(idle_armed_ && now >= idle_at_ && (line_in_.empty() || line_in_.front().start >= idle_at_)) {
            sticky_ |= usart::kIsrIdle;
            idle_armed_ = false;
        }
    }

    uint32_t isr(uint64_t now) const {
        if(!clocked()) return 0;
        if(!(cr1_ & usart::kCr1Ue)) return kIsrDisabled;
        uint32_t v = sticky_;
        const uint32_t waiting = queued(now);
        if(waiting < capacity()) v |= usart::kIsrTxfnf;
        if(!sending(now) && !tc_cleared_) v |= usart::kIsrTc;
        if(!rx_fifo_.empty()) v |= usart::kIsrRxfne;
        if(!line_in_.empty() && line_in_.front().start <= now && rx_on_since(line_in_.front().start)) {
            v |= usart::kIsrBusy;
        }
        if(te_since_ != kNever && now >= te_since_) v |= usart::kIsrTeack;
        if(re_since_ != kNever && now >= re_since_) v |= usart::kIsrReack;
        if(w_.flow && !cts_holds()) v |= usart::kIsrCts;
        if(fifo_mode()) {
            if(waiting == 0 && !txfe_cleared_) v |= usart::kIsrTxfe;
            if(rx_fifo_.size() >= usart::kFifoDepth) v |= usart::kIsrRxff;
            static const uint32_t thresholds[8] = {1, 2, 4, 6, 7, 8, 8, 8};
            const uint32_t tx_threshold = thresholds[(cr3_ & usart::kCr3TxftcfgMask) >> 29];
            const uint32_t rx_threshold = thresholds[(cr3_ & usart::kCr3RxftcfgMask) >> 25];
            if(usart::kFifoDepth - waiting >= tx_threshold) v |= usart::kIsrTxft;
            if(rx_fifo_.size() >= rx_threshold) v |= usart::kIsrRxft;
        }
        return v;
    }

    bool line_level(uint64_t now) const {
        if(!clocked()) return false;
        const uint32_t v = isr(now);
        const uint32_t c1 = cr1_;
        const uint32_t c3 = cr3_;
        return ((v & usart::kIsrPe) && (c1 & usart::kCr1Peie)) ||
               ((v & usart::kIsrTxfnf) && (c1 & usart::kCr1Txfnfie)) ||
               ((v & usart::kIsrTc) && (c1 & usart::kCr1Tcie)) ||
               ((v & (usart::kIsrRxfne | usart::kIsrOre)) && (c1 & usart::kCr1Rxfneie)) ||
               ((v & usart::kIsrIdle) && (c1 & usart::kCr1Idleie)) ||
               ((v & (usart::kIsrFe | usart::kIsrNe | usart::kIsrOre)) && (c3 & usart::kCr3Eie)) ||
               ((v & usart::kIsrTxfe) && (c1 & usart::kCr1Txfeie)) ||
               ((v & usart::kIsrRxff) && (c1 & usart::kCr1Rxffie)) ||
               ((v & usart::kIsrTxft) && (c3 & usart::kCr3Txftie)) ||
               ((v & usart::kIsrRxft) && (c3 & usart::kCr3Rxftie)) ||
               ((v & usart::kIsrCtsif) && (c3 & usart::kCr3Ctsie));
    }

    // The next device time after `now` at which a flag can change by itself.
    uint64_t next_change(uint64_t now) const {
        uint64_t next = kNever;
        auto consider = [&](uint64_t t) {
            if(t > now && t < next) next = t;
        };
        for(const TxByte& b : tx_) {
            if(!b.scheduled) break;
            consider(b.start);
            consider(b.end);
        }
        if(te_since_ != kNever) consider(te_since_);
        if(re_since_ != kNever) consider(re_since_);
        if(idle_armed_) consider(idle_at_);
        if(!line_in_.empty()) {
            consider(line_in_.front().start);
            consider(line_in_.front().end);
        }
        return next;
    }

    void update_line(uint64_t now) {
        const bool level = line_level(now);
        if(level != line_) {
            line_ = level;
            nvic_model_set_line(w_.irqn, level);
        }
        // Flags that change with time alone need a wake-up when their
        // interrupt is enabled.
        const bool timed = (cr1_ & (usart::kCr1Txfnfie | usart::kCr1Tcie | usart::kCr1Txfeie | usart::kCr1Idleie)) ||
                           (cr3_ & usart::kCr3Txftie);
        const uint64_t at = timed ? next_change(now) : kNever;
        if(at == wake_at_) return;
        if(wake_event_) kernel_host_event_cancel(wake_event_);
        wake_event_ = 0;
        wake_at_ = at;
        if(at != kNever) wake_event_ = kernel_host_event_schedule(at, &Usart::wake, this);
    }

    static void wake(void* context) {
        Usart* u = static_cast<Usart*>(context);
        RegBusHostLock lock;
        u->wake_event_ = 0;
        u->wake_at_ = kNever;
        const uint64_t now = reg_bus_host_now_ns();
        u->catch_up(now);
        u->update_line(now);
    }

    // The pins the port drives: TX idles high while the transmitter is on;
    // RTS (active low) asks the peer to wait while the receive FIFO is full.
    void update_outputs() {
        if(!w_.pins) return;
        gpio_model_set_peripheral_output(w_.tx, w_.af, tx_on(), true);
        if(w_.flow) {
            const bool rts = clocked() && (cr1_ & usart::kCr1Ue) && (cr3_ & usart::kCr3Rtse);
            gpio_model_set_peripheral_output(w_.rts, w_.af, rts, rx_fifo_.size() >= capacity());
        }
    }

    void reset_registers() {
        cr1_ = cr2_ = cr3_ = brr_ = gtpr_ = rtor_ = presc_ = 0;
        sticky_ = 0;
        tc_cleared_ = txfe_cleared_ = false;
        tx_.clear();
        rx_fifo_.clear();
        last_rdr_ = 0;
        te_since_ = re_since_ = kNever;
        te_idle_until_ = 0;
        rate_changed_at_ = 0;
        abr_armed_ = false;
        idle_armed_ = false;
        idle_at_ = 0;
        rate_ = 0;
        bit_ps_ = 0;
    }

    void write_cr1(uint32_t value, uint64_t now);

    const Wiring& w_;
    uint32_t cr1_ = 0, cr2_ = 0, cr3_ = 0, brr_ = 0, gtpr_ = 0, rtor_ = 0, presc_ = 0;
    uint32_t sticky_ = 0;
    bool tc_cleared_ = false;   // TCCF since the last byte left
    bool txfe_cleared_ = false; // TXFECF since the FIFO emptied
    std::deque<TxByte> tx_;     // written, not yet handed to the peer
    std::deque<uint16_t> rx_fifo_;
    uint16_t last_rdr_ = 0;
    std::deque<RxFrame> line_in_; // frames on their way from the peer
    uint64_t line_in_free_ = 0;
    uint64_t te_since_ = kNever; // TE taken into account (TEACK) from then on
    uint64_t re_since_ = kNever;
    uint64_t te_idle_until_ = 0; // the idle frame after TE is set
    uint64_t rate_changed_at_ = 0;
    bool abr_armed_ = false;
    bool idle_armed_ = false;
    uint64_t idle_at_ = 0;
    bool stalled_ = false;
    uint64_t tx_count_ = 0;
    TarnHalSerialHostPeer* peer_ = nullptr;
    KernelHostEventId deliver_event_ = 0;
    uint64_t deliver_at_ = 0;
    KernelHostEventId wake_event_ = 0;
    uint64_t wake_at_ = kNever;
    bool line_ = false;
    uint32_t rate_ = 0;
    uint64_t bit_ps_ = 0;
    mutable uint64_t clock_generation_ = 0;
    mutable bool clocked_ = false;
    mutable uint64_t kernel_hz_ = 0;
};

uint32_t Usart::read(uint32_t offset, unsigned width) {
    if(!clocked()) return 0;
    const uint64_t now = reg_bus_host_now_ns();
    catch_up(now);
    uint32_t value = 0;
    switch(offset & ~3u) {
    case usart::CR1:
        value = cr1_;
        break;
    case usart::CR2:
        value = cr2_;
        break;
    case usart::CR3:
        value = cr3_;
        break;
    case usart::BRR:
        value = brr_;
        break;
    case usart::GTPR:
        value = gtpr_;
        break;
    case usart::RTOR:
        value = rtor_;
        break;
    case usart::ISR:
        value = isr(now);
        break;
    case usart::RDR:
        if(!rx_fifo_.empty()) {
            last_rdr_ = rx_fifo_.front();
            rx_fifo_.pop_front();
            update_outputs();
            update_line(now);
        }
        value = last_rdr_;
        break;
    case usart::PRESC:
        value = presc_;
        break;
    default: // RQR, ICR, TDR read as 0
        break;
    }
    if(width == 4) return value;
    return (value >> (8 * (offset % 4))) & ((1u << (8 * width)) - 1);
}

void Usart::write_cr1(uint32_t value, uint64_t now) {
    const bool was_enabled = cr1_ & usart::kCr1Ue;
    if(was_enabled && (value & usart::kCr1Ue)) {
        value = (value & ~kCr1DisabledOnly) | (cr1_ & kCr1DisabledOnly);
    }
    const uint64_t old_bit = bit_ps();
    const bool te_before = te_since_ != kNever;
    cr1_ = value;
    refresh_rate();
    const bool enabled = value & usart::kCr1Ue;
    if(was_enabled && !enabled) {
        // Everything stops at once and the flags go back to their reset
        // values; the configuration stays.
        abort_tx(now);
        rx_fifo_.clear();
        sticky_ = 0;
        tc_cleared_ = txfe_cleared_ = false;
        idle_armed_ = false;
    }
    if(!was_enabled && enabled && (cr2_ & usart::kCr2Abren)) abr_armed_ = true;
    const bool te = enabled && (value & usart::kCr1Te);
    const bool re = enabled && (value & usart::kCr1Re);
    if(te && !te_before) {
        te_since_ = now + kAckNs;
        te_idle_until_ = te_since_ + frame_ns();
    } else if(!te) {
        te_since_ = kNever;
    }
    if(re && re_since_ == kNever) re_since_ = now + kAckNs;
    if(!re) re_since_ = kNever;
    rate_changed(now, old_bit);
    retime(now);
}

void Usart::write(uint32_t offset, uint32_t value, unsigned width) {
    if(!clocked()) return;
    if(width != 4) {
        // Data registers take narrow stores in place; others as a word.
        value <<= 8 * (offset % 4);
        offset &= ~3u;
    }
    const uint64_t now = reg_bus_host_now_ns();
    catch_up(now);
    const bool enabled = cr1_ & usart::kCr1Ue;
    switch(offset) {
    case usart::CR1:
        write_cr1(value, now);
        break;
    case usart::CR2: {
        if(enabled) {
            value = (value & ~kCr2DisabledOnly) | (cr2_ & kCr2DisabledOnly);
            if(cr2_ & usart::kCr2Abren) {
                value = (value & ~usart::kCr2AbrmodMask) | (cr2_ & usart::kCr2AbrmodMask);
            }
        }
        const bool abren_rising = (value & usart::kCr2Abren) && !(cr2_ & usart::kCr2Abren);
        const uint64_t old_bit = bit_ps();
        cr2_ = value;
        refresh_rate();
        if(abren_rising) abr_armed_ = true;
        if(!(value & usart::kCr2Abren)) abr_armed_ = false;
        rate_changed(now, old_bit); // the frame's stop bits
        break;
    }
    case usart::CR3:
        if(enabled) value = (value & ~kCr3DisabledOnly) | (cr3_ & kCr3DisabledOnly);
        cr3_ = value;
        retime(now);
        break;
    case usart::BRR: {
        const uint64_t old_bit = bit_ps();
        brr_ = value & 0xFFFF;
        refresh_rate();
        rate_changed(now, old_bit);
        break;
    }
    case usart::PRESC: {
        const uint64_t old_bit = bit_ps();
        presc_ = value & usart::kPrescMask;
        refresh_rate();
        rate_changed(now, old_bit);
        break;
    }
    case usart::GTPR:
        gtpr_ = value & 0xFFFF;
        break;
    case usart::RTOR:
        rtor_ = value;
        break;
    case usart::RQR:
        if(value & usart::kRqrAbrrq) {
            sticky_ &= ~(usart::kIsrAbrf | usart::kIsrAbre);
            abr_armed_ = (cr2_ & usart::kCr2Abren) != 0;
        }
        if(value & usart::kRqrRxfrq) rx_fifo_.clear();
        if(value & usart::kRqrTxfrq) {
            while(!tx_.empty() && !(tx_.back().scheduled && tx_.back().start <= now)) tx_.pop_back();
            txfe_cleared_ = false;
            schedule_delivery();
        }
        break;
    case usart::ICR:
        sticky_ &= ~(value & (usart::kIcrPecf | usart::kIcrFecf | usart::kIcrNecf | usart::kIcrOrecf |
                              usart::kIcrIdlecf | usart::kIcrCtscf));
        if((value & usart::kIcrTccf) && !sending(now)) tc_cleared_ = true;
        if((value & usart::kIcrTxfecf) && queued(now) == 0) txfe_cleared_ = true;
        break;
    case usart::TDR:
        tdr_write((uint16_t)(value & 0x1FF), now);
        break;
    default: // ISR and RDR are read-only
        break;
    }
    if(offset == usart::CR1 || offset == usart::CR3 || offset == usart::RQR) update_outputs();
    update_line(now);
}

struct Ports {
    Usart* usart[TarnHalSerialIdMax];
};

Ports& ports() {
    static Ports* p = [] {
        Ports* created = new Ports();
        for(uint32_t i = 0; i < TarnHalSerialIdMax; i++) created->usart[i] = new Usart(kWiring[i]);
        return created;
    }();
    return *p;
}

Usart& port(TarnHalSerialId id) {
    tarn_check((uint32_t)id < TarnHalSerialIdMax);
    return *ports().usart[id];
}

void reset_port(void* context) {
    static_cast<Usart*>(context)->reset();
}

void cts_watch(GpioModelPin pin, bool level, void* context) {
    (void)pin;
    (void)level;
    static_cast<Usart*>(context)->cts_changed();
}

} // namespace

void usart_model_attach(void) {
    for(uint32_t i = 0; i < TarnHalSerialIdMax; i++) {
        Usart* u = ports().usart[i];
        const Wiring& w = u->wiring();
        reg_bus_host_attach(w.base, kSize, u);
        rcc_model_add_reset_listener(w.rstr, w.bit, reset_port, u);
        if(w.flow) gpio_model_watch(w.cts, cts_watch, u);
    }
}

/* ---- Peers ---- */

void tarn_hal_serial_host_attach(TarnHalSerialId id, TarnHalSerialHostPeer* peer) {
    RegBusHostLock lock;
    port(id).attach_peer(peer);
}

void tarn_hal_serial_host_send(TarnHalSerialId id, const uint8_t* data, size_t size, uint32_t baud, uint32_t errors) {
    if(size == 0) return;
    RegBusHostLock lock;
    port(id).send(data, size, baud, errors);
}

void tarn_hal_serial_host_cancel_rx(TarnHalSerialId id) {
    RegBusHostLock lock;
    port(id).cancel_rx();
}

void tarn_hal_serial_host_stall_tx(TarnHalSerialId id, bool stalled) {
    RegBusHostLock lock;
    port(id).stall(stalled);
}

uint32_t tarn_hal_serial_host_get_rate(TarnHalSerialId id) {
    RegBusHostLock lock;
    return port(id).current_rate();
}

uint64_t tarn_hal_serial_host_frame_ns(uint32_t baud) {
    return frame_ns_at(baud);
}

uint64_t tarn_hal_serial_host_tx_count(TarnHalSerialId id) {
    RegBusHostLock lock;
    return port(id).tx_count();
}

