// The update screens as the simulator's back panel shows them (--screens):
// the last picture of a run that fails on another board and of a run that
// installs everything, against the reference pictures in tests/gui/frames
// (UPDATER_UPDATE_FRAMES=1 writes them; look at each before committing).

#include "tests/updater/support/updater_scenario.h"

#include <spng.h>

#include <cstdlib>

using namespace updater_scenario;

namespace {

// The newest native picture of the back panel in `dir`, as grey bytes.
bool last_back_picture(const fs::path& dir, std::string* png_name, std::vector<uint8_t>* grey, int* w, int* h) {
    // Pictures are taken to be newest last when their names are sorted as strings; names
    // containing "-seen" are skipped.
    std::vector<std::string> names;
    for(const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename();
        if(name.rfind("back-", 0) == 0 && name.find("-seen") == std::string::npos) names.push_back(name);
    }
    // With no such picture the outputs are left untouched and the caller sees false.
    if(names.empty()) return false;
    std::sort(names.begin(), names.end());
    *png_name = names.back();
    const std::string bytes = slurp(dir / names.back());
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, bytes.data(), bytes.size());
    struct spng_ihdr ihdr;
    // Each decode step runs only if the ones before it succeeded, and the context is freed either
    // way.
    bool ok = spng_get_ihdr(ctx, &ihdr) == 0;
    size_t size = 0;
    // SPNG_FMT_G8 asks for one grey byte per pixel, so `size` is width times height, e.g. 4 bytes
    // for a 2 by 2 picture.
    ok = ok && spng_decoded_image_size(ctx, SPNG_FMT_G8, &size) == 0;
    grey->resize(size);
    ok = ok && spng_decode_image(ctx, grey->data(), size, SPNG_FMT_G8, 0) == 0;
    spng_ctx_free(ctx);
    *w = (int)ihdr.width;
    *h = (int)ihdr.height;
    return ok;
}

void expect_reference(const fs::path& screens, const std::string& name) {
    std::string newest;
    std::vector<uint8_t> shown;
    int w = 0, h = 0;
    ASSERT_TRUE(last_back_picture(screens, &newest, &shown, &w, &h)) << "no pictures in " << screens;
    const fs::path reference = fs::path(GUI_FRAMES_DIR) / (name + ".png");
    // With UPDATER_UPDATE_FRAMES set to any value, the newest picture replaces the reference and
    // nothing is compared.
    if(std::getenv("UPDATER_UPDATE_FRAMES")) {
        fs::copy_file(screens / newest, reference, fs::copy_options::overwrite_existing);
        return;
    }
    std::vector<uint8_t> expected;
    int ew = 0, eh = 0;
    std::string ignored;
    // The reference is copied under a "back-" name into a scratch folder named after the process
    // id, so it is decoded by the same function as the run's picture.
    fs::path tmp = fs::temp_directory_path() / ("vantree-ref-" + std::to_string(getpid()));
    fs::create_directories(tmp);
    fs::copy_file(reference, tmp / "back-000000.000000.png", fs::copy_options::overwrite_existing);
    ASSERT_TRUE(last_back_picture(tmp, &ignored, &expected, &ew, &eh)) << reference;
    fs::remove_all(tmp);
    // The sizes must match first, because the loop below indexes `expected` by the length of
    // `shown`.
    ASSERT_EQ(w, ew);
    ASSERT_EQ(h, eh);
    size_t differing = 0;
    // Counts the grey bytes that differ, so a single changed pixel fails.
    for(size_t i = 0; i < shown.size(); i++) differing += shown[i] != expected[i];
    EXPECT_EQ(differing, 0u) << name << ": " << screens / newest << " differs from " << reference;
}

} // namespace

TEST_F(UpdaterSystem, TheBackPanelShowsTheFailAndSuccessScreens) {
    build_package();
    make_card("{\"do_update_917_firmware\": true}");
    fs::create_directories(path("fail_screens"));
    fs::create_directories(path("success_screens"));
    // A run with --hw-target 3 must end with status 1, and the last picture is then the fail
    // screen.
    SimRun failed = simulate({"--hw-target", "3", "--screens", path("fail_screens")});
    EXPECT_EQ(failed.status, 1) << failed.err;
    expect_reference(path("fail_screens"), "system_fail_wrong_hw_back");

    // A deleted flash file and a new card give the second run a fresh start instead of the failed
    // run's state.
    fs::remove(path("flash.bin"));
    make_card();
    SimRun installed = simulate({"--screens", path("success_screens")});
    expect_success(installed);
    expect_reference(path("success_screens"), "system_success_back");
}
