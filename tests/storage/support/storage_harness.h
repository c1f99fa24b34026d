#pragma once

// Storage tests run the real storage thread, in virtual time, on card
// images they make themselves.
//
// - The runtime is started once per test program; test bodies run in fresh
//   runtime threads (run, spawn).
// - StorageService starts a storage thread the way the service does
//   (storage_app_alloc, then one request at a time) on whatever card is in
//   the simulated slot, and stops it again, so each test gets a fresh
//   start-up.
// - Card images: blank, partitioned and formatted by our own library
//   (through the storage's make-partitions request), or assembled from
//   volumes made by mkfs.exfat / mkfs.fat; checked with fsck.
// - Log lines are captured for the start-up messages.

#include "applications/services/storage/storage_i.h"
#include "core/thread.h"

#include <cstdint>
#include <functional>
#include <string>

namespace storage_harness {

constexpr uint64_t MiB = 1024ull * 1024;

/* ---- Runtime ---- */

// Runs `body` in a new runtime thread named "Test" with application id
// `appid` and waits until it has finished.
void run(std::function<void()> body, const char* appid = "test");

// A runtime thread of its own, for concurrent clients. Call from a runtime
// thread; join before it goes out of scope.
class Spawned {
public:
    Spawned(const char* name, const char* appid, std::function<void()> body);
    ~Spawned();
    void join();
    bool finished() const;

private:
    static int32_t entry(void* context);
    std::function<void()> body_;
    TarnThread* thread_;
    volatile bool finished_ = false;
};

// The kernel tick count.
uint32_t tick();
// Sleeps the calling runtime thread.
void sleep_ms(uint32_t ms);

/* ---- Log ---- */

// Everything logged since the last clear (set STORAGE_TEST_LOG=1 to echo
// the log to standard error as well).
std::string log_text();
void log_clear();

/* ---- Cards ---- */

// A temporary folder for images, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    std::string path(const std::string& name) const;

private:
    std::string dir_;
};

// A sparse file of `size` bytes.
void make_blank_image(const std::string& path, uint64_t size);

// Primary partition of an MBR disk image, in sectors.
struct Partition {
    uint8_t type;
    uint32_t start;
    uint32_t sectors;
};
// The four entries of the image's partition table (empty ones are zero).
void read_partitions(const std::string& image, Partition partitions[4]);

// A card whose first partition of `first_size` bytes is formatted by
// `first_mkfs` and the rest by `second_mkfs` (shell commands that get the
// volume file appended, e.g. "mkfs.exfat -L X"). Partitions start on 1 MiB
// boundaries.
void make_mkfs_image(const std::string& path,
                     uint64_t card_size,
                     uint64_t first_size,
                     const std::string& first_mkfs,
                     const std::string& second_mkfs);

// Runs `fsck_command` (e.g. "fsck.exfat -n") on partition `index` (0 or 1)
// of the image; returns its exit status and puts its output in `output`.
int fsck_partition(const std::string& image, int index, const std::string& fsck_command, std::string* output);

// Copies partition `index` into a file of its own (sparse).
void extract_partition(const std::string& image, int index, const std::string& out);

// Inserts `image` into the simulated slot (fails the test when refused).
void insert_card(const std::string& image);

/* ---- The storage thread ---- */

class StorageService {
public:
    // Starts the storage thread on the card in the slot and waits for its
    // start-up to finish. Call from a runtime thread.
    StorageService();
    // Stops the thread and releases the storage.
    ~StorageService();

    Storage* storage() const {
        return app_;
    }
    StorageData* data(StorageType type) const {
        return &app_->storage[type];
    }

    // Sends one raw request and returns its reply.
    SAReturn send(StorageCommand command, SAData* data);

private:
    static int32_t entry(void* context);
    TarnThread* thread_;
    TarnEventFlag* ready_;
    Storage* volatile app_ = nullptr;
    volatile bool stop_ = false;
};

// A blank card of `size` bytes, partitioned and formatted by the storage's
// own make-partitions request (256 MiB backup volume and the rest, both
// exFAT). Call from a runtime thread; the slot holds the card afterwards.
void make_own_card(const std::string& path, uint64_t size);

// Runs `body` in a runtime thread with the storage running on the one card
// of this test program: the card (320 MiB, made by make_own_card) and the
// storage thread are made on the first call and kept until the program
// ends, and the storage is published as the "storage" record (records are
// never removed). `on_start` runs once, right after the first start.
// Tests sharing the card use paths of their own.
void run_on_program_card(std::function<void(Storage*)> body, std::function<void()> on_start = nullptr);

// Writes a whole file through the API; true on success.
bool write_file(Storage* storage, const char* path, const std::string& content);
// Reads a whole file through the API ("<error>" text on failure).
std::string read_file(Storage* storage, const char* path);

} // namespace storage_harness
