// The back display's SSD1320 controller and panel: see ssd1320_model.h.

#include "targets/host/models/ssd1320_model.h"

#include "targets/host/models/gpio_model.h"
#include "targets/host/models/spi_model.h"
#include "targets/host/regs/reg_bus_host.h"

#include "core/check.h"
#include "lib/kernel/port/host/kernel_host.h"

#include <algorithm>

namespace {

// Models an SSD1320 display controller as a chip on SPI1 together with the panel it drives. frame
// takes each byte from the SPI model. With D/C low, command_byte gathers a command and as many
// parameters as parameter_count gives, then execute applies the settings. With D/C high, write_ram
// stores the byte and moves the address pointer. A self-rescheduling event toggles FR every half
// frame period, and on each rising edge build_picture maps RAM through the remap, offset and
// multiplex settings into a picture, which is stored and passed to the listener only when it
// changed.
constexpr GpioModelPin kCs = gpio_model_pin('A', 6);
constexpr GpioModelPin kDc = gpio_model_pin('C', 4);
constexpr GpioModelPin kVccEnable = gpio_model_pin('C', 0);
constexpr GpioModelPin kFr = gpio_model_pin('C', 5);

// RAM address space: 160 rows of 80 bytes, each byte two 4-bit pixels.
constexpr int kRamRows = 160;
constexpr int kRamColumns = 80; // bytes a row
constexpr int kSegments = 160;
constexpr int kComs = 160;
// COM of the panel's top line: panel line y is on COM 40 + y.
constexpr int kPanelFirstCom = 40;
constexpr int kW = Ssd1320Picture::kWidth;
constexpr int kH = Ssd1320Picture::kHeight;

// Parameter bytes each known command takes.
int parameter_count(uint8_t command) {
    // Returns -1 for bytes not listed, which command_byte counts as unknown. BEh takes 15
    // parameters, one pulse width for each grey level from 1 to 15.
    switch(command) {
    case 0x20: case 0x81: case 0xA2: case 0xA8: case 0xAD: case 0xBC: case 0xD3: case 0xD5: case 0xD9:
    case 0xDA: case 0xDB:
        return 1;
    case 0x21: case 0x22:
        return 2;
    case 0xD8:
        return 3;
    case 0xBE:
        return 15;
    case 0xA0: case 0xA1: case 0xA4: case 0xA5: case 0xA6: case 0xA7: case 0xAE: case 0xAF: case 0xBF:
    case 0xC0: case 0xC8: case 0xE3:
        return 0;
    default:
        return -1;
    }
}

// Holds RAM, the decoded settings and the FR timing; stats_, shown_ and the listener are public
// for the namespace functions below.
class Ssd1320Model : public SpiModelDevice {
public:
    Ssd1320Model() {
        power_on();
    }

    uint32_t frame(const SpiModelFrame& f) override {
        // Bytes reach the chip only with chip-select low and 8-bit frames. It never drives MISO,
        // so it returns all ones, which the SPI model ANDs into the received frame.
        if(f.cs || f.bits != 8) return 0xFFFFFFFFu;
        const uint8_t byte = (uint8_t)f.data;
        if(f.dc) {
            // A data byte discards any command still waiting for its parameters.
            pending_.clear();
            write_ram(byte);
        } else {
            command_byte(byte);
        }
        return 0xFFFFFFFFu;
    }

    void power_on() {
        // Noise, so that RAM the software never writes shows as such.
        uint32_t seed = 0x1320u;
        for(auto& row : ram_) {
            for(auto& b : row) {
                seed = seed * 1664525u + 1013904223u;
                b = (uint8_t)(seed >> 24);
            }
        }
        mode_ = 0;
        // Both address windows cover all of RAM.
        col_start_ = 0, col_end_ = kRamColumns - 1, row_start_ = 0, row_end_ = kRamRows - 1;
        col_ = 0, row_ = 0;
        contrast_ = 0x7F;
        seg_remap_ = false;
        start_line_ = 0;
        entire_on_ = false;
        inverse_ = false;
        mux_ = kComs;
        display_on_ = false;
        com_remap_ = false;
        offset_ = 0;
        // Power-on clock and phase settings, used by frame_period_ns until D5h or D9h changes
        // them.
        clock_ = 0x41;
        phases_ = 0x22;
        seg_config_ = 0x00;
        linear_table();
        pending_.clear();
        shown_ = Ssd1320Picture{};
        // Forgetting the last picture makes the first frame after power-on always reported.
        shown_any_ = false;
    }

    void start(uint64_t first_edge_ns) {
        // Already running: the first-edge delay is ignored and the current timing is kept.
        if(running_) return;
        running_ = true;
        // FR starts low; the first edge raises it and starts a frame.
        fr_high_ = false;
        gpio_model_drive(kFr, false);
        event_ = kernel_host_event_schedule_in(first_edge_ns, on_edge, this);
    }

    // FR low, no frames.
    void halt() {
        running_ = false;
        if(event_) kernel_host_event_cancel(event_);
        event_ = 0;
        fr_high_ = false;
        gpio_model_drive(kFr, false);
    }

    uint64_t frame_period_ns() const {
        // Example with the power-on settings 41h and 22h: D = 2, K = 2 + 2 + 120 = 124, Fosc = 2.4
        // MHz, mux 160: 2 * 124 * 160 * 1e9 / 2.4e6 = 16533333 ns, about 60 Hz.
        const uint64_t divide = (clock_ & 0x0F) + 1u;
        const uint64_t row_clocks = (phases_ & 0x0F) + (phases_ >> 4) + 120u;
        const uint64_t fosc_hz = 2000000u + 100000u * (clock_ >> 4);
        return divide * row_clocks * (uint64_t)mux_ * 1000000000u / fosc_hz;
    }

    Ssd1320Picture build_picture() const {
        Ssd1320Picture p;
        // The picture is dark whenever the display is off or PC0 reads low; its levels then stay
        // 0.
        p.lit = display_on_ && gpio_model_level(kVccEnable);
        p.contrast = contrast_;
        p.grey_table = grey_table_;
        if(!p.lit) return p;
        // Which RAM pixel drives each panel column.
        int column_pixel[kW];
        for(int x = 0; x < kW; x++) {
            int seg = x;
            // DAh bit 5 reverses the SEG order and A1h reverses it again, so with both set x shows
            // RAM pixel x.
            if(seg_config_ & 0x20) seg = kSegments - 1 - seg;
            column_pixel[x] = seg_remap_ ? kSegments - 1 - seg : seg;
        }
        for(int y = 0; y < kH; y++) {
            const int com = kPanelFirstCom + y;
            // Example: the top line y = 0 is COM 40; with C8h it is logical 119.
            const int logical = com_remap_ ? kComs - 1 - com : com;
            // Inverts COM = (k - offset) mod 160 from the header: k = (COM + offset) mod 160.
            const int k = (logical + offset_) % kComs;
            uint8_t* line = &p.levels[(size_t)y * kW];
            // Counters at or above mux are never scanned: with mux 64, lines with k from 64 to 159
            // stay at level 0.
            if(k >= mux_) continue; // not scanned: dark
            // The start line shifts which RAM row a counter shows, wrapping at 160.
            const auto& ram_row = ram_[(start_line_ + k) % kRamRows];
            for(int x = 0; x < kW; x++) {
                const int pixel = column_pixel[x];
                // Even pixels are the low nibble: pixel 5 is bits 7:4 of byte 2. Entire-on lights
                // every pixel at 15, which inverse then turns to 0.
                uint8_t level = entire_on_ ? 15 : (uint8_t)((ram_row[pixel / 2] >> ((pixel & 1) * 4)) & 0x0F);
                if(inverse_) level = 15 - level;
                line[x] = level;
            }
        }
        return p;
    }

    // FR edge: a frame starts (rising) or reaches its middle (falling).
    void edge() {
        // Cleared first because this event has already run, so halt must not cancel it.
        event_ = 0;
        if(!running_) return;
        fr_high_ = !fr_high_;
        gpio_model_drive(kFr, fr_high_);
        if(fr_high_) {
            stats_.frame_signals++;
            Ssd1320Picture p = build_picture();
            // A dark panel looks the same whatever its settings.
            const bool same = p.lit == shown_.lit &&
                              (!p.lit || (p.contrast == shown_.contrast && p.levels == shown_.levels &&
                                          p.grey_table == shown_.grey_table));
            // Reported only when it changed or is the first since power-on, stamped with the time
            // of this frame start.
            if(!same || !shown_any_) {
                shown_any_ = true;
                p.time_ns = kernel_host_now_ns();
                shown_ = p;
                stats_.pictures++;
                if(listener_) listener_(shown_, listener_context_);
            }
        }
        // The next edge uses the period the settings give now, so D5h, D9h or A8h take effect
        // within a frame.
        event_ = kernel_host_event_schedule_in(frame_period_ns() / 2, on_edge, this);
    }

    static void on_edge(void* context) {
        // The event runs outside any SPI access, so it takes the bus lock before touching state.
        RegBusHostLock lock;
        static_cast<Ssd1320Model*>(context)->edge();
    }

    uint8_t ram_byte(int row, int column) const {
        return ram_[row][column];
    }

    Ssd1320ModelStats stats_;
    Ssd1320Picture shown_;
    ssd1320_model::PictureListener listener_ = nullptr;
    void* listener_context_ = nullptr;

private:
    void linear_table() {
        // Level i gets a pulse width of 4i: level 1 gets 4, level 15 gets 60.
        for(int i = 0; i < 16; i++) grey_table_[i] = (uint8_t)(i * 4 > 0x3F ? 0x3F : i * 4);
    }

    void command_byte(uint8_t byte) {
        pending_.push_back(byte);
        // pending_[0] is always the command byte, so the parameter count comes from it.
        const int count = parameter_count(pending_[0]);
        // An unknown byte is recorded alone and never executed; the next byte starts a new
        // command.
        if(count < 0) {
            stats_.unknown_commands++;
            stats_.commands.push_back(pending_);
            pending_.clear();
            return;
        }
        // Waits until the command and all its parameters are in; 21h 00h 4Fh needs all three
        // bytes.
        if((int)pending_.size() < count + 1) return;
        stats_.commands.push_back(pending_);
        execute(pending_);
        pending_.clear();
    }

    void execute(const std::vector<uint8_t>& c) {
        switch(c[0]) {
        case 0x20:
            mode_ = c[1] & 0x01;
            break;
        case 0x21:
            // Window bounds are clamped to RAM, and the pointer moves to the window start.
            col_start_ = std::min<int>(c[1], kRamColumns - 1);
            col_end_ = std::min<int>(c[2], kRamColumns - 1);
            col_ = col_start_;
            break;
        case 0x22:
            row_start_ = std::min<int>(c[1], kRamRows - 1);
            row_end_ = std::min<int>(c[2], kRamRows - 1);
            row_ = row_start_;
            break;
        case 0x81:
            contrast_ = c[1];
            break;
        case 0xA0:
        case 0xA1:
            seg_remap_ = c[0] == 0xA1;
            break;
        case 0xA2:
            // The start line wraps modulo 160.
            start_line_ = c[1] % kRamRows;
            break;
        case 0xA4:
        case 0xA5:
            entire_on_ = c[0] == 0xA5;
            break;
        case 0xA6:
        case 0xA7:
            inverse_ = c[0] == 0xA7;
            break;
        // The parameter is the ratio minus one: 3Fh gives 64 rows, and values above 9Fh give 160.
        case 0xA8:
            // Ratios below 16 are invalid and leave the setting alone.
            if(c[1] >= 15) mux_ = std::min<int>(c[1] + 1, kComs);
            break;
        case 0xAE:
        case 0xAF:
            display_on_ = c[0] == 0xAF;
            break;
        case 0xBE:
            // Level 0 always stays 0; parameters 1 to 15 set levels 1 to 15, 6 bits each.
            grey_table_[0] = 0;
            for(int i = 1; i < 16; i++) grey_table_[i] = c[i] & 0x3F;
            break;
        case 0xBF:
            linear_table();
            break;
        case 0xC0:
        case 0xC8:
            com_remap_ = c[0] == 0xC8;
            break;
        case 0xD3:
            offset_ = c[1] % kComs;
            break;
        case 0xD5:
            clock_ = c[1];
            break;
        case 0xD9:
            phases_ = c[1];
            break;
        case 0xDA:
            seg_config_ = c[1];
            break;
        default: // settings of the analogue side: recorded only
            break;
        }
    }

    void write_ram(uint8_t byte) {
        stats_.data_bytes++;
        // row_ and col_ stay inside RAM because windows are clamped and the pointer wraps to the
        // window start.
        ram_[row_][col_] = byte;
        if(mode_ == 0) {
            // Horizontal, with the full window: after column 79 the pointer goes to column 0 of
            // the next row, and after row 159 back to row 0.
            if(++col_ > col_end_) {
                col_ = col_start_;
                if(++row_ > row_end_) row_ = row_start_;
            }
        } else {
            // Vertical: rows advance first, and the column advances when the row wraps.
            if(++row_ > row_end_) {
                row_ = row_start_;
                if(++col_ > col_end_) col_ = col_start_;
            }
        }
    }

    // Indexed ram_[row][column], each byte two pixels.
    std::array<std::array<uint8_t, kRamColumns>, kRamRows> ram_{};
    std::array<uint8_t, 16> grey_table_{};
    // Bytes of a command still waiting for parameters.
    std::vector<uint8_t> pending_;
    int mode_ = 0;
    int col_start_ = 0, col_end_ = 0, row_start_ = 0, row_end_ = 0, col_ = 0, row_ = 0;
    uint8_t contrast_ = 0;
    bool seg_remap_ = false;
    int start_line_ = 0;
    bool entire_on_ = false;
    bool inverse_ = false;
    int mux_ = kComs;
    bool display_on_ = false;
    bool com_remap_ = false;
    int offset_ = 0;
    uint8_t clock_ = 0;
    uint8_t phases_ = 0;
    uint8_t seg_config_ = 0;
    bool shown_any_ = false;
    // True while FR toggles; start and halt switch it.
    bool running_ = false;
    bool fr_high_ = false;
    KernelHostEventId event_ = 0;
};

// The only chip, created by attach and deleted by detach.
Ssd1320Model* instance = nullptr;

Ssd1320Model& model() {
    // Every function except attach and detach needs an attached chip.
    tarn_check(instance);
    return *instance;
}

} // namespace

namespace ssd1320_model {

void attach() {
    RegBusHostLock lock;
    // A second attach does nothing.
    if(instance) return;
    instance = new Ssd1320Model();
    spi_model_attach_device(instance, kCs, kDc);
    // FR first rises half a period after attach.
    instance->start(instance->frame_period_ns() / 2);
}

void detach() {
    RegBusHostLock lock;
    if(!instance) return;
    instance->halt();
    // FR is driven low by halt before the pin is released to the GPIO model.
    gpio_model_release(kFr);
    // Taken off the bus before deletion, so no SPI frame reaches the deleted object.
    spi_model_detach_device(instance);
    delete instance;
    instance = nullptr;
}

Ssd1320Picture picture() {
    RegBusHostLock lock;
    return model().shown_;
}

void set_picture_listener(PictureListener listener, void* context) {
    RegBusHostLock lock;
    model().listener_ = listener;
    model().listener_context_ = context;
}

uint8_t ram(int row, int column) {
    RegBusHostLock lock;
    tarn_check(row >= 0 && row < kRamRows && column >= 0 && column < kRamColumns);
    return model().ram_byte(row, column);
}

Ssd1320ModelStats stats() {
    RegBusHostLock lock;
    return model().stats_;
}

void clear_stats() {
    RegBusHostLock lock;
    model().stats_ = Ssd1320ModelStats{};
}

void set_frame_signal(bool running) {
    RegBusHostLock lock;
    if(running) {
        // Passes a zero delay, so FR rises and a frame starts at once; if FR is already running,
        // nothing changes.
        model().start(0);
    } else {
        model().halt();
    }
}

uint64_t frame_period_ns() {
    RegBusHostLock lock;
    return model().frame_period_ns();
}

} // namespace ssd1320_model
