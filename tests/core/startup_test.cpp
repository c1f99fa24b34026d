// Start-up: the version record and its getters, the version block in the
// log, and the runtime's own start that only the reset path may make.

#include "core/check.h"
#include "core/core.h"
#include "core/log.h"
#include "core/version.h"
#include "lib/firmware_applications_u5/vantree.h"
#include "tests/core/support/runtime_harness.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

using runtime_harness::run;

TEST(Version, RecordCarriesTheBuildValues) {
    // Only shape is checked for hash, date and version: 8 hex digits, 10 characters with dashes at
    // positions 4 and 7, and a release text ending in " (RAM)".
    const Version* v = version_get();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->magic, 0xBE40);
    EXPECT_EQ(v->major, 1);
    EXPECT_EQ(v->minor, 1);
    EXPECT_STREQ(v->firmware_origin, "Official");

    std::string hash = v->git_hash;
    EXPECT_EQ(hash.size(), 8u);
    for(char c : hash) EXPECT_TRUE(std::isxdigit((unsigned char)c)) << hash;

    std::string date = v->build_date;
    ASSERT_EQ(date.size(), 10u) << date;
    EXPECT_EQ(date[4], '-');
    EXPECT_EQ(date[7], '-');

    std::string release = v->version;
    ASSERT_GE(release.size(), 6u);
    EXPECT_EQ(release.substr(release.size() - 6), " (RAM)");
}

// A null argument makes each getter read the image's own record. The other record uses target + 1
// so that the two targets always differ.
TEST(Version, GettersFallBackToTheImagesOwnRecord) {
    const Version other = {
        .magic = 0xBE40,
        .major = 1,
        .minor = 1,
        .git_hash = "abcdef01",
        .git_branch = "feature",
        .build_date = "2020-01-02",
        .version = "9.9 (RAM)",
        .target = (uint8_t)(version_get()->target + 1),
        .build_is_dirty = true,
        .firmware_origin = "Official",
        .git_origin = "",
    };
    const Version* own = version_get();

    EXPECT_STREQ(version_get_githash(nullptr), own->git_hash);
    EXPECT_STREQ(version_get_githash(&other), "abcdef01");
    EXPECT_STREQ(version_get_gitbranch(nullptr), own->git_branch);
    EXPECT_STREQ(version_get_gitbranch(&other), "feature");
    EXPECT_STREQ(version_get_builddate(&other), "2020-01-02");
    EXPECT_STREQ(version_get_version(&other), "9.9 (RAM)");
    EXPECT_EQ(version_get_target(nullptr), own->target);
    EXPECT_EQ(version_get_target(&other), own->target + 1);
    // The own build is expected clean, while the other record is marked dirty.
    EXPECT_FALSE(version_get_dirty_flag(nullptr));
    EXPECT_TRUE(version_get_dirty_flag(&other));
    // The branch number is "0" for both records.
    EXPECT_STREQ(version_get_gitbranchnum(nullptr), "0");
    EXPECT_STREQ(version_get_gitbranchnum(&other), "0");
}

namespace {

// Log handler: the data is a byte range that need not be terminated, so exactly size bytes are
// appended.
void capture(const uint8_t* data, size_t size, void* context) {
    static_cast<std::string*>(context)->append((const char*)data, size);
}

// The log output of `body` (which runs in a runtime thread).
template <typename F>
std::string log_of(F body) {
    // The handler is added only around body and removed before run returns. The text is captured
    // by reference and lives in this frame, so it outlives the runtime thread.
    std::string text;
    run([&] {
        TarnLogHandler handler = {capture, &text};
        tarn_log_add_handler(handler);
        body();
        tarn_log_remove_handler(handler);
    });
    return text;
}

} // namespace

TEST(Startup, VersionBlock) {
    struct Case {
        bool dirty;
        const char* commit_line_end;
    };
    // The dirty flag only adds " (dirty)" after the "(0)" on the commit line.
    const Case cases[] = {
        {false, "(0)\r\n\tGit Branch:"},
        {true, "(0) (dirty)\r\n\tGit Branch:"},
    };
    for(const Case& c : cases) {
        const Version v = {
            .magic = 0xBE40,
            .major = 1,
            .minor = 1,
            .git_hash = "0123abcd",
            .git_branch = "main",
            .build_date = "2026-03-04",
            .version = "1.2.3 (RAM)",
            .target = 7,
            .build_is_dirty = c.dirty,
            .firmware_origin = "Official",
            .git_origin = "",
        };
        std::string text = log_of([&] { vantree_print_version("Firmware", &v); });
        // The expected fragment is searched for rather than matched whole, so whatever the log
        // writes before the "[I][Vantree]" tag does not matter.
        std::string expected = std::string("[I][Vantree] \033[0m") +
                               "\r\n\tFirmware version:\t1.2.3 (RAM)"
                               "\r\n\tBuild date:\t\t2026-03-04"
                               "\r\n\tGit Commit:\t\t0123abcd " +
                               c.commit_line_end + "\t\tmain\r\n";
        EXPECT_NE(text.find(expected), std::string::npos) << text;
    }

    // A null record makes the log say that there is no build info for the named image.
    std::string text = log_of([] { vantree_print_version("Radio", nullptr); });
    EXPECT_NE(text.find("[I][Vantree] \033[0mNo build info for Radio\r\n"), std::string::npos) << text;
}

TEST(StartupDeathTest, RuntimeStartsOnlyBeforeTheScheduler) {
    // Both calls are made from inside an already running runtime, so each fails a check and the
    // child exits with the crash status.
    EXPECT_EXIT(run([] { tarn_init(); }), ::testing::ExitedWithCode(TARN_CRASH_HOST_EXIT_STATUS), "tarn_check failed");
    EXPECT_EXIT(run([] { tarn_run(); }), ::testing::ExitedWithCode(TARN_CRASH_HOST_EXIT_STATUS), "tarn_check failed");
}
