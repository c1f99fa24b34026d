// Fuzz target: the Kermit receive paths. The sender's receiver takes the
// bootloader's answers; the bootloader model's receiver takes a sender's
// packets. Both must refuse what is malformed, never crash, read or write
// out of bounds, or leak.
//
// Input, first byte:
//   bit 0: 0 the sender's receive path, 1 the model's receiver;
//   bit 1: 0 the rest is raw line bytes; 1 the rest is cut into pieces
//          (a length byte each) that are framed as packets with a correct
//          length and block check, so the fuzzer reaches the packet
//          handling behind the framing. In framed pieces the first byte is
//          the sequence number, the second the type, the rest the data
//          (a piece longer than 91 bytes becomes an extended packet).

#include "applications/system/updater/helpers/kermit.h"
#include "core/core.h"
#include "targets/host/models/kermit_receiver.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

uint8_t check(const Bytes& covered, size_t from) {
    uint32_t s = 0;
    for(size_t i = from; i < covered.size(); i++) s += covered[i];
    return (uint8_t)(((s + ((s >> 6) & 3)) & 63) + 32);
}

// A piece framed as a packet (normal or extended).
Bytes frame(const uint8_t* piece, size_t size) {
    uint8_t seq = size > 0 ? piece[0] % 64 : 0;
    uint8_t type = size > 1 ? piece[1] : 'Y';
    Bytes data(piece + (size > 2 ? 2 : size), piece + size);
    Bytes p = {0x01};
    if(data.size() <= 91) {
        p.push_back((uint8_t)(data.size() + 3 + 32));
        p.push_back((uint8_t)(seq + 32));
        p.push_back(type);
    } else {
        size_t lenx = data.size() + 1;
        p.push_back(32);
        p.push_back((uint8_t)(seq + 32));
        p.push_back(type);
        p.push_back((uint8_t)(lenx / 95 + 32));
        p.push_back((uint8_t)(lenx % 95 + 32));
        p.push_back(check(p, 1));
    }
    p.insert(p.end(), data.begin(), data.end());
    p.push_back(check(p, 1));
    p.push_back(0x0D);
    return p;
}

struct Source {
    size_t left = 30000;
    static int32_t read(void* context, uint8_t* buffer, size_t size) {
        Source* s = static_cast<Source*>(context);
        size_t n = size < s->left ? size : s->left;
        for(size_t i = 0; i < n; i++) buffer[i] = (uint8_t)(i * 7);
        s->left -= n;
        return (int32_t)n;
    }
    static int32_t send(void* context, const uint8_t* buffer, size_t length) {
        (void)context;
        (void)buffer;
        return (int32_t)length;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool runtime = [] {
        tarn_init();
        return true;
    }();
    (void)runtime;
    if(size == 0) return 0;
    const bool model = data[0] & 1;
    const bool framed = data[0] & 2;
    data++;
    size--;

    Bytes line;
    if(framed) {
        size_t i = 0;
        while(i < size) {
            size_t n = data[i++];
            if(n > size - i) n = size - i;
            Bytes p = frame(data + i, n);
            line.insert(line.end(), p.begin(), p.end());
            i += n;
        }
    } else {
        line.assign(data, data + size);
    }

    if(model) {
        KermitReceiverConfig config;
        config.max_ext_packet_length = 1000;
        KermitReceiver receiver(config);
        Bytes reply;
        // In small pieces, as a line delivers them.
        for(size_t i = 0; i < line.size(); i += 7) {
            receiver.feed(line.data() + i, std::min<size_t>(7, line.size() - i), &reply);
        }
        return 0;
    }

    Source source;
    kermit_io_t io = {Source::read, Source::send};
    kermit_t* kermit = kermit_alloc(&io, &source);
    kermit_start(kermit, 2);
    for(size_t i = 0; i < line.size(); i += 5) {
        if(!kermit_feed_serial_data(kermit, line.data() + i, std::min<size_t>(5, line.size() - i))) break;
    }
    kermit_free(kermit);
    return 0;
}
