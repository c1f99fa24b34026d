#pragma once

// The object classes the themes tell apart: those of every GUI module.

#include "applications/services/gui/modules/anim_image.h"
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
#include "applications/services/gui/widget.h"
