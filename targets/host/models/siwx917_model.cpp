// The SiWx917 at the other end of USART2: a model of its bootloader, or an
// outside peer on a pseudo-terminal.
//
// The model runs in model events (interrupt context): bytes from the port
// arrive through serial_receive, its own text goes out through the UART
// model at the speed it is set to. Pauses between its lines are model
// events too, so everything it does costs device time, not host time.

#include "targets/host/models/siwx917_model.h"

#include "lib/kernel/kernel.h"
#include "lib/kernel/port/host/kernel_host.h"
#include "targets/host/models/gpio_model.h"
#include "targets/host/models/kermit_receiver.h"
#include "targets/host/models/tarn_hal_serial_host.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

namespace {

constexpr TarnHalSerialId PORT = TarnHalSerialIdUsart2;
// Its reset input (active low) and its boot strap, sampled when reset rises.
constexpr GpioModelPin RESET_PIN = gpio_model_pin('A', 4);
constexpr GpioModelPin STRAP_PIN = gpio_model_pin('C', 7);
constexpr uint32_t START_RATE = 115200;
constexpr uint64_t MS = 1000000ull;

// The line-speed menu: key and rate.
struct RateKey {
    char key;
    uint32_t rate;
};
constexpr RateKey rate_keys[] = {{'0', 9600}, {'1', 38400}, {'2', 230400}, {'3', 460800}, {'4', 921600}, {'5', 115200}};

bool rates_agree(uint32_t a, uint32_t b) {
    uint64_t diff = a > b ? a - b : b - a;
    return b != 0 && diff * 100 <= (uint64_t)b * 4;
}

class BootloaderModel : public TarnHalSerialHostPeer {
public:
    enum class State { Off, Firmware, Booting, Prompt, Menu, BaudMenu, BaudSwitch, Slot, Kermit, Installing, Done };

    void configure(const Siwx917ModelConfig& config) {
        std::lock_guard<std::mutex> lock(mutex_);
        config_ = config;
    }
    void reset_stats() {
        std::lock_guard<std::mutex> lock(mutex_);
        stats_ = {};
        installs_ = 0;
        noise_rng_.seed(917);
    }
    Siwx917ModelStats stats() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stats_;
    }

    // The reset line went low: the co-processor stops where it is.
    void hold() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            generation_++;
            state_ = State::Off;
            receiver_.reset();
        }
        tarn_hal_serial_host_cancel_rx(PORT);
    }

    // The reset line was released.
    void reset(bool bootloader) {
        std::vector<Say> out;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            generation_++;
            rate_ = START_RATE;
            busy_until_ns_ = 0;
            receiver_.reset();
            if(!bootloader) {
                state_ = State::Firmware;
                stats_.firmware_starts++;
            } else {
                state_ = State::Booting;
                stats_.bootloader_starts++;
                answers_ = 0;
                started_ns_ = kernel_host_now_ns();
                if(!config_.silent) {
                    say(&out, config_.boot_ms, "\r\nSiWx917 bootloader\r\nEnter 'U' to continue\r\n");
                    if(config_.endless_chatter) chatter_line(&out);
                }
            }
        }
        tarn_hal_serial_host_cancel_rx(PORT);
        emit(out);
    }

    void serial_receive(const uint8_t* data, size_t size, uint32_t baud) override {
        std::vector<Say> out;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Sampled at another speed, the bytes are garbage to it.
            if(!rates_agree(baud, rate_)) return;
            for(size_t i = 0; i < size; i++) {
                if(state_ == State::Kermit) {
                    kermit(data + i, size - i, &out);
                    break;
                }
                if(config_.echo && state_ != State::Off && state_ != State::Firmware && !quiet()) {
                    put(&data[i], 1, rate_);
                }
                byte(data[i], &out);
            }
        }
        emit(out);
    }

private:
    // Text to put on the line `delay_ms` after the model's previous text
    // has gone out.
    struct Say {
        uint64_t at;
        std::string text;
        uint32_t rate;
        uint64_t generation;
        bool noisy;
        bool install_done; // the installation ends when this goes out
        bool chatter;      // the next progress line follows
    };

    struct Pending {
        BootloaderModel* model;
        Say say;
    };

    // Past its guard time the model says nothing more.
    bool quiet() const {
        return config_.quiet_after_ms && kernel_host_now_ns() >= started_ns_ + (uint64_t)config_.quiet_after_ms * MS;
    }

    // Counts an answer; false once it has given all it gives.
    bool answer() {
        if(config_.answers_before_silence && answers_ >= config_.answers_before_silence) return false;
        answers_++;
        return true;
    }

    void chatter_line(std::vector<Say>* out) {
        const uint64_t now = kernel_host_now_ns();
        out->push_back(Say{now + 40 * MS, "Writing flash sectors...\r\n", rate_, generation_, false, false, true});
    }

    // Puts bytes on the line at `rate`, damaging some of them when the
    // line is noisy: a flipped bit, or a frame whose stop bit is wrong.
    void put(const uint8_t* data, size_t size, uint32_t rate, uint32_t errors = 0) {
        if(!config_.line_noise) {
            tarn_hal_serial_host_send(PORT, data, size, rate, errors);
            return;
        }
        for(size_t i = 0; i < size; i++) {
            uint8_t b = data[i];
            uint32_t e = errors;
            if(noise_rng_() % config_.line_noise == 0) {
                const uint32_t r = (uint32_t)noise_rng_();
                b ^= (uint8_t)(1u << (r % 8));
                if(r & 0x100) e |= 4; // framing error
            }
            tarn_hal_serial_host_send(PORT, &b, 1, rate, e);
        }
    }

    void say(std::vector<Say>* out, uint32_t delay_ms, const std::string& text, bool install_done = false,
             bool chatter = false) {
        if(!text.empty() && !answer()) return;
        if(config_.no_gaps) delay_ms = 0;
        const uint64_t now = kernel_host_now_ns();
        if(config_.coalesced && !out->empty() && !out->back().install_done && !out->back().chatter) {
            // Joined to the text before it: one piece on the line.
            out->back().text += text;
            busy_until_ns_ += tarn_hal_serial_host_frame_ns(rate_) * text.size();
            out->back().install_done = install_done;
            return;
        }
        uint64_t at = std::max(now, busy_until_ns_) + (uint64_t)delay_ms * MS;
        busy_until_ns_ = at + tarn_hal_serial_host_frame_ns(rate_) * (text.size() + 8);
        out->push_back(Say{at, text, rate_, generation_, config_.noise, install_done, chatter});
    }

    void emit(std::vector<Say>& out) {
        for(Say& s : out) {
            Pending* pending = new Pending{this, std::move(s)};
            kernel_host_event_schedule(pending->say.at, say_event, pending);
        }
    }

    static void say_event(void* context) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(context));
        pending->model->say_now(pending->say);
    }

    void say_now(const Say& s) {
        std::vector<Say> out;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if(s.generation != generation_) return; // the co-processor was reset since
            if(quiet()) return;
            if(s.install_done) install_done(&out);
            if(s.chatter && config_.endless_chatter) {
                chatter_line(&out);
                // Its receiver has the line during a transfer.
                if(state_ == State::Kermit) {
                    emit(out);
                    return;
                }
            } else if(s.chatter && state_ == State::Installing) {
                say(&out, 40, "Writing flash sectors...\r\n", false, true);
            }
        }
        send_line(s.text, s.rate, s.noisy);
        emit(out);
    }

    void send_line(const std::string& text, uint32_t rate, bool noisy) {
        if(noisy) {
            // Garbage on the line between lines, NUL bytes included.
            static const uint8_t noise[] = {0x00, 0xFF, 0x7F, 0x00, 0x1B, 0x80, 0x55, 0x00};
            tarn_hal_serial_host_send(PORT, noise, sizeof(noise), rate, 8 /* noise error */);
        }
        if(!text.empty()) put((const uint8_t*)text.data(), text.size(), rate);
    }

    std::string menu() const {
        return "\r\nBootLoader Version " + config_.version +
               "\r\n1 Load Default Wireless Firmware\r\n"
               "B Burn Wireless Firmware\r\n"
               "4 Burn M4 Firmware\r\n"
               "b Change UART Baud Rate\r\n"
               "Enter Next Command\r\n";
    }

    bool refused(uint32_t rate) const {
        return std::find(config_.refused_rates.begin(), config_.refused_rates.end(), rate) !=
               config_.refused_rates.end();
    }

    void byte(uint8_t b, std::vector<Say>* out) {
        switch(state_) {
        case State::Prompt:
        case State::Booting:
            if(b == 'U') {
                state_ = State::Menu;
                say(out, 1, menu());
            }
            break;
        case State::Menu:
            if(b == 'b') {
                state_ = State::BaudMenu;
                say(out, 1, "\r\n0 9600\r\n1 38400\r\n2 230400\r\n3 460800\r\n4 921600\r\n5 115200\r\n");
            } else if(b == 'B' || b == '4') {
                image_stack_ = b == 'B';
                state_ = State::Slot;
                say(out, 1, image_stack_ ? "\r\nEnter Wireless Image No(0-f)\r\n" : "\r\nEnter M4 Image No(1-f)\r\n");
            }
            // The leader 'U', repeated, and anything else: no answer.
            break;
        case State::BaudMenu:
            for(const RateKey& k : rate_keys) {
                if(k.key == (char)b) {
                    // The new speed applies from the next byte on.
                    if(!refused(k.rate)) rate_ = k.rate;
                    state_ = State::BaudSwitch;
                }
            }
            break;
        case State::BaudSwitch:
            if(b == 'U') {
                // The leader at the new speed: answer it at that speed.
                state_ = State::Menu;
                static const uint8_t leader = 0x55;
                if(answer()) put(&leader, 1, rate_);
                busy_until_ns_ = kernel_host_now_ns() + 2 * tarn_hal_serial_host_frame_ns(rate_);
                say(out, 1, "\r\nBaud Rate was updated successfully!\r\n");
                say(out, 20, "\r\nEnter Next Command\r\n");
            }
            break;
        case State::Slot: {
            const bool hex = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'f');
            if(!hex) break;
            slot_ = (char)b;
            state_ = State::Kermit;
            KermitReceiverConfig kc;
            kc.max_ext_packet_length = config_.max_ext_packet_length;
            kc.nak_data_packet = config_.nak_data_packet;
            kc.wrong_seq_data_packet = config_.wrong_seq_data_packet;
            receiver_ = std::make_unique<KermitReceiver>(kc);
            say(out, 1, image_stack_ ? "\r\nSend NWP firmware(*.rps) \r\n" : "\r\nSend MCU firmware(*.rps)\r\n");
            break;
        }
        default:
            break;
        }
    }

    void kermit(const uint8_t* data, size_t size, std::vector<Say>* out) {
        std::vector<uint8_t> reply;
        receiver_->feed(data, size, &reply);
        if(quiet() || (!reply.empty() && !answer())) reply.clear();
        const bool done = receiver_->state() == KermitReceiver::State::Done;
        if(!reply.empty() && !(done && config_.coalesced)) {
            if(config_.noise) {
                static const uint8_t noise[] = {0x00, 0xFF, 0x00};
                tarn_hal_serial_host_send(PORT, noise, sizeof(noise), rate_, 8);
            }
            put(reply.data(), reply.size(), rate_);
            busy_until_ns_ = kernel_host_now_ns() + tarn_hal_serial_host_frame_ns(rate_) * (reply.size() + 4);
        }
        if(receiver_->state() == KermitReceiver::State::Failed) {
            stats_.last_error = receiver_->error();
            state_ = State::Menu;
            say(out, 5, "\r\nKermit transfer aborted\r\nEnter Next Command\r\n");
        } else if(receiver_->state() == KermitReceiver::State::Done) {
            stats_.images.push_back(
                Siwx917ModelImage{image_stack_, slot_, rate_, receiver_->file(), receiver_->file_name(), false});
            state_ = State::Installing;
            const uint32_t install_ms = image_stack_ ? config_.install_ms_nwp : config_.install_ms_mcu;
            if(config_.coalesced) {
                // The last acknowledgement, the installation's text and,
                // when it takes no time, its result: one piece.
                std::string piece(reply.begin(), reply.end());
                piece += "\r\nFirmware received, installing...\r\n";
                if(install_ms == 0) {
                    std::vector<Say> result;
                    install_done(&result);
                    for(const Say& r : result) piece += r.text;
                    out->push_back(Say{kernel_host_now_ns(), piece, rate_, generation_, config_.noise, false, false});
                    return;
                }
                out->push_back(Say{kernel_host_now_ns(), piece, rate_, generation_, config_.noise, false, false});
            } else {
                say(out, 2, "\r\nFirmware received, installing...\r\n", false, config_.chatter);
            }
            // The result line is due install_ms after the transfer, whatever
            // the progress text in between.
            Say done{kernel_host_now_ns() + (uint64_t)install_ms * MS, "", rate_, generation_, false, true, false};
            out->push_back(done);
        }
    }

    void install_done(std::vector<Say>* out) {
        if(state_ != State::Installing) return;
        installs_++;
        const bool fail = config_.install_fails || installs_ <= config_.failed_installs;
        state_ = State::Done;
        if(!stats_.images.empty()) stats_.images.back().installed = !fail;
        busy_until_ns_ = 0;
        say(out, 0, fail ? "\r\nUpgradation Failed\r\n" : "\r\nUpgradation Successful\r\n");
    }

    std::mutex mutex_;
    Siwx917ModelConfig config_;
    Siwx917ModelStats stats_;
    uint32_t installs_ = 0;
    State state_ = State::Off;
    uint32_t rate_ = START_RATE;
    uint64_t generation_ = 0;
    uint64_t busy_until_ns_ = 0;
    uint64_t started_ns_ = 0;
    uint32_t answers_ = 0;
    std::mt19937 noise_rng_{917};
    bool image_stack_ = false;
    char slot_ = 0;
    std::unique_ptr<KermitReceiver> receiver_;
};

BootloaderModel model;

// The reset line reaches the model as a model event, like everything else
// it does, so its state only ever changes in interrupt context. The strap
// is sampled at the rising edge.
void reset_to_bootloader(void* context) {
    static_cast<BootloaderModel*>(context)->reset(true);
}
void reset_to_firmware(void* context) {
    static_cast<BootloaderModel*>(context)->reset(false);
}
void reset_held(void* context) {
    static_cast<BootloaderModel*>(context)->hold();
}
void reset_line(GpioModelPin pin, bool level, void* context) {
    (void)pin;
    KernelHostEventCallback callback = reset_held;
    if(level) callback = gpio_model_level(STRAP_PIN) ? reset_to_firmware : reset_to_bootloader;
    kernel_host_event_schedule_in(0, callback, context);
}

int reset_watch = 0;

// The co-processor's side of its two lines: pull-ups on both (reset
// released, normal boot), and the watch on its reset input.
void wire_pins(bool wired) {
    if(wired && !reset_watch) {
        gpio_model_set_external_pull(RESET_PIN, GpioModelPull::Up);
        gpio_model_set_external_pull(STRAP_PIN, GpioModelPull::Up);
        reset_watch = gpio_model_watch(RESET_PIN, reset_line, &model);
    } else if(!wired && reset_watch) {
        gpio_model_unwatch(reset_watch);
        reset_watch = 0;
    }
}

// An outside co-processor on a pseudo-terminal.
class PtyPeer : public TarnHalSerialHostPeer {
public:
    bool open_path(const char* path) {
        fd_ = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if(fd_ < 0) return false;
        termios tio;
        if(tcgetattr(fd_, &tio) == 0) {
            cfmakeraw(&tio);
            tcsetattr(fd_, TCSANOW, &tio);
        }
        reader_ = std::thread([this] { read_loop(); });
        reader_.detach();
        host_start_ = std::chrono::steady_clock::now();
        device_start_ns_ = kernel_host_now_ns();
        kernel_host_event_schedule_in(PACE_NS, pace, this);
        return true;
    }

    void serial_receive(const uint8_t* data, size_t size, uint32_t baud) override {
        (void)baud;
        while(size > 0) {
            ssize_t n = ::write(fd_, data, size);
            if(n <= 0) return;
            data += n;
            size -= (size_t)n;
        }
    }

private:
    static constexpr uint64_t PACE_NS = 1000000;

    // An outside peer lives in the host's time: device time must not run
    // ahead of it, or a virtual clock would jump past every answer the
    // peer is about to give. Every millisecond of device time waits until
    // the host has caught up (nothing to wait for with the host's clock).
    // Where the simulation ran slower than the host, device time stays
    // behind for good: it never makes up the lag in a burst, which would
    // run the device's time-outs out before the peer could answer.
    static void pace(void* context) {
        PtyPeer* self = static_cast<PtyPeer*>(context);
        const uint64_t device = kernel_host_now_ns() - self->device_start_ns_;
        const uint64_t host = (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now() - self->host_start_)
                                  .count();
        if(device > host) {
            std::this_thread::sleep_for(std::chrono::nanoseconds(device - host));
        } else {
            self->host_start_ += std::chrono::nanoseconds(host - device);
        }
        kernel_host_event_schedule_in(PACE_NS, pace, self);
    }

    // The peer's bytes, read as the peer writes them, wait for the peer's
    // transmitter.
    void read_loop() {
        uint8_t buffer[256];
        for(;;) {
            pollfd p = {fd_, POLLIN, 0};
            if(poll(&p, 1, -1) <= 0) continue;
            ssize_t n = ::read(fd_, buffer, sizeof(buffer));
            if(n <= 0) {
                usleep(10000);
                continue;
            }
            // Posted as a model event: the bytes go on the line from the
            // device's own time, whatever the clock does meanwhile in the
            // device's thread.
            {
                std::lock_guard<std::mutex> lock(incoming_mutex_);
                incoming_.insert(incoming_.end(), buffer, buffer + n);
            }
            kernel_host_event_schedule_in(0, incoming_event, this);
        }
    }

    // New bytes: a transmitter at rest starts on them, a busy one takes
    // them in turn.
    static void incoming_event(void* context) {
        PtyPeer* self = static_cast<PtyPeer*>(context);
        if(!self->sending_) next_frame(self);
    }

    // The peer's transmitter puts one frame on the line at the port's
    // speed, and the next one when that one has left it in device time.
    // The pseudo-terminal hands over its bytes in bursts that exist only
    // in host time: laid out on the line all at once, a burst's frames
    // would keep their times when the host keeps the simulator from
    // running (a loaded machine) and the device clock then moves past
    // several of them in one step. They would all reach the port before
    // its interrupt could run and overrun its FIFO, which on the device,
    // with the firmware taking each frame in time, never happens. Timed
    // one after the other from the device clock, a frame never starts
    // before the port has been able to take the one before.
    static void next_frame(void* context) {
        PtyPeer* self = static_cast<PtyPeer*>(context);
        const uint32_t rate = tarn_hal_serial_host_get_rate(PORT);
        uint8_t byte;
        {
            std::lock_guard<std::mutex> lock(self->incoming_mutex_);
            if(rate == 0) self->incoming_.clear(); // nobody listens on the line: the bytes are lost
            if(self->incoming_.empty()) {
                self->sending_ = false;
                return;
            }
            byte = self->incoming_.front();
            self->incoming_.pop_front();
        }
        self->sending_ = true;
        tarn_hal_serial_host_send(PORT, &byte, 1, rate, 0);
        kernel_host_event_schedule_in(tarn_hal_serial_host_frame_ns(rate), next_frame, self);
    }

    int fd_ = -1;
    std::thread reader_;
    std::mutex incoming_mutex_;
    std::deque<uint8_t> incoming_;
    bool sending_ = false; // a frame is on the line (model events only)
    std::chrono::steady_clock::time_point host_start_;
    uint64_t device_start_ns_ = 0;
};

PtyPeer* pty_peer = nullptr;

} // namespace

namespace siwx917_model {

void attach(const Siwx917ModelConfig& config) {
    model.configure(config);
    model.reset_stats();
    tarn_hal_serial_host_attach(PORT, &model);
    wire_pins(true);
}

void configure(const Siwx917ModelConfig& config) {
    model.configure(config);
}

Siwx917ModelStats stats() {
    return model.stats();
}

void detach() {
    wire_pins(false);
    tarn_hal_serial_host_attach(PORT, nullptr);
}

bool attach_pty(const char* path) {
    // Lives as long as the program: its reader thread never ends.
    PtyPeer* peer = new PtyPeer();
    if(!peer->open_path(path)) {
        delete peer;
        return false;
    }
    pty_peer = peer;
    wire_pins(false);
    tarn_hal_serial_host_attach(PORT, peer);
    return true;
}

} // namespace siwx917_model

