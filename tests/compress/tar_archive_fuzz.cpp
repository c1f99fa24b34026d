// Fuzz target: arbitrary bytes as an archive file on the card, opened with
// probing (plain tar, gzip or heatshrink, as the bytes say) and unpacked
// through the storage thread into a folder of its own.
//
// The unpack must end (true or false) and must write nothing outside its
// destination; the destination is emptied after every input. The storage
// runs on one card image for the whole run.
#include "lib/toolbox/tar/tar_archive.h"
#include "tests/compress/support/archive_support.h"
#include "tests/storage/support/storage_harness.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

namespace {

constexpr const char* kArchive = "/ext/fuzz.tar";
constexpr const char* kDestination = "/ext/fuzz/out";
constexpr int kMaxEntries = 64;

struct Card {
    std::unique_ptr<storage_harness::TempDir> dir;
    storage_harness::StorageService* service = nullptr;
    std::set<std::string> outside; // what the volume holds besides the destination
};

Card card;

// Every path on the volume except those below the destination.
std::set<std::string> paths_outside(Storage* storage) {
    std::set<std::string> paths;
    for(const auto& entry : archive_support::card_tree(storage, "/ext")) {
        if(entry.first.rfind("fuzz/out/", 0) != 0) paths.insert(entry.first);
    }
    return paths;
}

Storage* card_storage() {
    if(!card.service) {
        card.dir = std::make_unique<storage_harness::TempDir>();
        storage_harness::make_own_card(card.dir->path("card.img"), 320 * storage_harness::MiB);
        card.service = new storage_harness::StorageService();
        Storage* storage = card.service->storage();
        storage_simply_mkdir(storage, "/ext/fuzz");
        storage_simply_mkdir(storage, kDestination);
        archive_support::card_write(storage, kArchive, {});
        card.outside = paths_outside(storage);
    }
    return card.service->storage();
}

// Lets a bounded number of entries through, so an archive of many tiny
// entries stays quick.
bool limit_entries(const char*, bool, void* context) {
    return ++*static_cast<int*>(context) <= kMaxEntries;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    storage_harness::run([&] {
        Storage* storage = card_storage();
        if(!archive_support::card_write(storage, kArchive, archive_support::Bytes(data, data + size))) abort();
        if(!storage_simply_mkdir(storage, kDestination)) abort();

        int entries = 0;
        TarArchive* archive = tar_archive_alloc(storage);
        if(tar_archive_open(archive, kArchive, TarOpenModeReadAuto)) {
            tar_archive_set_file_callback(archive, limit_entries, &entries);
            tar_archive_unpack_to(archive, kDestination, nullptr);
        }
        tar_archive_free(archive);

        // Nothing appeared or went away outside the destination.
        if(paths_outside(storage) != card.outside) abort();
        archive_support::card_remove_tree(storage, kDestination);
    });
    return 0;
}
