#include "tests/gui/support/gui_harness.h"

#include "applications/services/back_display/back_display.h"
#include "applications/services/front_display/front_display_i.h"
#include "applications/services/power/power_service/power_i.h"
#include "core/record.h"
#include "core/thread.h"
#include "targets/host/models/ssd1320_model.h"
#include "targets/include/tarn_hal_bus.h"
#include "targets/include/tarn_hal_resources.h"
#include "targets/include/tarn_hal_spi.h"
#include "tests/storage/support/storage_harness.h"

#include <spng.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace gui_harness {

namespace {

Gui* gui = nullptr;
FrontDisplaySrv* front = nullptr;
TarnThread* gui_thread = nullptr;
Power* power = nullptr;

// The power service as the front display sees it: the battery is never
// ready, so the front panel stays unstarted and the service keeps the
// newest frame the GUI drew (last_frame) without driving the LED chips.
int32_t power_stand_in(void* context) {
    (void)context;
    while(true) {
        PowerMessage msg;
        if(tarn_message_queue_get(power->message_queue, &msg, TarnWaitForever) != TarnStatusOk) continue;
        if(msg.type == PowerMessageTypeIsBatteryReady) *msg.param_bool = false;
        if(msg.lock) tarn_event_flag_set(msg.lock, POWER_API_LOCK_FLAG);
    }
    return 0;
}

void start_service(const char* name, const char* appid, size_t stack, TarnThreadCallback entry,
                   TarnThread** out = nullptr) {
    TarnThread* thread = tarn_thread_alloc_ex(name, stack, entry, nullptr);
    tarn_thread_set_appid(thread, appid);
    tarn_thread_start(thread);
    if(out) *out = thread;
}

void start_services() {
    tarn_hal_bus_init_early();
    tarn_hal_resources_init_early();
    tarn_hal_spi_config_init_early();
    tarn_hal_spi_config_init();
    ssd1320_model::attach();
    ssd1320_model::set_frame_signal(true);
    power = static_cast<Power*>(calloc(1, sizeof(Power)));
    power->message_queue = tarn_message_queue_alloc(POWER_MESSAGE_QUEUE_SIZE, sizeof(PowerMessage));
    power->event_pubsub = tarn_pubsub_alloc();
    start_service("PowerSrv", "power_srv", 2048, power_stand_in);
    tarn_record_create(RECORD_POWER, power);
    start_service("BackDisplaySrv", "back_display", 4096, back_display_srv);
    start_service("FrontDisplaySrv", "front_display", 4096, front_display_srv);
    start_service("Gui", "gui", 8192, gui_srv, &gui_thread);
    gui = static_cast<Gui*>(tarn_record_open(RECORD_GUI));
    front = static_cast<FrontDisplaySrv*>(tarn_record_open(RECORD_FRONT_DISPLAY));
}

std::string frames_dir() {
    return GUI_FRAMES_DIR;
}

Picture enlarge(const Picture& p, int scale) {
    Picture e;
    e.w = p.w * scale;
    e.h = p.h * scale;
    e.channels = p.channels;
    e.px.resize((size_t)e.w * e.h * e.channels);
    for(int y = 0; y < e.h; y++) {
        for(int x = 0; x < e.w; x++) {
            for(int c = 0; c < p.channels; c++) {
                e.px[((size_t)y * e.w + x) * e.channels + c] =
                    p.px[((size_t)(y / scale) * p.w + x / scale) * p.channels + c];
            }
        }
    }
    return e;
}

// Stops the GUI's loop at the end of the program, so that nothing renders
// (or reads a file) while the storage and the runtime go down.
struct GuiEnvironment : testing::Environment {
    void TearDown() override {
        if(!gui) return;
        storage_harness::run([] {
            tarn_event_loop_stop(gui->event_loop);
            tarn_thread_join(gui_thread);
        });
    }
};

[[maybe_unused]] testing::Environment* const gui_environment =
    testing::AddGlobalTestEnvironment(new GuiEnvironment);

} // namespace

void run(const std::function<void(Gui* gui)>& body) {
    storage_harness::run_on_program_card([&](Storage*) {
        if(!gui) start_services();
        body(gui);
    });
}

void* gui_thread_id() {
    return tarn_thread_get_id(gui_thread);
}

void render(uint32_t ms) {
    storage_harness::sleep_ms(ms);
}

Picture front_picture() {
    Picture p{FRONT_DISPLAY_WIDTH, FRONT_DISPLAY_HEIGHT, 3, {}};
    p.px.resize(FRONT_DISPLAY_FRAME_SIZE);
    // Stored blue, green, red; pictures are red, green, blue. The service
    // copies a frame in its own thread, which does not run while this one
    // does (threads share one processor).
    for(size_t i = 0; i < FRONT_DISPLAY_FRAME_SIZE; i += 3) {
        p.px[i] = front->last_frame[i + 2];
        p.px[i + 1] = front->last_frame[i + 1];
        p.px[i + 2] = front->last_frame[i];
    }
    return p;
}

uint32_t front_frames() {
    return front->frames_taken;
}

Picture back_picture() {
    const Ssd1320Picture panel = ssd1320_model::picture();
    Picture p{Ssd1320Picture::kWidth, Ssd1320Picture::kHeight, 1, {}};
    for(uint8_t level : panel.levels) p.px.push_back((uint8_t)(level * 17));
    return p;
}

Picture back_buffer(Gui* g) {
    const int w = (int)back_display_get_width(), h = (int)back_display_get_height();
    Picture p{w, h, 1, {}};
    const uint8_t* buffer = gui_display_get_frame_buffer(g, GuiDisplayIdBack);
    p.px.assign(buffer, buffer + (size_t)w * h);
    return p;
}

bool write_png(const std::string& path, const Picture& p) {
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    struct spng_ihdr ihdr = {};
    ihdr.width = (uint32_t)p.w;
    ihdr.height = (uint32_t)p.h;
    ihdr.bit_depth = 8;
    ihdr.color_type = p.channels == 1 ? SPNG_COLOR_TYPE_GRAYSCALE : SPNG_COLOR_TYPE_TRUECOLOR;
    spng_set_ihdr(ctx, &ihdr);
    int err = spng_encode_image(ctx, p.px.data(), p.px.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    size_t size = 0;
    void* png = err ? nullptr : spng_get_png_buffer(ctx, &size, &err);
    spng_ctx_free(ctx);
    if(png == nullptr) return false;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(png), (std::streamsize)size);
    free(png);
    return out.good();
}

bool read_png(const std::string& path, Picture* p) {
    std::ifstream in(path, std::ios::binary);
    if(!in) return false;
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, bytes.data(), bytes.size());
    struct spng_ihdr ihdr;
    bool ok = spng_get_ihdr(ctx, &ihdr) == 0;
    if(ok) {
        p->w = (int)ihdr.width;
        p->h = (int)ihdr.height;
        p->channels = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE ? 1 : 3;
        int fmt = p->channels == 1 ? SPNG_FMT_G8 : SPNG_FMT_RGB8;
        size_t size = 0;
        ok = spng_decoded_image_size(ctx, fmt, &size) == 0;
        p->px.resize(size);
        ok = ok && spng_decode_image(ctx, p->px.data(), size, fmt, 0) == 0;
    }
    spng_ctx_free(ctx);
    return ok;
}

::testing::AssertionResult matches_reference(const Picture& picture, const std::string& name) {
    const std::string reference = frames_dir() + "/" + name + ".png";
    const std::string out = std::string(GUI_OUTPUT_DIR) + "/gui_frames/" + name;
    if(std::getenv("GUI_UPDATE_FRAMES")) {
        write_png(reference, picture);
        write_png(out + ".preview.png", enlarge(picture, 8));
        return ::testing::AssertionSuccess() << "written";
    }
    Picture expected;
    if(!read_png(reference, &expected)) {
        write_png(out + ".actual.png", picture);
        write_png(out + ".preview.png", enlarge(picture, 8));
        return ::testing::AssertionFailure() << "no reference " << reference << "; see " << out << ".actual.png";
    }
    if(expected.w != picture.w || expected.h != picture.h || expected.channels != picture.channels) {
        return ::testing::AssertionFailure() << name << ": size differs";
    }
    for(size_t i = 0; i < picture.px.size(); i++) {
        if(picture.px[i] != expected.px[i]) {
            write_png(out + ".actual.png", picture);
            write_png(out + ".preview.png", enlarge(picture, 8));
            const size_t pixel = i / picture.channels;
            return ::testing::AssertionFailure() << name << ": pixel " << pixel % picture.w << ","
                                                 << pixel / picture.w << " differs; see " << out << ".actual.png";
        }
    }
    return ::testing::AssertionSuccess();
}

bool write_file(const char* path, const std::string& content) {
    Storage* storage = static_cast<Storage*>(tarn_record_open(RECORD_STORAGE));
    const bool ok = storage_harness::write_file(storage, path, content);
    tarn_record_close(RECORD_STORAGE);
    return ok;
}

bool remove_file(const char* path) {
    Storage* storage = static_cast<Storage*>(tarn_record_open(RECORD_STORAGE));
    const FS_Error error = storage_common_remove(storage, path);
    tarn_record_close(RECORD_STORAGE);
    return error == FSE_OK || error == FSE_NOT_EXIST;
}

std::string log_text() {
    return storage_harness::log_text();
}

void log_clear() {
    storage_harness::log_clear();
}

std::string anim_file(uint32_t fps, uint32_t bytes_per_pixel, uint32_t width, uint32_t height,
                      uint32_t frame_count, const std::string& frames, uint32_t magic, uint32_t version) {
    std::string out;
    for(uint32_t v : {magic, version, fps, bytes_per_pixel, width, height, frame_count}) {
        for(int i = 0; i < 4; i++) out.push_back((char)((v >> (8 * i)) & 0xFF));
    }
    return out + frames;
}

} // namespace gui_harness
