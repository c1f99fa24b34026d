// The Kermit sender against our own receiver (the bootloader model's), and
// against hand-made acknowledgements for the failures.

#include "applications/system/updater/helpers/kermit.h"
#include "targets/host/models/kermit_receiver.h"
#include "tests/core/support/crash_capture.h"
#include "tests/storage/support/storage_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// A sender wired to a receiver: what the sender sends is fed to the
// receiver, whose answers go back to the sender until nothing is left.
struct Link {
    KermitReceiver receiver;
    Bytes file;
    size_t position = 0;
    int fail_read_at = -1; // read call (from 0) that reports an error
    int reads = 0;
    Bytes wire;            // everything the sender sent
    Bytes answers;         // not yet fed back
    kermit_io_t io = {src_file_read, comms_send};
    kermit_t* kermit = nullptr;
    bool feed_ok = true;

    explicit Link(const KermitReceiverConfig& config = {}, Bytes content = {})
        : receiver(config)
        , file(std::move(content)) {
        kermit = kermit_alloc(&io, this);
    }
    ~Link() {
        kermit_free(kermit);
    }

    static int32_t src_file_read(void* context, uint8_t* buffer, size_t size) {
        Link* link = static_cast<Link*>(context);
        if(link->reads++ == link->fail_read_at) return -1;
        size_t n = std::min(size, link->file.size() - link->position);
        if(n) std::memcpy(buffer, link->file.data() + link->position, n);
        link->position += n;
        return (int32_t)n;
    }
    static int32_t comms_send(void* context, const uint8_t* buffer, size_t length) {
        Link* link = static_cast<Link*>(context);
        link->wire.insert(link->wire.end(), buffer, buffer + length);
        link->receiver.feed(buffer, length, &link->answers);
        return (int32_t)length;
    }

    // Runs the transfer; true when the sender reached its end.
    bool run() {
        if(!kermit_start(kermit, 2)) return false;
        while(!answers.empty()) {
            Bytes chunk;
            chunk.swap(answers);
            feed_ok = kermit_feed_serial_data(kermit, chunk.data(), chunk.size());
            if(!feed_ok) break;
        }
        return feed_ok && !kermit_is_active(kermit);
    }
};

// A normal packet as a receiver would send it.
Bytes packet(uint8_t seq, char type, const std::string& data = "", int check_delta = 0) {
    Bytes covered = {(uint8_t)(data.size() + 3 + 32), (uint8_t)(seq + 32), (uint8_t)type};
    covered.insert(covered.end(), data.begin(), data.end());
    Bytes out = {0x01};
    out.insert(out.end(), covered.begin(), covered.end());
    out.push_back((uint8_t)(kermit_checksum(covered.data(), covered.size()) + check_delta));
    out.push_back(0x0D);
    return out;
}

// Receiver parameters: MAXL and MAXLX as given, the rest plain.
std::string params(uint8_t maxl, uint8_t maxlx1, uint8_t maxlx2) {
    return std::string{(char)maxl, '%', ' ', '@', '-', '#', 'N', '1', ' ', '"', ' ', (char)maxlx1, (char)maxlx2};
}

void run_in_runtime(const std::function<void()>& body) {
    storage_harness::run(body);
}

TEST(KermitPacket, SendInitIsTheDocumentedNineteenBytes) {
    run_in_runtime([] {
        Link link;
        ASSERT_TRUE(kermit_start(link.kermit, 2));
        const Bytes expected = {0x01, 0x30, 0x20, 0x53, 0x7E, 0x22, 0x20, 0x40, 0x2D, 0x23,
                                0x4E, 0x31, 0x20, 0x22, 0x20, 0x7E, 0x7E, 0x33, 0x0D};
        EXPECT_EQ(link.wire, expected);
        EXPECT_EQ(link.kermit->seq_counter, 1);
    });
}

TEST(KermitPacket, ExtendedHeaderAndSequenceWrap) {
    run_in_runtime([] {
        Link link;
        link.kermit->seq_counter = 63;
        const Bytes data(200, 'a');
        kermit_packet_t* p = kermit_create_ext_packet(link.kermit, KERMIT_PACKET_TYPE_DATA, data.data(), data.size());
        ASSERT_EQ(p->sz, 200 + 9);
        // LENX = 201 = 2 * 95 + 11.
        EXPECT_EQ(p->data[1], ' ');
        EXPECT_EQ(p->data[2], 63 + 32);
        EXPECT_EQ(p->data[4], 2 + 32);
        EXPECT_EQ(p->data[5], 11 + 32);
        EXPECT_EQ(p->data[6], kermit_checksum(p->data + 1, 5));
        EXPECT_EQ(p->data[p->sz - 2], kermit_checksum(p->data + 1, (size_t)p->sz - 3));
        EXPECT_EQ(p->data[p->sz - 1], 0x0D);
        EXPECT_EQ(link.kermit->seq_counter, 0);
        kermit_packet_free(p);
    });
}

// How single file bytes travel in a data packet.
TEST(KermitPacket, QuotingOfSingleBytes) {
    struct Case {
        uint8_t byte;
        std::string wire;
    } cases[] = {
        {0x0A, "#J"}, {0x00, "#@"},     {0x1F, "#_"}, {'#', "##"},     {0x7F, "#?"}, {0x80, "#\xC0"},
        {0x9F, "#\xDF"}, {0xFF, "\xFF"}, {'&', "&"},   {'~', "~"},     {' ', " "},   {0xA3, "\xA3"},
    };
    run_in_runtime([&] {
        for(const Case& c : cases) {
            Link link({}, Bytes{c.byte});
            ASSERT_TRUE(link.run()) << int(c.byte);
            // The only data packet: its data field sits between the 7-byte
            // header and the block check.
            const Bytes& w = link.wire;
            const Bytes head = {0x01, ' ', '"', 'D'}; // the first data packet has sequence 2
            auto d = std::search(w.begin(), w.end(), head.begin(), head.end());
            ASSERT_NE(d, w.end());
            size_t lenx = (size_t)(d[4] - 32) * 95 + (size_t)(d[5] - 32);
            std::string field(d + 7, d + 7 + (lenx - 1));
            EXPECT_EQ(field, c.wire) << "byte " << int(c.byte);
            EXPECT_EQ(link.receiver.file(), Bytes{c.byte});
        }
    });
}

// Whole transfers: the receiver's file equals the source, under every
// receiver limit, including blocks where every byte needs quoting.
TEST(KermitTransfer, ReceiverGetsTheFile) {
    std::mt19937 rng(17);
    Bytes random(100 * 1024);
    for(auto& b : random) b = (uint8_t)rng();
    Bytes every_value(1024);
    for(size_t i = 0; i < every_value.size(); i++) every_value[i] = (uint8_t)i;
    Bytes zeros(20000, 0);

    struct Case {
        const char* name;
        Bytes content;
        uint32_t maxlx;
        uint32_t most_file_bytes; // per packet
    } cases[] = {
        {"empty", {}, 9024, 0},
        {"every byte value", every_value, 9024, 1024},
        {"random", random, 9024, 4511},
        {"zeros, default limit", zeros, 9024, 4511},
        {"zeros, receiver limit 1000", zeros, 1000, 499},
        {"random, receiver limit 1000", random, 1000, 499},
        {"zeros, smallest usable limit", Bytes(10, 0), 3, 1},
    };
    run_in_runtime([&] {
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            KermitReceiverConfig config;
            config.max_ext_packet_length = c.maxlx;
            Link link(config, c.content);
            ASSERT_TRUE(link.run()) << link.receiver.error();
            EXPECT_EQ(link.receiver.state(), KermitReceiver::State::Done);
            EXPECT_EQ(link.receiver.file(), c.content);
            EXPECT_EQ(link.receiver.file_name(), "FIRMWA.RPS");
            EXPECT_EQ(link.kermit->max_ext_packet_length, c.maxlx);
            // The length field (data + check) never exceeds what the receiver announced.
            EXPECT_LE(link.receiver.longest_data_field() + 1, c.maxlx);
            if(!c.content.empty()) {
                EXPECT_EQ(link.receiver.most_file_bytes(), c.most_file_bytes);
            }
        }
    });
}

TEST(KermitTransfer, EmptyFileIsInitHeaderEofBreak) {
    run_in_runtime([] {
        Link link;
        ASSERT_TRUE(link.run());
        EXPECT_EQ(link.receiver.packet_types(), "SFZB");
        EXPECT_TRUE(link.receiver.file().empty());
    });
}

// A storage error while reading must fail the transfer: a truncated image
// is never announced as complete.
TEST(KermitTransfer, ReadErrorFailsWithoutEndOfFile) {
    run_in_runtime([] {
        Link link({}, Bytes(20000, 0x5A));
        link.fail_read_at = 1;
        storage_harness::log_clear();
        EXPECT_FALSE(link.run());
        EXPECT_TRUE(kermit_is_active(link.kermit));
        EXPECT_EQ(link.receiver.packet_types(), "SFD");
        EXPECT_NE(storage_harness::log_text().find("File read error"), std::string::npos);
    });
}

// Answers that end the transfer, fed to a sender that has sent Send-Init
// (sequence 0) or, with `after_file`, also the file header (sequence 1).
TEST(KermitTransfer, BadAnswersFail) {
    const std::string good = params('~', '~', '~');
    struct Case {
        const char* name;
        bool after_file;
        Bytes answer;
        const char* log;
    } cases[] = {
        {"12-byte parameters", false, packet(0, 'Y', good.substr(0, 12)), "Invalid ACK packet size: 12"},
        {"NAK", false, packet(0, 'N'), "NAK received"},
        {"older sequence number", true, packet(0, 'Y'), "Broken sequencing"},
        {"error packet", false, packet(0, 'E', "boom"), "Unsupported packet type: 'E' (45h)"},
        {"damaged block check", false, packet(0, 'Y', good, 1), "Invalid checksum"},
        {"length above maximum", false, Bytes{0x01, 0x7F}, "Invalid packet length: 95 > 94"},
        {"length below 3", false, Bytes{0x01, ' ' + 2}, "Invalid packet length: 2 < 3"},
        {"extended form refused", false, Bytes{0x01, ' '}, "Invalid packet length: 0 < 3"},
        {"CR inside the data", false, Bytes{0x01, ' ' + 5, ' ', 'Y', 'a', 0x0D}, "Packet ended early"},
        {"no CR at the end", false, Bytes{0x01, ' ' + 3, ' ', 'Y', 'x', 'x'}, "Invalid end of packet"},
        // Receiver limits that cannot carry our packets.
        {"MAXL below printable range", false, packet(0, 'Y', params(0x10, '~', '~')), "Invalid receiver parameters"},
        {"MAXL too small for the file header", false, packet(0, 'Y', params(' ' + 12, '~', '~')),
         "Receiver limits too small"},
        {"MAXLX too small for one quoted byte", false, packet(0, 'Y', params('~', ' ', ' ' + 2)),
         "Receiver limits too small"},
        {"MAXLX below printable range", false, packet(0, 'Y', params('~', 0x05, '~')), "Invalid receiver parameters"},
    };
    run_in_runtime([&] {
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Link link({}, Bytes(100, 1));
            ASSERT_TRUE(kermit_start(link.kermit, 2));
            if(c.after_file) {
                Bytes ack = packet(0, 'Y', good);
                ASSERT_TRUE(kermit_feed_serial_data(link.kermit, ack.data(), ack.size()));
            }
            storage_harness::log_clear();
            EXPECT_FALSE(kermit_feed_serial_data(link.kermit, c.answer.data(), c.answer.size()));
            EXPECT_NE(storage_harness::log_text().find(c.log), std::string::npos) << storage_harness::log_text();
            EXPECT_TRUE(kermit_is_active(link.kermit));
        }
    });
}

// A blank MAXL or MAXLX asks for the protocol's default (80 and 500); a
// blank MAXLX1 with a MAXLX2 is a length below 95.
TEST(KermitTransfer, BlankReceiverLimitsMeanTheDefaults) {
    struct Case {
        const char* name;
        std::string params;
        uint32_t maxl, maxlx;
    } cases[] = {
        {"blank MAXL", params(' ', '~', '~'), 80, 9024},
        {"blank MAXLX", params('~', ' ', ' '), 94, 500},
        {"both blank", params(' ', ' ', ' '), 80, 500},
        {"MAXLX below 95", params('~', ' ', ' ' + 60), 94, 60},
    };
    run_in_runtime([&] {
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Link link({}, Bytes(100, 1));
            ASSERT_TRUE(kermit_start(link.kermit, 2));
            Bytes ack = packet(0, 'Y', c.params);
            EXPECT_TRUE(kermit_feed_serial_data(link.kermit, ack.data(), ack.size())) << storage_harness::log_text();
            EXPECT_EQ(link.kermit->max_packet_length, c.maxl);
            EXPECT_EQ(link.kermit->max_ext_packet_length, c.maxlx);
            EXPECT_TRUE(kermit_is_active(link.kermit));
        }
    });
}

// Noise before a packet is skipped; after an error every byte is refused
// until the next reset, which makes the object reusable.
TEST(KermitTransfer, ErrorStateHoldsUntilReset) {
    run_in_runtime([] {
        Link link({}, Bytes(10, 7));
        ASSERT_TRUE(kermit_start(link.kermit, 2));
        Bytes noise = bytes("garbage\r\n");
        EXPECT_TRUE(kermit_feed_serial_data(link.kermit, noise.data(), noise.size()));
        Bytes bad = {0x01, ' ' + 1};
        EXPECT_FALSE(kermit_feed_serial_data(link.kermit, bad.data(), bad.size()));
        Bytes ack = packet(0, 'Y', params('~', '~', '~'));
        EXPECT_FALSE(kermit_feed_serial_data(link.kermit, ack.data(), ack.size()));
        EXPECT_EQ(link.kermit->rx.state, KERMIT_PACKET_STATE_ERROR);

        kermit_reset_state(link.kermit);
        link.wire.clear();
        link.answers.clear();
        link.receiver = KermitReceiver();
        EXPECT_TRUE(link.run());
        EXPECT_EQ(link.receiver.file(), Bytes(10, 7));
    });
}

// A packet held half-received is released by reset and free (the leak
// checker sees the rest).
TEST(KermitTransfer, ResetReleasesHalfReceivedPacket) {
    run_in_runtime([] {
        Link link;
        ASSERT_TRUE(kermit_start(link.kermit, 2));
        Bytes partial = {0x01, ' ' + 13, ' ', 'Y', 'a', 'b'};
        EXPECT_TRUE(kermit_feed_serial_data(link.kermit, partial.data(), partial.size()));
        EXPECT_NE(link.kermit->rx.contents, nullptr);
        kermit_reset_state(link.kermit);
        EXPECT_EQ(link.kermit->rx.contents, nullptr);
        EXPECT_TRUE(kermit_start(link.kermit, 2));
        EXPECT_TRUE(kermit_feed_serial_data(link.kermit, partial.data(), partial.size()));
    });
}

using KermitDeathTest = testing::Test;

TEST(KermitDeathTest, Misuse) {
    auto in_runtime = [](std::function<void(Link&)> body) {
        run_in_runtime([&] {
            tarn_log_add_handler(crash_capture::stderr_handler());
            Link link;
            body(link);
        });
    };
    EXPECT_DEATH(in_runtime([](Link& l) {
        kermit_start(l.kermit, 2);
        kermit_start(l.kermit, 2);
    }),
                 "tarn_check failed");
    EXPECT_DEATH(in_runtime([](Link& l) {
        uint8_t b = 0;
        kermit_feed_serial_data(l.kermit, &b, 0);
    }),
                 "tarn_check failed");
    EXPECT_DEATH(in_runtime([](Link& l) {
        Bytes data(92, 'x'); // LEN would be 95: beyond the printable range
        kermit_create_packet(l.kermit, KERMIT_PACKET_TYPE_FILE, data.data(), data.size());
    }),
                 "tarn_check failed");
    EXPECT_DEATH(in_runtime([](Link& l) {
        Bytes data(9024, 'x'); // the length field would be 9025
        kermit_create_ext_packet(l.kermit, KERMIT_PACKET_TYPE_DATA, data.data(), data.size());
    }),
                 "tarn_check failed");
    EXPECT_DEATH(in_runtime([](Link&) { kermit_alloc(nullptr, nullptr); }), "tarn_assert failed");
}

} // namespace
