// vantree-pkg driven as a program. What it writes is checked by tools that
// share nothing with it: dfu-suffix and dfuse-pack (dfu-util), GNU tar,
// md5sum, gzip, fsck.exfat and exfatlabel on partitions cut out with dd,
// cJSON and zlib for the manifest and its CRC; card contents are read back
// with vantree-sd. The device's own readers take the same files in
// vantree_pkg_device_test.

#include "lib/heatshrink/heatshrink.h"
#include "tests/vantree_pkg/pkg_test_support.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

namespace {

using namespace pkg_test;

// Start of the device's flash: the DfuSe element addresses in these tests are placed and checked
// against it.
constexpr uint32_t kBase = 0x08000000;
// One past the last flash byte: 0x400000 (4 MiB) above kBase, 512 pages of 8192 bytes.
constexpr uint32_t kFlashEnd = 0x08400000;

// zlib's CRC-32 of the whole string, started from 0: the value the manifest's crc32 fields are
// compared with.
uint32_t crc32_of(const std::string& data) {
    return uint32_t(crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size())));
}

// Little-endian writes into a string that must already reach at + 4 (or at + 2 for put16); the
// DfuSe and animation fields below are stored this way.
void put32(std::string& s, size_t at, uint32_t v) {
    for(int i = 0; i < 4; i++) s[at + i] = char(v >> (8 * i));
}
void put16(std::string& s, size_t at, uint16_t v) {
    s[at] = char(v);
    s[at + 1] = char(v >> 8);
}

// The DFU CRC of everything before it, into the suffix.
void fix_dfu_crc(std::string& file) {
    // The DFU suffix ends with the complement of zlib's CRC-32 over every byte before it. Each
    // edit to a DfuSe file is followed by this call so that only the intended fault remains; the
    // plain crc32_of value is refused, as the plain.dfu case shows.
    put32(file, file.size() - 4, ~crc32_of(file.substr(0, file.size() - 4)));
}

// Inputs every test starts from: two firmware images, the SiWx917 images,
// and a resource tree with nested folders, an empty folder, an empty file,
// blanks and non-ASCII characters in names.
class PkgTest : public testing::Test {
protected:
    // fw1 is 300000 bytes, 37 pages of 8192 (pages 0 to 36) from 0x08000000, ending at 0x080493DF;
    // fw2 is 20000 bytes, pages 128 to 130 from 0x08100000. The inspect cases further down rely on
    // these numbers.
    void SetUp() override {
        fw1 = pattern(300000, 1);
        fw2 = pattern(20000, 2);
        write(dir / "fw1.bin", fw1);
        write(dir / "fw2.bin", fw2);
        write(dir / "radio.rps", pattern(50001, 3));
        write(dir / "app.rps", pattern(30002, 4));
        // The tree holds 7 files in 9 folders: apps_assets with updater, images, animations, gui,
        // fonts and the long-named folder, plus apps_data_defaults and its empty_folder. The card
        // tool's verify test checks these counts.
        resources = {
            {"apps_assets/updater/images/install_back_12x12.bin", pattern(144, 5)},
            {"apps_assets/updater/animations/spinner_back_16x16.anim", pattern(7708, 6)},
            {"apps_assets/gui/wave invitation.anim", pattern(4000, 7)},
            {"apps_assets/gui/fonts/r\xc3\xa9gular.bin", pattern(1000, 8)},
            {"apps_assets/empty.txt", ""},
            {"readme.txt", "resources\n"},
            // Longer than the 100-byte name field: split into the prefix.
            {"apps_assets/" + std::string(70, 'd') + "/" + std::string(60, 'f') + ".bin", pattern(600, 10)},
        };
        for(const auto& [path, content] : resources) write(res() / path, content);
        // A folder with nothing in it, which the archive and its manifest can carry only as a
        // folder entry of its own.
        fs::create_directories(res() / "apps_data_defaults/empty_folder");
    }

    fs::path res() const {
        return dir / "res";
    }
    fs::path out() const {
        return dir / "pkg";
    }

    // Builds a package from every input: two firmware images at page-aligned addresses, both
    // SiWx917 images, the resource tree, and a name with quotes that the manifest has to escape.
    // extra is appended after these arguments; env is handed to pkg for the program's environment,
    // as SOURCE_DATE_EPOCH=... is below.
    Result build_full(const std::vector<std::string>& extra = {}, const std::string& env = "") {
        std::vector<std::string> args = {"build",
                                         "--out",
                                         out().string(),
                                         "--firmware",
                                         (dir / "fw1.bin").string() + "@0x08000000",
                                         "--firmware",
                                         (dir / "fw2.bin").string() + "@0x08100000",
                                         "--radio",
                                         (dir / "radio.rps").string(),
                                         "--app",
                                         (dir / "app.rps").string(),
                                         "--resources",
                                         res().string(),
                                         "--name",
                                         "Demo \"1\""};
        args.insert(args.end(), extra.begin(), extra.end());
        return pkg(args, env);
    }

    // dir is constructed with the fixture, before SetUp writes the inputs into it.
    TempDir dir;
    std::string fw1, fw2;
    std::map<std::string, std::string> resources;
};

/* ---- build ---- */

TEST_F(PkgTest, BuildWritesAPackageThatOutsideToolsRead) {
    Result r = build_full();
    ASSERT_EQ(r.status, 0) << r.err;

    // The manifest: what the updater reads, and the stage's CRC as zlib
    // computes it.
    const std::string json = read(out() / "update.json");
    // The manifest is parsed with cJSON, a parser independent of the program that wrote it.
    cJSON* m = cJSON_Parse(json.c_str());
    ASSERT_TRUE(cJSON_IsObject(m)) << json;
    auto str = [&](const char* k) {
        const char* v = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(m, k));
        return std::string(v ? v : "<none>");
    };
    auto num = [&](const char* k) { return cJSON_GetObjectItemCaseSensitive(m, k)->valuedouble; };
    // No --target was given, so 7 is the value build writes by default.
    EXPECT_EQ(num("version"), 1);
    EXPECT_EQ(num("target"), 7);
    // The quotes inside the name must come back unchanged after JSON escaping.
    EXPECT_EQ(str("update_name"), "Demo \"1\"");
    EXPECT_EQ(str("updater_dfu"), "firmware.dfu");
    EXPECT_EQ(str("updater_sil_radio_fw"), "radio.bin");
    EXPECT_EQ(str("updater_sil_fw"), "app.bin");
    EXPECT_EQ(str("updater_resources"), "resources.tar");
    // build_full passes no --stage, yet the manifest must name updater.bin, and the CRC it records
    // must match that file's bytes.
    ASSERT_EQ(str("updater_stage"), "updater.bin");
    EXPECT_EQ(uint32_t(num("updater_stage_crc32")), crc32_of(read(out() / "updater.bin")));
    // The SiWx917 images' CRC-32, which the updater checks before it sends
    // them.
    EXPECT_EQ(uint32_t(num("updater_sil_radio_fw_crc32")), crc32_of(read(dir / "radio.rps")));
    EXPECT_EQ(uint32_t(num("updater_sil_fw_crc32")), crc32_of(read(dir / "app.rps")));
    cJSON_Delete(m);

    // The SiWx917 images are copied into the package byte for byte under the fixed names radio.bin
    // and app.bin.
    EXPECT_EQ(read(out() / "radio.bin"), read(dir / "radio.rps"));
    EXPECT_EQ(read(out() / "app.bin"), read(dir / "app.rps"));

    // The DfuSe suffix and CRC, as dfu-util sees them; the elements'
    // bytes sit behind their headers in the order given.
    Result suffix = run({"dfu-suffix", "-c", (out() / "firmware.dfu").string()});
    EXPECT_EQ(suffix.status, 0) << suffix.out << suffix.err;
    EXPECT_NE(suffix.out.find("Vendor ID:\t0x0483"), std::string::npos) << suffix.out;
    EXPECT_NE(suffix.out.find("Product ID:\t0xDF11"), std::string::npos) << suffix.out;
    EXPECT_NE(suffix.out.find("BCD device:\t0xFFFF"), std::string::npos) << suffix.out;
    const std::string dfu = read(out() / "firmware.dfu");
    // DfuSe layout: an 11-byte prefix, a 274-byte target prefix, an 8-byte header (address and
    // size) before each element, then the 16-byte DFU suffix: 11 + 274 + 8 + 300000 + 8 + 20000 +
    // 16 = 320317 bytes.
    ASSERT_EQ(dfu.size(), 11 + 274 + 8 + fw1.size() + 8 + fw2.size() + 16);
    // fw1's bytes begin right after the first element header, and fw2's after the second header,
    // in the order the --firmware options gave.
    EXPECT_EQ(dfu.substr(11 + 274 + 8, fw1.size()), fw1);
    EXPECT_EQ(dfu.substr(11 + 274 + 8 + fw1.size() + 8, fw2.size()), fw2);

    // GNU tar: the manifest first, every folder before what it holds, and
    // the files come out as they went in.
    Result list = run({"tar", "-tf", (out() / "resources.tar").string()});
    ASSERT_EQ(list.status, 0) << list.err;
    std::vector<std::string> names = lines(list.out);
    ASSERT_FALSE(names.empty());
    // The archive's first entry must be the Manifest.
    EXPECT_EQ(names.front(), "Manifest");
    std::set<std::string> seen_folders;
    // A name ending in '/' is a folder and is recorded; any entry with a slash needs its parent
    // folder recorded earlier. apps_assets/gui/fonts/régular.bin passes only if
    // apps_assets/gui/fonts/ came before it, while top-level names need nothing.
    for(const std::string& name : names) {
        std::string path = name.back() == '/' ? name.substr(0, name.size() - 1) : name;
        size_t slash = path.rfind('/');
        if(slash != std::string::npos) {
            EXPECT_TRUE(seen_folders.count(path.substr(0, slash))) << name;
        }
        if(name.back() == '/') seen_folders.insert(path);
    }
    // The empty folder has an entry of its own.
    EXPECT_TRUE(seen_folders.count("apps_data_defaults/empty_folder"));
    const fs::path x = dir / "x";
    fs::create_directories(x);
    // GNU tar unpacks the archive into x, and each resource must come out with its original bytes.
    ASSERT_EQ(run({"tar", "-xf", (out() / "resources.tar").string(), "-C", x.string()}).status, 0);
    for(const auto& [path, content] : resources) EXPECT_EQ(read(x / path), content) << path;

    // The manifest's hashes, sizes and folders against the unpacked tree,
    // with md5sum doing the hashing.
    std::string md5_list;
    std::set<std::string> listed_folders;
    size_t files = 0;
    // Manifest lines: V:1, then T: and a time, then D: and a folder or F:, 32 hex digits of MD5,
    // ':', the size, ':' and the path.
    const std::vector<std::string> manifest = lines(read(x / "Manifest"));
    ASSERT_GE(manifest.size(), 2u);
    EXPECT_EQ(manifest[0], "V:1");
    EXPECT_EQ(manifest[1].rfind("T:", 0), 0u);
    // From the third line on, each line is a folder or a file entry; any other kind fails the
    // test.
    for(size_t i = 2; i < manifest.size(); i++) {
        const std::string& line = manifest[i];
        if(line.rfind("D:", 0) == 0) {
            listed_folders.insert(line.substr(2));
            continue;
        }
        ASSERT_EQ(line.rfind("F:", 0), 0u) << line;
        // "F:" and 32 hex digits put the colon at index 34, and the size runs from 35 to the next
        // colon: in F:<md5>:144:apps_assets/updater/images/install_back_12x12.bin the size is 144
        // and the path follows the second colon.
        ASSERT_EQ(line[34], ':') << line;
        size_t size_end = line.find(':', 35);
        const std::string path = line.substr(size_end + 1);
        EXPECT_EQ(std::stoull(line.substr(35, size_end - 35)), fs::file_size(x / path)) << line;
        // Each entry rewritten in md5sum's check format: hash, two spaces, path.
        md5_list += line.substr(2, 32) + "  " + path + "\n";
        files++;
    }
    // The count of file lines must equal the number of resource files (7), and the manifest's
    // folders must be exactly the archive's.
    EXPECT_EQ(files, resources.size());
    EXPECT_EQ(listed_folders, seen_folders);
    write(dir / "md5.txt", md5_list);
    // md5sum -c runs from x, where the manifest's relative paths resolve to the unpacked files.
    Result md5 = run({"sh", "-c", "cd " + quote(x.string()) + " && md5sum -c " + quote((dir / "md5.txt").string())});
    EXPECT_EQ(md5.status, 0) << md5.out << md5.err;
}

// SOURCE_DATE_EPOCH fixes the time the program records; two builds must then agree byte for byte
// in archive and manifest.
TEST_F(PkgTest, BuildIsReproducibleWithAFixedTime) {
    ASSERT_EQ(build_full({}, "SOURCE_DATE_EPOCH=1700000000").status, 0);
    const std::string tar1 = read(out() / "resources.tar"), json1 = read(out() / "update.json");
    // The first package is removed, so the second build starts without an output folder.
    fs::remove_all(out());
    ASSERT_EQ(build_full({}, "SOURCE_DATE_EPOCH=1700000000").status, 0);
    EXPECT_EQ(read(out() / "resources.tar"), tar1);
    EXPECT_EQ(read(out() / "update.json"), json1);
    // The fixed time is the manifest's T: line, found as plain text inside the uncompressed
    // archive.
    EXPECT_NE(tar1.find("T:1700000000\n"), std::string::npos);
}

TEST_F(PkgTest, BuildTakesADfuseFileOfAnotherPacker) {
    // dfu-util's packer, with the updater's identity set by dfu-suffix.
    const std::string made = (dir / "made.dfu").string();
    // dfuse-pack writes two elements, at 0x08000000 and 0x08200000; dfu-suffix then deletes its
    // suffix (-D) and adds one (-a) with vendor 0x0483, product 0xdf11, device 0xffff and DfuSe
    // spec 0x011a.
    ASSERT_EQ(run({"dfuse-pack", "-b", "0x08000000:" + (dir / "fw1.bin").string(), "-b",
                   "0x08200000:" + (dir / "fw2.bin").string(), made})
                  .status,
              0);
    ASSERT_EQ(run({"dfu-suffix", "-D", made}).status, 0);
    ASSERT_EQ(run({"dfu-suffix", "-v", "0x0483", "-p", "0xdf11", "-d", "0xffff", "-S", "0x011a", "-a", made}).status, 0);

    // --dfu takes the file as it is: the package's copy must match it byte for byte.
    Result r = pkg({"build", "--out", out().string(), "--dfu", made});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read(out() / "firmware.dfu"), read(made));
    Result i = pkg({"inspect", (out() / "firmware.dfu").string()});
    EXPECT_EQ(i.status, 0) << i.out;
    // fw2's 20000 bytes from 0x08200000 end at 0x08204E1F; 0x200000 / 8192 is page 256, and the
    // bytes reach into page 258.
    EXPECT_NE(i.out.find("0x08200000-0x08204E1F, 20000 bytes, pages 256-258"), std::string::npos) << i.out;
    cJSON* m = cJSON_Parse(read(out() / "update.json").c_str());
    // With no --resources the manifest carries no updater_resources key at all.
    EXPECT_EQ(cJSON_GetObjectItem(m, "updater_resources"), nullptr);
    cJSON_Delete(m);
}

TEST_F(PkgTest, BuildRefusesWhatTheDeviceWouldMishandle) {
    const std::string fw1_path = (dir / "fw1.bin").string(), small = (dir / "small.bin").string();
    // small is exactly one page, 8192 bytes.
    write(small, pattern(8192, 9));
    write(dir / "empty.bin", "");
    // 3 MiB (3145728 bytes), which the cases below show is more than either SiWx917 flash area
    // holds.
    write(dir / "big.rps", pattern(3 << 20, 12));
    // A DfuSe file that is fine but for one thing.
    ASSERT_EQ(pkg({"build", "--out", (dir / "ref").string(), "--firmware", fw1_path + "@0x08000000"}).status, 0);
    const std::string good_dfu = read(dir / "ref/firmware.dfu");
    std::string bad_crc = good_dfu;
    // Byte 400 lies in fw1's data, which starts at 11 + 274 + 8 = 293, so only the CRC disagrees.
    bad_crc[400] ^= 1;
    write(dir / "bad_crc.dfu", bad_crc);
    std::string other_vendor = good_dfu;
    // The suffix ends with device, product, vendor, DFU version, "UFD", its length and the CRC,
    // which puts the vendor 12 bytes from the end.
    put16(other_vendor, other_vendor.size() - 12, 0x1234);
    fix_dfu_crc(other_vendor);
    write(dir / "other_vendor.dfu", other_vendor);
    std::string past_flash = good_dfu;
    // The first element's address, right after the prefix and target prefix, set to the flash end.
    put32(past_flash, 11 + 274, kFlashEnd);
    fix_dfu_crc(past_flash);
    write(dir / "past_flash.dfu", past_flash);

    // setup changes the fresh resource tree, args are appended to the build command, and message
    // is a piece that stderr must hold.
    struct Case {
        const char* what;
        std::function<void(const fs::path& res)> setup; // may change the resource tree
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    const auto none = [](const fs::path&) {};
    // Pages count from kBase: fw1 fills pages 0 to 36, and small at 0x08048000 starts at 0x48000 /
    // 8192 = 36, hence "shares flash page 36". From 0x083FE000, the last page (511), fw1's 300000
    // bytes run past 0x08400000. The long path is 200 + '/' + 100 = 301 bytes. Status 2 marks bad
    // options, 1 refused inputs.
    const std::vector<Case> cases = {
        {"address off a page", none, {"--firmware", fw1_path + "@0x08000100"}, 1, "page boundary"},
        // The device skips these and reports success: refused by the
        // packager's own rule, and said so.
        {"address below the flash", none, {"--firmware", fw1_path + "@0x07FFE000"}, 1,
         "element 0 at 0x07FFE000 lies outside flash: the device skips it"},
        {"element running past the flash end", none, {"--firmware", fw1_path + "@0x083FE000"}, 1, "its own rule"},
        {"DfuSe with an element past the flash", none, {"--dfu", (dir / "past_flash.dfu").string()}, 1,
         "its own rule: the device would skip them"},
        {"two elements on one page",
         none,
         {"--firmware", fw1_path + "@0x08000000", "--firmware", small + "@0x08048000"},
         1,
         "shares flash page 36"},
        {"empty image", none, {"--firmware", (dir / "empty.bin").string() + "@0x08000000"}, 1, "empty"},
        {"DfuSe with a broken CRC", none, {"--dfu", (dir / "bad_crc.dfu").string()}, 1, "CRC mismatch"},
        {"DfuSe for another device", none, {"--dfu", (dir / "other_vendor.dfu").string()}, 1, "expects 0x0483"},
        {"missing radio image", none, {"--radio", (dir / "nothing").string()}, 1, "No such file"},
        // SiWx917 images are the vendor's format: what can be checked is
        // that there is something to send and that the co-processor holds it.
        {"empty radio image", none, {"--radio", (dir / "empty.bin").string()}, 1, "radio image"},
        {"radio image larger than its flash", none, {"--radio", (dir / "big.rps").string()}, 1,
         "more than the SiWx917's radio stack flash holds"},
        {"application image larger than its flash", none, {"--app", (dir / "big.rps").string()}, 1,
         "more than the SiWx917's application flash holds"},
        {"symbolic link in the resources",
         [&](const fs::path& r) { fs::create_symlink("/etc/passwd", r / "apps_assets/passwd"); },
         {},
         1,
         "symbolic link"},
        {"names differing in case",
         [](const fs::path& r) {
             // Two names that differ only in letter case, which the card's file system takes as
             // one name.
             write(r / "apps_assets/README.TXT", "x");
             write(r / "apps_assets/readme.txt", "y");
         },
         {},
         1,
         "only in case"},
        // The card's exFAT up-case table folds more than ASCII.
        {"non-ASCII names differing in case",
         [](const fs::path& r) {
             write(r / "apps_assets/\xc3\x84.txt", "x"); // A with diaeresis
             write(r / "apps_assets/\xc3\xa4.txt", "y"); // a with diaeresis
         },
         {},
         1,
         "only in case"},
        {"Greek names differing in case",
         [](const fs::path& r) { write(r / "\xce\xa3x", "x"); write(r / "\xcf\x83x", "y"); },
         {},
         1,
         "only in case"},
        {"name the card refuses", [](const fs::path& r) { write(r / "a:b.png", "x"); }, {}, 1, "holds ':'"},
        {"name with a trailing dot", [](const fs::path& r) { write(r / "icon.", "x"); }, {}, 1, "ends with a dot"},
        {"top-level Manifest", [](const fs::path& r) { write(r / "manifest", "x"); }, {}, 1, "device's own"},
        {"top-level update folder", [](const fs::path& r) { write(r / "Update/x.bin", "x"); }, {}, 1, "device's own"},
        {"path too long for the tar reader",
         [](const fs::path& r) { write(r / std::string(200, 'a') / std::string(100, 'b'), "x"); },
         {},
         1,
         "is 301 bytes; the device's tar reader takes paths of at most 256 bytes"},
        {"package folder inside the resources", none, {"--out", (dir / "res/pkg").string()}, 1, "lies inside"},
        {"name too long for the manifest", none, {"--name", std::string(70000, 'n')}, 1, "at most 65536"},
        {"--dfu with --firmware", none, {"--dfu", (dir / "ref/firmware.dfu").string(), "--firmware", fw1_path + "@0"}, 2,
         "exclude each other"},
        {"--firmware without an address", none, {"--firmware", fw1_path}, 2, "BIN@ADDRESS"},
        {"--firmware address without 0x", none, {"--firmware", fw1_path + "@08000000"}, 2,
         "the address \"08000000\" is ambiguous"},
        {"--target out of range", none, {"--target", "256"}, 2, "0 to 255"},
        {"unknown option", none, {"--compress"}, 2, "unknown option"},
    };
    // Each case starts from a resource tree holding only an empty apps_assets folder, and with no
    // package.
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(res());
        fs::remove_all(out());
        fs::create_directories(res() / "apps_assets");
        c.setup(res());
        // --resources is always given, so a case that names no firmware still has something to
        // install.
        std::vector<std::string> args = {"build", "--resources", res().string()};
        // --out goes to out() unless the case brings its own, as the case pointing inside the
        // resources does.
        if(std::find(c.args.begin(), c.args.end(), "--out") == c.args.end()) args.insert(args.end(), {"--out", out()});
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = pkg(args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // No refused build may leave a manifest in out().
        EXPECT_FALSE(fs::exists(out() / "update.json"));
    }
}

// What the tool says: every resource problem at once, counts in the right
// number, names with control characters escaped, notes on stderr.
TEST_F(PkgTest, MessagesSayWhatTheyMean) {
    // Nothing to install.
    Result empty = pkg({"build", "--out", out().string()});
    // No input at all is a command-line error (2), and the output folder is not created.
    EXPECT_EQ(empty.status, 2);
    EXPECT_NE(empty.err.find("a package needs something to install"), std::string::npos) << empty.err;
    EXPECT_FALSE(fs::exists(out()));

    // Three problems in one tree, each told, a line break in a name shown
    // as "\n".
    write(res() / "icon.", "x");
    write(res() / "apps_assets/bad\nname.txt", "x");
    fs::create_symlink("/etc/passwd", res() / "apps_assets/passwd");
    Result many = build_full();
    EXPECT_EQ(many.status, 1);
    EXPECT_NE(many.err.find("(3 problems):"), std::string::npos) << many.err;
    EXPECT_NE(many.err.find("icon.: the name begins or ends"), std::string::npos) << many.err;
    // The line break is printed as the two characters backslash and n.
    EXPECT_NE(many.err.find("apps_assets/bad\\nname.txt: the name holds a control character"), std::string::npos)
        << many.err;
    EXPECT_NE(many.err.find("passwd: a symbolic link"), std::string::npos) << many.err;

    // One of a kind is singular, in what build and inspect print.
    fs::remove_all(res());
    write(res() / "only.txt", "one");
    Result one = pkg({"build", "--out", out().string(), "--resources", res().string()});
    ASSERT_EQ(one.status, 0) << one.err;
    // One 3-byte file at the top of the tree: "1 file" in the singular, and no folders.
    EXPECT_NE(one.out.find("resources.tar: 1 file (3 bytes) in 0 folders"), std::string::npos) << one.out;
    Result listed = pkg({"inspect", (out() / "resources.tar").string()});
    EXPECT_NE(listed.out.find("Manifest: 1 file and 0 folders listed"), std::string::npos) << listed.out;
    // A version-2 manifest carries more than one problem; the count of the rest must be in the
    // singular when it is one.
    write(dir / "two.json", "{\"version\": 2, \"target\": 7}");
    Result two = pkg({"inspect", (dir / "two.json").string()});
    EXPECT_NE(two.out.find("(and 1 more problem, above)"), std::string::npos) << two.out;

    // A note about a file left from an earlier package goes to stderr.
    write(out() / "radio.bin", "old");
    Result noted = pkg({"build", "--out", out().string(), "--resources", res().string()});
    ASSERT_EQ(noted.status, 0) << noted.err;
    EXPECT_EQ(noted.out.find("note:"), std::string::npos) << noted.out;
    EXPECT_NE(noted.err.find("note: "), std::string::npos) << noted.err;
}

/* ---- sd-image ---- */

TEST_F(PkgTest, CardImageIsPartitionedAndFilledAsTheDeviceExpects) {
    ASSERT_EQ(build_full().status, 0);
    const fs::path card = dir / "card.img";
    // The session is given inline as JSON and must be stored on the card unchanged.
    const std::string session = "{\"do_update_917_firmware\": false}";
    Result r = pkg({"sd-image", "--out", card.string(), "--package", out().string(), "--old-resources", res().string(),
                    "--session", session});
    ASSERT_EQ(r.status, 0) << r.err;

    // The device's layout: 256 MiB first partition, the rest second.
    std::vector<Partition> parts = partitions(card);
    ASSERT_EQ(parts.size(), 2u);
    // 0x80000 sectors of 512 bytes is 256 MiB; the second partition must end at the image's last
    // sector.
    EXPECT_EQ(parts[0].sectors, 0x80000u);
    EXPECT_EQ(uint64_t(parts[1].start) + parts[1].sectors, fs::file_size(card) / 512);

    // Both volumes are sound exFAT with the device's label.
    for(int i = 0; i < 2; i++) {
        const fs::path vol = dir / ("p" + std::to_string(i) + ".img");
        // Each partition is cut out alone so that fsck.exfat (-n, no repairs) and exfatlabel can
        // read it as a volume.
        extract_partition(card, i, vol);
        Result fsck = run({"fsck.exfat", "-n", vol.string()});
        EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
        EXPECT_NE(fsck.out.find("clean"), std::string::npos) << fsck.out;
        Result label = run({"exfatlabel", vol.string()});
        EXPECT_NE(label.out.find("Vantree SD"), std::string::npos) << label.out << label.err;
        fs::remove(vol);
    }

    // The pointer names the manifest, byte for byte, no line end.
    EXPECT_EQ(sd({card.string(), "cat", "/ext/.sys_update.txt"}).out, "/ext/update/pkg/update.json");
    // Every package file is copied to /ext/update/pkg unchanged.
    for(const char* name : {"update.json", "updater.bin", "firmware.dfu", "radio.bin", "app.bin", "resources.tar"}) {
        EXPECT_EQ(sd({card.string(), "cat", std::string("/ext/update/pkg/") + name}).out, read(out() / name)) << name;
    }
    EXPECT_EQ(sd({card.string(), "cat", "/ext/.update_session.json"}).out, session);
    // --old-resources lays the tree on /ext as an installed set.
    for(const auto& [path, content] : resources) {
        EXPECT_EQ(sd({card.string(), "cat", "/ext/" + path}).out, content) << path;
    }
    EXPECT_EQ(sd({card.string(), "ls", "/ext/apps_data_defaults/empty_folder"}).status, 0);
    // The previous set's manifest is the one the package would carry for it.
    std::string card_manifest = sd({card.string(), "cat", "/ext/Manifest"}).out;
    Result unpacked = run({"tar", "-xOf", (out() / "resources.tar").string(), "Manifest"});
    // Drops everything up to the end of the T: line, which records when each manifest was made:
    // "V:1\nT:5\nD:a\n" becomes "\nD:a\n".
    auto without_time = [](const std::string& m) { return m.substr(m.find('\n', m.find("T:"))); };
    EXPECT_EQ(without_time(card_manifest), without_time(unpacked.out));
    // The backup volume is left empty.
    EXPECT_EQ(sd({card.string(), "ls", "/bkp"}).out, "");
}

TEST_F(PkgTest, CardImageOptions) {
    // A package holding only the radio image; most cases pass no --package and make a card without
    // one.
    ASSERT_EQ(pkg({"build", "--out", out().string(), "--radio", (dir / "radio.rps").string()}).status, 0);
    write(dir / "session.json", "{\"do_update_resources\": false}");
    write(dir / "not-json.txt", "hello");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        const char* message; // on stderr when failing, else on stdout
    };
    const std::string img = (dir / "card.img").string();
    // The session file is 30 bytes, the count printed for it. 200 MiB cannot hold the 256 MiB
    // first partition, and 300000001 bytes is not a whole number of 512-byte sectors.
    const std::vector<Case> cases = {
        {"blank card of a given size", {"--size", "300M"}, 0, "card: 300 MiB"},
        {"session from a file", {"--session", (dir / "session.json").string()}, 0, "/ext/.update_session.json: 30"},
        // A session the device would read otherwise than written is refused:
        // it would install what the user meant to skip.
        {"session file that is no JSON", {"--session", (dir / "not-json.txt").string()}, 1,
         "not valid JSON (the parser stops at byte 0"},
        {"session with a misspelt value", {"--session", "{\"do_update_917_firmware\": fals}"}, 1, "not valid JSON"},
        {"session that is an array", {"--session", "[1]"}, 1, "not an array"},
        {"session key the device does not read", {"--session", "{\"do_update_all\": false}"}, 1,
         "\"do_update_all\" is not a switch the device reads"},
        {"session switch that is not a boolean", {"--session", "{\"do_update_resources\": 0}"}, 1,
         "\"do_update_resources\" is a number, not true or false"},
        {"session argument that is neither", {"--session", "do_update"}, 1, "neither a file nor JSON"},
        {"card too small for the layout", {"--size", "200M"}, 1, "too small"},
        {"size not in sectors", {"--size", "300000001"}, 2, "512-byte sectors"},
        {"size that is no size", {"--size", "big"}, 2, "--size"},
        {"package that is no folder", {"--package", (dir / "session.json").string()}, 1, "not a folder"},
        {"image inside the package", {"--package", out().string(), "--out", (out() / "card.img").string()}, 1,
         "inside"},
        {"image path that is a device", {"--out", "/dev/null"}, 1, "not a regular file"},
        {"previous resources whose names are one on the card", {"--old-resources", (dir / "clash").string()}, 1,
         "only in case"},
    };
    // The clash folder is written before the loop runs: Ä and ä are one name on the card.
    write(dir / "clash/\xc3\x84.txt", "x");
    write(dir / "clash/\xc3\xa4.txt", "y");
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(img);
        std::vector<std::string> args = {"sd-image"};
        // A case's own --out replaces the default image path.
        if(std::find(c.args.begin(), c.args.end(), "--out") == c.args.end()) args.insert(args.end(), {"--out", img});
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = pkg(args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        // A successful run reports on stdout, a failed one on stderr.
        const std::string& text = c.status == 0 ? r.out : r.err;
        EXPECT_NE(text.find(c.message), std::string::npos) << r.out << r.err;
        // A failed image is not left behind.
        if(c.status != 0) {
            // A failed run leaves no image file.
            EXPECT_FALSE(fs::exists(img));
        }
    }
    // The /dev/null case was refused without the device file being removed.
    EXPECT_TRUE(fs::exists("/dev/null"));
}

TEST_F(PkgTest, CardImageRefusesWhatTheDeviceWouldNotInstall) {
    // app.rps serves as the updater stage, so the package's manifest records a stage CRC.
    ASSERT_EQ(build_full({"--stage", (dir / "app.rps").string()}).status, 0);
    const fs::path good = dir / "good";
    // The good package is set aside; each case works on a fresh copy of it.
    fs::rename(out(), good);
    // A tar archive GNU tar writes with a file before its folder, and the
    // matching manifest entry.
    const fs::path t = dir / "t";
    write(t / "a/b.txt", "b");
    // --no-recursion with a/b.txt named before a writes the file's entry ahead of its folder's.
    ASSERT_EQ(run({"tar", "-cf", (dir / "order.tar").string(), "-C", t.string(), "--no-recursion", "a/b.txt", "a"})
                  .status,
              0);
    // Resources that fill most of a small card: /ext of a 272 MiB card
    // holds the package's archive but not the archive and its contents.
    write(dir / "big/blob.bin", pattern(9 << 20, 13));
    ASSERT_EQ(pkg({"build", "--out", (dir / "bigpkg").string(), "--resources", (dir / "big").string()}).status, 0);

    struct Case {
        const char* what;
        std::function<void(const fs::path& pkg)> change;
        std::vector<std::string> args;
        int status;
        const char* message; // on stderr
    };
    const auto none = [](const fs::path&) {};
    const std::vector<Case> cases = {
        {"a sound package", none, {}, 0, ""},
        {"stage CRC that does not match",
         [](const fs::path& p) {
             std::string json = read(p / "update.json");
             // The key with its quotes and colon is 22 characters; the tab and the old number
             // after them stay and become the value of a new key "x", so the JSON still parses
             // while the stage CRC reads 1.
             json.replace(json.find("\"updater_stage_crc32\":\t"), 22, "\"updater_stage_crc32\": 1, \"x\":");
             write(p / "update.json", json);
         },
         {}, 1, "the updater stage's CRC-32 is"},
        {"DfuSe file whose CRC does not match",
         [](const fs::path& p) {
             std::string dfu = read(p / "firmware.dfu");
             // Byte 400 is inside the first element's data, so the suffix CRC no longer matches.
             dfu[400] ^= 1;
             write(p / "firmware.dfu", dfu);
         },
         {}, 1, "firmware.dfu: CRC mismatch"},
        {"archive with a file before its folder",
         [&](const fs::path& p) { fs::copy_file(dir / "order.tar", p / "resources.tar", fs::copy_options::overwrite_existing); },
         {}, 1, "comes before its folder"},
        {"every problem at once",
         [](const fs::path& p) {
             // A broken CRC and a missing app.bin: both must be reported and counted as 2.
             std::string dfu = read(p / "firmware.dfu");
             dfu[400] ^= 1;
             write(p / "firmware.dfu", dfu);
             fs::remove(p / "app.bin");
         },
         {}, 1, "(2 problems):"},
        {"no manifest", [](const fs::path& p) { fs::remove(p / "update.json"); }, {}, 1, "no update.json"},
        {"another hardware target", none, {"--target", "8"}, 1, "a device of target 8 refuses it"},
        {"--force makes the card all the same",
         [](const fs::path& p) {
             std::string dfu = read(p / "firmware.dfu");
             dfu[400] ^= 1;
             write(p / "firmware.dfu", dfu);
         },
         {"--force"}, 0, "warning: "},
    };
    // The cards/new folder does not exist; the program must make it.
    const fs::path img = dir / "cards/new/card.img"; // its folder is made
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts with no package and no cards folder, copies the good package, then
        // applies its change.
        fs::remove_all(out());
        fs::remove_all(dir / "cards");
        fs::copy(good, out());
        c.change(out());
        std::vector<std::string> args = {"sd-image", "--out", img.string(), "--package", out().string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = pkg(args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // The image exists exactly when the run succeeded.
        EXPECT_EQ(fs::exists(img), c.status == 0);
    }

    // Room on /ext: refused (or, with --force, warned about) when the
    // resources cannot be unpacked once the previous ones are removed.
    const std::vector<std::string> small = {"sd-image", "--out", img.string(), "--size", "272M", "--package",
                                            (dir / "bigpkg").string()};
    // Refused outright, and no image is left behind.
    Result refused = pkg(small);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("/ext cannot hold the resources the update unpacks"), std::string::npos) << refused.err;
    EXPECT_FALSE(fs::exists(img));
    // --force turns the refusal into a warning on stderr, and the card is made.
    std::vector<std::string> forced = small;
    forced.push_back("--force");
    Result warned = pkg(forced);
    EXPECT_EQ(warned.status, 0) << warned.err;
    EXPECT_NE(warned.err.find("warning: /ext cannot hold"), std::string::npos) << warned.err;
    // A session that leaves the resources out needs no room for them.
    std::vector<std::string> without = small;
    // With do_update_resources false nothing is unpacked, so the same small card is made with
    // stderr empty.
    without.insert(without.end(), {"--session", "{\"do_update_resources\": false}"});
    Result skipped = pkg(without);
    EXPECT_EQ(skipped.status, 0) << skipped.err;
    EXPECT_EQ(skipped.err, "");
    // A card with room for both is made without a word.
    std::vector<std::string> roomy = small;
    // roomy[4] is the --size value: 300 MiB leaves room for both, and nothing is printed on
    // stderr.
    roomy[4] = "300M";
    Result fits = pkg(roomy);
    EXPECT_EQ(fits.status, 0) << fits.err;
    EXPECT_EQ(fits.err, "");
}

// vantree-sd on a card with a resource set: lists it whole, copies folders
// out, and checks the files against /ext/Manifest.
TEST_F(PkgTest, CardToolListsCopiesAndVerifiesTheResources) {
    const fs::path card = dir / "card.img";
    // A card holding only an installed resource set, with no package.
    ASSERT_EQ(pkg({"sd-image", "--out", card.string(), "--old-resources", res().string()}).status, 0);

    // ls -R prints full paths, one per line, with folders ending in '/'.
    Result listing = sd({card.string(), "ls", "-R", "/ext"});
    ASSERT_EQ(listing.status, 0) << listing.err;
    for(const auto& [path, content] : resources) {
        EXPECT_NE(listing.out.find("/ext/" + path + "\n"), std::string::npos) << path << "\n" << listing.out;
    }
    EXPECT_NE(listing.out.find("/ext/apps_data_defaults/empty_folder/\n"), std::string::npos) << listing.out;

    // A folder into a host folder that exists: under its own name, whole.
    fs::create_directories(dir / "copy");
    // The host folder exists, so the card folder lands inside it as copy/apps_assets; diff -r then
    // compares it with the source tree.
    Result got = sd({card.string(), "get", "/ext/apps_assets", (dir / "copy").string()});
    ASSERT_EQ(got.status, 0) << got.err;
    Result diff = run({"diff", "-r", (res() / "apps_assets").string(), (dir / "copy/apps_assets").string()});
    EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
    // A file into a host folder keeps its name.
    ASSERT_EQ(sd({card.string(), "get", "/ext/readme.txt", (dir / "copy").string()}).status, 0);
    EXPECT_EQ(read(dir / "copy/readme.txt"), "resources\n");

    // The manifest lists the tree's 7 files and 9 folders, and nothing has changed yet.
    Result clean = sd({card.string(), "verify"});
    EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
    EXPECT_NE(clean.out.find("lists 7 files and 9 folders: 0 missing, 0 extra, 0 differ"), std::string::npos)
        << clean.out;

    // One file of the same size changed, one gone, one added.
    write(dir / "same_size.txt", "RESOURCES\n");
    ASSERT_EQ(sd({card.string(), "put", (dir / "same_size.txt").string(), "/ext/readme.txt"}).status, 0);
    ASSERT_EQ(sd({card.string(), "rm", "/ext/apps_assets/empty.txt"}).status, 0);
    // A card path ending in '/' puts the file into that folder under its own name.
    ASSERT_EQ(sd({card.string(), "put", (dir / "same_size.txt").string(), "/ext/apps_assets/gui/"}).status, 0);
    Result changed = sd({card.string(), "verify"});
    EXPECT_EQ(changed.status, 1);
    EXPECT_NE(changed.out.find("missing: /ext/apps_assets/empty.txt\n"), std::string::npos) << changed.out;
    EXPECT_NE(changed.out.find("extra: /ext/apps_assets/gui/same_size.txt\n"), std::string::npos) << changed.out;
    EXPECT_NE(changed.out.find("differs: /ext/readme.txt has MD5 "), std::string::npos) << changed.out;
    // Each of the three kinds counted once, the verb in the singular.
    EXPECT_NE(changed.out.find("1 missing, 1 extra, 1 differs"), std::string::npos) << changed.out;
}

/* ---- inspect ---- */

// A DfuSe file against a copy of the flash: the pages that differ, and the
// ones the copy does not reach, by their numbers.
TEST_F(PkgTest, InspectComparesADfuseFileWithTheFlash) {
    ASSERT_EQ(build_full().status, 0);
    const fs::path dfu = out() / "firmware.dfu";
    // A 4 MiB flash image of 0xFF bytes with fw1 at offset 0 and fw2 at 0x100000, where the
    // package's two elements place them.
    std::string flash(4 << 20, '\xff');
    flash.replace(0, fw1.size(), fw1);
    flash.replace(0x100000, fw2.size(), fw2);
    std::string changed = flash;
    // Three flipped bits: 3 * 8192 + 5 is in page 3, 4 * 8192 starts page 4, and 0x100000 + 2 *
    // 8192 + 7 is in page 128 + 2 = 130, inside fw2.
    changed[3 * 8192 + 5] ^= 1;
    changed[4 * 8192] ^= 1;
    changed[0x100000 + 8192 * 2 + 7] ^= 1;
    struct Case {
        const char* what;
        std::string flash;
        int status;
        std::vector<std::string> messages;
    };
    // A flash file cut at 0x100000 + 8192 = 1056768 bytes holds page 128 but not fw2's pages 129
    // and 130.
    const std::vector<Case> cases = {
        {"the flash holds the firmware", flash, 0, {"element 0 at 0x08000000-0x080493DF: matches the flash",
                                                    "flash: 2 of 2 elements match"}},
        {"bytes changed in three pages", changed, 1,
         {"element 0 at 0x08000000-0x080493DF: flash pages 3-4 differ from it",
          "element 1 at 0x08100000-0x08104E1F: flash page 130 differs from it", "flash: 0 of 2 elements match"}},
        {"a flash file that ends early", flash.substr(0, 0x100000 + 8192), 1,
         {"the flash file (1056768 bytes) ends before pages 129-130"}},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write(dir / "flash.bin", c.flash);
        Result r = pkg({"inspect", "--flash", (dir / "flash.bin").string(), dfu.string()});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        for(const std::string& m : c.messages) EXPECT_NE(r.out.find(m), std::string::npos) << m << "\n" << r.out;
    }
    // --flash with a file that is no DfuSe file is refused.
    Result other = pkg({"inspect", "--flash", (dir / "flash.bin").string(), (out() / "update.json").string()});
    EXPECT_EQ(other.status, 1);
    EXPECT_NE(other.out.find("--flash compares DfuSe files"), std::string::npos) << other.out;
}

// Wraps a heatshrink stream in the header inspect reads: "HSDS", a byte 1, then the window and
// look-ahead sizes as powers of two.
std::string heatshrink(const std::string& data, uint8_t window, uint8_t lookahead) {
    heatshrink_encoder* e = heatshrink_encoder_alloc(window, lookahead);
    std::string out = "HSDS";
    out += char(1);
    out += char(window);
    out += char(lookahead);
    uint8_t buf[4096];
    size_t pos = 0;
    // Polls compressed bytes out until the encoder has none ready, appending each buffer to the
    // output.
    auto drain = [&] {
        size_t n;
        do {
            n = 0;
            heatshrink_encoder_poll(e, buf, sizeof buf, &n);
            out.append(reinterpret_cast<char*>(buf), n);
        } while(n > 0);
    };
    // sink may take only part of what it is offered; pos moves on by what it took, and the output
    // is drained before more is fed in.
    while(pos < data.size()) {
        size_t taken = 0;
        heatshrink_encoder_sink(e, reinterpret_cast<const uint8_t*>(data.data()) + pos, data.size() - pos, &taken);
        pos += taken;
        drain();
    }
    while(heatshrink_encoder_finish(e) == HSER_FINISH_MORE) drain();
    heatshrink_encoder_free(e);
    return out;
}

// A 28-byte animation header, little-endian: magic at 0, four zero bytes at 4, then fps, bpp,
// width, height and frame count, followed by data bytes of filler.
std::string anim(uint32_t magic, uint32_t fps, uint32_t bpp, uint32_t w, uint32_t h, uint32_t frames, size_t data) {
    std::string file(28, '\0');
    put32(file, 0, magic);
    put32(file, 8, fps);
    put32(file, 12, bpp);
    put32(file, 16, w);
    put32(file, 20, h);
    put32(file, 24, frames);
    return file + pattern(data, 11);
}

TEST_F(PkgTest, InspectTellsValidFilesFromBrokenOnes) {
    ASSERT_EQ(build_full({"--stage", (dir / "app.rps").string()}).status, 0);
    const fs::path p = out();
    const std::string json = read(p / "update.json");
    const std::string dfu = read(p / "firmware.dfu");
    const std::string tar = read(p / "resources.tar");
    // Returns the manifest with the first occurrence of from replaced; a from that is absent fails
    // the test.
    auto manifest_with = [&](const std::string& from, const std::string& to) {
        std::string m = json;
        size_t at = m.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return m.replace(at, from.size(), to);
    };
    // A copy of the DfuSe file with change applied at_from_end bytes before its end, the CRC
    // refixed unless fix is false.
    auto dfu_with = [&](size_t at_from_end, std::function<void(std::string&, size_t)> change, bool fix = true) {
        std::string f = dfu;
        change(f, f.size() - at_from_end);
        if(fix) fix_dfu_crc(f);
        return f;
    };
    // The first element's header follows the 11-byte prefix and the 274-byte target prefix; its
    // first four bytes are the address.
    const size_t first_element = 11 + 274;
    std::string misaligned = dfu;
    // kBase + 0x100 is off a page boundary.
    put32(misaligned, first_element, kBase + 0x100);
    fix_dfu_crc(misaligned);
    std::string beyond = dfu;
    // The flash's last page: 300000 bytes from there run past kFlashEnd.
    put32(beyond, first_element, kFlashEnd - 8192);
    fix_dfu_crc(beyond);
    write(p / "big.rps", pattern(3 << 20, 12));
    std::string at_end = dfu;
    put32(at_end, first_element, kFlashEnd);
    fix_dfu_crc(at_end);
    std::string plain_crc = dfu;
    // The suffix CRC without the complement, which must be refused.
    put32(plain_crc, plain_crc.size() - 4, crc32_of(plain_crc.substr(0, plain_crc.size() - 4)));
    std::string no_targets = dfu;
    // Byte 10 is the prefix's target count, set to none.
    no_targets[10] = 0;
    fix_dfu_crc(no_targets);
    std::string whole_size = dfu;
    // The prefix's image size at offset 6, set to the whole file's size with the suffix included,
    // which inspect accepts with a note.
    put32(whole_size, 6, uint32_t(whole_size.size()));
    fix_dfu_crc(whole_size);

    // Archives: GNU tar and gzip made, ours altered.
    const fs::path t = dir / "t";
    write(t / "a/b.txt", "b");
    write(t / "c.txt", "c");
    // A symbolic link, which the device's archive reader does not unpack.
    fs::create_symlink("c.txt", t / "link");
    ASSERT_EQ(run({"tar", "-cf", (dir / "gnu.tar").string(), "-C", t.string(), "a", "c.txt", "link"}).status, 0);
    ASSERT_EQ(run({"tar", "-cf", (dir / "order.tar").string(), "-C", t.string(), "--no-recursion", "a/b.txt", "a"})
                  .status,
              0);
    // -P keeps the leading ../ in the stored name.
    ASSERT_EQ(run({"tar", "-cPf", (dir / "escape.tar").string(), "-C", t.string(), "../t/c.txt"}).status, 0);
    write(t / "\xc3\x84.txt", "A");
    write(t / "\xc3\xa4.txt", "a");
    // Two names that differ only in case, which are one name on the card.
    ASSERT_EQ(run({"tar", "-cf", (dir / "clash.tar").string(), "-C", t.string(), "\xc3\x84.txt", "\xc3\xa4.txt"}).status,
              0);
    ASSERT_EQ(run({"sh", "-c", "gzip -c " + quote((p / "resources.tar").string()) + " > " +
                                   quote((p / "resources.tar.gz").string())})
                  .status,
              0);
    // Flipping a bit in the first entry's name breaks that header's checksum.
    std::string bad_header = tar;
    bad_header[3] ^= 1; // the Manifest entry's name
    // Two 512-byte blocks and 100 bytes more: the archive stops partway through.
    std::string cut = tar.substr(0, 512 * 2 + 100);
    // A resource file whose bytes no longer match the manifest's MD5.
    std::string altered = tar;
    size_t readme = altered.find("resources\n");
    ASSERT_NE(readme, std::string::npos);
    // Same size, other content: only the manifest's MD5 can catch the change.
    altered[readme] = 'R';

    struct Case {
        const char* what;
        std::string name;
        std::string content; // empty: the file of that name in the package
        std::vector<std::string> options;
        int status;
        const char* message; // in the output
    };
    // A target of 300 is reported as 44, which is 300 - 256; version 1.9 reads as 1. An anim of 10
    // frames of 8 x 8 with bpp 3 needs 28 + 1920 = 1948 bytes, so one byte more is refused, and
    // 65536 x 65536 = 2^32 wraps to 0 in 32 bits. The edits of the form "key: 1, x:" keep the JSON
    // valid by moving the old value under the key "x".
    const std::vector<Case> cases = {
        {"the package's manifest", "pkg/update.json", "", {}, 0, "valid"},
        {"the package's DfuSe file", "pkg/firmware.dfu", "", {}, 0, "pages 0-36"},
        {"the package's archive", "pkg/resources.tar", "", {}, 0, "sizes and MD5 checked"},
        // The package's files in no format of ours are named, not refused.
        {"the package's application image", "pkg/app.bin", "", {}, 0, "SiWx917 application image, 30002 bytes"},
        {"the package's radio image", "pkg/radio.bin", "", {}, 0, "not checked further"},
        {"the package's stage", "pkg/updater.bin", "", {}, 0, "updater stage, 30002 bytes"},
        {"a radio image too large", "big/radio.bin", pattern(3 << 20, 12), {}, 1, "the SiWx917's flash holds"},
        {"a manifest naming a radio image too large", "pkg/bigradio.json",
         manifest_with("\"radio.bin\"", "\"big.rps\""), {}, 1, "big.rps: 3145728 bytes, more than the 1961984"},
        {"manifest version 2", "pkg/v2.json", manifest_with("\"version\":\t1", "\"version\": 2"), {}, 1,
         "manifest version 2"},
        {"manifest version 1.9 reads as 1", "pkg/v19.json", manifest_with("\"version\":\t1", "\"version\": 1.9"), {},
         0, "version 1,"},
        {"target of other devices", "pkg/t300.json", manifest_with("\"target\":\t7", "\"target\": 300"), {}, 1,
         "target 44"},
        {"target given to inspect", "pkg/t8.json", manifest_with("\"target\":\t7", "\"target\": 8"), {"--target", "8"},
         0, "hardware target 8"},
        {"stage CRC differs", "pkg/crc.json", manifest_with("\"updater_stage_crc32\":\t", "\"updater_stage_crc32\": 1, \"x\":"), {},
         1, "CRC-32"},
        {"file missing from the package", "pkg/missing.json", manifest_with("\"app.bin\"", "\"nothing.bin\""), {}, 1,
         "not in the package"},
        {"image CRC differs", "pkg/appcrc.json",
         manifest_with("\"updater_sil_fw_crc32\":\t", "\"updater_sil_fw_crc32\": 1, \"x\":"), {}, 1,
         "app.bin: CRC-32 is "},
        {"image CRC not a number", "pkg/radiocrc.json",
         manifest_with("\"updater_sil_radio_fw_crc32\":\t", "\"updater_sil_radio_fw_crc32\": \"1\", \"x\":"), {}, 1,
         "not a whole number from 0 to 4294967295"},
        {"no image CRC, as older packages", "pkg/nocrc.json",
         manifest_with("\"updater_sil_fw_crc32\"", "\"old_tool_note\""), {}, 0, "sends the image unchecked"},
        {"path that leaves the package", "pkg/up.json", manifest_with("\"app.bin\"", "\"../pkg/app.bin\""), {}, 1,
         "plain path"},
        {"slashes around a path are dropped", "pkg/slash.json", manifest_with("\"app.bin\"", "\" /app.bin/ \""), {}, 0,
         "app.bin, 30002 bytes"},
        {"DFU path of another type", "pkg/num.json", manifest_with("\"firmware.dfu\"", "5"), {}, 0,
         "firmware (DfuSe): none"},
        {"compressed resource archive", "pkg/gz.json", manifest_with("\"resources.tar\"", "\"resources.tar.gz\""),
         {}, 1, "this one is compressed"},
        {"not JSON", "broken.json", "{\"version\": 1,", {}, 1, "not JSON"},
        {"DfuSe version 2", "v2.dfu", dfu_with(dfu.size() - 5, [](std::string& f, size_t at) { f[at] = 2; }), {}, 1,
         "prefix version 2"},
        {"DFU version 0x0100", "bcd.dfu", dfu_with(10, [](std::string& f, size_t at) { put16(f, at, 0x0100); }), {}, 1,
         "DFU version 0x0100"},
        {"suffix length 17", "len.dfu", dfu_with(5, [](std::string& f, size_t at) { f[at] = 17; }), {}, 1,
         "suffix length 17"},
        {"device 0x0001", "dev.dfu", dfu_with(16, [](std::string& f, size_t at) { put16(f, at, 1); }), {}, 1,
         "device 0x0001"},
        {"CRC not complemented", "plain.dfu", plain_crc, {}, 1, "CRC mismatch"},
        {"no targets", "none.dfu", no_targets, {}, 1, "no targets"},
        {"image size counting the suffix", "whole.dfu", whole_size, {}, 0, "counts the suffix"},
        {"element off a page", "misaligned.dfu", misaligned, {}, 1, "page boundary"},
        // The device skips what lies outside the flash and reports success.
        {"element running past the flash", "beyond.dfu", beyond, {}, 0,
         "runs past the end of flash at 0x08400000: the device skips it"},
        {"element outside the flash", "at_end.dfu", at_end, {}, 0,
         "element 0 at 0x08400000 lies outside flash: the device skips it"},
        {"gzip archive", "pkg/resources.tar.gz", "", {}, 0, "gzip-compressed"},
        {"heatshrink archive", "r.hs", heatshrink(tar, 8, 4), {}, 0, "window 2^8, look-ahead 2^4"},
        {"heatshrink layout the decoder refuses", "bad.hs", heatshrink(tar, 8, 4).replace(6, 1, 1, char(9)), {}, 1,
         "not a layout"},
        {"GNU tar with a link", "gnu.tar", "", {}, 0, "does not unpack"},
        {"file before its folder", "order.tar", "", {}, 1, "comes before its folder"},
        {"name climbing out", "escape.tar", "", {}, 1, "which the updater skips"},
        {"names that are one on the card", "clash.tar", "", {}, 1, "are one name on the card"},
        {"bad header checksum", "badsum.tar", bad_header, {}, 1, "bad header checksum"},
        {"archive cut short", "cut.tar", cut, {}, 1, "ends inside"},
        {"file that does not match the manifest", "altered.tar", altered, {}, 1, "the MD5 of \"readme.txt\""},
        {"resource manifest", "Manifest",
         "V:1\nT:1700000000\nD:a\n\nX:other\nF:" + std::string(31, 'a') + ":1:a/short\nF:" + std::string(32, '0') +
             ":1234:a/f.png\n",
         {}, 0, "passed over"},
        {"resource manifest with a bad size", "Manifest2",
         "V:1\nF:" + std::string(32, '0') + ":big:f.png\nD:later\n", {}, 1, "stops reading"},
        {"folder listed before its parent", "Manifest3", "V:1\nD:a/b\nD:a\n", {}, 0, "before its parent"},
        {"animation of the right size", "ok.anim", anim(105, 100, 3, 8, 8, 10, 3 * 10 * 8 * 8), {}, 0, "valid"},
        {"animation one byte long", "long.anim", anim(105, 10, 3, 8, 8, 10, 3 * 10 * 8 * 8 + 1), {}, 1,
         "need 1948 bytes"},
        {"animation at 101 fps", "fast.anim", anim(105, 101, 1, 8, 8, 1, 64), {}, 1, "at most 100"},
        {"animation whose size wraps in 32 bits", "wrap.anim", anim(105, 10, 1, 65536, 65536, 1, 0), {}, 1,
         "counted in 32 bits"},
        {"animation with another magic", "magic.anim", anim(7, 10, 1, 1, 1, 1, 1), {}, 1, "magic 7"},
        {"something else", "notes.txt", "hello", {}, 1, "not a file of an update"},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = dir / c.name;
        // An empty content means the file already exists, as do the package's own files and the
        // archives made above.
        if(!c.content.empty()) write(file, c.content);
        std::vector<std::string> args = {"inspect"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(file.string());
        Result r = pkg(args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out << r.err;
        // The last line of the output is the verdict: it begins with "valid", or with "invalid: "
        // on failure.
        const std::string last = lines(r.out).empty() ? "" : lines(r.out).back();
        EXPECT_EQ(last.rfind(c.status == 0 ? "valid" : "invalid: ", 0), 0u) << r.out;
    }

    // A file that does not exist is reported on stderr rather than as a verdict.
    Result missing = pkg({"inspect", (dir / "nothing").string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("no such file"), std::string::npos) << missing.err;
}

} // namespace

/* ---- vantree-sd brightness ---- */

// The displays' stored brightness: shown, set (0-100 or auto) and refused
// out of range, with the settings file's other keys kept.
TEST_F(PkgTest, CardBrightnessSettingIsShownAndSet) {
    // A blank 600 MiB image, partitioned and formatted by vantree-sd itself.
    const std::string card = (dir / "card.img").string();
    write(card, "");
    fs::resize_file(card, 600ull << 20);
    ASSERT_EQ(sd({card, "fdisk"}).status, 0);
    ASSERT_EQ(sd({card, "format"}).status, 0);
    // With no settings file, the brightness reads as auto.
    EXPECT_EQ(sd({card, "brightness"}).out, "auto\n") << "nothing stored";

    // A settings file with another key beside brightness, which every write below must keep.
    write(dir / "config.json", "{\"volume\": 3, \"brightness\": 20}");
    ASSERT_EQ(sd({card, "mkdir", "/ext/apps_data"}).status, 0);
    ASSERT_EQ(sd({card, "mkdir", "/ext/apps_data/back_display"}).status, 0);
    ASSERT_EQ(sd({card, "put", (dir / "config.json").string(), "/ext/apps_data/back_display/config.json"}).status, 0);
    EXPECT_EQ(sd({card, "brightness"}).out, "20\n");

    struct Case {
        const char* value;
        int status;
        const char* shown;
    };
    // Refused values (101, -1, 6x) exit with 1 and leave the last accepted value, 0; the final
    // accepted value is 100.
    const Case cases[] = {
        {"60", 0, "60\n"}, {"0", 0, "0\n"}, {"101", 1, "0\n"}, {"-1", 1, "0\n"},
        {"6x", 1, "0\n"},  {"auto", 0, "auto\n"}, {"100", 0, "100\n"},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(sd({card, "brightness", c.value}).status, c.status);
        EXPECT_EQ(sd({card, "brightness"}).out, c.shown);
    }
    const std::string stored = sd({card, "cat", "/ext/apps_data/back_display/config.json"}).out;
    // The volume key is still there after every rewrite.
    EXPECT_NE(stored.find("\"volume\":\t3"), std::string::npos) << stored;
    // The front display keeps its own file: set along with the back's.
    const std::string front = sd({card, "cat", "/ext/apps_data/front_display/config.json"}).out;
    // The front display's file holds the last value set, 100.
    EXPECT_NE(front.find("\"brightness\":\t100"), std::string::npos) << front;
}
