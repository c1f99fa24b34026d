// A package and a card made by vantree-pkg, read by the device's own code:
// the storage thread mounts the card in virtual time, and the pointer file,
// the update manifest (with the stage's CRC and the target), the DfuSe walk,
// the resource manifests (both directions), the tar reader and the session
// file are taken exactly as the updater takes them.

#include "applications/services/storage/storage.h"
#include "applications/system/updater/session/updater_session.h"
#include "core/record.h"
#include "core/string.h"
#include "lib/toolbox/tar/tar_archive.h"
#include "lib/toolbox/update_lib/dfu_file.h"
#include "lib/toolbox/update_lib/resource_manifest.h"
#include "lib/toolbox/update_lib/update_config.h"
#include "tests/storage/support/storage_harness.h"
#include "tests/vantree_pkg/pkg_test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <tuple>

namespace {

using namespace pkg_test;

constexpr uint32_t kBase = 0x08000000;
constexpr uint32_t kPage = 8192;

// Pages handed to the DfuSe walk's page task (it has no context).
std::map<uint16_t, std::string>* pages = nullptr;

bool collect_page(uint16_t page, const uint8_t* data, uint16_t length) {
    if(pages->count(page)) return false; // a page is programmed once
    (*pages)[page] = std::string(reinterpret_cast<const char*>(data), length);
    return true;
}

bool in_flash(size_t address) {
    return address >= kBase && address < kBase + 4 * 1024 * 1024;
}

// (type, name, size, hash) of every entry, forward or backward.
using Entry = std::tuple<int, std::string, uint32_t, std::string>;

std::vector<Entry> manifest_entries(Storage* storage, const char* path, bool backward) {
    std::vector<Entry> out;
    ResourceManifestReader* reader = resource_manifest_reader_alloc(storage);
    EXPECT_TRUE(resource_manifest_reader_open(reader, path)) << path;
    if(backward) {
        while(resource_manifest_reader_next(reader)) {
        }
    }
    while(ResourceManifestEntry* e =
              backward ? resource_manifest_reader_previous(reader) : resource_manifest_reader_next(reader)) {
        out.emplace_back(int(e->type), tarn_string_get_cstr(e->name), e->size,
                         std::string(reinterpret_cast<char*>(e->hash), sizeof e->hash));
    }
    resource_manifest_reader_free(reader);
    return out;
}

// What a resource tree's manifest must list, in the tool's order (folders
// before their contents, names in byte order), with md5sum's hashes.
std::vector<Entry> expected_entries(const fs::path& root) {
    Result r = run({"sh", "-c", "cd " + quote(root.string()) +
                                    " && find . -mindepth 1 | LC_ALL=C sort | while IFS= read -r p; do"
                                    " if [ -d \"$p\" ]; then echo \"D ${p#./}\"; else"
                                    " echo \"F $(stat -c %s \"$p\") $(md5sum < \"$p\" | cut -c1-32) ${p#./}\"; fi; done"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<Entry> out = {{ResourceManifestEntryTypeVersion, "1", 0, std::string(16, '\0')}};
    for(const std::string& line : lines(r.out)) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        if(kind == "D") {
            out.emplace_back(ResourceManifestEntryTypeDirectory, line.substr(2), 0, std::string(16, '\0'));
            continue;
        }
        uint32_t size;
        std::string md5;
        in >> size >> md5;
        std::string hash(16, '\0');
        for(int i = 0; i < 16; i++) hash[i] = char(std::stoi(md5.substr(2 * i, 2), nullptr, 16));
        const size_t name_at = 2 + std::to_string(size).size() + 1 + 32 + 1;
        out.emplace_back(ResourceManifestEntryTypeFile, line.substr(name_at), size, hash);
    }
    return out;
}

// Drops the timestamp entry (made when the tool ran).
std::vector<Entry> without_time(std::vector<Entry> entries) {
    std::vector<Entry> out;
    for(Entry& e : entries) {
        if(std::get<0>(e) != ResourceManifestEntryTypeTimestamp) out.push_back(std::move(e));
    }
    return out;
}

TEST(PkgOnDevice, TheDeviceReadsThePackageAndCardTheToolMade) {
    TempDir dir;
    const std::string fw1 = pattern(150000, 1), fw2 = pattern(20000, 2);
    write(dir / "fw1.bin", fw1);
    write(dir / "fw2.bin", fw2);
    const std::string last_page = pattern(kPage, 10);
    write(dir / "last.bin", last_page);
    write(dir / "radio.rps", pattern(50001, 3));
    write(dir / "app.rps", pattern(30002, 4));
    write(dir / "stage.bin", pattern(4000, 5));
    const std::map<std::string, std::string> resources = {
        {"apps_assets/updater/images/install_back_12x12.bin", pattern(144, 6)},
        {"apps_assets/updater/animations/spinner_back_16x16.anim", pattern(20000, 7)},
        {"apps_assets/gui/wave invitation.anim", pattern(4000, 8)},
        {"apps_assets/empty.txt", ""},
        {"readme.txt", "resources\n"},
        {"apps_assets/" + std::string(70, 'd') + "/" + std::string(60, 'f') + ".bin", pattern(600, 11)},
        // 254 bytes, more than the ustar name and prefix fields hold: a pax
        // record carries it.
        {"apps_assets/" + std::string(90, 'p') + "/" + std::string(90, 'q') + "/" + std::string(56, 'r') + ".bin",
         pattern(700, 12)},
    };
    for(const auto& [path, content] : resources) write(dir / "res" / path, content);
    fs::create_directories(dir / "res/apps_assets/empty_folder");
    write(dir / "old/apps_assets/old_theme/a.bin", pattern(3000, 9));
    write(dir / "old/legacy.txt", "old\n");

    const fs::path package = dir / "pkg", card = dir / "card.img";
    Result b = pkg({"build", "--out", package.string(), "--firmware", (dir / "fw1.bin").string() + "@0x08000000",
                    "--firmware", (dir / "fw2.bin").string() + "@0x08200000", "--firmware", (dir / "last.bin").string() + "@0x083FE000", "--radio", (dir / "radio.rps").string(),
                    "--app", (dir / "app.rps").string(), "--resources", (dir / "res").string(), "--stage",
                    (dir / "stage.bin").string()});
    ASSERT_EQ(b.status, 0) << b.err;
    const std::string session = "{\"do_update_u5_firmware\": true, \"do_update_resources\": false}";
    Result c = pkg({"sd-image", "--out", card.string(), "--package", package.string(), "--old-resources",
                    (dir / "old").string(), "--session", session});
    ASSERT_EQ(c.status, 0) << c.err;
    const std::vector<Entry> new_set = expected_entries(dir / "res");
    const std::vector<Entry> old_set = expected_entries(dir / "old");

    storage_harness::run([&] {
        storage_harness::insert_card(card.string());
        storage_harness::StorageService service;
        Storage* storage = service.storage();
        // The device's start-up accepts the card: both volumes mounted,
        // the backup one made read-only.
        ASSERT_EQ(service.data(ST_BKP)->status, StorageStatusOK);
        ASSERT_EQ(service.data(ST_EXT)->status, StorageStatusOK);
        EXPECT_TRUE(service.data(ST_BKP)->read_only);
        tarn_record_create(RECORD_STORAGE, storage);

        // Pointer file and manifest, checked in full (version, target, stage CRC).
        TarnString* manifest_path = tarn_string_alloc();
        ASSERT_TRUE(update_config_read_pointer_file(storage, manifest_path));
        EXPECT_STREQ(tarn_string_get_cstr(manifest_path), "/ext/update/pkg/update.json");
        UpdateConfig* config = update_config_alloc();
        ASSERT_EQ(update_config_load(config, tarn_string_get_cstr(manifest_path)), UpdateConfigValidationOK);
        UpdateManifest* m = update_config_get_manifest(config);
        auto path_of = [&](UpdateManifestPath p) { return std::string(tarn_string_get_cstr(updater_manifest_get_path(m, p))); };
        EXPECT_EQ(path_of(UpdateManifestPathDfu), "/ext/update/pkg/firmware.dfu");
        EXPECT_EQ(path_of(UpdateManifestPath917Radio), "/ext/update/pkg/radio.bin");
        EXPECT_EQ(path_of(UpdateManifestPath917), "/ext/update/pkg/app.bin");
        EXPECT_EQ(path_of(UpdateManifestPathResources), "/ext/update/pkg/resources.tar");
        for(UpdateManifestPath p : {UpdateManifestPathDfu, UpdateManifestPath917Radio, UpdateManifestPath917,
                                    UpdateManifestPathResources}) {
            EXPECT_TRUE(storage_file_exists(storage, path_of(p).c_str())) << path_of(p);
        }
        EXPECT_EQ(storage_harness::read_file(storage, path_of(UpdateManifestPath917Radio).c_str()),
                  read(dir / "radio.rps"));

        // The DfuSe file: CRC, identity, and the walk hands over each
        // element's bytes page by page at its addresses.
        File* file = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(file, path_of(UpdateManifestPathDfu).c_str(), FSAM_READ, FSOM_OPEN_EXISTING));
        EXPECT_TRUE(dfu_file_validate_crc(file, nullptr, nullptr));
        const DfuValidationParams updater = {0x0483, 0xDF11, 0xFFFF};
        const uint8_t targets = dfu_file_validate_headers(file, &updater);
        ASSERT_EQ(targets, 1);
        std::map<uint16_t, std::string> walked;
        pages = &walked;
        DfuUpdateTask task = {collect_page, nullptr, in_flash, nullptr};
        EXPECT_TRUE(dfu_file_process_targets(&task, file, targets));
        pages = nullptr;
        storage_file_free(file);
        auto flash_bytes = [&](uint32_t address, size_t size) {
            std::string out;
            for(uint16_t page = uint16_t((address - kBase) / kPage); out.size() < size; page++) {
                if(!walked.count(page)) return out + "<page " + std::to_string(page) + " missing>";
                out += walked[page];
            }
            return out;
        };
        EXPECT_EQ(flash_bytes(0x08000000, fw1.size()), fw1);
        EXPECT_EQ(flash_bytes(0x08200000, fw2.size()), fw2); // bank 2: pages from 256
        EXPECT_EQ(flash_bytes(0x083FE000, kPage), last_page); // the flash's last page
        EXPECT_EQ(walked.size(), (fw1.size() + kPage - 1) / kPage + (fw2.size() + kPage - 1) / kPage + 1);

        // The previous resource set: its manifest read both ways lists the
        // tree the tool was given, and the files are there.
        EXPECT_EQ(without_time(manifest_entries(storage, "/ext/Manifest", false)), old_set);
        std::vector<Entry> backward = without_time(manifest_entries(storage, "/ext/Manifest", true));
        EXPECT_EQ(std::vector<Entry>(backward.rbegin(), backward.rend()), old_set);
        EXPECT_EQ(storage_harness::read_file(storage, "/ext/legacy.txt"), "old\n");

        // The resource archive unpacks with the updater's reader, its
        // manifest included.
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/unpacked"));
        TarArchive* archive = tar_archive_alloc(storage);
        ASSERT_TRUE(tar_archive_open(archive, path_of(UpdateManifestPathResources).c_str(), TarOpenModeRead));
        EXPECT_TRUE(tar_archive_unpack_to(archive, "/ext/unpacked", nullptr));
        tar_archive_free(archive);
        for(const auto& [path, content] : resources) {
            EXPECT_EQ(storage_harness::read_file(storage, ("/ext/unpacked/" + path).c_str()), content) << path;
        }
        FileInfo info;
        EXPECT_EQ(storage_common_stat(storage, "/ext/unpacked/apps_assets/empty_folder", &info), FSE_OK);
        EXPECT_TRUE(info.flags & FSF_DIRECTORY);
        EXPECT_EQ(without_time(manifest_entries(storage, "/ext/unpacked/Manifest", false)), new_set);

        // The session file's switches as the updater reads them.
        EXPECT_EQ(storage_harness::read_file(storage, UPDATER_SESSION_CONFIG_PATH), session);
        UpdaterSessionConfig switches;
        EXPECT_TRUE(updater_session_config_load(&switches));
        EXPECT_TRUE(switches.do_update_u5_firmware);
        EXPECT_TRUE(switches.do_update_917_firmware);
        EXPECT_TRUE(switches.do_update_917_radio_stack);
        EXPECT_FALSE(switches.do_update_resources);

        update_config_free(config);
        tarn_string_free(manifest_path);
    });
}

} // namespace
