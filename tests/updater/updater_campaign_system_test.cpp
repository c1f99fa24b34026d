// The firmware against damaged cards and packages: a fixed, seeded set of
// byte flips in the card's structures (partition table, boot sectors, FAT,
// allocation bitmap, up-case table, directories) on exFAT and FAT16 main
// volumes, in the package's files (manifest, DfuSe file, SiWx917 images,
// resource archive) and in the card's own files (old Manifest, pointer and
// session files). The whole simulator boots on each card. Every run must
// end with the update installed and correct or on the error screen: never
// in a hang, a crash, a sanitizer report, or with wrong data installed.

#include "tests/updater/support/updater_scenario.h"
#include "tests/updater/support/ustar_writer.h"

#include <map>

using namespace updater_scenario;

namespace {

constexpr uint32_t kSeed = 27;
// Host seconds a run may take before it counts as hung (a sound run takes
// well under one); device seconds before the power is cut for the same
// reason (a sound run, retries included, takes a few minutes at most).
constexpr unsigned kRunTimeoutS = 60;
constexpr const char* kDeviceTimeLimitS = "900";

struct Region {
    uint64_t at = 0;
    uint64_t size = 0;
};

// Where things lie on a card image, read from its own structures.
struct Layout {
    uint64_t bkp = 0; // first byte of /bkp
    uint64_t ext = 0; // first byte of /ext
    bool exfat = false;
    Region fat;           // the first FAT
    uint64_t heap = 0;    // cluster 2
    uint32_t cluster = 0; // bytes per cluster
    Region root;          // root directory (its first cluster on exFAT)
    Region bitmap;        // exFAT: allocation bitmap
    Region upcase;        // exFAT: up-case table

    uint64_t cluster_at(uint64_t n) const {
        return heap + (n - 2) * cluster;
    }
    uint64_t cluster_of(uint64_t offset) const {
        return (offset - heap) / cluster + 2;
    }
};

std::string read_at(const fs::path& image, uint64_t at, size_t size) {
    std::ifstream in(image, std::ios::binary);
    in.seekg(std::streamoff(at));
    std::string bytes(size, '\0');
    in.read(bytes.data(), std::streamsize(size));
    bytes.resize(size_t(in.gcount()));
    return bytes;
}

uint64_t le(const std::string& bytes, size_t at, int n) {
    uint64_t v = 0;
    for(int i = n - 1; i >= 0; i--) v = v << 8 | uint8_t(bytes[at + i]);
    return v;
}

Layout read_layout(const fs::path& image) {
    Layout l;
    l.bkp = partition_offset(image, 0);
    l.ext = partition_offset(image, 1);
    const std::string boot = read_at(image, l.ext, 512);
    l.exfat = boot.compare(3, 8, "EXFAT   ") == 0;
    if(l.exfat) {
        const uint32_t sector = 1u << uint8_t(boot[0x6C]);
        l.cluster = sector << uint8_t(boot[0x6D]);
        l.fat = {l.ext + le(boot, 0x50, 4) * sector, le(boot, 0x54, 4) * sector};
        l.heap = l.ext + le(boot, 0x58, 4) * sector;
        l.root = {l.cluster_at(le(boot, 0x60, 4)), l.cluster};
        const std::string root = read_at(image, l.root.at, l.cluster);
        for(size_t e = 0; e + 32 <= root.size(); e += 32) {
            const Region found = {l.cluster_at(le(root, e + 20, 4)), le(root, e + 24, 8)};
            if(uint8_t(root[e]) == 0x81) l.bitmap = found;
            if(uint8_t(root[e]) == 0x82) l.upcase = found;
        }
    } else {
        const uint32_t sector = uint32_t(le(boot, 0x0B, 2));
        l.cluster = sector * uint8_t(boot[0x0D]);
        const uint64_t fat_bytes = le(boot, 0x16, 2) * sector;
        l.fat = {l.ext + le(boot, 0x0E, 2) * sector, fat_bytes};
        l.root = {l.fat.at + uint8_t(boot[0x10]) * fat_bytes, le(boot, 0x11, 2) * 32};
        l.heap = l.root.at + l.root.size;
    }
    return l;
}

enum class Volume { Exfat, Fat16 };

const char* volume_name(Volume v) {
    return v == Volume::Exfat ? "exFAT" : "FAT16";
}

class UpdaterCampaign : public UpdaterSystem {
public:
    void SetUp() override {
        UpdaterSystem::SetUp();
        firmware_ = {{kFlashBase, random_bytes(16 * 1024, 11)}};
        radio_ = random_bytes(12 * 1024 + 3, 12);
        app_ = random_bytes(8 * 1024 + 1, 13);
        const Bytes icon = random_bytes(3000, 14);
        const Bytes font = random_bytes(20000, 15);
        resources_ = {
            {"apps_assets/updater/images/icon.bin", std::string(icon.begin(), icon.end())},
            {"apps_data/notes/readme.txt", "new resources\n"},
            {"fonts/font.bin", std::string(font.begin(), font.end())},
        };
        old_resources_ = {
            {"old_assets/readme.txt", "old text"},
            {"apps_assets/updater/images/icon.bin", "previous icon"},
        };
    }

    // One card per volume kind: exFAT as vantree-pkg makes it, and a FAT16
    // main volume that mkfs.fat and mtools made, with the same files.
    void make_base_cards() {
        build_package();
        make_card();
        fs::rename(path("card.img"), base(Volume::Exfat));

        const fs::path fat = base(Volume::Fat16);
        const uint64_t size = fs::file_size(base(Volume::Exfat));
        ASSERT_TRUE(sh("truncate -s " + std::to_string(size) + " '" + fat.string() + "' && '" VANTREE_SD_PATH "' '" +
                       fat.string() + "' fdisk > /dev/null && '" VANTREE_SD_PATH "' '" + fat.string() +
                       "' format /bkp > /dev/null"));
        const uint64_t ext = partition_offset(fat, 1);
        const std::string mbr = read_at(fat, 0, 512);
        const uint64_t ext_size = le(mbr, 446 + 16 + 12, 4) * 512;
        const std::string vol = path("ext.vol").string();
        std::string fill = "truncate -s " + std::to_string(ext_size) + " '" + vol + "' && mkfs.fat -F 16 -n VANTREE '" +
                           vol + "' > /dev/null && export MTOOLS_SKIP_CHECK=1 && mmd -i '" + vol +
                           "' ::/update ::/update/pkg";
        for(const auto& entry : fs::directory_iterator(path("pkg"))) {
            fill += " && mcopy -i '" + vol + "' '" + entry.path().string() + "' ::/update/pkg/";
        }
        spill(path("pointer.txt"), "/ext/update/pkg/update.json");
        spill(path("old_manifest"), read_card_file(base(Volume::Exfat), "/ext/Manifest"));
        fill += " && mcopy -i '" + vol + "' '" + path("pointer.txt").string() + "' ::/.sys_update.txt";
        fill += " && mcopy -i '" + vol + "' '" + path("old_manifest").string() + "' ::/Manifest";
        fill += " && mcopy -s -i '" + vol + "' '" + path("in/old").string() + "'/* ::/";
        fill += " && dd if='" + vol + "' of='" + fat.string() + "' bs=1M seek=" + std::to_string(ext >> 20) +
                " conv=notrunc,sparse status=none";
        ASSERT_EQ(ext % (1 << 20), 0u);
        ASSERT_TRUE(sh(fill)) << fill;
        for(Volume v : {Volume::Exfat, Volume::Fat16}) {
            layout_[v] = read_layout(base(v));
            ASSERT_EQ(layout_[v].exfat, v == Volume::Exfat);
        }
    }

    fs::path base(Volume v) const {
        return path(std::string("base-") + volume_name(v) + ".img");
    }

    static bool sh(const std::string& command) {
        return std::system(command.c_str()) == 0;
    }

    std::string read_card_file(const fs::path& image, const std::string& card_path) {
        SimRun run = run_program({VANTREE_SD_PATH, image.string(), "cat", card_path}, path("."));
        return run.status == 0 ? run.out : "<unreadable>";
    }

    // Where the bytes of `content` from `offset` on lie in the main
    // volume's data area of the base card of `v`: found by as many of them
    // (from `size` on) as it takes to match one place only, since files
    // share text (the old Manifest and the new one in the archive).
    uint64_t locate(Volume v, const std::string& content, size_t offset = 0, size_t size = 64) {
        std::string& data = heap_[v];
        if(data.empty()) data = read_at(base(v), layout_[v].heap, 8u << 20);
        for(;; size *= 2) {
            const std::string needle = content.substr(offset, size);
            const size_t at = data.find(needle);
            if(at == std::string::npos) {
                ADD_FAILURE() << "not on the card: " << needle.substr(0, 16);
                return 0;
            }
            if(data.find(needle, at + 1) == std::string::npos) return layout_[v].heap + at;
            if(offset + size >= content.size()) {
                ADD_FAILURE() << "on the card more than once: " << needle.substr(0, 16);
                return 0;
            }
        }
    }

    std::string package_file(const std::string& name) {
        return slurp(path("pkg") / name);
    }

    Layout& layout(Volume v) {
        return layout_[v];
    }

private:
    std::map<Volume, Layout> layout_;
    std::map<Volume, std::string> heap_;
};

// One damaged card: what was done to it, for the report of a failure.
struct Damage {
    std::string what;
    Volume volume;
    std::function<void(UpdaterCampaign*, std::mt19937&)> apply; // on path("card.img")
};

// XORs one byte in `region` of the case's card with a non-zero mask.
void flip(UpdaterCampaign* t, std::mt19937& rng, Region region) {
    ASSERT_GT(region.size, 0u);
    const uint64_t at = region.at + rng() % region.size;
    std::string byte = read_at(t->path("card.img"), at, 1);
    byte[0] = char(uint8_t(byte[0]) ^ uint8_t(1 + rng() % 255));
    patch_file(t->path("card.img"), at, byte);
}

} // namespace

TEST_F(UpdaterCampaign, DamagedCardsAndPackagesEndInstalledAndCorrectOrOnTheErrorScreen) {
    make_base_cards();
    if(HasFatalFailure()) return;

    // Damage in the card's structures, on both kinds of main volume.
    std::vector<Damage> damages;
    for(Volume v : {Volume::Exfat, Volume::Fat16}) {
        auto region = [v](Region (*pick)(UpdaterCampaign*, Volume)) {
            return [v, pick](UpdaterCampaign* t, std::mt19937& rng) { flip(t, rng, pick(t, v)); };
        };
        const std::string kind = volume_name(v);
        for(int i = 0; i < 2; i++) {
            damages.push_back({kind + ": partition table", v, region([](UpdaterCampaign*, Volume) {
                                   return Region{446, 64};
                               })});
            damages.push_back({kind + ": /ext boot sector", v, region([](UpdaterCampaign* t, Volume w) {
                                   return Region{t->layout(w).ext, 512};
                               })});
            damages.push_back({kind + ": FAT", v, region([](UpdaterCampaign* t, Volume w) {
                                   return Region{t->layout(w).fat.at, std::min<uint64_t>(t->layout(w).fat.size, 512)};
                               })});
            damages.push_back({kind + ": root directory", v, region([](UpdaterCampaign* t, Volume w) {
                                   return Region{t->layout(w).root.at, 512};
                               })});
            // The entries of the package's folder, found by the archive's
            // name (UTF-16 in exFAT's name entries and FAT's long names).
            damages.push_back({kind + ": package folder entries", v, region([](UpdaterCampaign* t, Volume w) {
                                   const std::string name = std::string("r\0e\0s\0o\0u\0", 10);
                                   const uint64_t at = t->locate(w, name, 0, name.size()) & ~uint64_t(31);
                                   return Region{at - 64, 128};
                               })});
            if(v == Volume::Exfat) {
                damages.push_back({kind + ": allocation bitmap", v, region([](UpdaterCampaign* t, Volume w) {
                                       return Region{t->layout(w).bitmap.at,
                                                     std::min<uint64_t>(t->layout(w).bitmap.size, 64)};
                                   })});
            }
        }
        if(v == Volume::Exfat) {
            damages.push_back({kind + ": up-case table", v, region([](UpdaterCampaign* t, Volume w) {
                                   return t->layout(w).upcase;
                               })});
        }
        damages.push_back({kind + ": /bkp boot sector", v, region([](UpdaterCampaign* t, Volume w) {
                               return Region{t->layout(w).bkp, 512};
                           })});
        // The clusters of the application image marked free: the session
        // file the device writes first lands on them.
        damages.push_back({kind + ": application image's clusters freed", v,
                           [v](UpdaterCampaign* t, std::mt19937&) {
                               const Layout& l = t->layout(v);
                               const uint64_t first = l.cluster_of(t->locate(v, t->package_file("app.bin")));
                               const uint64_t count = (t->app_.size() + l.cluster - 1) / l.cluster;
                               for(uint64_t c = first; c < first + count; c++) {
                                   if(l.exfat) {
                                       const uint64_t at = l.bitmap.at + (c - 2) / 8;
                                       std::string byte = read_at(t->path("card.img"), at, 1);
                                       byte[0] = char(uint8_t(byte[0]) & ~(1u << ((c - 2) % 8)));
                                       patch_file(t->path("card.img"), at, byte);
                                   } else {
                                       patch_file(t->path("card.img"), l.fat.at + 2 * c, std::string(2, '\0'));
                                   }
                               }
                           }});
    }

    // Damage in the files, on the exFAT card.
    auto in_file = [](const std::string& name, size_t from, size_t span) {
        return [=](UpdaterCampaign* t, std::mt19937& rng) {
            const std::string content = name == "Manifest" ? slurp(t->path("old_manifest")) : t->package_file(name);
            const size_t offset = from + rng() % std::min(span, content.size() - from);
            // Located by the bytes around the one to change, wherever the
            // file's clusters lie.
            const size_t start = std::min(offset, content.size() - std::min<size_t>(content.size(), 32));
            const uint64_t at = t->locate(Volume::Exfat, content, start, 32) + (offset - start);
            flip(t, rng, Region{at, 1});
        };
    };
    auto card_put_random = [](const char* card_path) {
        return [=](UpdaterCampaign* t, std::mt19937& rng) {
            std::string junk(1 + rng() % 300, '\0');
            for(char& c : junk) c = char(rng());
            t->card_put(junk, card_path);
        };
    };
    const std::string tar = package_file("resources.tar");
    const size_t font_data = tar.find(resources_[2].second.substr(0, 64));
    ASSERT_NE(font_data, std::string::npos);
    const std::vector<Damage> file_damages = {
        {"update.json", Volume::Exfat, in_file("update.json", 0, 4096)},
        {"update.json", Volume::Exfat, in_file("update.json", 0, 4096)},
        {"firmware.dfu", Volume::Exfat, in_file("firmware.dfu", 0, 1 << 20)},
        {"radio.bin", Volume::Exfat, in_file("radio.bin", 0, 1 << 20)},
        {"app.bin", Volume::Exfat, in_file("app.bin", 0, 1 << 20)},
        {"resources.tar: the Manifest entry's header", Volume::Exfat, in_file("resources.tar", 0, 512)},
        {"resources.tar: the Manifest's text", Volume::Exfat, in_file("resources.tar", 512, 400)},
        {"resources.tar: a resource file's data", Volume::Exfat, in_file("resources.tar", font_data, 20000)},
        {"the old resources' Manifest", Volume::Exfat, in_file("Manifest", 0, 4096)},
        {"a session file of random bytes", Volume::Exfat, card_put_random("/ext/.update_session.json")},
        {"a pointer file of random bytes", Volume::Exfat, card_put_random("/ext/.sys_update.txt")},
        {"an archive holding only an entry naming itself", Volume::Exfat,
         [](UpdaterCampaign* t, std::mt19937&) {
             t->card_put(ustar_writer::archive({{"update/pkg/resources.tar", "x"}}),
                         t->card_package() + "/resources.tar");
         }},
    };
    damages.insert(damages.end(), file_damages.begin(), file_damages.end());

    // UPDATER_CAMPAIGN_CASE=N runs case N alone and prints its log.
    const char* only = std::getenv("UPDATER_CAMPAIGN_CASE");
    std::map<std::string, int> outcomes;
    for(size_t index = 0; index < damages.size(); index++) {
        if(only && std::to_string(index) != only) continue;
        const Damage& d = damages[index];
        std::mt19937 rng(kSeed * 1000 + uint32_t(index));
        SCOPED_TRACE(testing::Message() << "case " << index << ": " << d.what << " (seed " << kSeed * 1000 + index
                                        << ")");
        fs::remove(path("card.img"));
        ASSERT_TRUE(sh("cp --sparse=always '" + base(d.volume).string() + "' '" + path("card.img").string() + "'"));
        fs::remove(path("flash.bin"));
        fs::remove_all(path("received"));
        d.apply(this, rng);
        if(HasFatalFailure()) return;

        fs::create_directories(path("received"));
        fs::create_directories(path("sim"));
        SimRun run = run_program({VANTREE_SIM_PATH, "--sd", path("card.img"), "--flash", path("flash.bin"),
                                  "--siwx917-save", path("received"), "--idle-exit", "5", "--power-cut",
                                  kDeviceTimeLimitS},
                                 path("sim"), kRunTimeoutS);
        for(const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error:", "[CRASH]"}) {
            EXPECT_EQ((run.out + run.err).find(report), std::string::npos) << report << "\n" << run.err << run.out;
        }
        // Whatever the end, an image the co-processor installed is the
        // package's.
        for(const std::string& name : received()) {
            if(name.find("-installed") == std::string::npos) continue;
            const Bytes& expected = name.find("-nwp-") != std::string::npos ? radio_ : app_;
            EXPECT_TRUE(received_image(name) == expected) << name << " is not the package's image";
        }

        std::string outcome;
        if(run.status == 0) {
            outcome = "installed";
            EXPECT_NE(run.err.find("device reset"), std::string::npos) << run.err;
            // Installed means everything the card's manifest names, as packed.
            const std::string json = read_card_file(path("card.img"), card_package() + "/update.json");
            if(json.find("\"updater_dfu\"") != std::string::npos) {
                EXPECT_TRUE(firmware_in_flash());
            }
            for(const char* kind : {"nwp", "mcu"}) {
                const char* key = kind == std::string("nwp") ? "\"updater_sil_radio_fw\"" : "\"updater_sil_fw\"";
                if(json.find(key) == std::string::npos) continue;
                const std::vector<std::string> got = received();
                EXPECT_TRUE(std::any_of(got.begin(), got.end(), [&](const std::string& n) {
                    return n.find(std::string("-") + kind + "-") != std::string::npos &&
                           n.find("-installed") != std::string::npos;
                })) << kind << " not installed";
            }
            if(json.find("\"updater_resources\"") != std::string::npos) {
                for(const auto& [name, content] : resources_) {
                    EXPECT_TRUE(read_card_file(path("card.img"), "/ext/" + name) == content) << name << " differs";
                }
            }
            EXPECT_EQ(read_card_file(path("card.img"), "/ext/.update_session.json"), "<unreadable>");
        } else {
            // The error screen, and nothing after it: anything else is a
            // hang (idle with no failure shown), a crash or a run cut short.
            EXPECT_EQ(run.status, 1) << "status " << run.status << "\n" << run.err << "\n" << run.out;
            outcome = failure_shown(run.out);
            EXPECT_FALSE(outcome.empty()) << "ended without the error screen:\n" << run.out;
            std::vector<std::string> shown = lines_matching(run.out, "\\[UpdateExecutor\\] ");
            if(!shown.empty()) {
                EXPECT_NE(shown.back().find("Update failed: "), std::string::npos) << shown.back();
            }
            outcome = "error screen: " + outcome.substr(0, outcome.find(" #["));
        }
        if(only) std::printf("%s\n%s\n", run.out.c_str(), run.err.c_str());
        outcomes[outcome]++;
        std::printf("case %2zu %-48s %s\n", index, d.what.c_str(), outcome.c_str());
    }
    std::printf("%zu runs:", damages.size());
    for(const auto& [outcome, count] : outcomes) std::printf(" %d %s;", count, outcome.c_str());
    std::printf("\n");
}
