// The front LED matrix's theme: dim grey text that turns white when focused,
// no inverted items (the matrix has too few rows), green progress fills.

#include "lib/lvgl_addons/themes/lv_themes.h"

#include "lib/lvgl_addons/fonts/lv_fonts.h"
#include "lib/lvgl_addons/themes/lv_theme_classes.h"

#include <stdlib.h>

namespace {

// One lv_style_t for each look, kept inside the theme allocation so the pointers added to objects
// stay valid as long as the theme.
struct my_theme_styles_t {
    lv_style_t screen, normal, focused, disabled, transparent, scrollbar, menu_item, menu_icon, menu_sublabel,
        menu_arrow, submenu, submenu_cursor, dialog, dialog_text, var_item_editor, timer_label, margin_right,
        title_card, slider_view, slider_view_image, slider_view_text_container, progress_bar, progress_bar_fill,
        status_view_icon, status_view_header, status_view_additional_text;
};

// theme must stay the first member: theme_apply casts the lv_theme_t* back to my_theme_t*.
struct my_theme_t {
    lv_theme_t theme;
    my_theme_styles_t styles;
};

// Reads th->font_normal, which lv_theme_front_alloc sets before calling this.
void styles_init(my_theme_styles_t* s, const lv_theme_t* th) {
    lv_style_t* all[] = {&s->screen, &s->normal, &s->focused, &s->disabled, &s->transparent, &s->scrollbar,
                         &s->menu_item, &s->menu_icon, &s->menu_sublabel, &s->menu_arrow, &s->submenu,
                         &s->submenu_cursor, &s->dialog, &s->dialog_text, &s->var_item_editor, &s->timer_label,
                         &s->margin_right, &s->title_card, &s->slider_view, &s->slider_view_image,
                         &s->slider_view_text_container, &s->progress_bar, &s->progress_bar_fill,
                         &s->status_view_icon, &s->status_view_header, &s->status_view_additional_text};
    // Every style is initialised before any setter; one missing from this array would be used
    // uninitialised.
    for(lv_style_t* style : all) lv_style_init(style);

    lv_style_set_bg_opa(&s->screen, LV_OPA_COVER);
    lv_style_set_bg_color(&s->screen, lv_color_black());

    lv_style_set_text_opa(&s->normal, LV_OPA_COVER);
    // Normal text is a dim grey, 0x666666; focused text is full white.
    lv_style_set_text_color(&s->normal, lv_color_hex(0x666666));
    lv_style_set_text_font(&s->normal, th->font_normal);

    lv_style_set_text_opa(&s->focused, LV_OPA_COVER);
    lv_style_set_text_color(&s->focused, lv_color_white());

    lv_style_set_text_opa(&s->disabled, 127);
    lv_style_set_image_opa(&s->disabled, 127);

    // Hides background, text and images; focused or menu_icon styles, added for the focused state,
    // make the part visible again.
    lv_style_set_bg_opa(&s->transparent, LV_OPA_TRANSP);
    lv_style_set_text_opa(&s->transparent, LV_OPA_TRANSP);
    lv_style_set_image_opa(&s->transparent, LV_OPA_TRANSP);

    lv_style_set_bg_opa(&s->scrollbar, LV_OPA_COVER);
    lv_style_set_bg_color(&s->scrollbar, lv_color_white());
    // The scrollbar part is styled but 0 px wide, so no bar is drawn.
    lv_style_set_width(&s->scrollbar, 0);

    lv_style_set_pad_all(&s->menu_item, 0);
    lv_style_set_image_opa(&s->menu_icon, LV_OPA_COVER);
    // Caps a sublabel at 26 px wide.
    lv_style_set_max_width(&s->menu_sublabel, 26);
    lv_style_set_pad_left(&s->menu_arrow, 1);
    lv_style_set_pad_row(&s->submenu, 1);
    lv_style_set_pad_left(&s->submenu_cursor, 2);
    lv_style_set_pad_right(&s->submenu_cursor, 1);

    // A row with its children spread to both ends and centred across, e.g. dialog text on one side
    // and options on the other.
    lv_style_set_flex_flow(&s->dialog, LV_FLEX_FLOW_ROW);
    lv_style_set_flex_main_place(&s->dialog, LV_FLEX_ALIGN_SPACE_BETWEEN);
    lv_style_set_flex_cross_place(&s->dialog, LV_FLEX_ALIGN_CENTER);
    lv_style_set_flex_track_place(&s->dialog, LV_FLEX_ALIGN_CENTER);
    lv_style_set_layout(&s->dialog, LV_LAYOUT_FLEX);

    // Dialog text takes half the row's width.
    lv_style_set_width(&s->dialog_text, LV_PCT(50));
    lv_style_set_pad_column(&s->var_item_editor, 2);

    lv_style_set_pad_row(&s->timer_label, 1);
    lv_style_set_text_color(&s->timer_label, lv_color_white());

    // A plain 2 px gap on the right, used after menu icons.
    lv_style_set_margin_right(&s->margin_right, 2);

    // The title card uses the 10 px font with 2 px between its children.
    lv_style_set_pad_column(&s->title_card, 2);
    lv_style_set_text_font(&s->title_card, &lv_font_ark_regular_10);

    lv_style_set_pad_all(&s->slider_view, 1);
    lv_style_set_align(&s->slider_view_image, LV_ALIGN_LEFT_MID);
    lv_style_set_translate_x(&s->slider_view_image, 1);
    lv_style_set_translate_y(&s->slider_view_image, -1);
    lv_style_set_pad_column(&s->slider_view_text_container, 3);
    lv_style_set_align(&s->slider_view_text_container, LV_ALIGN_RIGHT_MID);
    lv_style_set_translate_x(&s->slider_view_text_container, -1);
    lv_style_set_text_font(&s->slider_view_text_container, &lv_font_ark_regular_10);

    // A dark grey track under the fill.
    lv_style_set_bg_opa(&s->progress_bar, LV_OPA_COVER);
    lv_style_set_bg_color(&s->progress_bar, lv_color_hex(0x333333));

    lv_style_set_bg_opa(&s->progress_bar_fill, LV_OPA_COVER);
    // The fill is a left-to-right gradient from dark green 0x104224 to green 0x16A34A.
    lv_style_set_bg_grad_dir(&s->progress_bar_fill, LV_GRAD_DIR_HOR);
    lv_style_set_bg_color(&s->progress_bar_fill, lv_color_hex(0x104224));
    lv_style_set_bg_grad_color(&s->progress_bar_fill, lv_color_hex(0x16A34A));

    lv_style_set_align(&s->status_view_icon, LV_ALIGN_LEFT_MID);
    lv_style_set_align(&s->status_view_header, LV_ALIGN_LEFT_MID);
    lv_style_set_x(&s->status_view_header, 10);
    lv_style_set_text_color(&s->status_view_header, lv_color_white());
    lv_style_set_align(&s->status_view_additional_text, LV_ALIGN_LEFT_MID);
    lv_style_set_x(&s->status_view_additional_text, 10);
    lv_style_set_text_color(&s->status_view_additional_text, lv_color_hex(0x666666));
}

// Picks styles by exact object class (lv_obj_check_type), after first treating every parentless
// object as a screen. Unlike the back theme, no branch inverts colours; focus shows as white text
// or as a hidden part becoming visible.
void theme_apply(lv_theme_t* th, lv_obj_t* obj) {
    my_theme_styles_t* s = &reinterpret_cast<my_theme_t*>(th)->styles;
    const auto is = [obj](const lv_obj_class_t& cls) { return lv_obj_check_type(obj, &cls); };
    const auto add = [obj](const lv_style_t& style, lv_style_selector_t selector = LV_PART_MAIN) {
        lv_obj_add_style(obj, &style, selector);
    };
    const lv_style_selector_t focused = LV_PART_MAIN | LV_STATE_FOCUSED;
    const lv_style_selector_t edited = LV_PART_MAIN | LV_STATE_EDITED;

    if(lv_obj_get_parent(obj) == nullptr) {
        add(s->screen);
        add(s->scrollbar, LV_PART_SCROLLBAR);
    } else if(is(lv_obj_class)) {
        add(s->normal);
        add(s->scrollbar, LV_PART_SCROLLBAR);
    } else if(is(lv_bar_class)) {
        add(s->normal);
        add(s->focused, LV_PART_INDICATOR);
    } else if(is(widget_lvgl_class)) {
        add(s->normal);
    } else if(is(label_lvgl_class)) {
        add(s->focused);
    } else if(is(menu_lvgl_class)) {
        lv_obj_set_scroll_snap_y(obj, LV_SCROLL_SNAP_CENTER);
    } else if(is(menu_item_lvgl_class)) {
        add(s->normal);
        add(s->menu_item);
        add(s->focused, focused);
    } else if(is(menu_icon_lvgl_class)) {
        add(s->menu_icon, focused);
        add(s->transparent);
        add(s->margin_right);
        add(s->margin_right, focused);
    } else if(is(menu_sublabel_lvgl_class)) {
        add(s->menu_sublabel);
        add(s->transparent);
        add(s->focused, focused);
    } else if(is(menu_arrow_lvgl_class)) {
        add(s->menu_arrow);
        add(s->transparent);
        add(s->focused, focused);
    } else if(is(submenu_lvgl_class)) {
        lv_obj_set_scroll_snap_y(obj, LV_SCROLL_SNAP_CENTER);
        add(s->normal);
        add(s->submenu);
        add(s->scrollbar, LV_PART_SCROLLBAR);
    } else if(is(submenu_item_lvgl_class)) {
        add(s->focused, focused);
    } else if(is(submenu_cursor_lvgl_class)) {
        add(s->transparent);
        add(s->focused, focused);
        add(s->submenu_cursor);
    } else if(is(var_item_list_lvgl_class)) {
        lv_obj_set_scroll_snap_y(obj, LV_SCROLL_SNAP_CENTER);
        add(s->normal);
        add(s->scrollbar, LV_PART_SCROLLBAR);
    } else if(is(var_item_lvgl_class)) {
        add(s->normal);
        add(s->focused, focused);
    } else if(is(var_item_editor_lvgl_class)) {
        add(s->normal);
        add(s->focused, edited);
        add(s->var_item_editor);
    } else if(is(var_item_cursor_lvgl_class)) {
        add(s->transparent);
        add(s->normal, edited);
        add(s->focused, focused);
        add(s->submenu_cursor);
    } else if(is(var_item_arrow_lvgl_class)) {
        add(s->normal, LV_PART_MAIN | LV_STATE_DISABLED);
    } else if(is(dialog_lvgl_class)) {
        add(s->normal);
        add(s->dialog);
    } else if(is(dialog_text_lvgl_class)) {
        // Dialog text wraps here, where the back theme scrolls it.
        lv_label_set_long_mode(obj, LV_LABEL_LONG_MODE_WRAP);
        add(s->focused);
        add(s->dialog_text);
    } else if(is(dialog_option_lvgl_class)) {
        add(s->normal);
        add(s->focused, focused);
    } else if(is(dialog_cursor_lvgl_class)) {
        add(s->transparent);
        add(s->focused, focused);
        add(s->submenu_cursor);
    } else if(is(progress_bar_lvgl_class)) {
        add(s->progress_bar);
    } else if(is(progress_bar_fill_lvgl_class)) {
        add(s->progress_bar_fill);
    } else if(is(title_card_lvgl_class) || is(anim_title_card_lvgl_class)) {
        add(s->title_card);
    }
}

} // namespace

// Allocates theme and styles together with malloc; nothing frees them. Fonts are set before
// styles_init, which reads font_normal; the large font is the numerals-only font.
extern "C" lv_theme_t* lv_theme_front_alloc(lv_display_t* disp) {
    my_theme_t* theme = static_cast<my_theme_t*>(malloc(sizeof(my_theme_t)));
    theme->theme.disp = disp;
    theme->theme.font_small = &lv_font_tiny_6;
    theme->theme.font_normal = &lv_font_tiny5_8;
    theme->theme.font_large = &lv_font_ark_numerals_regular_10;
    theme->theme.apply_cb = theme_apply;
    styles_init(&theme->styles, &theme->theme);
    return &theme->theme;
}
