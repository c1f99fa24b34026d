// The update manifest and the update configuration: parsing with its
// number conversions, path prefixing, the pointer file, and loading a
// package from a card image with every validation outcome and its log line.

#include "lib/toolbox/update_lib/update_config.h"
#include "lib/toolbox/update_lib/update_manifest.h"

#include "core/log.h"
#include "targets/host/tarn_hal/tarn_hal_host_config.h"
#include "targets/include/tarn_hal_version.h"
#include "tests/storage/support/storage_harness.h"
#include "tests/toolbox/support/toolbox_card.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>

namespace {

std::string path_of(UpdateManifest* manifest, UpdateManifestPath path) {
    return tarn_string_get_cstr(updater_manifest_get_path(manifest, path));
}

bool log_has(const std::string& text) {
    return storage_harness::log_text().find(text) != std::string::npos;
}

/* ---- Parsing ---- */

TEST(UpdateManifestTest, FieldsAndConversions) {
    struct Case {
        const char* json;
        uint32_t version;
        uint32_t crc;
        uint8_t target;
    };
    const Case cases[] = {
        {R"({"version": 1, "updater_stage_crc32": 4294967295, "target": 7})", 1, 0xFFFFFFFFu, 7},
        {R"({"version": 1.9, "updater_stage_crc32": 3735928559.99})", 1, 3735928559u, 0},
        {R"({"version": -3, "updater_stage_crc32": -0.5, "target": -1})", 0, 0, 255},
        {R"({"version": 1e300, "updater_stage_crc32": 4294967296, "target": 300})", UINT32_MAX, UINT32_MAX, 44},
        {R"({"version": 0.99, "target": 1e12})", 0, 0, 0xFF}, // integer value saturates at INT32_MAX
        {R"({"version": "1", "updater_stage_crc32": true, "target": null})", 0, 0, 0},
        {R"({"Version": 1, "TARGET": 3})", 0, 0, 0}, // keys are case-sensitive
        {"[1, 2]", 0, 0, 0},
        {"5", 0, 0, 0},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.json);
        toolbox_card::run([&](Storage*) {
            UpdateManifest* manifest = updater_manifest_alloc();
            // Fields a parse does not set are overwritten all the same.
            manifest->version = 77;
            manifest->target = 77;
            tarn_string_set_str(manifest->updater_dfu, "old");
            ASSERT_TRUE(updater_manifest_init_from_memory(manifest, c.json, std::strlen(c.json)));
            EXPECT_EQ(updater_manifest_get_version(manifest), c.version);
            EXPECT_EQ(updater_manifest_get_updater_stage_crc32(manifest), c.crc);
            EXPECT_EQ(updater_manifest_get_target(manifest), c.target);
            EXPECT_EQ(path_of(manifest, UpdateManifestPathDfu), "");
            updater_manifest_free(manifest);
        });
    }
}

// cJSON's parser recurses once per level of nesting, on "UpdateWorker"'s
// 5120-byte stack on the device, which about a hundred levels overflow
// (the host's stacks are far larger and hide it). Nesting is bounded before
// the parse: up to the bound a manifest is read, beyond it refused.
TEST(UpdateManifestTest, NestingIsBoundedBeforeTheParse) {
    auto nested = [](uint32_t depth) {
        // The object itself is the first level.
        return R"({"version": 1, "deep": )" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    };
    struct Case {
        const char* name;
        std::string json;
        bool read;
    };
    const Case cases[] = {
        {"at the bound", nested(UPDATE_MANIFEST_MAX_DEPTH), true},
        {"one level more", nested(UPDATE_MANIFEST_MAX_DEPTH + 1), false},
        {"a hundred levels", nested(100), false},
        {"brackets in strings", R"({"version": 1, "update_name": "[[[[[[[[[[{{{{{{{{{{\"[[[[[["})", true},
        // The parser reads on past a NUL byte inside a string.
        {"behind a NUL byte", std::string(R"({"version": 1, "update_name": ")") + '\0' + R"(", "deep": )" +
                                  std::string(UPDATE_MANIFEST_MAX_DEPTH, '[') +
                                  std::string(UPDATE_MANIFEST_MAX_DEPTH, ']') + "}",
         false},
    };
    toolbox_card::run([&](Storage*) {
        for(const Case& c : cases) {
            UpdateManifest* manifest = updater_manifest_alloc();
            manifest->version = 77;
            EXPECT_EQ(updater_manifest_init_from_memory(manifest, c.json.data(), c.json.size()), c.read) << c.name;
            EXPECT_EQ(updater_manifest_get_version(manifest), c.read ? 1u : 77u) << c.name;
            updater_manifest_free(manifest);
        }
    });
}

// The SiWx917 images' CRC-32 keys: absent in older packages, exact up to
// 4294967295 when present, and present but not valid for anything that is
// not a whole number in that range (no image can match such a value).
TEST(UpdateManifestTest, ImageChecksums) {
    struct Case {
        const char* json;
        UpdateManifestChecksum app;
        UpdateManifestChecksum radio;
    };
    const Case cases[] = {
        {R"({"version": 1})", {false, false, 0}, {false, false, 0}},
        {R"({"updater_sil_fw_crc32": 0, "updater_sil_radio_fw_crc32": 4294967295})", {true, true, 0},
         {true, true, 0xFFFFFFFFu}},
        {R"({"updater_sil_fw_crc32": 3735928559})", {true, true, 3735928559u}, {false, false, 0}},
        {R"({"updater_sil_fw_crc32": 1.5, "updater_sil_radio_fw_crc32": -1})", {true, false, 0}, {true, false, 0}},
        {R"({"updater_sil_fw_crc32": 4294967296, "updater_sil_radio_fw_crc32": "DEADBEEF"})", {true, false, 0},
         {true, false, 0}},
        {R"({"updater_sil_fw_crc32": null, "updater_sil_radio_fw_crc32": 1e300})", {true, false, 0}, {true, false, 0}},
    };
    toolbox_card::run([&](Storage*) {
        UpdateManifest* manifest = updater_manifest_alloc();
        for(const Case& c : cases) {
            SCOPED_TRACE(c.json);
            // Each parse sets the keys afresh, whatever the one before found.
            ASSERT_TRUE(updater_manifest_init_from_memory(manifest, c.json, std::strlen(c.json)));
            const UpdateManifestChecksum* app = updater_manifest_get_crc32(manifest, UpdateManifestPath917);
            const UpdateManifestChecksum* radio = updater_manifest_get_crc32(manifest, UpdateManifestPath917Radio);
            ASSERT_TRUE(app && radio);
            EXPECT_EQ(app->present, c.app.present);
            EXPECT_EQ(app->valid, c.app.valid);
            EXPECT_EQ(app->value, c.app.value);
            EXPECT_EQ(radio->present, c.radio.present);
            EXPECT_EQ(radio->valid, c.radio.valid);
            EXPECT_EQ(radio->value, c.radio.value);
        }
        for(UpdateManifestPath other : {UpdateManifestPathStage, UpdateManifestPathResources, UpdateManifestPathDfu}) {
            EXPECT_EQ(updater_manifest_get_crc32(manifest, other), nullptr);
        }
        updater_manifest_free(manifest);
    });
}

TEST(UpdateManifestTest, Strings) {
    const std::string json = R"({
        "updater_stage": "updater.bin", "updater_resources": "res.tar.gz",
        "updater_sil_fw": "917.rps", "updater_sil_radio_fw": 917,
        "updater_dfu": 5, "update_name": "Release 2", "extra": {"a": 1}})";
    toolbox_card::run([&](Storage*) {
        UpdateManifest* manifest = updater_manifest_alloc();
        ASSERT_TRUE(updater_manifest_init_from_memory(manifest, json.data(), json.size()));
        EXPECT_EQ(path_of(manifest, UpdateManifestPathStage), "updater.bin");
        EXPECT_EQ(path_of(manifest, UpdateManifestPathResources), "res.tar.gz");
        EXPECT_EQ(path_of(manifest, UpdateManifestPath917), "917.rps");
        EXPECT_EQ(path_of(manifest, UpdateManifestPath917Radio), ""); // a number, not a path
        EXPECT_EQ(path_of(manifest, UpdateManifestPathDfu), "");
        EXPECT_STREQ(tarn_string_get_cstr(manifest->update_name), "Release 2");
        EXPECT_EQ(updater_manifest_get_path(manifest, (UpdateManifestPath)5), nullptr);

        // Not JSON: false, and the manifest keeps what it had.
        for(const char* bad : {"{\"version\": 2", "nonsense", " ", "{\"version\": 2,}"}) {
            EXPECT_FALSE(updater_manifest_init_from_memory(manifest, bad, std::strlen(bad))) << bad;
        }
        EXPECT_EQ(path_of(manifest, UpdateManifestPathStage), "updater.bin");
        // The parse stops at the given length: no terminator needed.
        const char unterminated[] = {'{', '"', 'v', 'e', 'r', 's', 'i', 'o', 'n', '"', ':', '1', '}', 'x'};
        EXPECT_TRUE(updater_manifest_init_from_memory(manifest, unterminated, 13));
        EXPECT_EQ(updater_manifest_get_version(manifest), 1u);
        updater_manifest_free(manifest);
        updater_manifest_free(nullptr);
    });
}

TEST(UpdateManifestTest, PrefixPaths) {
    struct Case {
        const char* value;
        const char* path;
    };
    const Case cases[] = {
        {"fw.dfu", "/ext/update/pkg/fw.dfu"},
        {"/fw.dfu", "/ext/update/pkg/fw.dfu"},
        {" sub/fw.dfu/ ", "/ext/update/pkg/sub/fw.dfu"},
        {"", ""}, // not part of the package: stays empty
    };
    toolbox_card::run([&](Storage*) {
        for(const Case& c : cases) {
            UpdateManifest* manifest = updater_manifest_alloc();
            for(int p = UpdateManifestPathStage; p <= UpdateManifestPathDfu; p++) {
                tarn_string_set_str(updater_manifest_get_path(manifest, (UpdateManifestPath)p), c.value);
            }
            tarn_string_set_str(manifest->update_name, "name/");
            updater_manifest_prefix_paths(manifest, "/ext/update/pkg");
            for(int p = UpdateManifestPathStage; p <= UpdateManifestPathDfu; p++) {
                EXPECT_EQ(path_of(manifest, (UpdateManifestPath)p), c.path) << c.value;
            }
            EXPECT_STREQ(tarn_string_get_cstr(manifest->update_name), "name/");
            updater_manifest_free(manifest);
        }
    });
}

TEST(UpdateManifestTest, FromFile) {
    struct Case {
        const char* name;
        std::string content;
        bool parsed;
    };
    const std::string padded = R"({"version": 1})" + std::string(65536 - 14, ' ');
    const Case cases[] = {
        {"manifest", R"({"version": 1, "target": 2})", true},
        {"empty", "", false},
        {"64 KiB", padded, true},
        {"one byte over 64 KiB", padded + " ", false},
        {"4 MiB", std::string(4 * 1024 * 1024, ' '), false},
        {"not JSON", "{", false},
    };
    toolbox_card::run([&](Storage* storage) {
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            ASSERT_TRUE(toolbox_card::write_file(storage, "/ext/um_test.json", c.content));
            File* file = storage_file_alloc(storage);
            ASSERT_TRUE(storage_file_open(file, "/ext/um_test.json", FSAM_READ, FSOM_OPEN_EXISTING));
            UpdateManifest* manifest = updater_manifest_alloc();
            EXPECT_EQ(updater_manifest_init_from_file(manifest, file), c.parsed);
            EXPECT_EQ(updater_manifest_get_version(manifest), c.parsed ? 1u : 0u);
            updater_manifest_free(manifest);
            storage_file_free(file);
        }
    });
}

/* ---- Pointer file ---- */

TEST(UpdateConfigTest, PointerFile) {
    struct Case {
        const char* name;
        std::string content;
        bool read;
        std::string path;
    };
    const Case cases[] = {
        {"path", "/ext/update/pkg/update.json", true, "/ext/update/pkg/update.json"},
        {"taken byte for byte", " /ext/u.json\r\n", true, " /ext/u.json\r\n"},
        {"300 bytes", std::string(300, 'a'), true, std::string(255, 'a')},
        {"empty", "", false, ""},
    };
    toolbox_card::run([&](Storage* storage) {
        TarnString* path = tarn_string_alloc();
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            ASSERT_TRUE(toolbox_card::write_file(storage, UPDATE_CONFIG_POINTER_FILE_PATH, c.content));
            tarn_string_set_str(path, "stale");
            storage_harness::log_clear();
            EXPECT_EQ(update_config_read_pointer_file(storage, path), c.read);
            EXPECT_EQ(tarn_string_get_cstr(path), c.path);
        }
        EXPECT_TRUE(log_has("Ptr read failed: OK, Bytes: 0"));

        storage_common_remove(storage, UPDATE_CONFIG_POINTER_FILE_PATH);
        storage_harness::log_clear();
        EXPECT_FALSE(update_config_read_pointer_file(storage, path));
        EXPECT_TRUE(log_has("Ptr open failed: /ext/.sys_update.txt, Err: file/dir not exist"));
        tarn_string_free(path);
    });
}

/* ---- Loading a package ---- */

// Data whose CRC-32 is FFFFFFFF: any bytes followed by their DFU CRC.
std::string stage_with_crc_ffffffff() {
    std::string data = "updater stage image";
    const uint32_t crc = ~(uint32_t)crc32(0, reinterpret_cast<const Bytef*>(data.data()), (uInt)data.size());
    for(int i = 0; i < 4; i++) data += (char)(crc >> (8 * i));
    return data;
}

TEST(UpdateConfigTest, LoadOutcomes) {
    const std::string stage = "the updater stage";
    const uint32_t stage_crc = (uint32_t)crc32(0, reinterpret_cast<const Bytef*>(stage.data()), (uInt)stage.size());
    auto manifest = [&](uint32_t version, int target, const std::string& stage_path, uint32_t crc) {
        return "{\"version\": " + std::to_string(version) + ", \"target\": " + std::to_string(target) +
               ", \"updater_stage\": \"" + stage_path + "\", \"updater_stage_crc32\": " + std::to_string(crc) +
               ", \"updater_dfu\": \"/fw.dfu\", \"updater_resources\": \"res.tar\"}";
    };
    constexpr int kTarget = 3;
    struct Case {
        const char* name;
        std::string manifest;     // empty: no manifest file
        std::string stage;        // empty: no stage file
        UpdateConfigValidation result;
        std::string log;
    };
    const Case cases[] = {
        {"valid", manifest(1, kTarget, "updater.bin", stage_crc), stage, UpdateConfigValidationOK,
         "Updater stage from manifest: /ext/update/pkg/updater.bin"},
        {"stage CRC FFFFFFFF", manifest(1, kTarget, "updater.bin", 0xFFFFFFFFu), stage_with_crc_ffffffff(),
         UpdateConfigValidationOK, "Updater stage from manifest"},
        {"no manifest", "", stage, UpdateConfigValidationManifestPathInvalid,
         "Failed to open manifest '/ext/update/pkg/update.json'"},
        {"broken manifest", "{\"version\": 1,", stage, UpdateConfigValidationManifestInvalid,
         "Failed to read manifest '/ext/update/pkg/update.json'"},
        {"oversized manifest", manifest(1, kTarget, "updater.bin", stage_crc) + std::string(70000, ' '), stage,
         UpdateConfigValidationManifestInvalid, "Failed to read manifest"},
        {"version 2", manifest(2, kTarget, "updater.bin", stage_crc), stage,
         UpdateConfigValidationOutdatedManifestVersion, "Manifest version mismatch: expected 1, got 2"},
        {"other target", manifest(1, 7, "updater.bin", stage_crc), stage, UpdateConfigValidationTargetMismatch,
         "Target mismatch: manifest for '7', device is '3'"},
        {"target 259 is 3 in 8 bits", manifest(1, 259, "updater.bin", stage_crc), stage, UpdateConfigValidationOK, ""},
        {"no stage path", manifest(1, kTarget, "", stage_crc), stage, UpdateConfigValidationStageMissing,
         "Stage path is empty in manifest"},
        {"no stage file", manifest(1, kTarget, "updater.bin", stage_crc), "", UpdateConfigValidationStageMissing,
         "Failed to open stage file /ext/update/pkg/updater.bin"},
        {"stage CRC differs", manifest(1, kTarget, "updater.bin", 1), stage,
         UpdateConfigValidationStageIntegrityError, "CRC mismatch: expected 00000001, got "},
    };
    tarn_hal_host_config_set_hw_target(kTarget);
    toolbox_card::run([&](Storage* storage) {
        // The device reads its OTP data once, at start-up.
        tarn_hal_version_init();
        storage_simply_mkdir(storage, "/ext/update");
        storage_simply_mkdir(storage, "/ext/update/pkg");
        UpdateConfig* config = update_config_alloc();
        EXPECT_EQ(config->storage, storage);
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            storage_common_remove(storage, "/ext/update/pkg/update.json");
            storage_common_remove(storage, "/ext/update/pkg/updater.bin");
            if(!c.manifest.empty()) {
                ASSERT_TRUE(toolbox_card::write_file(storage, "/ext/update/pkg/update.json", c.manifest));
            }
            if(!c.stage.empty()) {
                ASSERT_TRUE(toolbox_card::write_file(storage, "/ext/update/pkg/updater.bin", c.stage));
            }
            storage_harness::log_clear();
            EXPECT_EQ(update_config_load(config, "/ext/update/pkg/update.json"), c.result);
            EXPECT_TRUE(log_has(c.log)) << storage_harness::log_text();
            // The handle is free for the next load whatever happened.
            EXPECT_FALSE(storage_file_is_open(config->file));
            if(c.result == UpdateConfigValidationOK) {
                UpdateManifest* m = update_config_get_manifest(config);
                EXPECT_EQ(path_of(m, UpdateManifestPathDfu), "/ext/update/pkg/fw.dfu");
                EXPECT_EQ(path_of(m, UpdateManifestPathResources), "/ext/update/pkg/res.tar");
                EXPECT_EQ(path_of(m, UpdateManifestPath917), "");
            }
        }
        update_config_free(config);
    });
}

} // namespace
