// The front LED matrix, its LED-driver chips and its line selector: see
// led_matrix_model.h.

#include "targets/host/models/led_matrix_model.h"

#include "targets/host/models/gpdma_model.h"
#include "targets/host/models/gpio_model.h"
#include "targets/host/models/octospi_model.h"
#include "targets/host/models/spi_model.h"
#include "targets/host/models/tim_model.h"
#include "targets/host/regs/reg_bus_host.h"

#include "core/check.h"
#include "lib/kernel/port/host/kernel_host.h"
#include "targets/shared/regs/stm32u5_registers.h"

#include <cmath>
#include <string.h>

namespace {

using namespace stm32u5;

constexpr GpioModelPin kSupply = gpio_model_pin('B', 12);
constexpr GpioModelPin kGclk = gpio_model_pin('B', 2);
constexpr GpioModelPin kLatch = gpio_model_pin('A', 1);
// The scan DMA writes the selector bytes to SPI2's TXDR; this address keys the DMA block sink and
// the position and end-time queries.
constexpr uint32_t kSelectorData = (uint32_t)(base::SPI2 + spi::TXDR);
constexpr int kChips = 3;
constexpr int kChannels = 16;
constexpr int kColours = 3;
constexpr int kMaxLines = 32;
// The selector holds one byte per slot, 24 slots per scan pass.
constexpr int kSlots = 24;
constexpr int kW = LedMatrixPicture::kWidth;
constexpr int kH = LedMatrixPicture::kHeight;

// The line a selector byte chooses, or -1.
int line_of(uint8_t code) {
    const uint8_t group_bits = code & 0x43;
    int group;
    switch(group_bits) {
    case 0x01: group = 0; break;
    case 0x02: group = 1; break;
    case 0x40: group = 2; break;
    default: return -1;
    }
    if(code & 0xA0) return -1; // no line while bit 5 (or 7) is set
    const int a = (code >> 2) & 7;
    const int reversed = ((a & 1) << 2) | (a & 2) | ((a >> 2) & 1);
    return 8 * group + reversed;
}

// Channels 8-15 light rows 0-7; channels 0-7 light rows 15 down to 8, so channel 0 is row 15.
int row_of(int channel) {
    return channel >= 8 ? channel - 8 : 15 - channel;
}

class LedMatrix : public SpiModelDevice {
public:
    LedMatrix() {
        power_down();
        powered_ = gpio_model_level(kSupply);
    }

    // ---- The line selector on SPI2 ----
    uint32_t frame(const SpiModelFrame& f) override {
        // Only 8-bit frames reach the selector. The last 24 go into a ring, and the newest one is
        // remembered as what the selector holds. All ones is returned as the received word.
        const uint8_t byte = f.lsb_first ? reverse8((uint8_t)f.data) : (uint8_t)f.data;
        if(f.bits == 8) {
            selector_[received_ % kSlots] = byte;
            received_++;
            held_ = byte;
        }
        return 0xFFFFFFFFu;
    }

    // ---- The chips on OCTOSPI1 ----
    void bytes(const uint8_t* data, size_t count, uint64_t time_ns) {
        if(!powered_) return;
        for(size_t i = 0; i < count; i++) {
            const uint8_t b = data[i];
            // Pairs (LE, SDI) from bits 7-6 down to 1-0.
            if((b & 0xAA) == 0 && le_cycles_ == 0) {
                const uint32_t nibble = ((b >> 3) & 8) | ((b >> 2) & 4) | ((b >> 1) & 2) | (b & 1);
                shift(nibble, 4);
                continue;
            }
            for(int pair = 3; pair >= 0; pair--) {
                const bool le = (b >> (2 * pair + 1)) & 1;
                const bool sdi = (b >> (2 * pair)) & 1;
                // LE falling ends a command, chosen by how many clock cycles LE was high; the
                // command runs before this cycle's SDI bit is shifted in.
                if(!le && le_cycles_) command(time_ns);
                shift(sdi, 1);
                if(le) le_cycles_++;
            }
        }
        // The lines go idle low after a transfer.
        if(le_cycles_) command(time_ns);
    }

    // ---- A scan pass went by ----
    void pass(uint64_t time_ns) {
        stats_.passes++;
        // Slots the selector got no byte for keep the byte it holds.
        uint8_t sequence[kSlots];
        // Builds the 24 bytes shown in this pass. With 24 or more new bytes it takes the newest
        // 24. Otherwise the new ones come first and the held byte fills the rest; for example, 10
        // new bytes fill slots 0-9 and the last of them fills slots 10-23.
        const uint64_t got = received_ - received_at_pass_;
        if(got >= (uint64_t)kSlots) {
            const uint64_t first = received_ - kSlots;
            for(int j = 0; j < kSlots; j++) sequence[j] = selector_[(first + (uint64_t)j) % kSlots];
        } else {
            for(int j = 0; j < kSlots; j++) {
                sequence[j] = j < (int)got ? selector_[(received_at_pass_ + (uint64_t)j) % kSlots] : held_;
            }
        }
        received_at_pass_ = received_;
        memcpy(last_pass_, sequence, sizeof(last_pass_));
        have_pass_ = true;
        // A completed frame is shown from the first pass at or after its completion, unless a
        // vsync swapped it earlier.
        if(pending_ && time_ns >= pending_since_ns_) swap();
        rebuild(time_ns);
    }

    void supply_changed(bool level) {
        if(level == powered_) return;
        powered_ = level;
        if(!level) {
            stats_.power_cycles++;
            power_down();
        }
        rebuild(kernel_host_now_ns());
    }

    void swap_event() {
        swap_event_ = 0;
        // Brings the scan DMA up to now: the passes since reach pass().
        gpdma_model_block_position(kSelectorData);
    }

    void rebuild(uint64_t time_ns) {
        // Passes come by the thousand a second and nearly all look like the
        // one before: build a picture only when something it depends on
        // changed.
        Inputs current;
        memset(&current, 0, sizeof(current)); // padding too: the inputs are compared bytewise
        current.data_version = data_version_;
        current.powered = powered_;
        current.outputs = outputs_enabled_;
        current.gclk = gclk_running();
        current.latch = latch_running();
        current.phase = stats_.scan_phase;
        current.lines = scan_lines();
        memcpy(current.selector, last_pass_, sizeof(last_pass_));
        if(have_inputs_ && memcmp(&current, &inputs_, sizeof(current)) == 0) return;
        memcpy(&inputs_, &current, sizeof(current));
        have_inputs_ = true;
        LedMatrixPicture p = build();
        // An unchanged picture is not announced again, and shown_ keeps the time it first
        // appeared.
        if(p.lit == shown_.lit && p.bgr == shown_.bgr && shown_any_) return;
        shown_any_ = true;
        p.time_ns = time_ns;
        shown_ = p;
        stats_.pictures++;
        if(listener_) listener_(shown_, listener_context_);
    }

    LedMatrixPicture build() const {
        LedMatrixPicture p;
        // Anything missing gives the default picture, which is unlit.
        if(!powered_ || !outputs_enabled_ || !gclk_running() || !latch_running() || !have_pass_) return p;
        const int lines = scan_lines();
        // Sums the light of every slot per pixel and colour before clamping.
        static float light[kW * kH * kColours];
        memset(light, 0, sizeof(light));
        for(int j = 0; j < kSlots; j++) {
            const int line = line_of(last_pass_[j]);
            if(line < 0) continue;
            // The byte shifted in slot j is latched for the next period,
            // in which the chips show their line (j - phase).
            const int chip_line = ((j - (int)stats_.scan_phase) % kSlots + kSlots) % kSlots;
            if(chip_line >= lines) continue;
            p.lit = true;
            for(int chip = 0; chip < kChips; chip++) {
                // Chip 2 drives columns 0-23, chip 1 columns 24-47, chip 0 columns from 48;
                // columns past the width are skipped.
                const int x = line + 24 * (2 - chip);
                if(x >= kW) continue;
                for(int ch = 0; ch < kChannels; ch++) {
                    const int y = row_of(ch);
                    for(int q = 0; q < kColours; q++) {
                        light[(y * kW + x) * kColours + q] += shown_data_[chip][chip_line][ch][q] / 65535.0f;
                    }
                }
            }
        }
        for(int i = 0; i < kW * kH * kColours; i++) {
            const float l = light[i] > 1.0f ? 1.0f : light[i];
            // Same curve as seen_level: a light of 0.5 becomes 255 * 0.5^0.35, about 200.
            p.bgr[i] = l <= 0 ? 0 : (uint8_t)std::lround(255.0 * std::pow((double)l, 0.35));
        }
        return p;
    }

    LedMatrixModelStats stats_;
    LedMatrixPicture shown_;
    bool shown_any_ = false;
    led_matrix_model::PictureListener listener_ = nullptr;
    void* listener_context_ = nullptr;
    KernelHostEventId swap_event_ = 0;

private:
    static uint8_t reverse8(uint8_t b) {
        uint8_t r = 0;
        for(int i = 0; i < 8; i++) r |= (uint8_t)(((b >> i) & 1) << (7 - i));
        return r;
    }

    // Clears everything the chips hold and bumps data_version_ so the next rebuild builds again;
    // the phase returns to slot 23.
    void power_down() {
        memset(chain_, 0, sizeof(chain_));
        chain_bits_ = 0;
        le_cycles_ = 0;
        preactive_ = false;
        outputs_enabled_ = false;
        memset(write_data_, 0, sizeof(write_data_));
        memset(shown_data_, 0, sizeof(shown_data_));
        data_version_++;
        write_index_ = 0;
        pending_ = false;
        memset(stats_.config, 0, sizeof(stats_.config));
        stats_.outputs_enabled = false;
        stats_.scan_phase = kSlots - 1;
    }

    // The chain: 144 bits, bit 0 the newest, held in three 64-bit words.
    void shift(uint32_t bits, int count) {
        // Shifts in `count` new bits at bit 0 across the three words; only whole 16-bit words are
        // counted in stats_.words.
        chain_[2] = (chain_[2] << count) | (chain_[1] >> (64 - count));
        chain_[1] = (chain_[1] << count) | (chain_[0] >> (64 - count));
        chain_[0] = (chain_[0] << count) | bits;
        chain_bits_ += (uint64_t)count;
        if(chain_bits_ >= 16) {
            stats_.words += chain_bits_ / 16;
            chain_bits_ %= 16;
        }
    }

    // Word i of the chain, 0 the oldest (the far chip's first word).
    uint16_t chain_word(int i) const {
        // Word 8 (the newest) sits at bits 0-15, and word 0 at bits 128-143, which are the low
        // bits of chain_[2].
        const int bit = 16 * (8 - i); // position of the word's low bit
        const int w = bit / 64, o = bit % 64;
        uint64_t v = chain_[w] >> o;
        if(o > 48 && w < 2) v |= chain_[w + 1] << (64 - o);
        return (uint16_t)v;
    }

    int scan_lines() const {
        // Bits 12-8 of register 0 of chip 0, colour 0, plus one: 1 to 32 lines. For example,
        // 0x0F00 gives 16.
        return ((stats_.config[0][0][0] >> 8) & 0x1F) + 1;
    }

    void command(uint64_t time_ns) {
        const uint32_t c = le_cycles_;
        le_cycles_ = 0;
        // Commands by LE length: 1 latches grey-scale data, 3 is vsync, 14 arms one configuration
        // write, even lengths 2-12 and 13 are configuration writes, other odd lengths up to 15 are
        // ignored, and the rest are counted as unknown.
        switch(c) {
        case 1:
            latch(time_ns);
            break;
        case 3:
            vsync();
            break;
        case 2:
        case 4:
        case 6:
        case 8:
        case 10:
        case 12:
        case 13:
            configure(c);
            break;
        case 14:
            preactive_ = true;
            break;
        case 5: case 7: case 9: case 11: case 15:
            break;
        default:
            stats_.unknown_commands++;
            break;
        }
    }

    void latch(uint64_t time_ns) {
        stats_.latches++;
        const int lines = scan_lines();
        const int line = write_index_ / kChannels, channel = write_index_ % kChannels;
        if(line < kMaxLines) {
            for(int chip = 0; chip < kChips; chip++) {
                for(int q = 0; q < kColours; q++) write_data_[chip][line][channel][q] = chain_word(3 * chip + q);
            }
        }
        // After lines * 16 latches a frame is complete; it waits in write_data_ until swapped.
        if(++write_index_ >= lines * kChannels) {
            write_index_ = 0;
            stats_.frames++;
            pending_ = true;
            pending_since_ns_ = time_ns;
            schedule_swap();
        }
    }

    void vsync() {
        stats_.vsyncs++;
        // The phase follows the selector DMA position: position 5 gives slot 4, position 0 gives
        // slot 23, and an unknown (negative) position gives slot 23.
        const int32_t position = gpdma_model_block_position(kSelectorData);
        // The byte moved last is the one latched for the next period: the
        // chips' line 0.
        stats_.scan_phase = position < 0 ? kSlots - 1 : (uint32_t)((position + kSlots - 1) % kSlots);
        write_index_ = 0;
        if(pending_) swap();
    }

    void configure(uint32_t c) {
        // A configuration write needs a preceding 14-cycle command and uses it up.
        if(!preactive_) {
            stats_.refused_writes++;
            return;
        }
        preactive_ = false;
        stats_.config_writes++;
        if(c == 12 || c == 13) {
            outputs_enabled_ = c == 12;
            stats_.outputs_enabled = outputs_enabled_;
            return;
        }
        // Register index by LE length: 2 selects register 4, and 4, 6, 8 and 10 select registers 0
        // to 3. Length 12 enables the outputs and 13 disables them.
        const int reg = c == 2 ? 4 : (int)(c - 4) / 2;
        for(int chip = 0; chip < kChips; chip++) {
            for(int q = 0; q < kColours; q++) stats_.config[reg][chip][q] = chain_word(3 * chip + q);
        }
    }

    void swap() {
        memcpy(shown_data_, write_data_, sizeof(shown_data_));
        pending_ = false;
        data_version_++;
    }

    void schedule_swap() {
        // At most one swap event is scheduled, and none when the DMA gives no end time.
        if(swap_event_) return;
        const uint64_t at = gpdma_model_block_end_ns(kSelectorData);
        if(at == UINT64_MAX) return;
        swap_event_ = kernel_host_event_schedule(at, on_swap_event, this);
    }

    static void on_swap_event(void* context) {
        // Takes the register bus lock before touching the model from the event.
        RegBusHostLock lock;
        static_cast<LedMatrix*>(context)->swap_event();
    }

    bool gclk_running() const {
        const TimModelState t8 = tim_model_state(8), t5 = tim_model_state(5);
        // GCLK needs TIM8 clocked and slaved by trigger to ITR8, TIM5 running with update as
        // master output, TIM8 CH4N enabled under MOE in a PWM mode with a nonzero repetition
        // count, and pin B2 in alternate function 3.
        return t8.clocked && t5.running && ((t5.cr2 >> 4) & 7u) == tim::kMmsUpdate &&
               (t8.smcr & tim::kSmcrSmsMask) == tim::kSmcrSmsTrigger &&
               (t8.smcr & tim::kSmcrTsMask) == tim::kSmcrTsItr8 && (t8.ccer & tim::kCcerCc4ne) &&
               (t8.bdtr & tim::kBdtrMoe) && ((t8.ccmr2 >> 12) & 7u) >= tim::kOcModePwm1 && t8.rcr > 0 &&
               gpio_model_in_alternate(kGclk, 3);
    }

    bool latch_running() const {
        const TimModelState t5 = tim_model_state(5);
        // The latch needs TIM5 CH2 enabled in a PWM mode with a compare between 1 and ARR, and pin
        // A1 in alternate function 2.
        return t5.running && (t5.ccer & tim::kCcerCc2e) && ((t5.ccmr1 >> 12) & 7u) >= tim::kOcModePwm1 &&
               t5.ccr[1] > 0 && t5.ccr[1] <= t5.arr && gpio_model_in_alternate(kLatch, 2);
    }

    // What a picture depends on, as of the last one built.
    struct Inputs {
        uint64_t data_version;
        bool powered, outputs, gclk, latch;
        uint32_t phase;
        int lines;
        uint8_t selector[kSlots];
    };
    Inputs inputs_;
    bool have_inputs_ = false;
    uint64_t data_version_ = 0; // shown grey-scale data swapped or cleared

    // Chips.
    bool powered_ = false;
    uint64_t chain_[3] = {};
    uint64_t chain_bits_ = 0;
    uint32_t le_cycles_ = 0;
    bool preactive_ = false;
    bool outputs_enabled_ = false;
    uint16_t write_data_[kChips][kMaxLines][kChannels][kColours] = {};
    uint16_t shown_data_[kChips][kMaxLines][kChannels][kColours] = {};
    int write_index_ = 0;
    bool pending_ = false;
    uint64_t pending_since_ns_ = 0;
    // Selector.
    uint8_t selector_[kSlots] = {};
    uint64_t received_ = 0, received_at_pass_ = 0;
    // line_of gives -1 for this byte, so a selector that has not been written shows no line.
    uint8_t held_ = 0x20;
    uint8_t last_pass_[kSlots] = {};
    bool have_pass_ = false;
};

// Only one model exists at a time; attach creates it and detach deletes it.
LedMatrix* instance = nullptr;
int supply_watch = -1;

LedMatrix& model() {
    // Every entry point except attach and detach requires an attached model.
    tarn_check(instance);
    return *instance;
}

void on_bytes(const uint8_t* bytes, size_t count, uint64_t time_ns, void* context) {
    static_cast<LedMatrix*>(context)->bytes(bytes, count, time_ns);
}

void on_pass(const uint8_t* bytes, uint32_t count, uint64_t time_ns, void* context) {
    (void)bytes;
    (void)count;
    static_cast<LedMatrix*>(context)->pass(time_ns);
}

void on_supply(GpioModelPin pin, bool level, void* context) {
    (void)pin;
    static_cast<LedMatrix*>(context)->supply_changed(level);
}

} // namespace

namespace led_matrix_model {

// Calling attach again is a no-op. It wires up the selector on SPI2, the chip bytes from OCTOSPI1,
// scan passes from the DMA, and the supply pin watch.
void attach() {
    RegBusHostLock lock;
    if(instance) return;
    instance = new LedMatrix();
    spi_model_attach_device(SpiModelBus::Spi2, instance, kLatch, kLatch);
    octospi_model_set_listener(on_bytes, instance);
    gpdma_model_set_block_sink(kSelectorData, on_pass, instance);
    supply_watch = gpio_model_watch(kSupply, on_supply, instance);
}

void detach() {
    RegBusHostLock lock;
    if(!instance) return;
    gpio_model_unwatch(supply_watch);
    gpdma_model_remove_block_sink(kSelectorData, on_pass, instance);
    octospi_model_set_listener(nullptr, nullptr);
    spi_model_detach_device(SpiModelBus::Spi2, instance);
    // The pending swap event is cancelled before the delete, so its callback never reaches a freed
    // model.
    if(instance->swap_event_) kernel_host_event_cancel(instance->swap_event_);
    delete instance;
    instance = nullptr;
}

LedMatrixPicture picture() {
    RegBusHostLock lock;
    // Brings the DMA up to now so the passes already due reach pass() first; the picture is
    // stamped now, not when it last changed.
    gpdma_model_block_position(kSelectorData);
    LedMatrixPicture p = model().build();
    p.time_ns = kernel_host_now_ns();
    return p;
}

void set_picture_listener(PictureListener listener, void* context) {
    RegBusHostLock lock;
    model().listener_ = listener;
    model().listener_context_ = context;
}

LedMatrixModelStats stats() {
    RegBusHostLock lock;
    return model().stats_;
}

// Keeps configuration, output enable and scan phase, which describe chip state rather than counts.
void clear_stats() {
    RegBusHostLock lock;
    LedMatrixModelStats& s = model().stats_;
    LedMatrixModelStats fresh;
    memcpy(fresh.config, s.config, sizeof(fresh.config));
    fresh.outputs_enabled = s.outputs_enabled;
    fresh.scan_phase = s.scan_phase;
    s = fresh;
}

// The same curve build uses, for one grey value: 65535 gives 255 and 32768 gives about 200.
uint8_t seen_level(uint32_t grey) {
    if(grey == 0) return 0;
    const double l = grey >= 65535 ? 1.0 : grey / 65535.0;
    return (uint8_t)std::lround(255.0 * std::pow(l, 0.35));
}

} // namespace led_matrix_model
