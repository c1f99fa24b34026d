// JSON settings files on a card image through the storage thread: defaults
// written back, stored values read again, broken, foreign and oversized
// files, the one-shot forms, and cJSON's allocations in the system heap.

#include "lib/toolbox/json_helper.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "tests/toolbox/support/toolbox_card.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <string>

using toolbox_card::exists;
using toolbox_card::read_file;
using toolbox_card::write_file;

namespace {

// The file's settings, parsed; "<not an object>" when it holds none.
struct Parsed {
    explicit Parsed(const std::string& text) : root(cJSON_Parse(text.c_str())) {}
    ~Parsed() { cJSON_Delete(root); }
    bool is_object() const { return cJSON_IsObject(root); }
    int size() const { return cJSON_GetArraySize(root); }
    bool has_number(const char* key, int value) const {
        const cJSON* item = cJSON_GetObjectItem(root, key);
        return cJSON_IsNumber(item) && item->valueint == value;
    }
    bool has_bool(const char* key, bool value) const {
        const cJSON* item = cJSON_GetObjectItem(root, key);
        return cJSON_IsBool(item) && cJSON_IsTrue(item) == value;
    }
    cJSON* root;
};

TEST(JsonConfigTest, DefaultsAreStoredAndReadBack) {
    toolbox_card::run([](Storage* storage) {
        const char* path = "/ext/defaults.json";
        ASSERT_FALSE(exists(storage, path));

        JsonConfig* config = json_config_alloc();
        EXPECT_EQ(json_config_open(config, path), JsonConfigStatusMissing);
        int brightness = -1;
        const int brightness_default = 40;
        EXPECT_EQ(json_config_read_int(config, "brightness", &brightness, &brightness_default), JsonConfigStatusMissing);
        EXPECT_EQ(brightness, 40);
        bool automatic = false;
        const bool automatic_default = true;
        EXPECT_EQ(json_config_read_bool(config, "auto", &automatic, &automatic_default), JsonConfigStatusMissing);
        EXPECT_TRUE(automatic);
        // Without a default a missing key leaves the value alone.
        int untouched = 123;
        EXPECT_EQ(json_config_read_int(config, "absent", &untouched, nullptr), JsonConfigStatusMissing);
        EXPECT_EQ(untouched, 123);
        EXPECT_EQ(json_config_free(config), JsonConfigStatusOk);

        const std::string stored = read_file(storage, path);
        Parsed parsed(stored);
        ASSERT_TRUE(parsed.is_object()) << stored;
        EXPECT_EQ(parsed.size(), 2) << stored;
        EXPECT_TRUE(parsed.has_number("brightness", 40)) << stored;
        EXPECT_TRUE(parsed.has_bool("auto", true)) << stored;

        // Stored values win over defaults, and an unchanged file is not
        // rewritten.
        config = json_config_alloc();
        EXPECT_EQ(json_config_open(config, path), JsonConfigStatusOk);
        const int other_default = 99;
        EXPECT_EQ(json_config_read_int(config, "brightness", &brightness, &other_default), JsonConfigStatusOk);
        EXPECT_EQ(brightness, 40);
        const bool other_bool = false;
        EXPECT_EQ(json_config_read_bool(config, "auto", &automatic, &other_bool), JsonConfigStatusOk);
        EXPECT_TRUE(automatic);
        EXPECT_EQ(json_config_free(config), JsonConfigStatusOk);
        EXPECT_EQ(read_file(storage, path), stored);
    });
}

TEST(JsonConfigTest, WritesReplaceItemsOfAnyType) {
    toolbox_card::run([](Storage* storage) {
        const char* path = "/ext/written.json";
        // Brackets inside strings and a little nesting are no reason to
        // refuse a file.
        ASSERT_TRUE(write_file(storage, path,
                               R"({"level": true, "on": 3, "name": "kept", "fraction": 2.75,)"
                               R"( "notes": "[[[[[[[[[[\"{{{{{{{{{{", "list": [[[1]], {"x": {}}]})"));

        JsonConfig* config = json_config_alloc();
        EXPECT_EQ(json_config_open(config, path), JsonConfigStatusOk);
        // The wrong type counts as missing; the default replaces the item.
        int level = 0;
        const int level_default = 5;
        EXPECT_EQ(json_config_read_int(config, "level", &level, &level_default), JsonConfigStatusMissing);
        EXPECT_EQ(level, 5);
        bool on = false;
        EXPECT_EQ(json_config_read_bool(config, "on", &on, nullptr), JsonConfigStatusMissing);
        // Numbers read as their integer part.
        int fraction = 0;
        EXPECT_EQ(json_config_read_int(config, "fraction", &fraction, nullptr), JsonConfigStatusOk);
        EXPECT_EQ(fraction, 2);
        EXPECT_EQ(json_config_write_bool(config, "on", true), JsonConfigStatusOk);
        EXPECT_EQ(json_config_write_int(config, "count", -7), JsonConfigStatusOk);
        EXPECT_EQ(json_config_write_int(config, "count", 8), JsonConfigStatusOk);
        EXPECT_EQ(json_config_free(config), JsonConfigStatusOk);

        const std::string stored = read_file(storage, path);
        Parsed parsed(stored);
        EXPECT_EQ(parsed.size(), 7) << stored;
        EXPECT_TRUE(parsed.has_number("level", 5)) << stored;
        EXPECT_TRUE(parsed.has_bool("on", true)) << stored;
        EXPECT_TRUE(parsed.has_number("count", 8)) << stored;
        EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(parsed.root, "name")), "kept") << stored;
    });
}

// Files that hold no settings object read as empty settings and are
// rewritten with the defaults that were read.
TEST(JsonConfigTest, BrokenFilesStartOverWithDefaults) {
    struct Case {
        const char* name;
        std::string content;
    };
    const Case cases[] = {
        {"lone brace", "{"},
        {"empty", ""},
        {"truncated", R"({"brightness": 7, "auto":)"},
        {"binary", "\x01\x02\xff"},
        {"unbalanced", "{\"a\": [}"},
    };
    toolbox_card::run([&](Storage* storage) {
        for(const Case& c : cases) {
            const char* path = "/ext/broken.json";
            ASSERT_TRUE(write_file(storage, path, c.content));
            JsonConfig* config = json_config_alloc();
            EXPECT_EQ(json_config_open(config, path), JsonConfigStatusMissing) << c.name;
            int brightness = 0;
            const int brightness_default = 60;
            EXPECT_EQ(json_config_read_int(config, "brightness", &brightness, &brightness_default),
                      JsonConfigStatusMissing)
                << c.name;
            EXPECT_EQ(brightness, 60) << c.name;
            EXPECT_EQ(json_config_free(config), JsonConfigStatusOk) << c.name;

            const std::string stored = read_file(storage, path);
            Parsed parsed(stored);
            EXPECT_EQ(parsed.size(), 1) << c.name << ": " << stored;
            EXPECT_TRUE(parsed.has_number("brightness", 60)) << c.name << ": " << stored;
        }
    });
}

// Valid JSON that is no object, and text nested deeper than the reader
// goes, may be someone else's data: the file is kept byte for byte, the
// settings are the defaults in memory, a write is refused, and a warning
// names the file.
TEST(JsonConfigTest, FilesOfAnotherShapeAreKept) {
    struct Case {
        const char* name;
        std::string content;
    };
    const Case cases[] = {
        {"array of settings", R"([{"brightness": 7}, {"brightness": 9}])"},
        {"number", "42"},
        {"string", R"("brightness")"},
        {"null", "null"},
        // Deep enough to overflow a service thread's stack in the parser.
        {"deep nesting", R"({"brightness": 7, "profile": )" + std::string(500, '[') + std::string(500, ']') + "}"},
        {"one level too deep",
         R"({"brightness": 7, "a": )" + std::string(JSON_CONFIG_MAX_DEPTH, '[') +
             std::string(JSON_CONFIG_MAX_DEPTH, ']') + "}"},
    };
    static std::string log;
    const TarnLogHandler capture{[](const uint8_t* data, size_t size, void*) { log.append((const char*)data, size); },
                                 nullptr};
    toolbox_card::run([&](Storage* storage) {
        tarn_log_add_handler(capture);
        for(const Case& c : cases) {
            const char* path = "/ext/foreign.json";
            ASSERT_TRUE(write_file(storage, path, c.content));
            log.clear();
            JsonConfig* config = json_config_alloc();
            EXPECT_EQ(json_config_open(config, path), JsonConfigStatusMissing) << c.name;
            EXPECT_NE(log.find("[W][JsonConfig] \033[0m/ext/foreign.json holds no settings object: kept as it is, "
                               "defaults used\r\n"),
                      std::string::npos)
                << c.name << ": " << log;
            int brightness = 0;
            const int brightness_default = 60;
            EXPECT_EQ(json_config_read_int(config, "brightness", &brightness, &brightness_default),
                      JsonConfigStatusMissing)
                << c.name;
            EXPECT_EQ(brightness, 60) << c.name;
            EXPECT_EQ(json_config_write_int(config, "brightness", 80), JsonConfigStatusError) << c.name;
            EXPECT_EQ(json_config_write_bool(config, "auto", true), JsonConfigStatusError) << c.name;
            EXPECT_EQ(json_config_free(config), JsonConfigStatusOk) << c.name;
            EXPECT_EQ(read_file(storage, path), c.content) << c.name;

            // The one-shot forms hand out the default and store nothing.
            brightness = 0;
            EXPECT_EQ(json_config_read_single_int(path, "brightness", &brightness, &brightness_default),
                      JsonConfigStatusMissing)
                << c.name;
            EXPECT_EQ(brightness, 60) << c.name;
            EXPECT_EQ(json_config_write_single_int(path, "brightness", 80), JsonConfigStatusError) << c.name;
            EXPECT_EQ(read_file(storage, path), c.content) << c.name;
        }
        tarn_log_remove_handler(capture);

        // At the nesting limit the file is read as usual.
        const std::string at_limit = R"({"brightness": 7, "a": )" + std::string(JSON_CONFIG_MAX_DEPTH - 1, '[') +
                                     std::string(JSON_CONFIG_MAX_DEPTH - 1, ']') + "}";
        ASSERT_TRUE(write_file(storage, "/ext/foreign.json", at_limit));
        int brightness = 0;
        EXPECT_EQ(json_config_read_single_int("/ext/foreign.json", "brightness", &brightness, nullptr),
                  JsonConfigStatusOk);
        EXPECT_EQ(brightness, 7);
    });
}

// A file beyond the size limit is refused whole and left as it is, what
// ever is read or written through the object.
TEST(JsonConfigTest, OversizedFileIsRefusedAndKept) {
    toolbox_card::run([](Storage* storage) {
        const char* path = "/ext/huge.json";
        std::string content = R"({"brightness": 1, "padding": ")";
        content += std::string(JSON_CONFIG_MAX_FILE_SIZE, 'p') + "\"}";
        ASSERT_TRUE(write_file(storage, path, content));

        JsonConfig* config = json_config_alloc();
        EXPECT_EQ(json_config_open(config, path), JsonConfigStatusError);
        int brightness = 0;
        const int brightness_default = 30;
        EXPECT_EQ(json_config_read_int(config, "brightness", &brightness, &brightness_default), JsonConfigStatusMissing);
        EXPECT_EQ(brightness, 30);
        EXPECT_EQ(json_config_write_int(config, "brightness", 90), JsonConfigStatusError);
        EXPECT_EQ(json_config_free(config), JsonConfigStatusOk);
        EXPECT_EQ(read_file(storage, path), content);

        // The one-shot forms hand out the default and write nothing.
        brightness = 0;
        EXPECT_EQ(json_config_read_single_int(path, "brightness", &brightness, &brightness_default),
                  JsonConfigStatusError);
        EXPECT_EQ(brightness, 30);
        EXPECT_EQ(json_config_write_single_int(path, "brightness", 90), JsonConfigStatusError);
        EXPECT_EQ(read_file(storage, path), content);

        // Just within the limit is read.
        std::string fits = R"({"brightness": 2, "padding": ")";
        fits += std::string(JSON_CONFIG_MAX_FILE_SIZE - fits.size() - 2, 'p') + "\"}";
        ASSERT_EQ(fits.size(), JSON_CONFIG_MAX_FILE_SIZE);
        ASSERT_TRUE(write_file(storage, path, fits));
        EXPECT_EQ(json_config_read_single_int(path, "brightness", &brightness, nullptr), JsonConfigStatusOk);
        EXPECT_EQ(brightness, 2);
    });
}

TEST(JsonConfigTest, OneShotForms) {
    toolbox_card::run([](Storage* storage) {
        const char* path = "/ext/single.json";
        int value = 0;
        const int value_default = 50;
        EXPECT_EQ(json_config_read_single_int(path, "brightness", &value, &value_default), JsonConfigStatusMissing);
        EXPECT_EQ(value, 50);
        EXPECT_TRUE(Parsed(read_file(storage, path)).has_number("brightness", 50));

        EXPECT_EQ(json_config_write_single_int(path, "brightness", 75), JsonConfigStatusOk);
        EXPECT_EQ(json_config_write_single_int(path, "volume", 3), JsonConfigStatusOk);
        EXPECT_EQ(json_config_read_single_int(path, "brightness", &value, &value_default), JsonConfigStatusOk);
        EXPECT_EQ(value, 75);
        EXPECT_EQ(json_config_read_single_int(path, "volume", &value, nullptr), JsonConfigStatusOk);
        EXPECT_EQ(value, 3);

        // A file that cannot be opened: the default, an error, no file.
        const char* unreachable = "/ext/no_such_dir/single.json";
        value = 0;
        EXPECT_EQ(json_config_read_single_int(unreachable, "brightness", &value, &value_default), JsonConfigStatusError);
        EXPECT_EQ(value, 50);
        EXPECT_EQ(json_config_write_single_int(unreachable, "brightness", 1), JsonConfigStatusError);
        EXPECT_FALSE(exists(storage, "/ext/no_such_dir"));
    });
}

// The settings tree lives in the system heap while the object is open and
// is given back with it.
TEST(JsonConfigTest, TreeLivesInTheSystemHeap) {
    toolbox_card::run([](Storage* storage) {
        const char* path = "/ext/heap.json";
        std::string content = "{";
        for(int i = 0; i < 500; i++) content += (i ? ", " : "") + std::string("\"key") + std::to_string(i) + "\": " + std::to_string(i);
        content += "}";
        ASSERT_TRUE(write_file(storage, path, content));

        const size_t before = memmgr_get_free_heap();
        JsonConfig* config = json_config_alloc();
        ASSERT_EQ(json_config_open(config, path), JsonConfigStatusOk);
        const size_t open = memmgr_get_free_heap();
        // 500 items of cJSON's size at least.
        EXPECT_GT(before - open, 500 * sizeof(cJSON)) << before << " -> " << open;
        int value = 0;
        EXPECT_EQ(json_config_read_int(config, "key321", &value, nullptr), JsonConfigStatusOk);
        EXPECT_EQ(value, 321);
        EXPECT_EQ(json_config_free(config), JsonConfigStatusOk);
        EXPECT_EQ(memmgr_get_free_heap(), before);
    });
}

using JsonConfigDeathTest = testing::Test;

TEST_F(JsonConfigDeathTest, SecondOpenIsFatal) {
    EXPECT_EXIT(toolbox_card::run([](Storage*) {
                    JsonConfig* config = json_config_alloc();
                    json_config_open(config, "/ext/twice.json");
                    json_config_open(config, "/ext/twice.json");
                }),
                testing::ExitedWithCode(3), "tarn_check failed");
}

} // namespace
