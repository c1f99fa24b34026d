// The Kermit sender against C-Kermit as the receiver, over a pair of
// pseudo-terminals joined by socat: the file C-Kermit writes must equal the
// image sent.

#include "applications/system/updater/helpers/kermit.h"
#include "tests/kermit/support/kermit_image.h"
#include "tests/kermit/support/pty_peer.h"
#include "tests/storage/support/storage_harness.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Adapter that gives the sender its kermit_io_t callbacks: file reads come from the in-memory
// image and packets go to the pseudo-terminal fd, with wire_bytes counting what was actually
// written.
struct Line {
    int fd;
    const Bytes* file;
    size_t position = 0;
    size_t wire_bytes = 0;

    static int32_t src_file_read(void* context, uint8_t* buffer, size_t size) {
        Line* line = static_cast<Line*>(context);
        // Clamped to the bytes left, so once the image is used up each read returns 0 and position
        // never passes the image size.
        size_t n = std::min(size, line->file->size() - line->position);
        if(n) std::memcpy(buffer, line->file->data() + line->position, n);
        line->position += n;
        return (int32_t)n;
    }
    static int32_t comms_send(void* context, const uint8_t* buffer, size_t length) {
        Line* line = static_cast<Line*>(context);
        size_t done = 0;
        // Retries partial writes until all of the packet is out; on an error or a zero write it
        // stops and reports only the bytes written, which can be fewer than length.
        while(done < length) {
            ssize_t n = write(line->fd, buffer + done, length - done);
            if(n <= 0) break;
            done += (size_t)n;
        }
        line->wire_bytes += done;
        return (int32_t)done;
    }
};

// A missing or unreadable file yields an empty string, so a transfer that wrote nothing fails the
// size assertion below.
std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs one transfer to C-Kermit receiving with `packet_length` as its
// receive packet length; returns the sender's result.
bool send_to_ckermit(const Bytes& image, uint32_t packet_length, std::string* received, std::string* log) {
    storage_harness::TempDir dir;
    // The sender opens end a of the pair and C-Kermit end b; socat copies bytes between them.
    pty_peer::SocatPair pair(dir.path(""));
    EXPECT_TRUE(pair.ready());
    if(!pair.ready()) return false;

    // The receive packet-length given here is the limit C-Kermit announces in its Send-Init
    // answer, which the sender must stay within.
    const std::string commands = "set line " + pair.b() +
                                 ", set speed 115200, set carrier-watch off, set flow none, set parity none"
                                 ", set file type binary, set file names literal, set file collision overwrite"
                                 // A Send-Init answer of exactly 13 parameter bytes.
                                 ", set send negotiation-string-max-length 13"
                                 ", set receive packet-length " +
                                 std::to_string(packet_length) + ", set receive timeout 10, receive, exit";
    pty_peer::Child ckermit({"kermit", "-Y", "-q", "-C", commands}, dir.path(""), dir.path("kermit.log"));

    int fd = pty_peer::open_raw(pair.a());
    EXPECT_GE(fd, 0);
    Line line{fd, &image};
    kermit_io_t io = {Line::src_file_read, Line::comms_send};
    bool ok = false;
    // Sender allocation and the whole exchange run inside the storage harness runtime.
    storage_harness::run([&] {
        kermit_t* kermit = kermit_alloc(&io, &line);
        // C-Kermit needs a moment to open its line; whatever we send before
        // that is lost, so give it time first.
        usleep(300 * 1000);
        ok = kermit_start(kermit, 2);
        // Each read from the line is fed to the sender until it is no longer active; 15 seconds of
        // silence or a failed read counts as a failure.
        while(ok && kermit_is_active(kermit)) {
            pollfd p = {fd, POLLIN, 0};
            if(poll(&p, 1, 15000) <= 0) {
                ok = false;
                break;
            }
            uint8_t buffer[512];
            ssize_t n = read(fd, buffer, sizeof(buffer));
            if(n <= 0) {
                ok = false;
                break;
            }
            ok = kermit_feed_serial_data(kermit, buffer, (size_t)n);
        }
        kermit_free(kermit);
    });
    // The fd is closed only after C-Kermit has exited, so its last replies are not lost.
    int status = ckermit.wait(20);
    close(fd);
    EXPECT_EQ(status, 0) << "C-Kermit exit status";
    *received = read_all(dir.path("FIRMWA.RPS"));
    *log = read_all(dir.path("kermit.log"));
    return ok;
}

TEST(KermitCKermit, CKermitReceivesTheImage) {
    if(!pty_peer::have_program("kermit") || !pty_peer::have_program("socat")) {
        GTEST_SKIP() << "C-Kermit (ckermit) and socat are needed: ./vantree deps installs them";
    }
    const Bytes image = kermit_image::firmware_like(400 * 1024, 5);
    // 9024 exercises long extended packets, 1000 a middle size and 200 forces many small packets.
    for(uint32_t packet_length : {9024u, 1000u, 200u}) {
        SCOPED_TRACE(packet_length);
        std::string received, log;
        EXPECT_TRUE(send_to_ckermit(image, packet_length, &received, &log)) << log;
        // The size is asserted first, because the mismatch scan below walks got as far as image
        // and needs both to have the same length.
        ASSERT_EQ(received.size(), image.size()) << log;
        const Bytes got(received.begin(), received.end());
        auto mismatch = std::mismatch(image.begin(), image.end(), got.begin());
        EXPECT_EQ(mismatch.first, image.end()) << "first difference at byte " << (mismatch.first - image.begin())
                                               << ": sent " << int(*mismatch.first) << ", received "
                                               << int(*mismatch.second);
    }
}

} // namespace
