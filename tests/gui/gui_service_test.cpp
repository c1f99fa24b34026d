// The GUI service on the real display services: the layers' root objects
// and their sizes, input through the layers, frames handed to both display
// services, the library's timers driven by the GUI's tick, the library's
// log lines in the system's log.

#include "applications/services/gui/gui_i.h"

#include "applications/services/gui/modules/label.h"
#include "applications/services/gui/widget.h"
#include "core/thread.h"
#include "tests/gui/support/gui_harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using gui_harness::Picture;

// The bridge takes a library log level and raw text, and writes one log line of the form
// "[letter][Gui] \033[0m" followed by the text and "\r\n", after dropping at most one trailing
// newline. For example, "two\n\n" is shown as "two\n", and a bare "\n" or "" is shown as an empty
// line.
TEST(GuiService, LogBridgeCutsOnlyATrailingNewline) {
    struct Case {
        lv_log_level_t level;
        const char* text;
        const char* letter;
        const char* shown;
    };
    const Case cases[] = {
        {LV_LOG_LEVEL_WARN, "[Warn]\t(0.010) lv_x: odd size\n", "W", "[Warn]\t(0.010) lv_x: odd size"},
        {LV_LOG_LEVEL_ERROR, "no newline", "E", "no newline"},
        {LV_LOG_LEVEL_INFO, "two\n\n", "I", "two\n"},
        {LV_LOG_LEVEL_INFO, "\n", "I", ""},
        {LV_LOG_LEVEL_INFO, "", "I", ""},
    };
    gui_harness::run([&](Gui*) {
        for(const Case& c : cases) {
            SCOPED_TRACE(c.text);
            // Clearing before each case means the search and the position check below see only the
            // line this case wrote.
            gui_harness::log_clear();
            gui_log_bridge(c.level, c.text);
            const std::string log = gui_harness::log_text();
            // For the first case this builds "[W][Gui] \033[0m[Warn]\t(0.010) lv_x: odd size\r\n".
            // The shown text must appear inside the log exactly as given.
            const std::string expected = std::string("[") + c.letter + "][Gui] \033[0m" + c.shown + "\r\n";
            EXPECT_NE(log.find(expected), std::string::npos) << log;
            // The first "\r\n" must be the last two characters, so exactly one line ending was
            // written. In the "two\n" case the inner lone "\n" is not a "\r\n", so it does not
            // trip this check.
            EXPECT_EQ(log.find("\r\n"), log.size() - 2) << "one line: " << log;
        }
        // Trace and user lines are Debug, below the log's Info threshold.
        gui_harness::log_clear();
        // Both calls must leave the log empty.
        gui_log_bridge(LV_LOG_LEVEL_TRACE, "trace\n");
        gui_log_bridge(LV_LOG_LEVEL_USER, "user\n");
        EXPECT_EQ(gui_harness::log_text(), "");
    });
}

// Each layer's root on each display is checked through a freshly allocated child widget. After
// layout, the child must have the listed width and height and sit at x 0. The Main layer on the
// back is 148 wide, while the other back layers are 160.
TEST(GuiService, LayerRootsCoverTheirDisplays) {
    struct Case {
        GuiLayerId layer;
        GuiDisplayId display;
        int32_t width, height;
    };
    const Case cases[] = {
        {GuiLayerIdMain, GuiDisplayIdBack, 148, 80},  {GuiLayerIdTop, GuiDisplayIdBack, 160, 80},
        {GuiLayerIdSystem, GuiDisplayIdBack, 160, 80}, {GuiLayerIdBottom, GuiDisplayIdBack, 160, 80},
        {GuiLayerIdMain, GuiDisplayIdFront, 72, 16},  {GuiLayerIdTop, GuiDisplayIdFront, 72, 16},
    };
    gui_harness::run([&](Gui* gui) {
        for(const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.layer) + "/" + std::to_string(c.display));
            // Every library object access below happens with the GUI lock held. The lock is
            // released before the next case, because the GUI service drives the library from its
            // own thread.
            gui_lock(gui);
            Widget* root = gui_layer_get_root_widget(gui_get_layer(gui, c.layer), c.display);
            // Layer roots must not be scrollable.
            EXPECT_FALSE(lv_obj_has_flag(&root->base, LV_OBJ_FLAG_SCROLLABLE));
            Widget* widget = widget_alloc(root);
            // Layout in the library is deferred. Without this update, the width, height and x read
            // below would not reflect the parent's size.
            lv_obj_update_layout(&widget->base);
            EXPECT_EQ(lv_obj_get_width(&widget->base), c.width);
            EXPECT_EQ(lv_obj_get_height(&widget->base), c.height);
            EXPECT_EQ(lv_obj_get_x(&widget->base), 0);
            // The widget is freed before unlocking, so the next case starts from the root alone.
            widget_free(widget);
            gui_unlock(gui);
        }
    });
}

// A widget that records the events it sees and consumes them when told to.
struct Probe {
    // Name appended to `seen` whenever this probe receives an event.
    const char* name;
    // Returned by the probe's callback. True tells the GUI the event was consumed.
    bool consume;
};
// The order in which probes saw the last event. It is cleared before each event is sent.
std::vector<std::string> seen;

// The input feed callback of a probe widget. It recovers its Probe from the widget's user data,
// records the name, and reports consumption as the probe was told to.
bool probe_feed(Widget* widget, const InputEvent* event) {
    (void)event;
    const Probe* probe = static_cast<const Probe*>(lv_obj_get_user_data(&widget->base));
    seen.push_back(probe->name);
    return probe->consume;
}

// A layer input callback. Its context is the Probe it records and whose consume flag it returns.
bool item_callback(const InputEvent* event, void* context) {
    (void)event;
    const Probe* probe = static_cast<const Probe*>(context);
    seen.push_back(probe->name);
    return probe->consume;
}

// Allocates a widget under the given layer's root on the given display and attaches the probe as
// user data. The const_cast only fits the user-data slot; the callbacks only read the Probe. The
// Probe must outlive the widget.
Widget* probe_widget(Gui* gui, GuiLayerId layer, GuiDisplayId display, const Probe* probe) {
    Widget* widget = widget_alloc(gui_layer_get_root_widget(gui_get_layer(gui, layer), display));
    lv_obj_set_user_data(&widget->base, const_cast<Probe*>(probe));
    widget_set_input_feed_callback(widget, probe_feed);
    return widget;
}

// The full order, from the second case, is: the System layer; then each Top widget, front display
// before back; then the Top layer's items in the order added; then Main; then Bottom's item. When
// a widget consumes, the rest of that layer's widgets still run, but its items and lower layers do
// not. When an item consumes, later items of that layer still run, but lower layers do not. A
// hidden widget is skipped without stopping the walk.
TEST(GuiService, InputStopsAtTheFirstLayerThatConsumesIt) {
    struct Case {
        const char* name;
        bool system_consumes, top_front_consumes, top_item_consumes, main_hidden;
        std::vector<std::string> seen;
    };
    const Case cases[] = {
        {"the System layer consumes", true, false, false, false, {"system"}},
        {"every widget of a layer and then its items", false, false, false, false,
         {"system", "top front", "top back", "top item 1", "top item 2", "main", "bottom item"}},
        {"a widget consumes: the layer's items are skipped", false, true, false, false,
         {"system", "top front", "top back"}},
        {"an item consumes: the other items still see it", false, false, true, false,
         {"system", "top front", "top back", "top item 1", "top item 2"}},
        {"a hidden widget sees nothing", false, false, false, true,
         {"system", "top front", "top back", "top item 1", "top item 2", "bottom item"}},
    };
    gui_harness::run([&](Gui* gui) {
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // These probes are locals of the iteration. The widgets and callbacks that point at
            // them are all removed before the iteration ends.
            const Probe system{"system", c.system_consumes}, top_front{"top front", c.top_front_consumes},
                top_back{"top back", false}, item1{"top item 1", c.top_item_consumes}, item2{"top item 2", false},
                main{"main", false}, bottom{"bottom item", false};
            gui_lock(gui);
            Widget* widgets[] = {
                probe_widget(gui, GuiLayerIdSystem, GuiDisplayIdBack, &system),
                probe_widget(gui, GuiLayerIdTop, GuiDisplayIdFront, &top_front),
                probe_widget(gui, GuiLayerIdTop, GuiDisplayIdBack, &top_back),
                probe_widget(gui, GuiLayerIdMain, GuiDisplayIdBack, &main),
            };
            // widgets[3] is the Main layer's probe.
            widget_set_visible(widgets[3], !c.main_hidden);
            GuiLayer* top = gui_get_layer(gui, GuiLayerIdTop);
            // Item 1 is added first and must be called first.
            gui_layer_add_input_callback(top, item_callback, const_cast<Probe*>(&item1));
            // Each callback once per layer: the second item needs a callback of its own.
            gui_layer_add_input_callback(top, [](const InputEvent* e, void* ctx) { return item_callback(e, ctx); },
                                         const_cast<Probe*>(&item2));
            gui_layer_add_input_callback(gui_get_layer(gui, GuiLayerIdBottom), item_callback,
                                         const_cast<Probe*>(&bottom));
            gui_unlock(gui);

            seen.clear();
            // The event is sent without the lock. The GUI thread delivers it, so render(20) lets
            // that happen before `seen` is compared.
            const InputEvent event = {InputKeyOk, InputTypeShort, 0, 1};
            ASSERT_TRUE(gui_send_input(gui, &event));
            gui_harness::render(20);
            EXPECT_EQ(seen, c.seen);

            gui_lock(gui);
            for(Widget* w : widgets) widget_free(w);
            // This removes item 1 by its callback. The lambda's function pointer was never kept,
            // so the loop drains whatever is left by reading the head entry's callback.
            gui_layer_remove_input_callback(top, item_callback);
            while(top->input_list) gui_layer_remove_input_callback(top, top->input_list->callback);
            gui_layer_remove_input_callback(gui_get_layer(gui, GuiLayerIdBottom), item_callback);
            gui_unlock(gui);
        }
    });
}

// The list is 100 x 40 and holds six rows 20 tall, so its content is 120 and it can scroll 80. The
// cases run in order, each starting where the previous one left the scroll.
TEST(GuiService, ScrollableWidgetsScrollOnUpAndDownOnly) {
    gui_harness::run([&](Gui* gui) {
        gui_lock(gui);
        Widget* root = gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdTop), GuiDisplayIdBack);
        Widget* list = widget_alloc(root);
        widget_set_size(list, 100, 40);
        for(int i = 0; i < 6; i++) {
            Widget* row = widget_alloc(list);
            widget_set_size(row, 100, 20);
            widget_set_pos_y(row, i * 20);
        }
        // The content height must be laid out before scroll_to_y, or the scroll to 20 would be
        // clamped against a stale size.
        lv_obj_update_layout(&list->base);
        struct Case {
            WidgetScrollBarMode mode;
            InputKey key;
            InputType type;
            bool consumed;
            int32_t scroll_y;
        };
        // Steps of 80 / 8 = 10 pixels, never past the content. Up scrolls
        // by (0, -10) and Down by (0, +10): positive values move the
        // content down.
        lv_obj_scroll_to_y(&list->base, 20, LV_ANIM_OFF);
        // Trace from y 20: with scrolling off, Down is refused and y stays 20. Auto Down gives 10.
        // A long Down and a short Ok are refused. Up gives 20. Down gives 10 and then 0, and a
        // further Down is still consumed but stays at 0.
        const Case cases[] = {
            {WidgetScrollBarModeOff, InputKeyDown, InputTypeShort, false, 20},
            {WidgetScrollBarModeAuto, InputKeyDown, InputTypeShort, true, 10},
            {WidgetScrollBarModeAuto, InputKeyDown, InputTypeLong, false, 10},
            {WidgetScrollBarModeAuto, InputKeyOk, InputTypeShort, false, 10},
            {WidgetScrollBarModeOn, InputKeyUp, InputTypeShort, true, 20},
            {WidgetScrollBarModeOn, InputKeyDown, InputTypeShort, true, 10},
            {WidgetScrollBarModeOn, InputKeyDown, InputTypeShort, true, 0},
            {WidgetScrollBarModeOn, InputKeyDown, InputTypeShort, true, 0},
        };
        for(const Case& c : cases) {
            widget_set_scrollbar_mode(list, c.mode);
            const InputEvent event = {c.key, c.type, 0, 0};
            EXPECT_EQ(widget_input(list, &event), c.consumed) << c.mode << " " << (int)c.key;
            EXPECT_EQ(lv_obj_get_scroll_y(&list->base), c.scroll_y);
        }
        // Hidden, it consumes nothing even when scrollable.
        widget_set_visible(list, false);
        // At y 0 a visible list still consumed Down. Here only the hidden state makes it refuse.
        const InputEvent up = {InputKeyDown, InputTypeShort, 0, 0};
        EXPECT_FALSE(widget_input(list, &up));
        widget_free(list);
        gui_unlock(gui);
    });
}

// The first render lets earlier frames settle, so the frame count taken next covers only the
// boxes' frames.
TEST(GuiService, EveryFlushHandsTheWholeFrameToBothServices) {
    gui_harness::run([&](Gui* gui) {
        gui_harness::render(100);
        const uint32_t before = gui_harness::front_frames();
        gui_lock(gui);
        Widget* front_root = gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdTop), GuiDisplayIdFront);
        Widget* back_root = gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdTop), GuiDisplayIdBack);
        Widget* front_box = widget_alloc(front_root);
        Widget* back_box = widget_alloc(back_root);
        widget_set_size(front_box, 4, 4);
        widget_set_size(back_box, 4, 4);
        // A 4 x 4 box in the front's top-left corner, with red 0xF0, green 0x20 and blue 0x10.
        widget_set_background_color(front_box, Color{.b = 0x10, .g = 0x20, .r = 0xF0, .a = 0xFF});
        widget_set_background_color(back_box, Color{.b = 0xFF, .g = 0xFF, .r = 0xFF, .a = 0xFF});
        gui_unlock(gui);
        gui_harness::render(100);

        EXPECT_GT(gui_harness::front_frames(), before);
        const Picture front = gui_harness::front_picture();
        // The front service's picture holds three bytes per pixel, red first.
        EXPECT_EQ(front.px[0], 0xF0);
        EXPECT_EQ(front.px[1], 0x20);
        EXPECT_EQ(front.px[2], 0x10);
        // Index 15 is pixel 5 of row 0, one column right of the 4-wide box.
        EXPECT_EQ(front.px[3 * 5], 0) << "outside the box: black screen";
        // The frame the service took is the GUI's whole buffer.
        const uint8_t* buffer = gui_display_get_frame_buffer(gui, GuiDisplayIdFront);
        // Each red byte in the picture must match byte i + 2 of the GUI's buffer, so the buffer
        // keeps three bytes per pixel with red last. Every pixel must match, not just the box.
        for(size_t i = 0; i < front.px.size(); i += 3) ASSERT_EQ(front.px[i], buffer[i + 2]) << i;

        const Picture back = gui_harness::back_picture();
        const Picture back_buffer = gui_harness::back_buffer(gui);
        EXPECT_EQ(back.px[0], 255);
        // Each picture value divided by 17 must equal the buffer's high nibble. For example, a
        // nibble of 0xF in the buffer appears as 255 in the picture, and 255 / 17 is 15.
        for(size_t i = 0; i < back.px.size(); i++) ASSERT_EQ(back.px[i] / 17, back_buffer.px[i] >> 4) << i;

        // Freeing the boxes and rendering leaves the Top layer's roots empty when the test ends.
        gui_lock(gui);
        widget_free(front_box);
        widget_free(back_box);
        gui_unlock(gui);
        gui_harness::render(100);
    });
}

TEST(GuiService, TheTickRunsTheLibrarysTimersInTheGuiThread) {
    // These are static so the capture-less lambda, which must convert to a plain timer callback,
    // can still write to them.
    static void* ran_in = nullptr;
    static uint32_t runs = 0;
    gui_harness::run([&](Gui* gui) {
        gui_lock(gui);
        // The timer is created and later deleted under the GUI lock, while the library runs it
        // from the GUI thread during render(200).
        lv_timer_t* timer = lv_timer_create(
            [](lv_timer_t*) {
                ran_in = tarn_thread_get_current_id();
                runs++;
            },
            10, nullptr);
        gui_unlock(gui);
        gui_harness::render(200);
        gui_lock(gui);
        lv_timer_delete(timer);
        gui_unlock(gui);
        // The thread id recorded by the last run must be the GUI thread's.
        EXPECT_EQ(ran_in, gui_harness::gui_thread_id());
        // Every 8 ms at best: 200 ms give about 16 to 20 runs of a 10 ms timer.
        EXPECT_GE(runs, 10u);
        EXPECT_LE(runs, 21u);
    });
}

} // namespace
