// The UART model of the simulated board: the register layer of the serial
// ports on the host.
//
// Bytes move at the rate the port's divider gives, ten bit times each
// (8N1), in device time. Transmission spins until the last byte has entered
// the 8-byte FIFO, as the device's byte loop does, and the peer gets the
// bytes when they have left the line. Received bytes arrive one frame apart
// as model events; each lands in the 8-byte receive FIFO (an overrun when
// it is full) and raises the receive interrupt, which hands the events to
// the holder's callback. Automatic baud-rate detection measures the next
// incoming frame: it succeeds when the frame's rate agrees with the port's.
//
// The model's state is shared by the holder's thread and model events;
// sections under a port's lock never enter the kernel.

#include "targets/shared/tarn_hal/tarn_hal_serial_port.h"
#include "targets/host/tarn_hal/tarn_hal_serial_host.h"

#include "lib/kernel/kernel.h"
#include "lib/kernel/port/host/kernel_host.h"
#include "targets/include/tarn_hal_cortex.h"

#include <errno.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <vector>

namespace {

constexpr size_t FIFO_DEPTH = 8;
constexpr uint32_t ERROR_EVENTS = TarnHalSerialRxEventFrameError | TarnHalSerialRxEventNoiseError |
                                  TarnHalSerialRxEventParityError | TarnHalSerialRxEventOverrunError;

struct RxItem {
    uint64_t at;
    uint8_t byte;
    uint32_t baud;
    uint32_t errors;
};

struct Port {
    std::mutex mutex;
    TarnHalSerialId id = TarnHalSerialIdMax;
    bool clock = false;
    bool enabled = false; // UE
    uint32_t rate = 0;
    TarnHalSerialDirection direction = TarnHalSerialDirectionNone;
    bool rxneie = false;
    bool eie = false;
    std::deque<uint8_t> fifo;
    uint32_t flags = 0; // pending error flags
    std::deque<RxItem> line_in;
    uint64_t line_in_free_ns = 0;
    uint64_t tx_free_ns = 0;
    uint64_t tx_count = 0;
    bool tx_stalled = false;
    std::vector<uint8_t> tx_held;
    bool abren = false;
    bool abrf = false;
    bool abre = false;
    TarnHalSerialAutoBaudRateMode abr_mode = TarnHalSerialAutoBaudRateModeStartBit;
    TarnHalSerialHostPeer* peer = nullptr;
};

Port ports[TarnHalSerialIdMax];

// The log's far end when nothing else is wired: standard output.
class StdoutPeer : public TarnHalSerialHostPeer {
public:
    void serial_receive(const uint8_t* data, size_t size, uint32_t baud) override {
        (void)baud;
        while(size > 0) {
            ssize_t written = write(STDOUT_FILENO, data, size);
            if(written < 0) {
                if(errno == EINTR) continue;
                return; // nobody reads the log any more: drop it
            }
            data += written;
            size -= (size_t)written;
        }
    }
    bool serial_immediate() const override {
        return true;
    }
};

StdoutPeer stdout_peer;

Port& port(TarnHalSerialId id) {
    Port& p = ports[id];
    p.id = id;
    return p;
}

TarnHalSerialHostPeer* peer_of(Port& p) {
    if(p.peer) return p.peer;
    return p.id == TarnHalSerialIdUsart6 ? &stdout_peer : nullptr;
}

bool scheduler_running() {
    return xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED;
}

// Whether the caller can spend device time: a task with interrupts open.
bool timed_context() {
    return scheduler_running() && !kernel_host_in_isr() && !kernel_host_interrupts_masked();
}

// Safe under a port's lock: the device clock takes no interrupt lock (and
// reads 0 before the scheduler starts).
uint64_t now_ns() {
    return kernel_host_now_ns();
}

bool rates_agree(uint32_t a, uint32_t b) {
    uint64_t diff = a > b ? a - b : b - a;
    return b != 0 && diff * 100 <= (uint64_t)b * 4;
}

struct TxChunk {
    Port* port;
    TarnHalSerialHostPeer* peer;
    std::vector<uint8_t> bytes;
    uint32_t baud;
};

void tx_deliver(void* context) {
    TxChunk* chunk = static_cast<TxChunk*>(context);
    if(chunk->peer) chunk->peer->serial_receive(chunk->bytes.data(), chunk->bytes.size(), chunk->baud);
    delete chunk;
}

// Hands transmitted bytes to the peer: at once for an immediate peer,
// otherwise when the last one has left the line.
void tx_to_peer(Port& p, const uint8_t* data, size_t size, uint32_t baud, uint64_t at) {
    TarnHalSerialHostPeer* peer = peer_of(p);
    if(!peer || size == 0) return;
    if(peer->serial_immediate()) {
        peer->serial_receive(data, size, baud);
        return;
    }
    TxChunk* chunk = new TxChunk{&p, peer, std::vector<uint8_t>(data, data + size), baud};
    kernel_host_event_schedule(at, tx_deliver, chunk);
}

// Raises the receive interrupt when it is enabled and something is pending.
void rx_interrupt(Port& p) {
    uint32_t events = 0;
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        if(!p.rxneie) return;
        if(!p.fifo.empty()) events |= TarnHalSerialRxEventData;
        if(p.flags && (events || p.eie)) {
            events |= p.flags; // cleared through ICR
            p.flags = 0;
        }
    }
    if(events) tarn_hal_serial_irq(p.id, events);
}

// Takes the next byte that has finished arriving, if any; false when none
// is due.
bool rx_take_one(Port& p) {
    std::lock_guard<std::mutex> lock(p.mutex);
    if(p.line_in.empty() || p.line_in.front().at > kernel_host_now_ns()) return false;
    RxItem item = p.line_in.front();
    p.line_in.pop_front();
    if(!p.enabled || !(p.direction & TarnHalSerialDirectionRx)) return true;
    const bool agree = rates_agree(item.baud, p.rate);
    if(p.abren && !p.abrf) {
        p.abrf = true;
        p.abre = !agree || (p.abr_mode == TarnHalSerialAutoBaudRateMode0x55Frame && item.byte != 0x55) ||
                 (p.abr_mode == TarnHalSerialAutoBaudRateMode0x7FFrame && item.byte != 0x7F);
    }
    uint8_t byte = item.byte;
    uint32_t errors = item.errors & ERROR_EVENTS;
    if(!agree) {
        // Sampled at the wrong rate: a different byte and a missing stop bit.
        byte = (uint8_t)(0xF0 | (item.byte >> 4));
        errors |= TarnHalSerialRxEventFrameError;
    }
    if(p.fifo.size() >= FIFO_DEPTH) {
        p.flags |= TarnHalSerialRxEventOverrunError;
        return true;
    }
    p.fifo.push_back(byte);
    p.flags |= errors & ~(uint32_t)TarnHalSerialRxEventOverrunError;
    return true;
}

// Bytes have finished arriving on the port's RX pin. Each one raises the
// interrupt on its own, as on the device: with the host's clock, several
// can fall due between two runs of the model's events.
void rx_arrival(void* context) {
    Port& p = *static_cast<Port*>(context);
    while(rx_take_one(p)) rx_interrupt(p);
}

void rx_kick(void* context) {
    rx_interrupt(*static_cast<Port*>(context));
}

} // namespace

/* ---- Register layer ---- */

void tarn_hal_serial_port_enable(TarnHalSerialId id, uint32_t baud_rate) {
    Port& p = port(id);
    std::lock_guard<std::mutex> lock(p.mutex);
    p.clock = true;
    p.direction = TarnHalSerialDirectionTxRx;
    p.rate = tarn_hal_serial_divider_rate(TARN_HAL_SERIAL_KERNEL_CLOCK_HZ,
                                          tarn_hal_serial_divider(TARN_HAL_SERIAL_KERNEL_CLOCK_HZ, baud_rate));
    p.enabled = true;
    p.rxneie = p.eie = false;
    p.abren = p.abrf = p.abre = false;
    p.fifo.clear();
    p.flags = 0;
    p.tx_free_ns = now_ns();
}

void tarn_hal_serial_port_disable(TarnHalSerialId id) {
    Port& p = port(id);
    std::lock_guard<std::mutex> lock(p.mutex);
    p.enabled = false;
    p.clock = false;
    p.direction = TarnHalSerialDirectionNone;
    p.rxneie = p.eie = false;
    p.fifo.clear();
    p.flags = 0;
    p.tx_held.clear();
}

void tarn_hal_serial_port_set_baud_rate(TarnHalSerialId id, uint32_t baud_rate) {
    Port& p = port(id);
    std::lock_guard<std::mutex> lock(p.mutex);
    p.rate = tarn_hal_serial_divider_rate(TARN_HAL_SERIAL_KERNEL_CLOCK_HZ,
                                          tarn_hal_serial_divider(TARN_HAL_SERIAL_KERNEL_CLOCK_HZ, baud_rate));
}

uint32_t tarn_hal_serial_port_get_baud_rate(TarnHalSerialId id) {
    Port& p = port(id);
    std::lock_guard<std::mutex> lock(p.mutex);
    return p.rate;
}

bool tarn_hal_serial_port_auto_baud_rate(TarnHalSerialId id, TarnHalSerialAutoBaudRateMode mode, uint32_t timeout_ms) {
    Port& p = port(id);
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        p.abr_mode = mode;
        p.abren = true;
        p.abrf = p.abre = false;
    }
    TarnHalCortexTimer timer = tarn_hal_cortex_timer_get(timeout_ms * 1000U);
    for(;;) {
        bool done;
        {
            std::lock_guard<std::mutex> lock(p.mutex);
            done = p.abrf;
        }
        if(done || tarn_hal_cortex_timer_is_expired(timer)) break;
        // The device yields between polls; here a poll per tick keeps a
        // long detection cheap in host time.
        vTaskDelay(1);
    }
    std::lock_guard<std::mutex> lock(p.mutex);
    bool ok = !p.abre;
    p.abren = false;
    return ok;
}

void tarn_hal_serial_port_set_hw_flow_control(TarnHalSerialId id, TarnHalSerialHwFlowControl flow_control) {
    (void)id;
    (void)flow_control; // the model's lines never hold each other
}

void tarn_hal_serial_port_set_config(TarnHalSerialId id, TarnHalSerialConfigDataBits data_bits,
                                     TarnHalSerialConfigParity parity, TarnHalSerialConfigStopBits stop_bits) {
    // The model carries 8N1 frames only; other formats change nothing it shows.
    (void)id;
    (void)data_bits;
    (void)parity;
    (void)stop_bits;
}

void tarn_hal_serial_port_set_direction(TarnHalSerialId id, TarnHalSerialDirection direction) {
    Port& p = port(id);
    std::lock_guard<std::mutex> lock(p.mutex);
    p.direction = direction;
}

bool tarn_hal_serial_port_is_enabled(TarnHalSerialId id) {
    Port& p = port(id);
    std::lock_guard<std::mutex> lock(p.mutex);
    return p.enabled;
}

void tarn_hal_serial_port_suspend(TarnHalSerialId id) {
    Port& p = port(id);
    std::lock_guard<std::mutex> lock(p.mutex);
    p.enabled = false;
}

void tarn_hal_serial_port_resume(TarnHalSerialId id) {
    Port& p = port(id);
    std::lock_guard<std::mutex> lock(p.mutex);
    p.enabled = true;
}

void tarn_hal_serial_port_rx_irq_enable(TarnHalSerialId id, bool report_errors) {
    Port& p = port(id);
    bool pending;
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        p.rxneie = true;
        p.eie = report_errors;
        pending = !p.fifo.empty() || p.flags;
    }
    if(pending && scheduler_running()) kernel_host_event_schedule_in(0, rx_kick, &p);
}

void tarn_hal_serial_port_rx_irq_disable(TarnHalSerialId id) {
    Port& p = port(id);
    std::lock_guard<std::mutex> lock(p.mutex);
    p.rxneie = false;
    p.eie = false;
}

bool tarn_hal_serial_port_rx_available(TarnHalSerialId id) {
    Port& p = port(id);
    std::lock_guard<std::mutex> lock(p.mutex);
    return !p.fifo.empty();
}

uint8_t tarn_hal_serial_port_rx(TarnHalSerialId id) {
    Port& p = port(id);
    std::lock_guard<std::mutex> lock(p.mutex);
    if(p.fifo.empty()) return 0;
    uint8_t byte = p.fifo.front();
    p.fifo.pop_front();
    return byte;
}

size_t tarn_hal_serial_port_tx(TarnHalSerialId id, const uint8_t* buffer, size_t size, uint32_t timeout_ms) {
    Port& p = port(id);
    const bool forever = timeout_ms == 0xFFFFFFFFU;

    if(!timed_context()) {
        // Interrupts masked (a crash report) or no scheduler: the bytes go
        // out at once.
        uint32_t rate;
        {
            std::lock_guard<std::mutex> lock(p.mutex);
            rate = p.rate;
            p.tx_count += size;
        }
        tx_to_peer(p, buffer, size, rate, now_ns());
        return size;
    }

    const uint64_t start_ns = kernel_host_now_ns();
    const uint64_t deadline = forever ? UINT64_MAX : start_ns + (uint64_t)timeout_ms * KERNEL_HOST_TICK_NS;

    // A held line: the FIFO takes what fits, then nothing moves.
    for(;;) {
        size_t accepted = 0;
        bool stalled;
        {
            std::lock_guard<std::mutex> lock(p.mutex);
            stalled = p.tx_stalled;
            if(stalled) {
                accepted = std::min(size, FIFO_DEPTH - std::min(FIFO_DEPTH, p.tx_held.size()));
                p.tx_held.insert(p.tx_held.end(), buffer, buffer + accepted);
            }
        }
        if(!stalled) break;
        if(accepted == size) return size;
        if(!forever) {
            uint64_t now = kernel_host_now_ns();
            if(deadline > now) kernel_host_busy_wait_ns(deadline - now);
            return accepted;
        }
        buffer += accepted;
        size -= accepted;
        vTaskDelay(1);
    }

    uint64_t frame, begin;
    uint32_t rate;
    bool sending;
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        rate = p.rate;
        frame = tarn_hal_serial_host_frame_ns(rate);
        begin = std::max(start_ns, p.tx_free_ns);
        sending = p.enabled && (p.direction & TarnHalSerialDirectionTx);
    }
    // Byte k leaves the line at begin + (k + 1) frames and can be written
    // once no more than the FIFO and the shift register are ahead of it.
    auto write_time = [&](size_t k) {
        uint64_t done = begin + (k + 1) * frame;
        uint64_t ahead = (FIFO_DEPTH + 1) * frame;
        return done > start_ns + ahead ? done - ahead : start_ns;
    };
    size_t count = size;
    if(!forever && write_time(size - 1) > deadline) {
        // The bytes whose turn came before the timer ran out.
        size_t lo = 0, hi = size - 1;
        while(lo < hi) {
            size_t mid = (lo + hi) / 2;
            if(write_time(mid) <= deadline) lo = mid + 1;
            else hi = mid;
        }
        count = lo;
    }
    const uint64_t end_of_line = begin + count * frame;
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        if(count) p.tx_free_ns = end_of_line;
        if(sending) p.tx_count += count;
    }
    if(sending && count) tx_to_peer(p, buffer, count, rate, end_of_line);

    const uint64_t until = count < size ? deadline : write_time(count - 1);
    const uint64_t now = kernel_host_now_ns();
    if(until > now) kernel_host_busy_wait_ns(until - now);
    return count;
}

void tarn_hal_serial_port_clear(TarnHalSerialId id, TarnHalSerialDirection direction) {
    Port& p = port(id);
    std::lock_guard<std::mutex> lock(p.mutex);
    if(direction & TarnHalSerialDirectionRx) {
        p.fifo.clear();
        p.flags = 0;
    }
    if(direction & TarnHalSerialDirectionTx) p.tx_held.clear();
}

/* ---- Host control ---- */

void tarn_hal_serial_host_attach(TarnHalSerialId id, TarnHalSerialHostPeer* peer) {
    Port& p = port(id);
    std::lock_guard<std::mutex> lock(p.mutex);
    p.peer = peer;
}

void tarn_hal_serial_host_send(TarnHalSerialId id, const uint8_t* data, size_t size, uint32_t baud, uint32_t errors) {
    if(size == 0) return;
    Port& p = port(id);
    const uint64_t frame = tarn_hal_serial_host_frame_ns(baud);
    std::vector<uint64_t> times;
    times.reserve(size);
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        uint64_t t = std::max(now_ns(), p.line_in_free_ns);
        for(size_t i = 0; i < size; i++) {
            t += frame;
            p.line_in.push_back(RxItem{t, data[i], baud, errors});
            times.push_back(t);
        }
        p.line_in_free_ns = t;
    }
    for(uint64_t t : times) kernel_host_event_schedule(t, rx_arrival, &p);
}

void tarn_hal_serial_host_cancel_rx(TarnHalSerialId id) {
    Port& p = port(id);
    std::lock_guard<std::mutex> lock(p.mutex);
    p.line_in.clear();
    p.line_in_free_ns = now_ns();
}

void tarn_hal_serial_host_stall_tx(TarnHalSerialId id, bool stalled) {
    Port& p = port(id);
    std::vector<uint8_t> held;
    uint32_t rate;
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        p.tx_stalled = stalled;
        if(stalled) return;
        held.swap(p.tx_held);
        rate = p.rate;
        p.tx_count += held.size();
    }
    if(!held.empty()) tx_to_peer(p, held.data(), held.size(), rate, now_ns());
}

uint32_t tarn_hal_serial_host_get_rate(TarnHalSerialId id) {
    Port& p = port(id);
    std::lock_guard<std::mutex> lock(p.mutex);
    return p.enabled ? p.rate : 0;
}

uint64_t tarn_hal_serial_host_frame_ns(uint32_t baud) {
    return baud ? (10ull * 1000000000ull + baud / 2) / baud : 0;
}

uint64_t tarn_hal_serial_host_tx_count(TarnHalSerialId id) {
    Port& p = port(id);
    std::lock_guard<std::mutex> lock(p.mutex);
    return p.tx_count;
}
