// Figures of the co-processor upload, printed (no pass or fail):
// - device time to send a 1.5 MiB image through the bootloader client at
//   each line speed, against the line's own limit for the bytes that went
//   on the wire (ten bit times each): the ratio shows what the protocol's
//   turnarounds and the client cost beyond the line;
// - the wire overhead of the control-prefix quoting on a realistic image,
//   on random bytes and on zero padding.

#include "applications/system/updater/helpers/kermit.h"
#include "applications/system/updater/sl_updater/sl_updater.h"
#include "lib/kernel/port/host/kernel_host.h"
#include "targets/host/models/kermit_receiver.h"
#include "targets/host/models/tarn_hal_serial_host.h"
#include "tests/kermit/support/kermit_image.h"
#include "tests/kermit/support/sl_harness.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Upload {
    uint64_t first_ns = 0; // first file read
    uint64_t done_ns = 0;  // upload complete
    static void callback(SlUpdaterProgressPhase phase, uint8_t percentage, void* context) {
        Upload* u = static_cast<Upload*>(context);
        if(phase == SL_UPDATER_PROGRESS_PHASE_UPLOADING && !u->first_ns) u->first_ns = kernel_host_now_ns();
        if(phase == SL_UPDATER_PROGRESS_PHASE_AWAITING_INSTALL && percentage == 0 && !u->done_ns) {
            u->done_ns = kernel_host_now_ns();
        }
    }
};

// Wire bytes of a whole transfer of `image` to a receiver announcing `maxlx`.
size_t wire_bytes(const Bytes& image, uint32_t maxlx) {
    struct Link {
        const Bytes* file;
        size_t position = 0;
        size_t wire = 0;
        KermitReceiver* receiver;
        Bytes answers;
        static int32_t read(void* c, uint8_t* b, size_t n) {
            Link* l = static_cast<Link*>(c);
            n = std::min(n, l->file->size() - l->position);
            std::memcpy(b, l->file->data() + l->position, n);
            l->position += n;
            return (int32_t)n;
        }
        static int32_t send(void* c, const uint8_t* b, size_t n) {
            Link* l = static_cast<Link*>(c);
            l->wire += n;
            l->receiver->feed(b, n, &l->answers);
            return (int32_t)n;
        }
    };
    KermitReceiverConfig config;
    config.max_ext_packet_length = maxlx;
    KermitReceiver receiver(config);
    Link link{&image, 0, 0, &receiver, {}};
    kermit_io_t io = {Link::read, Link::send};
    kermit_t* kermit = kermit_alloc(&io, &link);
    kermit_start(kermit, 2);
    while(!link.answers.empty()) {
        Bytes a;
        a.swap(link.answers);
        if(!kermit_feed_serial_data(kermit, a.data(), a.size())) break;
    }
    kermit_free(kermit);
    return link.wire;
}

} // namespace

int main() {
    const Bytes image = kermit_image::firmware_like(1536 * 1024, 11);
    std::printf("SiWx917 upload of a %zu KiB firmware-like image, device time against the line limit\n",
                image.size() / 1024);
    std::printf("%8s %12s %12s %12s %8s %10s\n", "baud", "wire bytes", "device s", "line s", "ratio", "host s");

    sl_harness::run({}, [&](Storage* storage) {
        if(!sl_harness::write_file(storage, "/ext/bench.rps", image)) {
            std::printf("cannot write the image\n");
            return;
        }
        SlUpdater* updater = sl_updater_alloc();
        for(uint8_t row = 0; row < SL_UPDATER_BAUDRATE_COUNT; row++) {
            Siwx917ModelConfig config;
            config.install_ms_nwp = 100;
            siwx917_model::configure(config);
            Upload upload;
            sl_updater_set_progress_callback(updater, Upload::callback, &upload);
            const uint64_t wire_before = tarn_hal_serial_host_tx_count(TarnHalSerialIdUsart2);
            const auto host_start = std::chrono::steady_clock::now();
            const bool ok = sl_updater_run(updater, "/ext/bench.rps", true, 30, row);
            const double host_s =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - host_start).count();
            const uint64_t wire = tarn_hal_serial_host_tx_count(TarnHalSerialIdUsart2) - wire_before;
            const uint32_t baud = sl_updater_baudrate[row].baudrate;
            const double device_s = (double)(upload.done_ns - upload.first_ns) / 1e9;
            const double line_s = (double)wire * 10.0 / baud;
            std::printf("%8u %12llu %12.3f %12.3f %8.3f %10.2f%s\n", (unsigned)baud, (unsigned long long)wire,
                        device_s, line_s, device_s / line_s, host_s, ok ? "" : "  (run failed)");
        }
        sl_updater_free(updater);
    });

    std::printf("\nWire overhead of the quoting (wire bytes / file bytes, whole transfer)\n");
    std::mt19937 rng(3);
    Bytes random(1024 * 1024);
    for(auto& b : random) b = (uint8_t)rng();
    const Bytes zeros(1024 * 1024, 0);
    struct Row {
        const char* name;
        const Bytes* data;
    } rows[] = {{"firmware-like", &image}, {"random bytes", &random}, {"zero padding", &zeros}};
    // The sender allocates from the firmware's heap: run it in a runtime thread.
    sl_harness::run({}, [&](Storage*) {
        for(const Row& r : rows) {
            for(uint32_t maxlx : {9024u, 1000u}) {
                size_t wire = wire_bytes(*r.data, maxlx);
                std::printf("%-14s receiver limit %5u: %.4f\n", r.name, (unsigned)maxlx,
                            (double)wire / r.data->size());
            }
        }
    });
    return 0;
}
