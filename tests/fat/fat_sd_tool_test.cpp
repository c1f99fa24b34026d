// vantree-sd, driven as people use it: a card image is partitioned,
// formatted and filled, what it wrote passes fsck, and errors name the path
// and the reason and exit non-zero.
#include "tests/fat/fat_support.h"

#include <gtest/gtest.h>

using namespace fattest;

namespace {

// Runs the tool in a subshell with stdout and stderr sent to fixed scratch files, so each call
// overwrites the last call's output. The exit status comes from run(), and stderr is read back
// only when err is given.
std::string tool(const std::string& image, const std::string& args, int* status, std::string* err = nullptr) {
    std::string out_file = scratch() + "/tool.out", err_file = scratch() + "/tool.err";
    *status = run("(" + std::string(VANTREE_SD) + " " + image + " " + args + " >" + out_file + " 2>" + err_file + ")");
    // A missing or empty output file gives an empty vector, so a silent tool yields "".
    auto out = read_host_file(out_file);
    if(err) {
        auto e = read_host_file(err_file);
        *err = std::string(e.begin(), e.end());
    }
    return std::string(out.begin(), out.end());
}

// The fsck steps at the end take partition one as bytes 1 MiB to 17 MiB and partition two as 17
// MiB to the end of the 48 MiB image, which is the layout "fdisk 16" must produce.
TEST(SdTool, PartitionsFormatsAndFillsACard) {
    std::string img = scratch() + "/tool-card.img";
    // The image is removed first so truncate always starts from a zero-filled 48 MiB file, even if
    // an earlier run left one behind.
    ASSERT_EQ(run("rm -f " + img + " && truncate -s 48M " + img), 0);
    int st;
    tool(img, "fdisk 16", &st);
    ASSERT_EQ(st, 0);
    tool(img, "format --any /bkp", &st);
    ASSERT_EQ(st, 0);
    tool(img, "format /ext", &st);
    ASSERT_EQ(st, 0);
    std::string info = tool(img, "info", &st);
    ASSERT_EQ(st, 0);
    EXPECT_NE(info.find("/bkp: FAT12, label \"VANTREE SD\""), std::string::npos) << info;
    EXPECT_NE(info.find("/ext: exFAT, label \"Vantree SD\""), std::string::npos) << info;

    auto data = pattern(300000, 4);
    std::string host = scratch() + "/payload.bin";
    write_host_file(host, data);
    tool(img, "mkdir /ext/update", &st);
    ASSERT_EQ(st, 0);
    // A destination ending in "/" names a folder; the ls at the next checks keeps this honest by
    // expecting exactly "payload.bin".
    tool(img, "put " + host + " /ext/update/", &st); // into a folder: keeps the name
    ASSERT_EQ(st, 0);
    // The single quotes keep the name with a space as one argument through the shell.
    tool(img, "put " + host + " '/bkp/Backup copy.bin'", &st);
    ASSERT_EQ(st, 0);
    EXPECT_EQ(tool(img, "ls /ext/update", &st), "payload.bin\n");
    std::string listing = tool(img, "ls -l /bkp", &st);
    EXPECT_NE(listing.find("300000"), std::string::npos) << listing;
    EXPECT_NE(listing.find("Backup copy.bin"), std::string::npos) << listing;
    std::string back = scratch() + "/back.bin";
    tool(img, "get /ext/update/payload.bin " + back, &st);
    ASSERT_EQ(st, 0);
    EXPECT_EQ(read_host_file(back), data);
    // cat goes through stdout, so comparing it byte for byte with the 300000-byte pattern shows
    // binary data passes unchanged.
    std::string cat = tool(img, "cat '/bkp/Backup copy.bin'", &st);
    EXPECT_EQ(std::vector<uint8_t>(cat.begin(), cat.end()), data);

    // Errors: the path, the reason, a failure status; nothing changes.
    struct {
        std::string args;
        std::string message;
    } errors[] = {
        {"cat /ext/missing", "vantree-sd: /ext/missing: no such file\n"},
        {"rm /ext/update", "vantree-sd: /ext/update: not empty\n"},
        {"cat /ext/update", "vantree-sd: /ext/update: is a folder\n"},
        {"rm /ext/missing", "vantree-sd: /ext/missing: no such file\n"},
        {"ls /extra", "vantree-sd: /extra: not on the card (paths start with /bkp or /ext)\n"},
        {"put " + host + " /ext/../escape", "vantree-sd: /ext/../escape: invalid name\n"},
        {"mkdir /ext/update", "vantree-sd: /ext/update: already exists\n"},
        {"get /ext/nope/x " + back, "vantree-sd: /ext/nope/x: no such folder\n"},
    };
    // Each case must give a non-zero status and exactly the expected stderr. The removals further
    // down count on these failures changing nothing, since /ext/update must still hold
    // payload.bin.
    for(const auto& e : errors) {
        std::string err;
        tool(img, e.args, &st, &err);
        EXPECT_NE(st, 0) << e.args;
        EXPECT_EQ(err, e.message) << e.args;
    }
    std::string err;
    // For an image that does not exist, the check is only for the path and the system's error
    // text, not the whole line.
    tool(scratch() + "/no-such.img", "info", &st, &err);
    EXPECT_NE(st, 0);
    EXPECT_NE(err.find("no-such.img: No such file or directory"), std::string::npos) << err;

    // The order matters: the folder can only go once it is empty; the reverse order gives "not
    // empty", as in the table above.
    tool(img, "rm /ext/update/payload.bin", &st);
    ASSERT_EQ(st, 0);
    tool(img, "rm /ext/update", &st);
    ASSERT_EQ(st, 0);
    EXPECT_EQ(tool(img, "ls /ext", &st), "");

    std::string out, part = scratch() + "/tool-part.img";
    // With bs=1M, skip=1 count=16 copies sectors 2048 to 34815. "-n" makes fsck check without
    // repairing.
    ASSERT_EQ(run("dd if=" + img + " of=" + part + " bs=1M skip=1 count=16 status=none"), 0);
    EXPECT_EQ(run("fsck.fat -n " + part, &out), 0) << out;
    // Without a count, dd copies from 17 MiB to the end of the image, 31 MiB.
    ASSERT_EQ(run("dd if=" + img + " of=" + part + " bs=1M skip=17 status=none"), 0);
    EXPECT_EQ(run("fsck.exfat -n " + part, &out), 0) << out;
}

TEST(SdTool, ReadsACardTheToolsMade) {
    // mtools fills a 34 MiB FAT32 volume; make_card puts the 4 MiB FAT12 volume first, so this one
    // is reached through /ext.
    auto vol = make_volume(Kind::Fat32, 34, "echo made by mtools > $(dirname $IMG)/m.txt; mmd -i $IMG ::/assets; "
                                            "mcopy -i $IMG $(dirname $IMG)/m.txt '::/assets/Made by mtools.txt'; "
                                            "mcopy -i $IMG $(dirname $IMG)/m.txt ::/ro.txt; mattrib -i $IMG +r ::/ro.txt");
    auto disk = make_card({make_volume(Kind::Fat12, 4), vol});
    std::string img = scratch() + "/tools-card.img";
    write_host_file(img, disk->bytes());
    int st;
    EXPECT_EQ(tool(img, "ls /ext/assets", &st), "Made by mtools.txt\n");
    // The path is spelled in a different case from the stored name, so this passes only if lookup
    // ignores case.
    EXPECT_EQ(tool(img, "cat '/ext/assets/made BY MTOOLS.TXT'", &st), "made by mtools\n");
    EXPECT_EQ(st, 0);

    // A file marked read-only is refused as such, not as "full" or "not empty".
    std::string err;
    tool(img, "rm /ext/ro.txt", &st, &err);
    EXPECT_NE(st, 0);
    EXPECT_EQ(err, "vantree-sd: /ext/ro.txt: read-only\n");
    // The card image serves only as an existing host file to write onto the read-only one.
    tool(img, "put " + scratch() + "/tools-card.img /ext/ro.txt", &st, &err);
    EXPECT_NE(st, 0);
    EXPECT_EQ(err, "vantree-sd: /ext/ro.txt: read-only\n");
}

} // namespace
