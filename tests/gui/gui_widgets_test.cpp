// The widget modules on the GUI's displays: layout (flex stretching and
// spacing, content sizes), labels, images with the placeholder, progress
// bars, the themes' looks by class and state, and the list, menu, dialog
// and card kinds with their input.

#include "applications/services/gui/modules/anim_title_card.h"
#include "applications/services/gui/modules/dialog.h"
#include "applications/services/gui/modules/flex_layout.h"
#include "applications/services/gui/modules/image.h"
#include "applications/services/gui/modules/label.h"
#include "applications/services/gui/modules/menu.h"
#include "applications/services/gui/modules/progress_bar.h"
#include "applications/services/gui/modules/qr_code_card.h"
#include "applications/services/gui/modules/submenu.h"
#include "applications/services/gui/modules/title_card.h"
#include "applications/services/gui/modules/var_item_list.h"
#include "core/record.h"
#include "lib/lvgl_addons/fonts/lv_fonts.h"
#include "tests/gui/support/gui_harness.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Runs `body` with the GUI lock held and a fresh container filling the Top
// layer of `display` (160 x 80 on the back, 72 x 16 on the front).
void with_container(GuiDisplayId display, const std::function<void(Widget*)>& body) {
    // The container is freed after `body` returns, while the lock is still held. `body` must not
    // keep its pointers past that.
    gui_harness::run([&](Gui* gui) {
        gui_lock(gui);
        Widget* container = widget_alloc(gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdTop), display));
        body(container);
        widget_free(container);
        gui_unlock(gui);
    });
}

lv_obj_t* obj(Widget* widget) {
    return &widget->base;
}

// Forces the deferred layout so sizes and positions read afterwards are current.
void layout(Widget* widget) {
    lv_obj_update_layout(obj(widget));
}

// Builds a key event, short by default. The last two fields are left at 0.
InputEvent key(InputKey k, InputType type = InputTypeShort) {
    return InputEvent{k, type, 0, 0};
}

// An LVGL binary image file: header, then L8 rows.
std::string bin_l8(uint32_t w, uint32_t h, uint8_t value) {
    std::string out;
    // Three little-endian 32-bit words. The first has low byte 0x19 and the colour format in its
    // second byte. The second packs the width low and the height high. The third is the row
    // stride, equal to the width because L8 uses one byte per pixel.
    const uint32_t words[3] = {0x19u | (LV_COLOR_FORMAT_L8 << 8), w | (h << 16), w};
    for(uint32_t v : words) {
        for(int i = 0; i < 4; i++) out.push_back((char)((v >> (8 * i)) & 0xFF));
    }
    // w * h pixel bytes, all `value`. The product is taken in size_t.
    out.append((size_t)w * h, (char)value);
    return out;
}

TEST(Widgets, ColumnStretchesNewChildrenAndContentSizeShrinksThem) {
    with_container(GuiDisplayIdBack, [](Widget* container) {
        struct Case {
            FlexLayoutType type;
            bool content;
            int32_t width, height;
        };
        // A label holding "Hi" in the back's normal font is 11 x 10.
        const Case cases[] = {
            {FlexLayoutTypeColumn, false, 160, 10},
            {FlexLayoutTypeColumn, true, 11, 10},
            {FlexLayoutTypeRow, false, 11, 80},
            {FlexLayoutTypeRow, true, 11, 10},
        };
        // A column stretches the label across the 160 width while its height hugs the text. A row
        // stretches the height to the 80 of the container. Content sizing shrinks both to the
        // text.
        for(const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.type) + (c.content ? " content" : ""));
            // Each case uses a new flex layout, freed at the end of the case.
            FlexLayout* flex = flex_layout_alloc(container, c.type);
            Label* label = label_alloc(flex_layout_get_base(flex));
            label_set_text(label, "Hi");
            if(c.content) widget_set_size_content(label_get_base(label));
            layout(container);
            const lv_point_t size = {lv_obj_get_width(obj(label_get_base(label))),
                                     lv_obj_get_height(obj(label_get_base(label)))};
            lv_point_t text;
            lv_text_get_size(&text, "Hi", &lv_font_ark_regular_10, 0, 0, LV_COORD_MAX, LV_TEXT_FLAG_NONE);
            // 11 and 10 in the table stand for the measured text size. The checks compare against
            // lv_text_get_size rather than fixed numbers.
            EXPECT_EQ(size.x, c.width == 11 ? text.x : c.width);
            EXPECT_EQ(size.y, c.height == 10 ? text.y : c.height);
            flex_layout_free(flex);
        }
    });
}

TEST(Widgets, SpacingIsTheGapAlongTheFlow) {
    with_container(GuiDisplayIdBack, [](Widget* container) {
        for(FlexLayoutType type : {FlexLayoutTypeRow, FlexLayoutTypeColumn}) {
            FlexLayout* flex = flex_layout_alloc(container, type);
            // A spacing of 7 must become the row gap in a column and the column gap in a row. The
            // other gap stays 0.
            flex_layout_set_spacing(flex, 7);
            Widget* a = widget_alloc(flex_layout_get_base(flex));
            Widget* b = widget_alloc(flex_layout_get_base(flex));
            widget_set_size(a, 10, 10);
            widget_set_size(b, 10, 10);
            layout(container);
            const bool column = type == FlexLayoutTypeColumn;
            EXPECT_EQ(lv_obj_get_style_pad_row(obj(flex_layout_get_base(flex)), LV_PART_MAIN), column ? 7 : 0);
            EXPECT_EQ(lv_obj_get_style_pad_column(obj(flex_layout_get_base(flex)), LV_PART_MAIN), column ? 0 : 7);
            // The second 10-pixel child starts at 10 + 7 = 17 along the flow.
            EXPECT_EQ(column ? lv_obj_get_y(obj(b)) : lv_obj_get_x(obj(b)), 17);
            flex_layout_free(flex);
        }
    });
}

TEST(Widgets, ProgressBarFillsItsShareOfTheTrack) {
    with_container(GuiDisplayIdBack, [](Widget* container) {
        ProgressBar* bar = progress_bar_alloc(container);
        widget_set_size(progress_bar_get_base(bar), 100, 8);
        // The fill is the bar's first child. Its width is the value taken as a share of the
        // track's width.
        lv_obj_t* fill = lv_obj_get_child(obj(progress_bar_get_base(bar)), 0);
        for(auto [value, width] : {std::pair{0, 0}, {37, 37}, {100, 100}}) {
            progress_bar_set_value(bar, value);
            layout(container);
            // At a width of 100 the fill width equals the value, for example 37 pixels at 37, and
            // its height is the bar's 8.
            EXPECT_EQ(lv_obj_get_width(fill), width) << value;
            EXPECT_EQ(lv_obj_get_height(fill), 8);
        }
        widget_set_size(progress_bar_get_base(bar), 50, 4);
        progress_bar_set_value(bar, 50);
        layout(container);
        // After a resize to 50 wide, a value of 50 fills 25 pixels.
        EXPECT_EQ(lv_obj_get_width(fill), 25);
    });
}

TEST(Widgets, LabelsOwnTheirTextAndFormatIt) {
    with_container(GuiDisplayIdBack, [](Widget* container) {
        Label* label = label_alloc(container);
        std::string text = "temporary";
        label_set_text(label, text.c_str());
        // Overwriting the source string must not change the label, so the label keeps its own
        // copy.
        text.assign("overwritten");
        EXPECT_STREQ(label_get_text(label), "temporary");
        // "%u%%" with 42 gives "42%". The inner library label, the base's first child, must hold
        // the same text.
        label_set_text_fmt(label, "%u%%", 42u);
        EXPECT_STREQ(label_get_text(label), "42%");
        lv_obj_t* inner = lv_obj_get_child(obj(label_get_base(label)), 0);
        EXPECT_STREQ(lv_label_get_text(inner), "42%");
        label_set_text_fmt(label, "(%u%%)", 0u);
        EXPECT_STREQ(lv_label_get_text(inner), "(0%)");
    });
}

TEST(Widgets, FontSizesAreTheDisplayThemesFonts) {
    struct Case {
        GuiDisplayId display;
        LabelFontSize size;
        const lv_font_t* font;
    };
    const Case cases[] = {
        {GuiDisplayIdBack, LabelFontSizeSmall, &lv_font_tiny5_8},
        {GuiDisplayIdBack, LabelFontSizeNormal, &lv_font_ark_regular_10},
        {GuiDisplayIdBack, LabelFontSizeLarge, &lv_font_ark_regular_10},
        {GuiDisplayIdFront, LabelFontSizeSmall, &lv_font_tiny_6},
        {GuiDisplayIdFront, LabelFontSizeNormal, &lv_font_tiny5_8},
        {GuiDisplayIdFront, LabelFontSizeLarge, &lv_font_ark_numerals_regular_10},
    };
    // The Large size on the back is the same font as Normal.
    for(const Case& c : cases) {
        with_container(c.display, [&](Widget* container) {
            Label* label = label_alloc(container);
            lv_obj_t* inner = lv_obj_get_child(obj(label_get_base(label)), 0);
            // Unsized: the theme's normal font, white.
            EXPECT_EQ(lv_obj_get_style_text_font(inner, LV_PART_MAIN),
                      c.display == GuiDisplayIdBack ? &lv_font_ark_regular_10 : &lv_font_tiny5_8);
            const lv_color_t white = lv_obj_get_style_text_color(inner, LV_PART_MAIN);
            // A channel sum of 765 means all three channels are 255.
            EXPECT_EQ(white.red + white.green + white.blue, 3 * 255);
            label_set_text_font_size(label, c.size);
            EXPECT_EQ(lv_obj_get_style_text_font(inner, LV_PART_MAIN), c.font) << c.display << " " << c.size;
        });
    }
}

TEST(Widgets, SizedLabelsWrapAndContentLabelsHugTheirText) {
    with_container(GuiDisplayIdBack, [](Widget* container) {
        Label* label = label_alloc(container);
        label_set_text(label, "one two three four five");
        layout(container);
        // The single-line height is measured before the label is given a fixed size.
        const int32_t one_line = lv_obj_get_height(obj(label_get_base(label)));
        widget_set_size(label_get_base(label), 40, 60);
        label_set_long_content_mode(label, LabelLongContentModeWrap, 0);
        layout(container);
        lv_obj_t* inner = lv_obj_get_child(obj(label_get_base(label)), 0);
        EXPECT_EQ(lv_obj_get_width(inner), 40);
        // Being taller than 2 * one_line - 1 means at least two lines' height.
        EXPECT_GT(lv_obj_get_height(inner), 2 * one_line - 1) << "wrapped onto several lines";
    });
}

TEST(Widgets, ImageShowsTheFileOrThePlaceholder) {
    // The image file is written in an earlier harness run, so it already exists when the
    // container's run starts.
    gui_harness::run([](Gui*) { ASSERT_TRUE(gui_harness::write_file("/ext/gui_icon.bin", bin_l8(12, 12, 200))); });
    struct Case {
        const char* path;
        bool loaded;
        int32_t size;
    };
    // The loaded icon is its file's 12 x 12. On any failure the image shows the 9 x 9 placeholder.
    // A path with no drive letter and one with "C:" both load the file, while "D:" and a missing
    // file fail.
    const Case cases[] = {
        {"/ext/gui_icon.bin", true, 12},
        {"C:/ext/gui_icon.bin", true, 12}, // the default drive's letter
        {"D:/ext/gui_icon.bin", false, 9}, // no driver for that letter
        {"/ext/missing.bin", false, 9},
    };
    with_container(GuiDisplayIdBack, [&](Widget* container) {
        for(const Case& c : cases) {
            SCOPED_TRACE(c.path);
            Image* image = image_alloc(container);
            // image_set_source reports whether the file was loaded.
            EXPECT_EQ(image_set_source(image, c.path), c.loaded);
            layout(container);
            EXPECT_EQ(lv_obj_get_width(obj(image_get_base(image))), c.size);
            EXPECT_EQ(lv_obj_get_height(obj(image_get_base(image))), c.size);
            lv_obj_t* inner = lv_obj_get_child(obj(image_get_base(image)), 0);
            if(!c.loaded) {
                EXPECT_EQ(lv_image_get_src(inner), &I_load_error_9x9);
            }
            image_free(image);
        }
    });
}

TEST(Widgets, ThePlaceholderIsAFramedMagentaCross) {
    const char* rows[] = {"111111111", "100000001", "101000101", "100101001", "100010001",
                          "100101001", "101000101", "100000001", "111111111"};
    // The placeholder's data starts with two 4-byte palette entries. Entry 0 must have alpha 0 at
    // byte 3, and entry 1 must hold 0xFF00FF in bytes 4 to 6 with alpha 0xFF at byte 7.
    const uint8_t* palette = I_load_error_9x9.data;
    EXPECT_EQ(palette[3], 0) << "index 0 transparent";
    EXPECT_EQ(palette[4] << 16 | palette[5] << 8 | palette[6], 0xFF00FF);
    EXPECT_EQ(palette[7], 0xFF);
    const uint8_t* bits = palette + 8;
    for(int y = 0; y < 9; y++) {
        for(int x = 0; x < 9; x++) {
            // Each 9-pixel row takes two bytes, most significant bit first. For example, x = 8 in
            // row y is bit 7 of byte y * 2 + 1.
            const int bit = (bits[y * 2 + x / 8] >> (7 - x % 8)) & 1;
            EXPECT_EQ(bit, rows[y][x] - '0') << x << "," << y;
        }
    }
}

// What a focused menu item looks like on each display.
TEST(Widgets, FocusedMenuItemsInvertOnTheBackAndTurnWhiteOnTheFront) {
    // On the back, the focused item has black text on an opaque background. On the front, it has
    // white text with a transparent background. Unfocused text is a grey that differs per display.
    struct Case {
        GuiDisplayId display;
        uint32_t focused_text, focused_bg_opa, plain_text;
    };
    const Case cases[] = {
        {GuiDisplayIdBack, 0x000000, 255, 0xAAAAAA},
        {GuiDisplayIdFront, 0xFFFFFF, 0, 0x666666},
    };
    for(const Case& c : cases) {
        with_container(c.display, [&](Widget* container) {
            Menu* menu = menu_alloc(container);
            menu_add_item(menu, nullptr, "First", nullptr, 0, nullptr, nullptr);
            menu_add_item(menu, nullptr, "Second", nullptr, 1, nullptr, nullptr);
            lv_obj_t* first = lv_obj_get_child(obj(menu_get_base(menu)), 0);
            lv_obj_t* second = lv_obj_get_child(obj(menu_get_base(menu)), 1);
            // Packs a colour as 0xRRGGBB so it compares against the table.
            const auto rgb = [](lv_color_t col) { return (uint32_t)(col.red << 16 | col.green << 8 | col.blue); };
            // The first item added is focused from the start.
            EXPECT_TRUE(lv_obj_has_state(first, LV_STATE_FOCUSED));
            EXPECT_EQ(rgb(lv_obj_get_style_text_color(first, LV_PART_MAIN)), c.focused_text);
            EXPECT_EQ(lv_obj_get_style_bg_opa(first, LV_PART_MAIN), c.focused_bg_opa);
            EXPECT_EQ(rgb(lv_obj_get_style_text_color(second, LV_PART_MAIN)), c.plain_text);
            EXPECT_EQ(lv_obj_get_style_bg_opa(second, LV_PART_MAIN), 0);
        });
    }
}

// The indices passed to `choose`, in call order.
std::vector<uint32_t> chosen;
void choose(uint32_t index, void* context) {
    (void)context;
    chosen.push_back(index);
}

TEST(Widgets, MenusMoveTheFocusAndCallTheFocusedItem) {
    with_container(GuiDisplayIdBack, [](Widget* container) {
        Menu* menu = menu_alloc(container);
        Submenu* submenu = submenu_alloc(container);
        for(uint32_t i = 0; i < 3; i++) {
            // The menu's items carry indices 10 to 12 and the submenu's 20 to 22. Both take the
            // same key steps, so their focus positions stay equal.
            menu_add_item(menu, nullptr, "Item", "sub", 10 + i, choose, nullptr);
            submenu_add_item(submenu, "Item", 20 + i, choose, nullptr);
        }
        struct Step {
            InputEvent event;
            bool consumed;
            uint32_t focused;
        };
        // No wrapping at either end.
        const Step steps[] = {
            {key(InputKeyUp), true, 0},   {key(InputKeyDown), true, 1}, {key(InputKeyDown, InputTypeRepeat), true, 2},
            {key(InputKeyDown), true, 2}, {key(InputKeyOk), true, 2},   {key(InputKeyLeft), false, 2},
            {key(InputKeyOk, InputTypeLong), false, 2},
        };
        chosen.clear();
        for(const Step& s : steps) {
            EXPECT_EQ(widget_input(menu_get_base(menu), &s.event), s.consumed);
            EXPECT_EQ(menu_get_focused_index(menu), 10 + s.focused);
            EXPECT_EQ(widget_input(submenu_get_base(submenu), &s.event), s.consumed);
            EXPECT_EQ(submenu_get_focused_index(submenu), 20 + s.focused);
        }
        // Ok was pressed only at the third item, giving 10 + 2 and 20 + 2.
        EXPECT_EQ(chosen, (std::vector<uint32_t>{12, 22}));
        // Hidden, a menu takes no input.
        widget_set_visible(menu_get_base(menu), false);
        const InputEvent up = key(InputKeyUp);
        EXPECT_FALSE(widget_input(menu_get_base(menu), &up));
    });
}

TEST(Widgets, VarItemsEditTheirValuesWithinBounds) {
    with_container(GuiDisplayIdBack, [](Widget* container) {
        VarItemList* list = var_item_list_alloc(container);
        // The counter is static because the capture-less lambda must convert to a plain callback.
        static int changes = 0;
        changes = 0;
        const auto changed = [](VarItem*, void*) { changes++; };
        VarItem* spin = var_item_list_add_item(list, "Volume", VarItemTypeSpinbox, changed, nullptr);
        // The range is 0 to 20 in steps of 5. With VarItemFlagMaxIsInf the maximum is shown as an
        // infinity sign.
        var_item_set_range(spin, 0, 20, 5, VarItemFlagMaxIsInf);
        var_item_set_suffix(spin, "%");
        var_item_set_value(spin, 10);
        VarItem* sel = var_item_list_add_item(list, "Mode", VarItemTypeSelector, changed, nullptr);
        const char* modes[] = {"Off", "Slow", "Fast"};
        var_item_set_choices(sel, modes, 3);
        VarItem* sw = var_item_list_add_item(list, "Wi-Fi", VarItemTypeSwitch, changed, nullptr);
        VarItem* time = var_item_list_add_item(list, "Timer", VarItemTypeTimebox, changed, nullptr);
        var_item_set_range(time, 0, 3600, 30, 0);
        var_item_set_value(time, 90);
        // A timebox value of 90 reads as "1:30".
        EXPECT_STREQ(var_item_get_value_text(time), "1:30");

        struct Step {
            InputKey key;
            VarItem* item;
            const char* text;
            bool editing;
        };
        // Ok on the focused spinbox starts editing, and Right steps by 5 up to the maximum. While
        // editing, Down does not move the focus, and Back leaves editing. The selector clamps at
        // "Off" and "Fast". The switch toggles on Ok without ever entering editing. The timebox is
        // never reached.
        const Step steps[] = {
            {InputKeyOk, spin, "10%", true},    {InputKeyRight, spin, "15%", true},
            {InputKeyRight, spin, "\xE2\x88\x9E", true}, // the maximum shows as infinity
            {InputKeyRight, spin, "\xE2\x88\x9E", true}, // and goes no further
            {InputKeyDown, spin, "\xE2\x88\x9E", true},  // the focus stays while editing
            {InputKeyBack, spin, "\xE2\x88\x9E", false},
            {InputKeyDown, sel, "Off", false},  {InputKeyOk, sel, "Off", true},
            {InputKeyLeft, sel, "Off", true},   {InputKeyRight, sel, "Slow", true},
            {InputKeyRight, sel, "Fast", true}, {InputKeyRight, sel, "Fast", true},
            {InputKeyOk, sel, "Fast", false},   {InputKeyDown, sw, "Off", false},
            {InputKeyOk, sw, "On", false},      {InputKeyOk, sw, "Off", false},
        };
        for(const Step& s : steps) {
            const InputEvent event = key(s.key);
            // Every step must be consumed by the list.
            EXPECT_TRUE(widget_input(var_item_list_get_base(list), &event));
            EXPECT_STREQ(var_item_get_value_text(s.item), s.text);
            EXPECT_EQ(var_item_list_get_edited(list) != nullptr, s.editing);
        }
        EXPECT_EQ(var_item_get_value(spin), 20);
        EXPECT_EQ(var_item_get_value(sel), 2);
        // Spin: 15, 20; selector: Slow, Fast; switch: on, off.
        EXPECT_EQ(changes, 6);
    });
}

TEST(Widgets, EditorArrowsFollowTheDisplaysFont) {
    // The front's left arrow is a multibyte glyph, and the back's is "<".
    for(auto [display, left] : {std::pair{GuiDisplayIdFront, "\xE2\x97\x83"}, {GuiDisplayIdBack, "<"}}) {
        with_container(display, [&](Widget* container) {
            VarItemList* list = var_item_list_alloc(container);
            VarItem* item = var_item_list_add_item(list, "X", VarItemTypeSpinbox, nullptr, nullptr);
            // The item is read as a library object whose third child is the editor. The editor's
            // first and third children are the left and right arrows.
            lv_obj_t* editor = lv_obj_get_child(reinterpret_cast<lv_obj_t*>(item), 2);
            EXPECT_STREQ(lv_label_get_text(lv_obj_get_child(editor, 0)), left);
            // At the minimum the left arrow is disabled.
            EXPECT_TRUE(lv_obj_has_state(lv_obj_get_child(editor, 0), LV_STATE_DISABLED));
            EXPECT_FALSE(lv_obj_has_state(lv_obj_get_child(editor, 2), LV_STATE_DISABLED));
        });
    }
}

TEST(Widgets, DialogsChooseBetweenTwoOptions) {
    with_container(GuiDisplayIdBack, [](Widget* container) {
        Dialog* dialog = dialog_alloc(container);
        dialog_set_text(dialog, "Restart now?");
        dialog_set_option_text(dialog, 0, "Yes");
        dialog_set_option_text(dialog, 1, "Later");
        static std::vector<int> answers;
        answers.clear();
        dialog_set_callback(dialog, [](uint8_t index, void*) { answers.push_back(index); }, nullptr);
        // Ok answers the initially focused option, 0. Right moves to option 1. Down is consumed
        // without changing it, so the next Ok answers 1. Left returns to 0, and Ok answers 0.
        for(InputKey k : {InputKeyOk, InputKeyRight, InputKeyDown, InputKeyOk, InputKeyLeft, InputKeyOk}) {
            const InputEvent event = key(k);
            EXPECT_TRUE(widget_input(dialog_get_base(dialog), &event));
        }
        EXPECT_EQ(answers, (std::vector<int>{0, 1, 0}));
        const InputEvent back = key(InputKeyBack);
        // Back is the one key the dialog refuses.
        EXPECT_FALSE(widget_input(dialog_get_base(dialog), &back));
    });
}

TEST(Widgets, CardsShowTheirContent) {
    gui_harness::run([](Gui*) { ASSERT_TRUE(gui_harness::write_file("/ext/gui_card.bin", bin_l8(8, 8, 255))); });
    with_container(GuiDisplayIdBack, [](Widget* container) {
        TitleCard* title = title_card_alloc(container);
        title_card_set_title(title, "Hello");
        // title_card_set_icon reports whether the icon file loaded.
        EXPECT_TRUE(title_card_set_icon(title, "/ext/gui_card.bin"));
        EXPECT_FALSE(title_card_set_icon(title, "/ext/none.bin"));
        title_card_free(title);

        QrCodeCard* qr = qr_code_card_alloc(container);
        qr_code_card_set_size(qr, 42);
        EXPECT_TRUE(qr_code_card_set_data(qr, "https://example.com/"));
        layout(container);
        // The code and the card's padding of 4 on each side.
        EXPECT_EQ(lv_obj_get_width(obj(qr_code_card_get_base(qr))), 50);
        qr_code_card_free(qr);
    });
}

TEST(Widgets, TheWaveOfAnAnimatedTitleCardNudgesItsRow) {
    gui_harness::run([](Gui*) {
        // The directories are made one level at a time before the animation file is written under
        // them.
        Storage* storage = static_cast<Storage*>(tarn_record_open(RECORD_STORAGE));
        for(const char* dir : {"/ext/apps_assets", "/ext/apps_assets/gui", "/ext/apps_assets/gui/animations"}) {
            ASSERT_TRUE(storage_simply_mkdir(storage, dir));
        }
        tarn_record_close(RECORD_STORAGE);
        std::string frames;
        for(int i = 0; i < 32; i++) frames.push_back((char)i);
        ASSERT_TRUE(gui_harness::write_file(ANIM_TITLE_CARD_WAVE_PATH, gui_harness::anim_file(100, 1, 1, 1, 32, frames)));
    });
    gui_harness::run([](Gui* gui) {
        gui_lock(gui);
        Widget* root = gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdTop), GuiDisplayIdFront);
        AnimTitleCard* card = anim_title_card_alloc(root);
        anim_title_card_set_title(card, "Hi");
        // The wave is the card's third child. It stays hidden until play_background shows it.
        lv_obj_t* wave = lv_obj_get_child(&anim_title_card_get_base(card)->base, 2);
        EXPECT_TRUE(lv_obj_has_flag(wave, LV_OBJ_FLAG_HIDDEN));
        anim_title_card_play_background(card);
        EXPECT_FALSE(lv_obj_has_flag(wave, LV_OBJ_FLAG_HIDDEN));
        gui_unlock(gui);
        std::vector<int32_t> offsets = {0};
        // 500 renders of 1 each drive the animation. Reading the offset takes the lock, and
        // rendering happens without it.
        for(int t = 0; t < 500; t++) {
            gui_lock(gui);
            const int32_t offset = anim_title_card_get_offset(card);
            gui_unlock(gui);
            // Only changes are kept, so the vector is the sequence of distinct offsets starting
            // from 0.
            if(offset != offsets.back()) offsets.push_back(offset);
            gui_harness::render(1);
        }
        // Frames 2, 6, 8, 12, 24 and 30 set 1, 2, 1, 0, 1 and 0.
        EXPECT_EQ(offsets, (std::vector<int32_t>{0, 1, 2, 1, 0, 1, 0}));
        gui_lock(gui);
        EXPECT_TRUE(lv_obj_has_flag(wave, LV_OBJ_FLAG_HIDDEN)) << "hidden again when played out";
        anim_title_card_free(card);
        gui_unlock(gui);
    });
}

} // namespace
