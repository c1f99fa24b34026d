// The Fail screen: "Update failed", a fixed description and the task's
// error text (its message, then the stage number and percentage).

#include "applications/system/updater/update_executor/scenes/scenes.h"

#include "applications/system/updater/update_executor/update_executor.h"
#include "core/check.h"

namespace {

constexpr Color kExtrasColor = {.b = 0x77, .g = 0x77, .r = 0x77, .a = 0xFF};

FailScene* data_of(UpdateExecutor* executor) {
    return static_cast<FailScene*>(scene_manager_get_scene_data(executor->scene_manager, UpdateExecutorSceneIdFail));
}

} // namespace

void fail_scene_on_enter(void* context) {
    tarn_assert(context);
    UpdateExecutor* executor = static_cast<UpdateExecutor*>(context);
    FailScene* scene = data_of(executor);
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
    image_set_source(icon, UPDATER_ASSET_FAIL_BACK);
    Label* title = label_alloc(flex_layout_get_base(status));
    widget_set_size_content(label_get_base(title));
    label_set_text(title, "Update failed");

    Label* description = label_alloc(back);
    label_set_long_content_mode(description, LabelLongContentModeWrap, 0);
    label_set_text_font_size(description, LabelFontSizeSmall);
    label_set_text(description, "An error occurred during the update. Try again later.");

    scene->back_extras_label = label_alloc(back);
    label_set_text_font_size(scene->back_extras_label, LabelFontSizeSmall);
    label_set_text_color(scene->back_extras_label, kExtrasColor);

    scene->front_flex = flex_layout_alloc(executor->front_container, FlexLayoutTypeRow);
    Widget* front = flex_layout_get_base(scene->front_flex);
    flex_layout_set_spacing(scene->front_flex, 2);
    widget_set_size_content(front);
    widget_set_align(front, AlignLeftMid);
    Image* front_icon = image_alloc(front);
    widget_set_size_content(image_get_base(front_icon));
    image_set_source(front_icon, UPDATER_ASSET_FAIL_FRONT);
    Label* front_title = label_alloc(front);
    widget_set_size_content(label_get_base(front_title));
    label_set_text(front_title, "Update failed");

    gui_unlock(executor->gui);
}

bool fail_scene_on_event(const SceneManagerEvent* event, void* context) {
    tarn_assert(context);
    tarn_assert(event);
    tarn_assert(event->type == SceneManagerEventTypeCustom);
    UpdateExecutor* executor = static_cast<UpdateExecutor*>(context);
    FailScene* scene = data_of(executor);
    gui_lock(executor->gui);
    label_set_text(scene->back_extras_label, executor->update_status ? executor->update_status : "");
    gui_unlock(executor->gui);
    return true;
}

void fail_scene_on_exit(void* context) {
    tarn_assert(context);
    UpdateExecutor* executor = static_cast<UpdateExecutor*>(context);
    FailScene* scene = data_of(executor);
    gui_lock(executor->gui);
    flex_layout_free(scene->back_flex);
    flex_layout_free(scene->front_flex);
    gui_unlock(executor->gui);
}
