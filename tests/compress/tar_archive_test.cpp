// Tar archives unpacked onto a card image through the storage thread:
// archives made by GNU tar, plain, gzip-compressed by the gzip program and
// heatshrink-compressed by our encoder, compared with the trees they were
// made from; probing, entry names that must stay inside the destination,
// filters and name converters, retries on open, progress, damaged and cut
// archives.

#include "lib/toolbox/tar/tar_archive.h"

#include "core/kernel.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "tests/compress/support/archive_support.h"
#include "tests/storage/support/storage_harness.h"
#include "tests/toolbox/support/toolbox_card.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

using namespace archive_support;
using storage_harness::log_clear;
using storage_harness::log_text;

namespace {

// Searches the whole captured log, so earlier text counts too unless log_clear was called first.
bool logged(const std::string& text) {
    return log_text().find(text) != std::string::npos;
}

size_t count_logged(const std::string& text) {
    const std::string log = log_text();
    size_t count = 0;
    // Each search restarts one byte past the last match, so overlapping matches count; for
    // example, "aa" in "aaa" counts 2.
    for(size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) count++;
    return count;
}

// The tree every real archive is made from: sizes around the block and
// buffer boundaries, an empty file, nesting, a name over 100 bytes.
Tree source_tree() {
    Tree tree = {
        {"top.txt", "top level\n"},
        {"empty", ""},
        {"sizes/", ""},
        {"deep/", ""},
        {"deep/a/", ""},
        {"deep/a/b/", ""},
        {"deep/a/b/leaf.txt", "leaf"},
        {"long/", ""},
        {"long/" + std::string(110, 'n') + ".txt", "a name longer than the 100-byte field"},
    };
    // The sizes sit around 512 and 16384, plus 1 and 200000. Seeds 1 to 7 go to them in order, so
    // each file's content is the same on every run.
    const size_t sizes[] = {1, 511, 512, 513, 16384, 16385, 200000};
    uint32_t seed = 1;
    for(size_t size : sizes) tree["sizes/s" + std::to_string(size)] = to_string(mixed_data(size, seed++));
    return tree;
}

enum class Packing { Plain, Gzip, Heatshrink };

struct HostArchives {
    storage_harness::TempDir dir;

    // GNU tar of `tree` in `format`, members named "./..." when `dot` is set.
    Bytes tar(const Tree& tree, const std::string& format, bool dot) {
        // Every call builds its tree in a fresh "src_N" folder, so files of earlier calls never
        // end up in a later archive.
        const std::string root = dir.path("src_" + std::to_string(count++));
        make_host_tree(root, tree);
        const std::string out = root + ".tar";
        // With `dot`, tar is given "." and members start with "./". Otherwise the shell expands ls
        // -A into the top-level names, hidden ones included, so members have no prefix. A failing
        // tar returns empty bytes, which callers assert against.
        const std::string members = dot ? "." : "$(ls -A '" + root + "')";
        if(!sh("tar -C '" + root + "' --sort=name --format=" + format + " -cf '" + out + "' " + members)) return {};
        return read_host_file(out);
    }

    // Numbers the source folders; it must keep counting across calls.
    int count = 0;
};

// The defaults 13 and 6 are the heatshrink window and look-ahead used when a case gives none;
// other packings ignore them.
Bytes pack(const Bytes& tar, Packing packing, uint8_t window = 13, uint8_t lookahead = 6) {
    switch(packing) {
    case Packing::Gzip:
        return gzip_compress(tar);
    case Packing::Heatshrink:
        return heatshrink_archive(tar, window, lookahead);
    default:
        return tar;
    }
}

const char* packing_name(Packing packing) {
    switch(packing) {
    case Packing::Gzip:
        return "gzip";
    case Packing::Heatshrink:
        return "heatshrink";
    default:
        return "plain";
    }
}

// The explicit open mode for each packing, used whenever a case does not probe.
TarOpenMode packing_mode(Packing packing) {
    switch(packing) {
    case Packing::Gzip:
        return TarOpenModeReadGzip;
    case Packing::Heatshrink:
        return TarOpenModeReadHeatshrink;
    default:
        return TarOpenModeRead;
    }
}

// Opens `path` in `mode` and unpacks it into `destination`.
bool unpack(Storage* storage, const std::string& path, TarOpenMode mode, const std::string& destination,
            TarArchiveNameConverter converter = nullptr) {
    TarArchive* archive = tar_archive_alloc(storage);
    // The && stops at a failed open, so unpack_to only runs on an opened archive, and the archive
    // is freed either way.
    bool ok = tar_archive_open(archive, path.c_str(), mode) &&
              tar_archive_unpack_to(archive, destination.c_str(), converter);
    tar_archive_free(archive);
    return ok;
}

TEST(TarArchiveTest, UnpacksArchivesMadeByGnuTar) {
    struct Case {
        const char* format;
        bool dot;
        Packing packing;
        bool probe;
        uint8_t window = 13;
        uint8_t lookahead = 6;
    };
    // The cases mix formats, "./" prefixes, packings and probing, and include heatshrink layouts
    // at both extremes tested here, 8/4 and 15/14, besides the default 13/6.
    const Case cases[] = {
        {"gnu", true, Packing::Plain, false},
        {"posix", false, Packing::Plain, true},
        {"ustar", true, Packing::Plain, true},
        {"gnu", false, Packing::Gzip, false},
        {"posix", true, Packing::Gzip, true},
        {"gnu", true, Packing::Heatshrink, false},
        {"posix", false, Packing::Heatshrink, true, 8, 4},
        {"gnu", false, Packing::Heatshrink, true, 15, 14},
    };
    HostArchives host;
    Tree tree = source_tree();
    Tree ustar_tree = tree;
    // ustar cannot hold a 110-byte file name below "long/".
    ustar_tree.erase("long/" + std::string(110, 'n') + ".txt");

    toolbox_card::run([&](Storage* storage) {
        storage_simply_mkdir(storage, "/ext/real");
        int index = 0;
        for(const Case& c : cases) {
            const std::string label = std::string(c.format) + (c.dot ? " ./" : "") + ", " + packing_name(c.packing) +
                                      (c.probe ? ", probed" : "");
            SCOPED_TRACE(label);
            // A ustar case is both built from and compared with the reduced tree, so tar is never
            // asked for the long name.
            const Tree& expected = std::string(c.format) == "ustar" ? ustar_tree : tree;
            const Bytes archive = pack(host.tar(expected, c.format, c.dot), c.packing, c.window, c.lookahead);
            ASSERT_FALSE(archive.empty());
            const std::string path = "/ext/real/archive" + std::to_string(index);
            // The index gives each case its own archive path and destination; both are removed
            // after the case.
            const std::string destination = "/ext/real/out" + std::to_string(index++);
            ASSERT_TRUE(card_write(storage, path, archive));
            ASSERT_TRUE(storage_simply_mkdir(storage, destination.c_str()));

            // Read after the card write and mkdir, so the heap comparison covers only the unpack
            // itself.
            const size_t free_before = memmgr_get_free_heap();
            EXPECT_TRUE(unpack(storage, path, c.probe ? TarOpenModeReadAuto : packing_mode(c.packing), destination));
            // Decoder, walker state, buffers and handles all go back.
            EXPECT_EQ(memmgr_get_free_heap(), free_before);
            // card_tree returns the same form as Tree, so equality checks every name, every folder
            // and every byte of content.
            EXPECT_EQ(card_tree(storage, destination), expected);
            card_remove_tree(storage, destination);
            storage_common_remove(storage, path.c_str());
        }
    });
}

TEST(TarArchiveTest, ProbingDecidesTheFormat) {
    HostArchives host;
    const Tree tree = {{"f", "probe"}};
    const Bytes posix = host.tar(tree, "posix", false);
    const Bytes gnu = host.tar(tree, "gnu", false);
    // "HSDS" first, a ustar magic at 257 as well: heatshrink wins.
    Bytes hsds_and_ustar = heatshrink_archive(posix, 8, 4);
    // Cut or padded with zeros to 1024 bytes, then bytes 257 to 264 are copied from the POSIX tar.
    // This places its ustar magic and version there, inside what would be heatshrink data; that is
    // why the unpack result of this case is not checked.
    hsds_and_ustar.resize(1024, 0);
    std::copy(posix.begin() + 257, posix.begin() + 265, hsds_and_ustar.begin() + 257);

    struct Case {
        const char* name;
        Bytes content;
        bool opens;
        int unpacks; // 1, 0, or -1 when it does not matter
        const char* log;
    };
    const Case cases[] = {
        {"heatshrink with a ustar magic", hsds_and_ustar, true, -1, "Heatshrink detected"},
        {"gzip", gzip_compress(posix), true, 1, "Gzip detected"},
        {"POSIX tar", posix, true, 1, "Tarball detected"},
        {"GNU tar (no POSIX magic)", gnu, true, 1, "File format cannot be recognized, assuming TAR"},
        {"three bytes", to_bytes("abc"), true, 0, "File format cannot be recognized, assuming TAR"},
        {"empty", {}, true, 0, "File format cannot be recognized, assuming TAR"},
    };
    toolbox_card::run([&](Storage* storage) {
        // Raised to debug for the detection messages this test looks for; the earlier level is put
        // back at the end.
        const TarnLogLevel level = tarn_log_get_level();
        tarn_log_set_level(TarnLogLevelDebug);
        storage_simply_mkdir(storage, "/ext/probe");
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            ASSERT_TRUE(card_write(storage, "/ext/probe/file", c.content));
            log_clear();
            TarArchive* archive = tar_archive_alloc(storage);
            // Every case reuses one path and unpacks into /ext/probe itself, so files from the
            // POSIX, gzip and GNU cases land in the same folder.
            ASSERT_EQ(tar_archive_open(archive, "/ext/probe/file", TarOpenModeReadAuto), c.opens);
            EXPECT_TRUE(logged(c.log)) << log_text();
            if(c.opens) {
                const bool unpacked = tar_archive_unpack_to(archive, "/ext/probe", nullptr);
                if(c.unpacks >= 0) {
                    EXPECT_EQ(unpacked, c.unpacks == 1);
                }
            }
            tar_archive_free(archive);
        }
        // Only those three cases unpack successfully, and each writes "f" with "probe"; one read
        // after the loop checks the result.
        EXPECT_EQ(toolbox_card::read_file(storage, "/ext/probe/f"), "probe");

        log_clear();
        TarArchive* archive = tar_archive_alloc(storage);
        // Three failing opens on one archive: a missing file probed, a missing file in plain mode,
        // and an invalid mode cast from 'x'.
        EXPECT_FALSE(tar_archive_open(archive, "/ext/probe/missing", TarOpenModeReadAuto));
        EXPECT_TRUE(logged("Cannot open file: /ext/probe/missing"));
        EXPECT_FALSE(tar_archive_open(archive, "/ext/probe/missing", TarOpenModeRead));
        EXPECT_FALSE(tar_archive_open(archive, "/ext/probe/file", (TarOpenMode)'x'));
        // Failed opens leave the archive usable.
        EXPECT_TRUE(tar_archive_open(archive, "/ext/probe/file", TarOpenModeRead));
        tar_archive_free(archive);
        tarn_log_set_level(level);
    });
}

// Heatshrink headers that are cut, of another magic or of a layout the
// decoder refuses fail the open, explicitly and after probing.
TEST(TarArchiveTest, BadHeatshrinkHeadersFailTheOpen) {
    // One entry without end blocks is enough, since only the open is checked.
    const Bytes tar = ustar_entry("f", '0', to_bytes("x"));
    // Prepends the given header bytes to a valid 8/4 stream, so cases differ only in the header.
    auto with_header = [&](Bytes header) {
        const Bytes body = heatshrink_encode(tar, 8, 4);
        header.insert(header.end(), body.begin(), body.end());
        return header;
    };
    struct Case {
        const char* name;
        Bytes content;
        bool probe;
    };
    const Case cases[] = {
        {"header cut", to_bytes("HSDS\x01\x08"), true},
        {"other magic", with_header({'H', 'S', 'D', 'T', 1, 8, 4}), false},
        {"window 3", with_header({'H', 'S', 'D', 'S', 1, 3, 2}), true},
        {"window 16", with_header({'H', 'S', 'D', 'S', 1, 16, 4}), true},
        {"look-ahead as large as the window", with_header({'H', 'S', 'D', 'S', 1, 8, 8}), true},
        {"look-ahead 2", with_header({'H', 'S', 'D', 'S', 1, 8, 2}), false},
        {"look-ahead 255", with_header({'H', 'S', 'D', 'S', 1, 8, 255}), true},
    };
    toolbox_card::run([&](Storage* storage) {
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            ASSERT_TRUE(card_write(storage, "/ext/bad.hs", c.content));
            TarArchive* archive = tar_archive_alloc(storage);
            EXPECT_FALSE(tar_archive_open(archive, "/ext/bad.hs", c.probe ? TarOpenModeReadAuto : TarOpenModeReadHeatshrink));
            // The file was closed again: it can be replaced.
            EXPECT_TRUE(card_write(storage, "/ext/bad.hs", {}));
            tar_archive_free(archive);
        }
    });
}

// Names that would land outside the destination, or that the card would
// read differently, are skipped with a warning; the rest of the archive
// is unpacked and the unpack succeeds.
TEST(TarArchiveTest, EntriesStayInsideTheDestination) {
    struct Entry {
        std::string name;
        char type;
        const char* expected; // path below the destination, or null when skipped
    };
    // Expected results: "ok//double" becomes "ok/double" and "/absolute" lands as "absolute" below
    // the destination. Names with ".", ".." or a backslash as a component are skipped. The two
    // "./" entries are absent from the result but are not among the names checked in the log
    // below.
    const std::vector<Entry> entries = {
        {"./", '5', nullptr},
        {"ok/", '5', "ok/"},
        {"ok/file", '0', "ok/file"},
        {"./ok/dotted", '0', "ok/dotted"},
        {"ok//double", '0', "ok/double"},
        {"/absolute", '0', "absolute"},
        {"../escape", '0', nullptr},
        {"ok/../../up", '0', nullptr},
        {"..", '5', nullptr},
        {"ok/./here", '0', nullptr},
        {".", '0', nullptr},
        {"ok\\back", '0', nullptr},
        {"./", '0', nullptr},
    };
    Bytes archive;
    for(const Entry& e : entries) {
        // Each regular entry's data is "data of " plus its name, so a file's content shows which
        // entry wrote it; folders carry none.
        const Bytes entry = ustar_entry(e.name, e.type, e.type == '0' ? to_bytes("data of " + e.name) : Bytes{});
        archive.insert(archive.end(), entry.begin(), entry.end());
    }
    const Bytes end = ustar_end();
    archive.insert(archive.end(), end.begin(), end.end());

    Tree expected;
    for(const Entry& e : entries) {
        // Built from the same list, so only entries with a non-null `expected` appear.
        if(e.expected) expected[e.expected] = e.type == '0' ? "data of " + e.name : "";
    }

    toolbox_card::run([&](Storage* storage) {
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/jail"));
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/jail/dest"));
        // The same archive is checked plain and gzip-packed, opened by probing. The destination is
        // removed and made again between passes, so the second pass starts empty.
        for(Packing packing : {Packing::Plain, Packing::Gzip}) {
            SCOPED_TRACE(packing_name(packing));
            ASSERT_TRUE(card_write(storage, "/ext/jail/names.tar", pack(archive, packing)));
            log_clear();
            EXPECT_TRUE(unpack(storage, "/ext/jail/names.tar", TarOpenModeReadAuto, "/ext/jail/dest"));
            EXPECT_EQ(card_tree(storage, "/ext/jail/dest"), expected);
            for(const char* skipped : {"../escape", "ok/../../up", "ok/./here", "ok\\back", "..", "."}) {
                EXPECT_TRUE(logged("not extracting unsafe name \"" + std::string(skipped) + "\"")) << skipped;
            }
            // Where "../escape" and "ok/../../up" would land relative to the destination, plus one
            // level higher still.
            EXPECT_FALSE(toolbox_card::exists(storage, "/ext/escape"));
            EXPECT_FALSE(toolbox_card::exists(storage, "/ext/jail/escape"));
            EXPECT_FALSE(toolbox_card::exists(storage, "/ext/jail/up"));
            card_remove_tree(storage, "/ext/jail/dest");
            ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/jail/dest"));
        }
    });
}

// Links, devices and FIFOs are not extracted; everything around them is.
TEST(TarArchiveTest, UnsupportedTypesAreSkipped) {
    HostArchives host;
    const std::string root = host.dir.path("links");
    // The regular file sorts first, so tar stores the hard link as the link.
    make_host_tree(root, {{"d/", ""}, {"d/a_file", "target"}, {"d/z", "after the links"}});
    // Runs inside root, so the symlink's relative target a_file is beside it in d; ln makes the
    // hard link and mkfifo the FIFO.
    ASSERT_TRUE(sh("cd '" + root + "' && ln -s a_file d/symlink && ln d/a_file d/hardlink && mkfifo d/fifo"));
    ASSERT_TRUE(sh("tar -C '" + root + "' --sort=name -cf '" + root + ".tar' d"));
    const Bytes archive = read_host_file(root + ".tar");

    toolbox_card::run([&](Storage* storage) {
        ASSERT_TRUE(card_write(storage, "/ext/links.tar", archive));
        log_clear();
        // Unpacks into /ext itself, so the archive's "d" becomes /ext/d, which holds only the two
        // regular files.
        EXPECT_TRUE(unpack(storage, "/ext/links.tar", TarOpenModeRead, "/ext"));
        EXPECT_EQ(card_tree(storage, "/ext/d"), (Tree{{"a_file", "target"}, {"z", "after the links"}}));
        for(const char* name : {"d/symlink", "d/hardlink", "d/fifo"}) {
            EXPECT_TRUE(logged("not extracting unsupported type \"" + std::string(name) + "\"")) << name;
        }
        card_remove_tree(storage, "/ext/d");
    });
}

// Shared through the callbacks' void* context. `seen` records each call to the filter. `archive`
// lets record_progress query the open archive. `progress` holds one processed/total pair per
// entry.
struct FilterLog {
    std::vector<std::pair<std::string, bool>> seen;
    TarArchive* archive = nullptr;
    std::vector<std::pair<int32_t, int32_t>> progress;
};

bool filter_skip_marked(const char* name, bool is_directory, void* context) {
    FilterLog* log = static_cast<FilterLog*>(context);
    log->seen.emplace_back(name, is_directory);
    // Skips any name containing "skip", so both the file "keep/skip_me.txt" and the folder
    // "skip_dir/" are left out.
    return std::string(name).find("skip") == std::string::npos;
}

void append_suffix(TarnString* name) {
    // Appends ".conv" in place to the name the unpack will use.
    tarn_string_cat_str(name, ".conv");
}

// The filter sees every entry as the archive names it and may skip it; the
// converter renames regular files only. Unpacking over an earlier unpack
// (existing directories, existing files) succeeds.
TEST(TarArchiveTest, FilterAndConverter) {
    HostArchives host;
    const Tree tree = {
        {"keep/", ""}, {"keep/a.txt", "a"}, {"keep/skip_me.txt", "no"}, {"skip_dir/", ""}, {"top", "top"}};
    const Bytes archive = host.tar(tree, "gnu", false);

    toolbox_card::run([&](Storage* storage) {
        ASSERT_TRUE(card_write(storage, "/ext/filter.tar", archive));
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/filtered"));
        // The second round unpacks into the same folder over the first round's folders and files,
        // and must succeed with the same tree.
        for(int round = 0; round < 2; round++) {
            SCOPED_TRACE(round == 0 ? "first unpack" : "over the first");
            FilterLog filter;
            log_clear();
            TarArchive* tar = tar_archive_alloc(storage);
            ASSERT_TRUE(tar_archive_open(tar, "/ext/filter.tar", TarOpenModeRead));
            tar_archive_set_file_callback(tar, filter_skip_marked, &filter);
            EXPECT_TRUE(tar_archive_unpack_to(tar, "/ext/filtered", append_suffix));
            tar_archive_free(tar);

            // Names as stored in the archive, before conversion, with '/' on folders; the folder
            // "keep/" keeps its name on the card.
            const std::vector<std::pair<std::string, bool>> expected_seen = {
                {"keep/", true}, {"keep/a.txt", false}, {"keep/skip_me.txt", false}, {"skip_dir/", true}, {"top", false}};
            EXPECT_EQ(filter.seen, expected_seen);
            EXPECT_TRUE(logged("filter: skipping entry \"keep/skip_me.txt\""));
            EXPECT_TRUE(logged("filter: skipping entry \"skip_dir/\""));
            EXPECT_EQ(card_tree(storage, "/ext/filtered"),
                      (Tree{{"keep/", ""}, {"keep/a.txt.conv", "a"}, {"top.conv", "top"}}));
        }
        card_remove_tree(storage, "/ext/filtered");
    });
}

// A file whose destination cannot be opened (its directory is missing) is
// tried 10 times, 25 ms apart; then the unpack stops with an error and the
// entries after it are not unpacked.
TEST(TarArchiveTest, OpenRetriesThenFails) {
    Bytes archive;
    // "nodir/file" has no folder entry before it, so its folder never exists on the card.
    for(const Bytes& entry : {ustar_entry("first", '0', to_bytes("1")), ustar_entry("nodir/file", '0', to_bytes("2")),
                              ustar_entry("after", '0', to_bytes("3")), ustar_end()}) {
        archive.insert(archive.end(), entry.begin(), entry.end());
    }
    toolbox_card::run([&](Storage* storage) {
        ASSERT_TRUE(card_write(storage, "/ext/retry.tar", archive));
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/retry"));
        log_clear();
        const uint32_t start = storage_harness::tick();
        EXPECT_FALSE(unpack(storage, "/ext/retry.tar", TarOpenModeRead, "/ext/retry"));
        // 250 is 10 tries times 25 ms.
        EXPECT_GE(storage_harness::tick() - start, 250u);
        EXPECT_EQ(count_logged("Failed to open '/ext/retry/nodir/file', reties: "), 10u);
        // The logged retry count goes down, so both ends, 9 and 0, are checked.
        EXPECT_TRUE(logged("reties: 9"));
        EXPECT_TRUE(logged("reties: 0"));
        // Only "first" exists: the unpack stopped before "after".
        EXPECT_EQ(card_tree(storage, "/ext/retry"), (Tree{{"first", "1"}}));
        card_remove_tree(storage, "/ext/retry");
    });
}

bool record_progress(const char*, bool, void* context) {
    FilterLog* log = static_cast<FilterLog*>(context);
    // Starts at -1, so a query that leaves a value unset shows in the recorded pair; it returns
    // true so every entry is unpacked.
    int32_t processed = -1;
    int32_t total = -1;
    EXPECT_TRUE(tar_archive_get_read_progress(log->archive, &processed, &total));
    log->progress.emplace_back(processed, total);
    return true;
}

// Progress is the archive file's position against its size, in compressed
// bytes for a compressed archive; an archive open for writing has none.
TEST(TarArchiveTest, ReadProgress) {
    HostArchives host;
    Tree tree;
    // 20 files of 30000 mixed bytes, each seeded by its index, so entries are spread through an
    // archive of about 600 KB.
    for(int i = 0; i < 20; i++) tree["f" + std::to_string(i)] = to_string(mixed_data(30000, (uint32_t)i));
    const Bytes tar = host.tar(tree, "gnu", false);

    toolbox_card::run([&](Storage* storage) {
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/progress"));
        for(Packing packing : {Packing::Plain, Packing::Gzip, Packing::Heatshrink}) {
            SCOPED_TRACE(packing_name(packing));
            const Bytes archive = pack(tar, packing);
            ASSERT_TRUE(card_write(storage, "/ext/progress.tar", archive));
            FilterLog log;
            log.archive = tar_archive_alloc(storage);
            ASSERT_TRUE(tar_archive_open(log.archive, "/ext/progress.tar", packing_mode(packing)));
            tar_archive_set_file_callback(log.archive, record_progress, &log);
            ASSERT_TRUE(tar_archive_unpack_to(log.archive, "/ext/progress", nullptr));
            // The tree has no folders, so there is exactly one callback per file.
            ASSERT_EQ(log.progress.size(), 20u);
            for(size_t i = 0; i < log.progress.size(); i++) {
                // The total is the size of the card file, so for gzip and heatshrink it counts
                // compressed bytes.
                EXPECT_EQ(log.progress[i].second, (int32_t)archive.size());
                EXPECT_LE(log.progress[i].first, (int32_t)archive.size());
                if(i > 0) {
                    EXPECT_GE(log.progress[i].first, log.progress[i - 1].first);
                }
            }
            // Past the middle of the archive by the second half of the entries.
            EXPECT_GT(log.progress[15].first, (int32_t)archive.size() / 2);
            int32_t processed = -1;
            // Null output pointers are accepted.
            EXPECT_TRUE(tar_archive_get_read_progress(log.archive, &processed, nullptr));
            EXPECT_TRUE(tar_archive_get_read_progress(log.archive, nullptr, nullptr));
            tar_archive_free(log.archive);
        }
        card_remove_tree(storage, "/ext/progress");

        TarArchive* archive = tar_archive_alloc(storage);
        int32_t processed = 0;
        int32_t total = 0;
        // Before any open there is no progress. An archive open for writing has none either, and
        // that open creates the file.
        EXPECT_FALSE(tar_archive_get_read_progress(archive, &processed, &total));
        ASSERT_TRUE(tar_archive_open(archive, "/ext/written.tar", TarOpenModeWrite));
        EXPECT_FALSE(tar_archive_get_read_progress(archive, &processed, &total));
        tar_archive_free(archive);
        EXPECT_TRUE(toolbox_card::exists(storage, "/ext/written.tar"));
    });
}

// Damaged and cut archives fail the unpack without a crash. Files before
// the damage stay; a file cut short holds only bytes of the archive (a
// partly filled block is an error, never data).
TEST(TarArchiveTest, DamagedArchives) {
    const Bytes first = mixed_data(3000, 21);
    const Bytes second = noise_data(40000, 22);
    Bytes good;
    for(const Bytes& entry : {ustar_entry("first", '0', first), ustar_entry("second", '0', second), ustar_end()}) {
        good.insert(good.end(), entry.begin(), entry.end());
    }
    // 3000 bytes round up to 6 data blocks (3072), so the second header starts at 3584 and its
    // data at 4096.
    const size_t second_data = 512 + 3072 + 512; // offset of the second file's data

    enum class Second { Absent, Prefix, Whole };
    struct Case {
        const char* name;
        Bytes tar; // before packing
        bool cut_packed; // the compressed form cut to two thirds
        Second second; // what becomes of the second file
    };
    Bytes bad_checksum = good;
    // Offset 148 of the second header is its checksum field; flipping one bit makes the stored sum
    // disagree.
    bad_checksum[second_data - 512 + 148] ^= 0x01;
    Bytes huge_size = good;
    {
        // Only the 512-byte header is replaced, so the second file's real data still follows a
        // header that claims far more. The unpack writes what is there, then fails at the end,
        // hence Prefix.
        Bytes header = ustar_entry("second", '0', {}, 07777777777);
        std::copy(header.begin(), header.begin() + 512, huge_size.begin() + (long)(second_data - 512));
    }
    Bytes skipped_huge = good;
    {
        // An entry of a type that is not extracted, whose data would reach
        // past the end: skipping it must not go past the archive.
        Bytes header = ustar_entry("second", 'V', {}, 07777777777);
        std::copy(header.begin(), header.begin() + 512, skipped_huge.begin() + (long)(second_data - 512));
    }
    const Case cases[] = {
        {"bad checksum", bad_checksum, false, Second::Absent},
        {"size past the end", huge_size, false, Second::Prefix},
        {"skipped entry past the end", skipped_huge, false, Second::Absent},
        {"cut in the middle of a data block", Bytes(good.begin(), good.begin() + (long)second_data + 20100), false,
         Second::Prefix},
        {"cut in the middle of the end block", Bytes(good.begin(), good.end() - 1024 + 100), false, Second::Whole},
        {"packed form cut", good, true, Second::Prefix},
    };

    toolbox_card::run([&](Storage* storage) {
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/damaged"));
        for(const Case& c : cases) {
            for(Packing packing : {Packing::Plain, Packing::Gzip, Packing::Heatshrink}) {
                // Cutting the packed form only makes sense for compressed archives.
                if(c.cut_packed && packing == Packing::Plain) continue;
                SCOPED_TRACE(std::string(c.name) + ", " + packing_name(packing));
                Bytes archive = pack(c.tar, packing);
                if(c.cut_packed) archive.resize(archive.size() * 2 / 3);
                ASSERT_TRUE(card_write(storage, "/ext/damaged.tar", archive));
                EXPECT_FALSE(unpack(storage, "/ext/damaged.tar", packing_mode(packing), "/ext/damaged"));
                Tree result = card_tree(storage, "/ext/damaged");
                // The first file must be whole in every case.
                EXPECT_EQ(result["first"], to_string(first));
                switch(c.second) {
                case Second::Absent:
                    EXPECT_EQ(result.count("second"), 0u);
                    break;
                case Second::Prefix: {
                    ASSERT_EQ(result.count("second"), 1u);
                    const std::string& got = result["second"];
                    EXPECT_LT(got.size(), second.size());
                    // The second file, where present, must be shorter than the original and match
                    // its start byte for byte.
                    EXPECT_EQ(got, to_string(second).substr(0, got.size()));
                    break;
                }
                case Second::Whole:
                    EXPECT_EQ(result["second"], to_string(second));
                    break;
                }
                // Cleared and made again after every case and packing, so results never carry
                // over.
                card_remove_tree(storage, "/ext/damaged");
                ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/damaged"));
            }
        }
    });
}

// The walk ends at the end-of-archive blocks; a gzip archive is then read
// to the end of its stream, where the trailer's CRC-32 and length must
// match the data. In stored deflate blocks a flipped byte still decodes,
// into wrong data that only the trailer reveals.
TEST(TarArchiveTest, GzipTrailerIsChecked) {
    const Bytes first = mixed_data(3000, 31);
    const Bytes second = noise_data(40000, 32);
    Bytes tar;
    for(const Bytes& entry : {ustar_entry("first", '0', first), ustar_entry("second", '0', second), ustar_end()}) {
        tar.insert(tar.end(), entry.begin(), entry.end());
    }
    // A gzip file of stored deflate blocks (level 0).
    Bytes good(tar.size() + 1024);
    {
        z_stream zs = {};
        // Level 0 writes stored blocks; windowBits 15 + 16 makes zlib write a gzip header and
        // trailer in place of its own.
        ASSERT_EQ(deflateInit2(&zs, 0, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
        zs.next_in = const_cast<Bytef*>(tar.data());
        zs.avail_in = (uInt)tar.size();
        zs.next_out = good.data();
        zs.avail_out = (uInt)good.size();
        // A single Z_FINISH call reaches Z_STREAM_END only when the whole output fits, which
        // confirms the buffer was large enough.
        ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
        good.resize(zs.total_out);
        deflateEnd(&zs);
    }
    Bytes payload = good;
    {
        // Sixteen bytes of the second file can be found in the gzip file only because stored
        // blocks copy the data unchanged. Flipping bit 0x40 of the first changes the data but not
        // the block framing.
        const auto at = std::search(payload.begin(), payload.end(), second.begin() + 20000, second.begin() + 20016);
        ASSERT_NE(at, payload.end());
        *at ^= 0x40;
    }
    Bytes crc = good;
    crc[crc.size() - 8] ^= 0x01; // the trailer: CRC-32, then the length
    Bytes length = good;
    // The length field takes the last 4 bytes, least significant byte first.
    length[length.size() - 4] ^= 0x01;
    // The same file with the 8-byte trailer left off.
    const Bytes no_trailer(good.begin(), good.end() - 8);

    struct Case {
        const char* name;
        Bytes gz;
        bool unpacked;
    };
    const Case cases[] = {
        {"intact", good, true},
        {"corrupted payload", payload, false},
        {"corrupted CRC", crc, false},
        {"corrupted length", length, false},
        {"trailer missing", no_trailer, false},
    };
    toolbox_card::run([&](Storage* storage) {
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/trailer"));
            ASSERT_TRUE(card_write(storage, "/ext/trailer.tar.gz", c.gz));
            log_clear();
            EXPECT_EQ(unpack(storage, "/ext/trailer.tar.gz", TarOpenModeReadGzip, "/ext/trailer"), c.unpacked);
            // The message must appear exactly when the unpack fails.
            EXPECT_EQ(logged("Unpacking '/ext/trailer' failed: the compressed archive does not end with a matching "
                             "check value"),
                      !c.unpacked);
            // Both entries were written before the end was reached.
            Tree result = card_tree(storage, "/ext/trailer");
            EXPECT_EQ(result["first"], to_string(first));
            // The second entry exists in every case, including the corrupted payload, because the
            // trailer is checked only after the end blocks.
            EXPECT_EQ(result.count("second"), 1u);
            card_remove_tree(storage, "/ext/trailer");
        }
    });
}

using TarArchiveDeathTest = testing::Test;

TEST_F(TarArchiveDeathTest, OpeningTwiceIsFatal) {
    // Runs the whole card session in the child process; the second open of an open archive must
    // end that process with code 3 and "tarn_check failed" on stderr.
    EXPECT_EXIT(toolbox_card::run([](Storage* storage) {
                    toolbox_card::write_file(storage, "/ext/twice.tar", std::string(1024, '\0'));
                    TarArchive* archive = tar_archive_alloc(storage);
                    tar_archive_open(archive, "/ext/twice.tar", TarOpenModeRead);
                    tar_archive_open(archive, "/ext/twice.tar", TarOpenModeRead);
                }),
                testing::ExitedWithCode(3), "tarn_check failed");
}

} // namespace
