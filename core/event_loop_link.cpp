#include "core/event_loop_link.h"

#include "core/check.h"
#include "core/critical.h"
#include "core/event_loop_i.h"

// Called by the primitives after every successful operation, from threads
// and interrupt handlers. Only the subscriber of the direction that changed
// is woken; nothing is allocated here.
void tarn_event_loop_link_notify(TarnEventLoopLink* link, TarnEventLoopEvent event) {
    tarn_assert(link);

    TarnEventLoopCritical critical;
    TarnEventLoopItem* item = nullptr;
    if(event & TarnEventLoopEventIn) {
        item = link->item_in;
    } else if(event & TarnEventLoopEventOut) {
        item = link->item_out;
    } else {
        tarn_crash(nullptr);
    }
    if(item) tarn_event_loop_item_notify(item);
}
