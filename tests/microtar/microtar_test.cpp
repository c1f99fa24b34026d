// Tar walker: archives made by GNU tar in every format it writes, damaged and
// cut archives, and the promises a forward-only stream relies on.
#include "lib/microtar/microtar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// The archive in memory, with a log of where the walker seeks.
struct MemoryStream {
    explicit MemoryStream(Bytes bytes = {})
        : data(std::move(bytes)) {
    }
    Bytes data;
    size_t pos = 0;
    std::vector<uint32_t> seeks;
    int closes = 0;
};

int mem_read(void* stream, void* out, uint32_t size) {
    auto* m = static_cast<MemoryStream*>(stream);
    if(m->pos + size > m->data.size()) return MTAR_EREADFAIL;
    memcpy(out, m->data.data() + m->pos, size);
    m->pos += size;
    return static_cast<int>(size);
}

int mem_seek(void* stream, uint32_t offset) {
    auto* m = static_cast<MemoryStream*>(stream);
    m->seeks.push_back(offset);
    // Like a file opened for reading: the position never goes past the end.
    m->pos = std::min<size_t>(offset, m->data.size());
    return 0;
}

int mem_close(void* stream) {
    static_cast<MemoryStream*>(stream)->closes++;
    return 0;
}

const mtar_ops kMemOps = {mem_read, nullptr, mem_seek, mem_close};

struct Entry {
    char type;
    std::string data; // contents for regular files, link target for links
};

// Walks `archive`, reading each entry's data in pieces of `piece` bytes.
int walk(MemoryStream& m, std::map<std::string, Entry>* entries, uint32_t piece = 1000,
         std::vector<std::string>* order = nullptr) {
    mtar_t tar;
    EXPECT_EQ(mtar_init(&tar, MTAR_READ, &kMemOps, &m), MTAR_ESUCCESS);
    struct Ctx {
        std::map<std::string, Entry>* entries;
        std::vector<std::string>* order;
        uint32_t piece;
    } ctx{entries, order, piece};
    int r = mtar_foreach(
        &tar,
        [](mtar_t* t, const mtar_header_t* h, void* c) -> int {
            auto* ctx = static_cast<Ctx*>(c);
            Entry e{h->type, {}};
            if(h->type == MTAR_TSYM) e.data = h->linkname;
            std::vector<char> buf(ctx->piece);
            while(!mtar_eof_data(t)) {
                int n = mtar_read_data(t, buf.data(), ctx->piece);
                if(n <= 0) return n < 0 ? n : -100;
                e.data.append(buf.data(), n);
            }
            if(e.data.size() != h->size && h->type != MTAR_TSYM) return -101;
            EXPECT_EQ(mtar_read_data(t, buf.data(), ctx->piece), 0);
            if(ctx->entries) (*ctx->entries)[h->name] = e;
            if(ctx->order) ctx->order->push_back(h->name);
            return 0;
        },
        &ctx);
    mtar_close(&tar);
    return r;
}

std::string random_text(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, ' ');
    for(auto& c : s) c = static_cast<char>('a' + rng() % 26);
    return s;
}

void write_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A small tree with the cases that matter: sizes around the block size, an
// empty file, a 100-byte name (fills its field, no NUL), a path too long for
// the name field, a symbolic link.
class GnuTarArchives : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::path(::testing::TempDir()) / ("microtar_" + std::to_string(::getpid()));
        fs::remove_all(root_);
        tree_ = root_ / "tree";
        files_["res/empty.bin"] = "";
        files_["res/one.txt"] = "x";
        files_["res/block.bin"] = random_text(512, 1);
        files_["res/block_plus.bin"] = random_text(513, 2);
        files_["res/big.bin"] = random_text(70000, 3);
        files_["res/" + std::string(96, 'n')] = "exactly one hundred bytes of name"; // "res/" + 96 = 100
        long_dir_ = "res/" + std::string(60, 'd') + "/" + std::string(50, 'e');
        files_[long_dir_ + "/" + std::string(40, 'f') + ".txt"] = "deep";
        for(auto& [name, content] : files_) write_file(tree_ / name, content);
        fs::create_symlink("one.txt", tree_ / "res/link");
    }

    void TearDown() override {
        fs::remove_all(root_);
    }

    Bytes make_archive(const std::string& options, const std::string& what = "res") {
        fs::path out = root_ / "out.tar";
        fs::remove(out);
        std::string cmd = "tar -C '" + tree_.string() + "' --sort=name --owner=0 --group=0 " + options +
                          " -cf '" + out.string() + "' " + what + " 2>/dev/null";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return read_file(out);
    }

    // Every file, directory and the link, as the walker should report them.
    std::map<std::string, Entry> expected() const {
        std::map<std::string, Entry> e;
        for(auto& [name, content] : files_) e[name] = {MTAR_TREG, content};
        for(const std::string& d : {std::string("res"), "res/" + std::string(60, 'd'), long_dir_}) e[d + "/"] = {MTAR_TDIR, ""};
        e["res/link"] = {MTAR_TSYM, "one.txt"};
        return e;
    }

    fs::path root_, tree_;
    std::string long_dir_;
    std::map<std::string, std::string> files_;
};

bool operator==(const Entry& a, const Entry& b) {
    return a.type == b.type && a.data == b.data;
}

void PrintTo(const Entry& e, std::ostream* os) {
    *os << "type " << e.type << ", " << e.data.size() << " bytes";
}

TEST_F(GnuTarArchives, EveryFormatWalksToTheSameEntries) {
    for(const char* format : {"ustar", "gnu", "oldgnu", "pax"}) {
        SCOPED_TRACE(format);
        MemoryStream m{make_archive(std::string("--format=") + format)};
        std::map<std::string, Entry> got;
        std::vector<std::string> order;
        ASSERT_EQ(walk(m, &got, 1000, &order), MTAR_ESUCCESS);
        EXPECT_EQ(got, expected());
        // Directories come before what they hold: unpacking relies on it.
        EXPECT_EQ(order.front(), "res/");

        // The walker never seeks backwards after its rewind.
        ASSERT_FALSE(m.seeks.empty());
        EXPECT_EQ(m.seeks.front(), 0u);
        EXPECT_TRUE(std::is_sorted(m.seeks.begin(), m.seeks.end()));
    }
}

TEST_F(GnuTarArchives, DataReadsInAnyPieceSize) {
    MemoryStream m{make_archive("--format=ustar")};
    for(uint32_t piece : {1u, 7u, 512u, 16384u}) {
        SCOPED_TRACE(piece);
        std::map<std::string, Entry> got;
        m.seeks.clear();
        ASSERT_EQ(walk(m, &got, piece), MTAR_ESUCCESS);
        EXPECT_EQ(got, expected());
        EXPECT_TRUE(std::is_sorted(m.seeks.begin(), m.seeks.end()));
    }
}

TEST_F(GnuTarArchives, SkippedDataIsPassedOver) {
    // A callback that reads nothing, or only part of an entry, must not
    // shift the next header.
    MemoryStream m{make_archive("--format=gnu")};
    mtar_t tar;
    ASSERT_EQ(mtar_init(&tar, MTAR_READ, &kMemOps, &m), MTAR_ESUCCESS);
    std::vector<std::string> names;
    int r = mtar_foreach(
        &tar,
        [](mtar_t* t, const mtar_header_t* h, void* c) -> int {
            static_cast<std::vector<std::string>*>(c)->push_back(h->name);
            char buf[100];
            if(h->size > 200) return mtar_read_data(t, buf, sizeof buf) == 100 ? 0 : -1;
            return 0;
        },
        &names);
    EXPECT_EQ(r, MTAR_ESUCCESS);
    EXPECT_EQ(names.size(), expected().size());
    EXPECT_TRUE(std::is_sorted(m.seeks.begin(), m.seeks.end()));
}

TEST_F(GnuTarArchives, LargeIdsAndOldDatesInBase256Fields) {
    // GNU tar stores values too large for octal in base 256.
    MemoryStream m{make_archive("--format=gnu --owner=x:3000000 --mtime=1950-06-01", "res/one.txt")};
    mtar_t tar;
    ASSERT_EQ(mtar_init(&tar, MTAR_READ, &kMemOps, &m), MTAR_ESUCCESS);
    mtar_header_t seen{};
    ASSERT_EQ(mtar_foreach(
                  &tar,
                  [](mtar_t*, const mtar_header_t* h, void* c) -> int {
                      *static_cast<mtar_header_t*>(c) = *h;
                      return 0;
                  },
                  &seen),
              MTAR_ESUCCESS);
    EXPECT_STREQ(seen.name, "res/one.txt");
    EXPECT_EQ(seen.owner, 3000000u);
    EXPECT_LT(seen.mtime, 0);
    EXPECT_EQ(seen.size, 1u);
}

TEST_F(GnuTarArchives, NamesOverTheLimitFailTheWalk) {
    std::string deep = "res/" + std::string(150, 'a') + "/" + std::string(150, 'b');
    write_file(tree_ / deep, "too deep");
    for(const char* format : {"gnu", "pax"}) {
        SCOPED_TRACE(format);
        MemoryStream m{make_archive(std::string("--format=") + format, deep)};
        EXPECT_EQ(walk(m, nullptr), MTAR_ENAMETOOLONG);
    }
}

TEST_F(GnuTarArchives, CallbackResultStopsTheWalk) {
    MemoryStream m{make_archive("--format=ustar")};
    mtar_t tar;
    ASSERT_EQ(mtar_init(&tar, MTAR_READ, &kMemOps, &m), MTAR_ESUCCESS);
    int calls = 0;
    int r = mtar_foreach(
        &tar, [](mtar_t*, const mtar_header_t*, void* c) -> int { return ++*static_cast<int*>(c) == 2 ? 42 : 0; },
        &calls);
    EXPECT_EQ(r, 42);
    EXPECT_EQ(calls, 2);
    // A second walk starts again from the first entry.
    std::string first;
    EXPECT_EQ(mtar_foreach(
                  &tar,
                  [](mtar_t*, const mtar_header_t* h, void* c) -> int {
                      *static_cast<std::string*>(c) = h->name;
                      return 7;
                  },
                  &first),
              7);
    EXPECT_EQ(first, "res/");
}

// Sets a numeric header field and recomputes the checksum, as a writer that
// means it would.
void set_field(Bytes& archive, size_t header, size_t offset, size_t len, const std::string& text) {
    memset(archive.data() + header + offset, 0, len);
    memcpy(archive.data() + header + offset, text.data(), std::min(len, text.size()));
    unsigned sum = 0;
    for(size_t i = 0; i < 512; i++) sum += (i >= 148 && i < 156) ? ' ' : archive[header + i];
    char chk[8];
    snprintf(chk, sizeof chk, "%06o", sum);
    memcpy(archive.data() + header + 148, chk, 7);
    archive[header + 155] = ' ';
}

TEST_F(GnuTarArchives, DamagedArchivesFailTheWalk) {
    const Bytes good = make_archive("--format=ustar", "res/one.txt res/block_plus.bin");
    // Layout: header 0, one.txt data 512, header 1024, 513 bytes data 1536..2560, end blocks.
    ASSERT_GE(good.size(), 3072u + 1024u);
    struct Case {
        const char* what;
        std::function<void(Bytes&)> damage;
        int expected;
    };
    const Case cases[] = {
        {"flipped name byte", [](Bytes& a) { a[1024 + 5] ^= 1; }, MTAR_EBADCHKSUM},
        {"blank checksum", [](Bytes& a) { memset(a.data() + 1024 + 148, 0, 8); }, MTAR_EBADCHKSUM},
        {"cut inside data", [](Bytes& a) { a.resize(2000); }, MTAR_EREADFAIL},
        {"cut inside a header", [](Bytes& a) { a.resize(1024 + 300); }, MTAR_EREADFAIL},
        {"no end block", [](Bytes& a) { a.resize(2560); }, MTAR_EREADFAIL},
        {"size past the end", [](Bytes& a) { set_field(a, 1024, 124, 12, "00000100000"); }, MTAR_EREADFAIL},
        {"size wraps the position", [](Bytes& a) { set_field(a, 1024, 124, 12, "37777777000"); }, MTAR_EBADHEADER},
        {"size over 32 bits", [](Bytes& a) { set_field(a, 1024, 124, 12, "77777777777"); }, MTAR_EBADHEADER},
        {"malformed octal", [](Bytes& a) { set_field(a, 1024, 124, 12, "0000012x"); }, MTAR_EBADHEADER},
        {"malformed mode", [](Bytes& a) { set_field(a, 0, 100, 8, "06-4"); }, MTAR_EBADHEADER},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryStream m{good};
        c.damage(m.data);
        EXPECT_EQ(walk(m, nullptr), c.expected);
    }
    MemoryStream intact{good};
    EXPECT_EQ(walk(intact, nullptr), MTAR_ESUCCESS);
}

TEST(Microtar, OpenCloseAndAccess) {
    MemoryStream m;
    mtar_t tar;
    const mtar_ops no_seek = {mem_read, nullptr, nullptr, nullptr};
    EXPECT_EQ(mtar_init(&tar, MTAR_READ, &no_seek, &m), MTAR_EFAILURE);
    EXPECT_EQ(mtar_init(&tar, MTAR_WRITE, &kMemOps, &m), MTAR_EFAILURE); // no write callback
    EXPECT_EQ(mtar_init(nullptr, MTAR_READ, &kMemOps, &m), MTAR_EFAILURE);

    const mtar_ops writable = {nullptr, [](void*, const void*, uint32_t size) { return static_cast<int>(size); },
                               nullptr, mem_close};
    ASSERT_EQ(mtar_init(&tar, MTAR_WRITE, &writable, &m), MTAR_ESUCCESS);
    EXPECT_TRUE(mtar_is_open(&tar));
    EXPECT_EQ(mtar_access_mode(&tar), MTAR_WRITE);
    EXPECT_EQ(mtar_foreach(&tar, [](mtar_t*, const mtar_header_t*, void*) { return 0; }, nullptr), MTAR_EFAILURE);
    EXPECT_EQ(mtar_close(&tar), MTAR_ESUCCESS);
    EXPECT_FALSE(mtar_is_open(&tar));
    EXPECT_EQ(mtar_close(&tar), MTAR_EFAILURE);
    EXPECT_EQ(m.closes, 1);
}

TEST(Microtar, EmptyArchiveEndsAtOnce) {
    MemoryStream m{Bytes(1024, 0)};
    std::map<std::string, Entry> got;
    EXPECT_EQ(walk(m, &got), MTAR_ESUCCESS);
    EXPECT_TRUE(got.empty());
    MemoryStream nothing;
    EXPECT_EQ(walk(nothing, nullptr), MTAR_EREADFAIL);
}

} // namespace
