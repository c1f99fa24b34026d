// The back OLED panel's theme: grey text that turns white when focused,
// inverted (black on white) focused list items, translucent progress tracks.

#include "lib/lvgl_addons/themes/lv_themes.h"

#include "lib/lvgl_addons/fonts/lv_fonts.h"
#include "lib/lvgl_addons/themes/lv_theme_classes.h"

#include <stdlib.h>

namespace {

// One lv_style_t for each look. The styles live inside the theme's own allocation, so the pointers
// that theme_apply hands to objects stay valid for as long as the theme does.
struct my_theme_styles_t {
    lv_style_t screen, normal, focused, disabled, inverted, transparent, scrollbar, menu, menu_item, menu_icon,
        menu_arrow, submenu_item, submenu_cursor, var_item, var_item_editor, dialog, dialog_text, dialog_cursor,
        dialog_option, timer_card, title_card, title_card_label, slider_view, slider_view_bar,
        slider_view_text_container, progress_bar, progress_bar_fill, qr_code_card, status_view_icon,
        status_view_header, status_view_additional_text;
};

// theme must stay the first member, because theme_apply casts the lv_theme_t* it receives back to
// my_theme_t* to reach styles.
struct my_theme_t {
    lv_theme_t theme;
    my_theme_styles_t styles;
};

// Reads th->font_normal and th->font_small, so the theme's fonts must be set before this runs;
// lv_theme_back_alloc does it in that order.
void styles_init(my_theme_styles_t* s, const lv_theme_t* th) {
    lv_style_t* all[] = {&s->screen, &s->normal, &s->focused, &s->disabled, &s->inverted, &s->transparent,
                         &s->scrollbar, &s->menu, &s->menu_item, &s->menu_icon, &s->menu_arrow, &s->submenu_item,
                         &s->submenu_cursor, &s->var_item, &s->var_item_editor, &s->dialog, &s->dialog_text,
                         &s->dialog_cursor, &s->dialog_option, &s->timer_card, &s->title_card,
                         &s->title_card_label, &s->slider_view, &s->slider_view_bar,
                         &s->slider_view_text_container, &s->progress_bar, &s->progress_bar_fill,
                         &s->qr_code_card, &s->status_view_icon, &s->status_view_header,
                         &s->status_view_additional_text};
    // Every style is initialised before any setter touches it. A style added to the struct but not
    // to this array would be used uninitialised.
    for(lv_style_t* style : all) lv_style_init(style);

    lv_style_set_bg_opa(&s->screen, LV_OPA_COVER);
    lv_style_set_bg_color(&s->screen, lv_color_black());

    lv_style_set_text_opa(&s->normal, LV_OPA_COVER);
    // Normal text is mid grey, 0xAAAAAA, the same value menu_icon uses to recolour images, so
    // icons match the text beside them.
    lv_style_set_text_color(&s->normal, lv_color_hex(0xAAAAAA));
    lv_style_set_text_font(&s->normal, th->font_normal);

    lv_style_set_text_opa(&s->focused, LV_OPA_COVER);
    lv_style_set_text_color(&s->focused, lv_color_white());

    lv_style_set_text_opa(&s->disabled, LV_OPA_COVER);
    lv_style_set_text_color(&s->disabled, lv_color_hex(0x444444));

    // Black on white, used by theme_apply for focused (and, on the variable item editor, edited)
    // states.
    lv_style_set_bg_opa(&s->inverted, LV_OPA_COVER);
    lv_style_set_text_opa(&s->inverted, LV_OPA_COVER);
    lv_style_set_bg_color(&s->inverted, lv_color_white());
    lv_style_set_text_color(&s->inverted, lv_color_black());
    // Only the colour is set here. Images get a visible recolour from it only where another style,
    // such as menu_icon, sets a recolour opacity.
    lv_style_set_image_recolor(&s->inverted, lv_color_black());

    // Hides the background and text. The inverted style sets both opacities back to cover, so
    // objects given transparent plus inverted-on-focus appear only when focused.
    lv_style_set_bg_opa(&s->transparent, LV_OPA_TRANSP);
    lv_style_set_text_opa(&s->transparent, LV_OPA_TRANSP);

    // A solid white bar 3 px wide.
    lv_style_set_bg_opa(&s->scrollbar, LV_OPA_COVER);
    lv_style_set_bg_color(&s->scrollbar, lv_color_white());
    lv_style_set_width(&s->scrollbar, 3);

    // Menus and lists get 2 px on the left, on top and between rows, and 8 px on the right.
    lv_style_set_pad_left(&s->menu, 2);
    lv_style_set_pad_top(&s->menu, 2);
    lv_style_set_pad_row(&s->menu, 2);
    lv_style_set_pad_right(&s->menu, 8);

    lv_style_set_pad_hor(&s->menu_item, 3);
    lv_style_set_pad_top(&s->menu_item, 2);
    lv_style_set_pad_bottom(&s->menu_item, 1);
    // The 4 px radius rounds the corners of the inverted highlight.
    lv_style_set_radius(&s->menu_item, 4);
    lv_style_set_flex_cross_place(&s->menu_item, LV_FLEX_ALIGN_CENTER);

    lv_style_set_margin_right(&s->menu_icon, 6);
    lv_style_set_image_recolor(&s->menu_icon, lv_color_hex(0xAAAAAA));
    lv_style_set_image_recolor_opa(&s->menu_icon, LV_OPA_COVER);

    lv_style_set_pad_top(&s->menu_arrow, 1);
    lv_style_set_pad_left(&s->menu_arrow, 1);
    lv_style_set_text_font(&s->menu_arrow, th->font_small);

    // Submenu and variable items share the menu item's paddings (3 px on the sides, 2 on top, 1
    // below) and add a 3 px gap between their children.
    lv_style_t* item_like[] = {&s->submenu_item, &s->var_item};
    for(lv_style_t* style : item_like) {
        lv_style_set_pad_hor(style, 3);
        lv_style_set_pad_top(style, 2);
        lv_style_set_pad_bottom(style, 1);
        lv_style_set_pad_column(style, 3);
        lv_style_set_radius(style, 4);
    }

    // The cursor takes no width; its -3 px right margin equals in size the 3 px column gap that
    // submenu_item and var_item set.
    lv_style_set_width(&s->submenu_cursor, 0);
    lv_style_set_margin_right(&s->submenu_cursor, -3);

    // The negative margins mirror the var_item paddings the editor also gets (3 px on the sides, 2
    // on top, 1 below).
    lv_style_set_pad_column(&s->var_item_editor, 4);
    lv_style_set_margin_hor(&s->var_item_editor, -3);
    lv_style_set_margin_top(&s->var_item_editor, -2);
    lv_style_set_margin_bottom(&s->var_item_editor, -1);

    // A column that starts at the top left, with 2 px padding on all sides and between rows.
    lv_style_set_flex_flow(&s->dialog, LV_FLEX_FLOW_COLUMN);
    lv_style_set_flex_main_place(&s->dialog, LV_FLEX_ALIGN_START);
    lv_style_set_flex_cross_place(&s->dialog, LV_FLEX_ALIGN_START);
    lv_style_set_flex_track_place(&s->dialog, LV_FLEX_ALIGN_START);
    lv_style_set_layout(&s->dialog, LV_LAYOUT_FLEX);
    lv_style_set_pad_left(&s->dialog, 2);
    lv_style_set_pad_top(&s->dialog, 2);
    lv_style_set_pad_row(&s->dialog, 2);
    lv_style_set_pad_right(&s->dialog, 2);

    lv_style_set_width(&s->dialog_text, LV_PCT(100));
    // White, so dialog text stays white even though the normal style, added before it, sets grey;
    // in this library the style added later wins a shared property.
    lv_style_set_text_color(&s->dialog_text, lv_color_white());

    // Gives back the width that submenu_cursor sets to 0; theme_apply adds it only for the focused
    // state.
    lv_style_set_width(&s->dialog_cursor, LV_SIZE_CONTENT);
    lv_style_set_margin_right(&s->dialog_cursor, 0);

    lv_style_set_width(&s->dialog_option, LV_PCT(100));

    lv_style_set_bg_opa(&s->timer_card, LV_OPA_COVER);
    lv_style_set_bg_color(&s->timer_card, lv_color_white());
    lv_style_set_pad_ver(&s->timer_card, 4);
    lv_style_set_radius(&s->timer_card, 4);

    // The title card uses the larger 20 px font with 6 px between its children; its label is
    // nudged 2 px down.
    lv_style_set_pad_column(&s->title_card, 6);
    lv_style_set_text_font(&s->title_card, &lv_font_ark_regular_20);

    lv_style_set_translate_y(&s->title_card_label, 2);

    lv_style_set_margin_right(&s->slider_view, 4);
    lv_style_set_pad_row(&s->slider_view, 6);
    lv_style_set_layout(&s->slider_view, LV_LAYOUT_FLEX);
    lv_style_set_flex_flow(&s->slider_view, LV_FLEX_FLOW_COLUMN_REVERSE);
    lv_style_set_flex_main_place(&s->slider_view, LV_FLEX_ALIGN_START);
    lv_style_set_flex_cross_place(&s->slider_view, LV_FLEX_ALIGN_CENTER);

    lv_style_set_margin_hor(&s->slider_view_bar, 4);
    lv_style_set_margin_top(&s->slider_view_bar, -2);
    lv_style_set_radius(&s->slider_view_bar, 4);
    lv_style_set_height(&s->slider_view_bar, 12);
    lv_style_set_bg_opa(&s->slider_view_bar, LV_OPA_COVER);
    lv_style_set_bg_color(&s->slider_view_bar, lv_color_hex(0x444444));

    lv_style_set_pad_column(&s->slider_view_text_container, 3);
    lv_style_set_text_font(&s->slider_view_text_container, th->font_normal);

    // No background colour: the library's default white shows through at 20 %.
    lv_style_set_bg_opa(&s->progress_bar, 51);
    lv_style_set_radius(&s->progress_bar, 3);

    // The fill is solid white with the same 3 px radius as its track.
    lv_style_set_bg_opa(&s->progress_bar_fill, LV_OPA_COVER);
    lv_style_set_bg_color(&s->progress_bar_fill, lv_color_white());
    lv_style_set_radius(&s->progress_bar_fill, 3);

    // A white card with 4 px padding and rounded corners.
    lv_style_set_radius(&s->qr_code_card, 4);
    lv_style_set_pad_all(&s->qr_code_card, 4);
    lv_style_set_bg_opa(&s->qr_code_card, LV_OPA_COVER);
    lv_style_set_bg_color(&s->qr_code_card, lv_color_white());

    lv_style_set_align(&s->status_view_icon, LV_ALIGN_CENTER);
    lv_style_set_y(&s->status_view_icon, -15);
    lv_style_set_align(&s->status_view_header, LV_ALIGN_CENTER);
    lv_style_set_y(&s->status_view_header, 2);
    lv_style_set_text_color(&s->status_view_header, lv_color_white());
    lv_style_set_align(&s->status_view_additional_text, LV_ALIGN_CENTER);
    lv_style_set_y(&s->status_view_additional_text, 15);
    lv_style_set_text_color(&s->status_view_additional_text, lv_color_hex(0xAAAAAA));
}

// Picks styles by the object's class. lv_obj_check_type matches the exact class only, so the
// branches do not shadow each other by inheritance; the one test that must come first is the
// parentless check, which styles every screen the same way whatever its class.
void theme_apply(lv_theme_t* th, lv_obj_t* obj) {
    my_theme_styles_t* s = &reinterpret_cast<my_theme_t*>(th)->styles;
    const auto is = [obj](const lv_obj_class_t& cls) { return lv_obj_check_type(obj, &cls); };
    const auto add = [obj](const lv_style_t& style, lv_style_selector_t selector = LV_PART_MAIN) {
        lv_obj_add_style(obj, &style, selector);
    };
    const lv_style_selector_t focused = LV_PART_MAIN | LV_STATE_FOCUSED;

    // Objects with no parent are screens: solid black with the white scrollbar.
    if(lv_obj_get_parent(obj) == nullptr) {
        add(s->screen);
        add(s->scrollbar, LV_PART_SCROLLBAR);
    } else if(is(lv_obj_class)) {
        add(s->normal);
        add(s->scrollbar, LV_PART_SCROLLBAR);
    } else if(is(lv_bar_class)) {
        // Bars: grey main part and a white indicator.
        add(s->normal);
        add(s->focused, LV_PART_INDICATOR);
    } else if(is(widget_lvgl_class)) {
        add(s->normal);
        add(s->scrollbar, LV_PART_SCROLLBAR);
    } else if(is(label_lvgl_class)) {
        // Labels use the focused style for their main part, so their text is always white.
        add(s->focused);
        add(s->scrollbar, LV_PART_SCROLLBAR);
    } else if(is(menu_lvgl_class) || is(submenu_lvgl_class) || is(var_item_list_lvgl_class)) {
        add(s->menu);
        add(s->scrollbar, LV_PART_SCROLLBAR);
    } else if(is(menu_item_lvgl_class)) {
        add(s->normal);
        add(s->inverted, focused);
        add(s->menu_item);
    } else if(is(menu_icon_lvgl_class)) {
        // menu_icon recolours the image grey at full opacity; when focused, the inverted style's
        // black recolour takes its place.
        add(s->menu_icon);
        add(s->inverted, focused);
    } else if(is(menu_sublabel_lvgl_class)) {
        // The sublabel is hidden until its item is focused, when inverted draws it black on white.
        add(s->transparent);
        add(s->inverted, focused);
    } else if(is(menu_arrow_lvgl_class)) {
        add(s->menu_arrow);
        add(s->transparent);
        add(s->inverted, focused);
    } else if(is(submenu_item_lvgl_class)) {
        add(s->normal);
        add(s->inverted, focused);
        add(s->submenu_item);
    } else if(is(submenu_cursor_lvgl_class) || is(var_item_cursor_lvgl_class)) {
        add(s->submenu_cursor);
    } else if(is(var_item_lvgl_class)) {
        add(s->normal);
        add(s->inverted, focused);
        add(s->var_item);
    } else if(is(var_item_editor_lvgl_class)) {
        // The editor is inverted only while in the edited state, not just when focused.
        add(s->var_item);
        add(s->var_item_editor);
        add(s->inverted, LV_PART_MAIN | LV_STATE_EDITED);
    } else if(is(var_item_arrow_lvgl_class)) {
        // Grey text only while disabled; otherwise the arrow keeps the colour it inherits, in the
        // small font of menu_arrow.
        add(s->normal, LV_PART_MAIN | LV_STATE_DISABLED);
        add(s->menu_arrow);
        add(s->menu_arrow, LV_PART_MAIN | LV_STATE_DISABLED);
    } else if(is(dialog_lvgl_class)) {
        add(s->dialog);
    } else if(is(dialog_text_lvgl_class)) {
        // The long mode is a label setting, not a style property, so it is set on the object here;
        // long dialog text scrolls.
        lv_label_set_long_mode(obj, LV_LABEL_LONG_MODE_SCROLL);
        add(s->normal);
        add(s->dialog_text);
    } else if(is(dialog_option_lvgl_class)) {
        add(s->normal);
        add(s->inverted, focused);
        add(s->submenu_item);
        add(s->dialog_option);
    } else if(is(dialog_cursor_lvgl_class)) {
        // Unfocused, the cursor has zero width. Focused, dialog_cursor restores its content width
        // and zero margin and inverted colours it, so only the focused option shows a cursor.
        add(s->submenu_cursor);
        add(s->inverted, focused);
        add(s->dialog_cursor, focused);
    } else if(is(progress_bar_lvgl_class)) {
        add(s->progress_bar);
    } else if(is(progress_bar_fill_lvgl_class)) {
        add(s->progress_bar_fill);
    } else if(is(title_card_lvgl_class)) {
        add(s->title_card);
    } else if(is(title_card_label_lvgl_class)) {
        add(s->title_card_label);
    } else if(is(qr_code_card_lvgl_class)) {
        add(s->qr_code_card);
    }
}

} // namespace

// Allocates theme and styles together with malloc; nothing frees them. The fonts are set before
// styles_init because the styles read them. font_large is the same 10 px font as font_normal.
extern "C" lv_theme_t* lv_theme_back_alloc(lv_display_t* disp) {
    my_theme_t* theme = static_cast<my_theme_t*>(malloc(sizeof(my_theme_t)));
    theme->theme.disp = disp;
    theme->theme.font_small = &lv_font_tiny5_8;
    theme->theme.font_normal = &lv_font_ark_regular_10;
    theme->theme.font_large = &lv_font_ark_regular_10;
    theme->theme.apply_cb = theme_apply;
    styles_init(&theme->styles, &theme->theme);
    return &theme->theme;
}
