#include "core/event_loop_link.h"

#include "core/check.h"

// No event loop exists yet, so nobody can be subscribed to a link: a
// notification has nothing to wake.
void tarn_event_loop_link_notify(TarnEventLoopLink* link, TarnEventLoopEvent event) {
    tarn_assert(link);
    (void)event;
}
