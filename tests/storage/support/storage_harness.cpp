/*
 * Runs test bodies inside a host-simulated runtime, and builds, inspects and checks SD card images
 * for the storage tests. boot starts the runtime once per process. It captures the log, creates a
 * job queue, and starts an init thread, a highest-priority runner thread and a host std::thread
 * that drives the scheduler. run hands a Job pointer to the runner through that queue and blocks
 * until a fresh thread has finished the body. The image helpers write an MBR, fill partitions by
 * sparse-copying volume files made by mkfs commands, and extract partitions for fsck.
 * StorageService drives storage_app_alloc and storage_process_message on a thread of its own, and
 * send passes requests through the app's message queue.
 */
#include "tests/storage/support/storage_harness.h"

#include "core/core.h"
#include "core/record.h"
#include "core/kernel.h"
#include "core/log.h"
#include "lib/kernel/kernel.h"
#include "lib/kernel/port/host/kernel_host.h"
#include "targets/host/tarn_hal/tarn_hal_sdmmc_host.h"
#include "tests/core/support/chip_boot.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace storage_harness {
namespace {

/* ---- Runtime ---- */

struct Job {
    // Runs on the runner's fresh "Test" thread, which is tagged with appid before it starts.
    std::function<void()> body;
    std::string appid;
    // Set by the runner only after the job's thread has been joined and freed. run waits on it, so
    // the Job on run's stack outlives every use the runner makes of it.
    std::promise<void> done;
};

std::once_flag boot_once;
std::thread scheduler_thread;
// Holds Job pointers, four at most. It is created in boot before any thread that reads it starts.
TarnMessageQueue* jobs = nullptr;

// Guards log_buffer, because log_capture is called from runtime threads while test code reads or
// clears the text.
std::mutex log_mutex;
std::string log_buffer;
bool log_echo = false;

// Log handler registered in boot. Every byte is kept until log_clear, and the stderr echo happens
// outside the lock.
void log_capture(const uint8_t* data, size_t size, void* context) {
    (void)context;
    {
        std::lock_guard<std::mutex> lock(log_mutex);
        log_buffer.append(reinterpret_cast<const char*>(data), size);
    }
    if(log_echo) {
        // The echo is best effort, so its result is discarded.
        ssize_t ignored = write(STDERR_FILENO, data, size);
        (void)ignored;
    }
}

int32_t init_thread(void* context) {
    (void)context;
    tarn_background();
    return 0;
}

int32_t job_thread(void* context) {
    static_cast<Job*>(context)->body();
    return 0;
}

// Takes one job at a time, so bodies never overlap. Each job gets a new 16 KiB thread that is
// started, joined and freed before done is set. A failed get simply waits again.
int32_t runner_thread(void* context) {
    (void)context;
    for(;;) {
        Job* job = nullptr;
        if(tarn_message_queue_get(jobs, &job, TarnWaitForever) != TarnStatusOk) continue;
        TarnThread* thread = tarn_thread_alloc_ex("Test", 16 * 1024, job_thread, job);
        tarn_thread_set_appid(thread, job->appid.c_str());
        tarn_thread_start(thread);
        tarn_thread_join(thread);
        tarn_thread_free(thread);
        job->done.set_value();
    }
}

// Registered with atexit. It ends the scheduler so that tarn_run returns, then joins the host
// thread, because destroying a joinable std::thread would terminate the process.
void shutdown() {
    kernel_host_end_scheduler();
    if(scheduler_thread.joinable()) scheduler_thread.join();
}

void boot() {
    std::call_once(boot_once, [] {
        // Death tests re-run the binary instead of forking a process that already has runtime
        // threads.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        const char* echo = std::getenv("STORAGE_TEST_LOG");
        // Only a value starting with '1' turns echo on: "1" or "10" enables it, while "0" or an
        // unset variable leaves it off.
        log_echo = echo && *echo == '1';

        tarn_init();
        chip_boot::boot_clocks();
        tarn_log_add_handler(TarnLogHandler{log_capture, nullptr});
        jobs = tarn_message_queue_alloc(4, sizeof(Job*));

        TarnThread* init = tarn_thread_alloc_ex("Init", 4096, init_thread, nullptr);
        tarn_thread_set_priority(init, TarnThreadPriorityInit);
        tarn_thread_start(init);

        TarnThread* runner = tarn_thread_alloc_ex("TestRunner", 4096, runner_thread, nullptr);
        tarn_thread_set_priority(runner, TarnThreadPriorityHighest);
        tarn_thread_start(runner);

        // tarn_run blocks this host thread until shutdown calls kernel_host_end_scheduler; the
        // kernel is then reset.
        scheduler_thread = std::thread([] {
            tarn_run();
            kernel_host_reset();
        });
        std::atexit(shutdown);
    });
}

/* ---- Images ---- */

int open_or_fail(const std::string& path, int flags) {
    // O_CLOEXEC keeps these descriptors out of the popen'd mkfs and fsck children. The mode
    // applies only with O_CREAT. EXPECT is used rather than ASSERT, so failure still returns -1 to
    // the caller.
    int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << path << ": " << std::strerror(errno);
    return fd;
}

// Loops over short writes until all of size is written. A failed pwrite aborts only this helper,
// not its caller.
void write_all(int fd, const void* data, size_t size, off_t offset) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while(size > 0) {
        ssize_t n = pwrite(fd, p, size, offset);
        ASSERT_GT(n, 0) << std::strerror(errno);
        p += n;
        size -= (size_t)n;
        offset += n;
    }
}

// Copies `length` bytes from `src` at `src_offset` to `dst` at
// `dst_offset`, skipping holes and all-zero blocks so images stay sparse.
void copy_sparse(int src, off_t src_offset, int dst, off_t dst_offset, uint64_t length) {
    std::vector<uint8_t> buffer(1 << 20);
    const off_t end = src_offset + (off_t)length;
    off_t pos = src_offset;
    while(pos < end) {
        // SEEK_DATA jumps to the next data at or after pos. A negative result, which means no more
        // data, or data beyond end finishes the copy.
        off_t data = lseek(src, pos, SEEK_DATA);
        if(data < 0 || data >= end) break;
        off_t hole = lseek(src, data, SEEK_HOLE);
        // A hole past the range, or a lookup error, is clipped to end so the copy never reads
        // beyond length.
        if(hole < 0 || hole > end) hole = end;
        for(off_t at = data; at < hole;) {
            size_t chunk = (size_t)std::min<off_t>((off_t)buffer.size(), hole - at);
            ssize_t n = pread(src, buffer.data(), chunk, at);
            ASSERT_GT(n, 0);
            bool zero = true;
            // All-zero chunks are not written. Destinations are created by ftruncate, so skipped
            // ranges still read back as zeros. For example, a 3 MiB extent whose middle MiB is
            // zero writes only 2 MiB.
            for(ssize_t i = 0; i < n && zero; i++) zero = buffer[(size_t)i] == 0;
            // Keeps the same relative position: source offset at maps to dst_offset + (at -
            // src_offset).
            if(!zero) write_all(dst, buffer.data(), (size_t)n, dst_offset + (at - src_offset));
            at += n;
        }
        pos = hole;
    }
}

// stderr is merged into the returned text. *status is -1 when popen fails or the command did not
// exit normally; otherwise it is the exit code.
std::string run_command(const std::string& command, int* status) {
    std::string output;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if(!pipe) {
        *status = -1;
        return output;
    }
    char chunk[512];
    size_t n;
    while((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
    int raw = pclose(pipe);
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return output;
}

// Single quotes keep a path with spaces as one shell argument.
std::string shell_quoted(const std::string& path) {
    return "'" + path + "'";
}

// Little-endian, the byte order of MBR fields; get32 reads it back.
void put32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

uint32_t get32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

} // namespace

// Boots on first use, then queues a pointer to the stack Job and blocks until the runner has
// joined the body's thread.
void run(std::function<void()> body, const char* appid) {
    boot();
    Job job{std::move(body), appid, {}};
    std::future<void> done = job.done.get_future();
    Job* pointer = &job;
    // The host side hands the job over as an interrupt handler would.
    kernel_host_isr_enter();
    // A timeout of 0 means a full queue gives a non-Ok status instead of waiting. The assertion
    // comes after isr_exit so the interrupt section is always closed.
    TarnStatus status = tarn_message_queue_put(jobs, &pointer, 0);
    kernel_host_isr_exit(true);
    ASSERT_EQ(status, TarnStatusOk);
    done.wait();
}

// The thread gets this as its context, so the object must stay at its address until join.
Spawned::Spawned(const char* name, const char* appid, std::function<void()> body)
    : body_(std::move(body)) {
    thread_ = tarn_thread_alloc_ex(name, 16 * 1024, entry, this);
    tarn_thread_set_appid(thread_, appid);
    tarn_thread_start(thread_);
}

Spawned::~Spawned() {
    join();
}

// Clears thread_, so a second call and the destructor do nothing.
void Spawned::join() {
    if(!thread_) return;
    tarn_thread_join(thread_);
    tarn_thread_free(thread_);
    thread_ = nullptr;
}

bool Spawned::finished() const {
    return finished_;
}

int32_t Spawned::entry(void* context) {
    Spawned* self = static_cast<Spawned*>(context);
    self->body_();
    // Set only after body returns, so finished() stays false while the body runs.
    self->finished_ = true;
    return 0;
}

uint32_t tick() {
    return tarn_get_tick();
}

void sleep_ms(uint32_t ms) {
    tarn_delay_ms(ms);
}

std::string log_text() {
    std::lock_guard<std::mutex> lock(log_mutex);
    return log_buffer;
}

void log_clear() {
    std::lock_guard<std::mutex> lock(log_mutex);
    log_buffer.clear();
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantree-storage-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place and needs a writable, NUL-terminated buffer.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    char* made = mkdtemp(name.data());
    EXPECT_NE(made, nullptr);
    // On failure dir_ stays empty, so the destructor removes nothing.
    dir_ = made ? made : "";
}

TempDir::~TempDir() {
    if(!dir_.empty()) {
        std::error_code ignored;
        // The error_code overload keeps the destructor from throwing.
        std::filesystem::remove_all(dir_, ignored);
    }
}

std::string TempDir::path(const std::string& name) const {
    return dir_ + "/" + name;
}

void make_blank_image(const std::string& path, uint64_t size) {
    int fd = open_or_fail(path, O_RDWR | O_CREAT | O_TRUNC);
    // Sets the size without writing data, so the image is sparse and reads as zeros.
    ASSERT_EQ(ftruncate(fd, (off_t)size), 0);
    close(fd);
}

// Checks the 0x55 0xAA signature at bytes 510 and 511. Each of the four 16-byte entries from
// offset 446 gives its type at +4, start at +8 and sector count at +12.
void read_partitions(const std::string& image, Partition partitions[4]) {
    uint8_t mbr[512] = {};
    int fd = open_or_fail(image, O_RDONLY);
    ASSERT_EQ(pread(fd, mbr, sizeof mbr, 0), (ssize_t)sizeof mbr);
    close(fd);
    ASSERT_EQ(mbr[510], 0x55);
    ASSERT_EQ(mbr[511], 0xAA);
    for(int i = 0; i < 4; i++) {
        const uint8_t* e = mbr + 446 + i * 16;
        partitions[i] = Partition{e[4], get32(e + 8), get32(e + 12)};
    }
}

void make_mkfs_image(const std::string& path,
                     uint64_t card_size,
                     uint64_t first_size,
                     const std::string& first_mkfs,
                     const std::string& second_mkfs) {
    constexpr uint32_t align = 2048; // 1 MiB
    // Sizes are truncated to whole 512-byte sectors.
    const uint32_t card_sectors = (uint32_t)(card_size / 512);
    const uint32_t first_start = align;
    const uint32_t first_sectors = (uint32_t)(first_size / 512);
    // Rounds the first partition's end up to the next 1 MiB boundary. For example, a first_size of
    // 1,000,000 bytes gives 1953 sectors, 2048 + 1953 = 4001, so the second partition starts at
    // sector 4096.
    const uint32_t second_start = (first_start + first_sectors + align - 1) / align * align;
    // The second partition takes every remaining sector, so it must start before the card's end.
    ASSERT_LT(second_start, card_sectors);
    const uint32_t second_sectors = card_sectors - second_start;

    make_blank_image(path, card_size);
    int image = open_or_fail(path, O_RDWR);

    uint8_t mbr[512] = {};
    const uint32_t starts[2] = {first_start, second_start};
    const uint32_t counts[2] = {first_sectors, second_sectors};
    for(int i = 0; i < 2; i++) {
        uint8_t* e = mbr + 446 + i * 16;
        e[1] = 0xFE; // CHS fields: beyond the CHS range, LBA applies
        e[2] = 0xFF;
        e[3] = 0xFF;
        e[4] = 0x07; // exFAT / NTFS
        e[5] = 0xFE;
        e[6] = 0xFF;
        e[7] = 0xFF;
        put32(e + 8, starts[i]);
        put32(e + 12, counts[i]);
    }
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    write_all(image, mbr, sizeof mbr, 0);

    const std::string commands[2] = {first_mkfs, second_mkfs};
    for(int i = 0; i < 2; i++) {
        std::string volume = path + ".vol" + std::to_string(i);
        // Each volume is made as its own file of exactly the partition's size, so mkfs formats
        // that size. It is then sparse-copied to its start sector and deleted.
        make_blank_image(volume, (uint64_t)counts[i] * 512);
        int status = 0;
        std::string output = run_command(commands[i] + " " + shell_quoted(volume), &status);
        ASSERT_EQ(status, 0) << commands[i] << ": " << output;
        int fd = open_or_fail(volume, O_RDONLY);
        copy_sparse(fd, 0, image, (off_t)starts[i] * 512, (uint64_t)counts[i] * 512);
        close(fd);
        unlink(volume.c_str());
    }
    close(image);
}

void extract_partition(const std::string& image, int index, const std::string& out) {
    Partition partitions[4];
    read_partitions(image, partitions);
    // An empty entry fails here before anything is written. index must be 0 to 3.
    ASSERT_NE(partitions[index].sectors, 0u);
    make_blank_image(out, (uint64_t)partitions[index].sectors * 512);
    int src = open_or_fail(image, O_RDONLY);
    int dst = open_or_fail(out, O_RDWR);
    copy_sparse(src, (off_t)partitions[index].start * 512, dst, 0, (uint64_t)partitions[index].sectors * 512);
    close(src);
    close(dst);
}

int fsck_partition(const std::string& image, int index, const std::string& fsck_command, std::string* output) {
    // The temporary copy sits next to the image and is removed once fsck has run.
    std::string volume = image + ".fsck";
    extract_partition(image, index, volume);
    int status = 0;
    *output = run_command(fsck_command + " " + shell_quoted(volume), &status);
    unlink(volume.c_str());
    return status;
}

void insert_card(const std::string& image) {
    ASSERT_TRUE(tarn_hal_sdmmc_host_insert(image.c_str())) << image;
}

// Blocks until entry has stored app_ and set bit 1, so storage() is non-null once construction
// returns.
StorageService::StorageService() {
    ready_ = tarn_event_flag_alloc();
    thread_ = tarn_thread_alloc_ex("StorageSrv", 8192, entry, this);
    tarn_thread_set_appid(thread_, "storage");
    tarn_thread_start(thread_);
    tarn_event_flag_wait(ready_, 1, TarnFlagWaitAny, TarnWaitForever);
}

StorageService::~StorageService() {
    // entry checks stop_ only after handling a message, so it must be set before the wake-up
    // request below.
    stop_ = true;
    // An unknown command releases its caller without doing anything; the
    // thread then sees the stop.
    SAData data = {};
    send((StorageCommand)0xFF, &data);
    tarn_thread_join(thread_);
    tarn_thread_free(thread_);
    tarn_event_flag_free(ready_);
}

// Each request gets its own event flag. reply and data live on this stack, which is why send waits
// for bit 1 before freeing the flag and returning.
SAReturn StorageService::send(StorageCommand command, SAData* data) {
    SAReturn reply = {};
    StorageMessage message = {};
    message.lock = tarn_event_flag_alloc();
    message.command = command;
    message.data = data;
    message.return_data = &reply;
    EXPECT_EQ(tarn_message_queue_put(app_->message_queue, &message, TarnWaitForever), TarnStatusOk);
    tarn_event_flag_wait(message.lock, 1, TarnFlagWaitAny, TarnWaitForever);
    tarn_event_flag_free(message.lock);
    return reply;
}

// Publishes app_ before signalling ready, then handles requests one at a time until stop_ is seen.
// storage_app_free runs on this thread after the loop ends.
int32_t StorageService::entry(void* context) {
    StorageService* self = static_cast<StorageService*>(context);
    Storage* app = storage_app_alloc();
    self->app_ = app;
    tarn_event_flag_set(self->ready_, 1);
    StorageMessage message;
    while(!self->stop_) {
        if(tarn_message_queue_get(app->message_queue, &message, TarnWaitForever) == TarnStatusOk) {
            storage_process_message(app, &message);
        }
    }
    storage_app_free(app);
    return 0;
}

// The service lives only for this function. Its destructor stops the storage thread, and the card
// stays in the slot.
void make_own_card(const std::string& path, uint64_t size) {
    make_blank_image(path, size);
    insert_card(path);
    StorageService service;
    SAData data = {};
    data.path.path = "/";
    data.path.thread_id = tarn_thread_get_current_id();
    EXPECT_EQ(service.send(StorageCommandSDMakePartitions, &data).error_value, FSE_OK);
}

// Because of &&, the write is skipped when open fails. ok needs every byte written, and the file
// is freed in both cases.
bool write_file(Storage* storage, const char* path, const std::string& content) {
    File* file = storage_file_alloc(storage);
    bool ok = storage_file_open(file, path, FSAM_WRITE, FSOM_CREATE_ALWAYS) &&
              storage_file_write(file, content.data(), content.size()) == content.size();
    storage_file_free(file);
    return ok;
}

std::string read_file(Storage* storage, const char* path) {
    File* file = storage_file_alloc(storage);
    std::string content;
    if(storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        // Sized from the file, then shrunk to the bytes actually read.
        content.resize((size_t)storage_file_size(file));
        content.resize(storage_file_read(file, content.data(), content.size()));
    } else {
        content = "<" + std::string(storage_error_get_desc(storage_file_get_error(file))) + ">";
    }
    storage_file_free(file);
    return content;
}

namespace {

// Shared by all tests in the program and created lazily by run_on_program_card.
std::unique_ptr<TempDir> program_card_dir;
StorageService* program_card_service = nullptr;

// Stops the storage thread before the runtime goes down at exit.
struct ProgramCardEnvironment : testing::Environment {
    void TearDown() override {
        if(program_card_service) {
            // Deletion happens inside run because the destructor sends a request and joins through
            // the runtime.
            run([] {
                delete program_card_service;
                program_card_service = nullptr;
            });
        }
        // Runs after the service is gone, and removes the card image with its folder.
        program_card_dir.reset();
    }
};

[[maybe_unused]] testing::Environment* const program_card_environment =
    testing::AddGlobalTestEnvironment(new ProgramCardEnvironment);

} // namespace

// The [&] capture holds because run waits for the body. Only the first call makes the folder,
// card, service and record and runs on_start; later calls just run body.
void run_on_program_card(std::function<void(Storage*)> body, std::function<void()> on_start) {
    run([&] {
        if(!program_card_service) {
            program_card_dir = std::make_unique<TempDir>();
            make_own_card(program_card_dir->path("card.img"), 320 * MiB);
            program_card_service = new StorageService();
            tarn_record_create(RECORD_STORAGE, program_card_service->storage());
            if(on_start) on_start();
        }
        body(program_card_service->storage());
    });
}

} // namespace storage_harness
