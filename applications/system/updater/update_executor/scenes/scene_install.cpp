// The Install screen: "Installing" with the overall percentage and a
// progress bar on both displays, and the stage's description on the back.

#include "applications/system/updater/update_executor/scenes/scenes.h"

#include "applications/system/updater/update_executor/update_executor.h"
#include "core/check.h"

namespace {

constexpr Color kExtrasColor = {.b = 0x77, .g = 0x77, .r = 0x77, .a = 0xFF};

InstallScene* data_of(UpdateExecutor* executor) {
    return static_cast<InstallScene*>(
        scene_manager_get_scene_data(executor->scene_manager, UpdateExecutorSceneIdInstall));
}

Label* content_label(Widget* parent, const char* text) {
    Label* label = label_alloc(parent);
    widget_set_size_content(label_get_base(label));
    label_set_text(label, text);
    return label;
}

} // namespace

void install_scene_on_enter(void* context) {
    tarn_assert(context);
    UpdateExecutor* executor = static_cast<UpdateExecutor*>(context);
    InstallScene* scene = data_of(executor);
    gui_lock(executor->gui);

    scene->back_flex = flex_layout_alloc(executor->back_container, FlexLayoutTypeColumn);
    Widget* back = flex_layout_get_base(scene->back_flex);
    flex_layout_set_spacing(scene->back_flex, 6);
    flex_layout_set_align(scene->back_flex, FlexLayoutAlignCenter, FlexLayoutAlignStart, FlexLayoutAlignStart);
    widget_set_padding(back, 4, 4, 0, 0);

    FlexLayout* status = flex_layout_alloc(back, FlexLayoutTypeRow);
    flex_layout_set_spacing(status, 5);
    flex_layout_set_align(status, FlexLayoutAlignStart, FlexLayoutAlignCenter, FlexLayoutAlignStart);
    widget_set_height_content(flex_layout_get_base(status));
    Image* icon = image_alloc(flex_layout_get_base(status));
    widget_set_size_content(image_get_base(icon));
    image_set_source(icon, UPDATER_ASSET_INSTALL_BACK);
    content_label(flex_layout_get_base(status), "Installing");
    scene->back_status_percent_label = content_label(flex_layout_get_base(status), "");

    scene->back_progress_bar = progress_bar_alloc(back);
    widget_set_height(progress_bar_get_base(scene->back_progress_bar), 8);

    scene->back_extras_label = label_alloc(back);
    label_set_text_font_size(scene->back_extras_label, LabelFontSizeSmall);
    label_set_text_color(scene->back_extras_label, kExtrasColor);

    scene->front_flex = flex_layout_alloc(executor->front_container, FlexLayoutTypeColumn);
    Widget* front = flex_layout_get_base(scene->front_flex);
    flex_layout_set_spacing(scene->front_flex, 2);
    flex_layout_set_align(scene->front_flex, FlexLayoutAlignCenter, FlexLayoutAlignStart, FlexLayoutAlignStart);

    Widget* front_status = widget_alloc(front);
    widget_set_height_content(front_status);
    Label* installing = label_alloc(front_status);
    label_set_text(installing, "Installing");
    widget_set_align(label_get_base(installing), AlignLeftMid);
    scene->front_status_percent_label = label_alloc(front_status);
    widget_set_align(label_get_base(scene->front_status_percent_label), AlignRightMid);

    scene->front_progress_bar = progress_bar_alloc(front);
    widget_set_height(progress_bar_get_base(scene->front_progress_bar), 4);

    gui_unlock(executor->gui);
}

bool install_scene_on_event(const SceneManagerEvent* event, void* context) {
    tarn_assert(context);
    tarn_assert(event);
    if(event->type != SceneManagerEventTypeCustom) return true;
    UpdateExecutor* executor = static_cast<UpdateExecutor*>(context);
    InstallScene* scene = data_of(executor);
    const unsigned percent = executor->update_percent;
    gui_lock(executor->gui);
    label_set_text_fmt(scene->back_status_percent_label, "(%u%%)", percent);
    progress_bar_set_value(scene->back_progress_bar, (int32_t)percent);
    label_set_text(scene->back_extras_label, executor->update_status ? executor->update_status : "");
    label_set_text_fmt(scene->front_status_percent_label, "%u%%", percent);
    progress_bar_set_value(scene->front_progress_bar, (int32_t)percent);
    gui_unlock(executor->gui);
    return true;
}

void install_scene_on_exit(void* context) {
    tarn_assert(context);
    UpdateExecutor* executor = static_cast<UpdateExecutor*>(context);
    InstallScene* scene = data_of(executor);
    gui_lock(executor->gui);
    flex_layout_free(scene->back_flex);
    flex_layout_free(scene->front_flex);
    gui_unlock(executor->gui);
}
