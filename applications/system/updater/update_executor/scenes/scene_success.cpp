// The Success screen: a spinner and "Restarting device..." on both
// displays, held for a moment before the device restarts.

#include "applications/system/updater/update_executor/scenes/scenes.h"

#include "applications/system/updater/update_executor/update_executor.h"
#include "core/check.h"
#include "core/kernel.h"

namespace {

SuccessScene* data_of(UpdateExecutor* executor) {
    return static_cast<SuccessScene*>(
        scene_manager_get_scene_data(executor->scene_manager, UpdateExecutorSceneIdSuccess));
}

FlexLayout* spinner_row(Widget* parent, FlexLayoutType type, const char* spinner, const char* text,
                        bool large_text) {
    FlexLayout* flex = flex_layout_alloc(parent, type);
    Widget* base = flex_layout_get_base(flex);
    flex_layout_set_spacing(flex, type == FlexLayoutTypeColumn ? 6 : 2);
    AnimImage* anim = anim_image_alloc(base);
    widget_set_size_content(anim_image_get_base(anim));
    anim_image_set_source(anim, spinner);
    Label* label = label_alloc(base);
    if(large_text) label_set_text_font_size(label, LabelFontSizeLarge);
    label_set_text(label, text);
    widget_set_size_content(label_get_base(label));
    return flex;
}

} // namespace

void success_scene_on_enter(void* context) {
    tarn_assert(context);
    UpdateExecutor* executor = static_cast<UpdateExecutor*>(context);
    SuccessScene* scene = data_of(executor);
    gui_lock(executor->gui);

    scene->back_flex = spinner_row(executor->back_container, FlexLayoutTypeColumn, UPDATER_ASSET_SPINNER_BACK,
                                   "Restarting device...", true);
    flex_layout_set_align(scene->back_flex, FlexLayoutAlignCenter, FlexLayoutAlignCenter, FlexLayoutAlignStart);
    widget_set_size_content(flex_layout_get_base(scene->back_flex));
    widget_set_align(flex_layout_get_base(scene->back_flex), AlignCenter);

    scene->front_flex = spinner_row(executor->front_container, FlexLayoutTypeRow, UPDATER_ASSET_SPINNER_FRONT,
                                    "Restarting device...", false);
    widget_set_size_content(flex_layout_get_base(scene->front_flex));
    widget_set_align(flex_layout_get_base(scene->front_flex), AlignLeftMid);

    gui_unlock(executor->gui);
}

bool success_scene_on_event(const SceneManagerEvent* event, void* context) {
    tarn_assert(context);
    tarn_assert(event);
    tarn_assert(event->type == SceneManagerEventTypeCustom);
    // In the reporting thread: the GUI thread keeps the spinners turning.
    tarn_delay_ms(UPDATER_SUCCESS_HOLD_MS);
    return true;
}

void success_scene_on_exit(void* context) {
    tarn_assert(context);
    UpdateExecutor* executor = static_cast<UpdateExecutor*>(context);
    SuccessScene* scene = data_of(executor);
    gui_lock(executor->gui);
    flex_layout_free(scene->back_flex);
    flex_layout_free(scene->front_flex);
    gui_unlock(executor->gui);
}
