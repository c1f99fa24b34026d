// Fuzz target: any bytes as a `.anim` file on the card, loaded by an
// animated image and played for a while on the GUI's timers. Loading and
// playing must end without a fault; a file the check accepts must be
// exactly as long as its header says.

#include "applications/services/gui/modules/anim_image.h"

#include "tests/gui/support/gui_harness.h"

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string content(reinterpret_cast<const char*>(data), size);
    // Runtime code (the check logs) runs in runtime threads only.
    gui_harness::run([&](Gui*) {
        if(size < sizeof(AnimImageFileHeader)) return;
        AnimImageFileHeader header;
        memcpy(&header, data, sizeof(header));
        if(anim_image_validate_header(&header, size)) {
            const uint64_t frames =
                (uint64_t)header.bytes_per_pixel * header.width * header.height * header.frame_count;
            if(frames == 0 || ANIM_IMAGE_HEADER_SIZE + frames != size) abort();
        }
    });
    // Playing takes the card; only files small enough to play quickly.
    if(size > 4096) return 0;
    gui_harness::run([&](Gui* gui) {
        if(!gui_harness::write_file("/ext/fuzz.anim", content)) abort();
        gui_lock(gui);
        Widget* root = gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdTop), GuiDisplayIdBack);
        AnimImage* anim = anim_image_alloc(root);
        anim_image_set_source(anim, "/ext/fuzz.anim");
        gui_unlock(gui);
        gui_harness::render(30);
        gui_lock(gui);
        anim_image_set_range(anim, 1, 3, false, true);
        gui_unlock(gui);
        gui_harness::render(30);
        gui_lock(gui);
        anim_image_free(anim);
        gui_unlock(gui);
    });
    return 0;
}
