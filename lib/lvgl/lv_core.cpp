// The library's base: memory, log, assertions, the clock, timers,
// animations, the global lock, start-up with the render thread, and the
// hand-over of render jobs to that thread.

#include "lv_internal.h"

#include <stdio.h>
#include <stdlib.h>

namespace lv {

// All of the library's state lives here. lv_init zeroes it but keeps the tick, delay, log and
// assert callbacks.
Globals g;

namespace {

// lv_malloc(0) hands out this address (the system heap refuses zero-byte
// blocks); lv_free and lv_realloc know it.
uint8_t zero_block;

}  // namespace

}  // namespace lv

using namespace lv;

// ---- Memory ------------------------------------------------------------------

extern "C" {

// Allocation failure goes to LV_ASSERT_MALLOC. A size of zero never reaches malloc.
void* lv_malloc(size_t size) {
    if(size == 0) return &zero_block;
    void* p = malloc(size);
    LV_ASSERT_MALLOC(p);
    return p;
}

void* lv_malloc_zeroed(size_t size) {
    void* p = lv_malloc(size);
    // Only the zero-size sentinel skips the clear, because it has no bytes to clear.
    if(p != &zero_block) memset(p, 0, size);
    return p;
}

void* lv_calloc(size_t num, size_t size) {
    // The product would wrap when num > SIZE_MAX / size. With a 32-bit size_t, 0x10000 * 0x10000
    // wraps to 0. lv_assert_failed ends in abort, so the multiply below never sees an overflowing
    // pair.
    if(size != 0 && num > SIZE_MAX / size) {
        lv_assert_failed(__FILE__, __LINE__, "lv_calloc overflow");
    }
    return lv_malloc_zeroed(num * size);
}

void* lv_realloc(void* ptr, size_t size) {
    // The sentinel counts as null, so realloc makes a fresh block instead of touching it.
    if(ptr == &zero_block) ptr = nullptr;
    // Shrinking to zero frees the block and hands back the sentinel, the same value lv_malloc(0)
    // gives.
    if(size == 0) {
        free(ptr);
        return &zero_block;
    }
    void* p = realloc(ptr, size);
    LV_ASSERT_MALLOC(p);
    return p;
}

void lv_free(void* ptr) {
    if(ptr == nullptr || ptr == &zero_block) return;
    free(ptr);
}

// Copies the terminator too. A null input gives a null result.
char* lv_strdup(const char* s) {
    if(s == nullptr) return nullptr;
    size_t n = strlen(s) + 1;
    char* copy = static_cast<char*>(lv_malloc(n));
    memcpy(copy, s, n);
    return copy;
}

void lv_memcpy(void* dst, const void* src, size_t len) { memcpy(dst, src, len); }
void lv_memset(void* dst, uint8_t v, size_t len) { memset(dst, v, len); }
void lv_memzero(void* dst, size_t len) { memset(dst, 0, len); }
size_t lv_strlen(const char* s) { return strlen(s); }

int lv_vsnprintf(char* buf, size_t size, const char* fmt, va_list ap) { return vsnprintf(buf, size, fmt, ap); }

// Like vsnprintf, returns the length the full text would need, which can be larger than size.
int lv_snprintf(char* buf, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

// ---- Log and asserts ----------------------------------------------------------

void lv_log_register_print_cb(lv_log_print_g_cb_t print_cb) { g.log_cb = print_cb; }

// Drops a message when its level is out of range, when no print callback is set, or when it falls
// below LV_LOG_LEVEL. USER-level messages always pass. The time prints as seconds.milliseconds, so
// a tick of 12345 shows as (12.345).
void lv_log_add(lv_log_level_t level, const char* func, const char* format, ...) {
    static const char* const names[] = {"Trace", "Info", "Warn", "Error", "User"};
    if(level < LV_LOG_LEVEL_TRACE || level >= LV_LOG_LEVEL_NONE || g.log_cb == nullptr) return;
    if(level < LV_LOG_LEVEL && level != LV_LOG_LEVEL_USER) return;
    char line[192];
    uint32_t t = lv_tick_get();
    int n = snprintf(line, sizeof(line), "[%s]\t(%u.%03u) %s: ", names[level], (unsigned)(t / 1000),
                     (unsigned)(t % 1000), func ? func : "");
    if(n < 0) return;
    // Keeps the prefix short enough to leave two bytes for the newline and the terminator. With a
    // 192-byte line, n stops at 190.
    if((size_t)n >= sizeof(line) - 2) n = (int)sizeof(line) - 2;
    va_list ap;
    va_start(ap, format);
    // The message may fill the line up to byte 190. Clamping used to 190 then puts the newline at
    // 190 and the terminator at 191, even when the text was cut short.
    int m = vsnprintf(line + n, sizeof(line) - 1 - (size_t)n, format, ap);
    va_end(ap);
    size_t used = (size_t)n + (m < 0 ? 0 : (size_t)m);
    if(used > sizeof(line) - 2) used = sizeof(line) - 2;
    line[used] = '\n';
    line[used + 1] = '\0';
    g.log_cb(level, line);
}

void lv_assert_set_handler(lv_assert_handler_t handler) { g.assert_cb = handler; }

void lv_assert_failed(const char* file, int line, const char* expression) {
    if(g.assert_cb) g.assert_cb(file, line, expression);
    // The default, and the end of a handler that returned anyway.
    lv_log_add(LV_LOG_LEVEL_ERROR, "lv_assert", "Asserted at expression: %s (%s:%d)", expression, file, line);
    abort();
}

// ---- Clock --------------------------------------------------------------------

void lv_tick_set_cb(lv_tick_get_cb_t cb) { g.tick_cb = cb; }
void lv_delay_set_cb(lv_delay_cb_t cb) { g.delay_cb = cb; }
// sys_tick is the clock only while no tick callback is set.
void lv_tick_inc(uint32_t tick_period) { g.sys_tick += tick_period; }

uint32_t lv_tick_get(void) { return g.tick_cb ? g.tick_cb() : g.sys_tick; }

// Unsigned subtraction copes with wrap-around. prev 0xFFFFFFF0 and now 0x10 give 32.
uint32_t lv_tick_elaps(uint32_t prev_tick) { return lv_tick_get() - prev_tick; }

void lv_delay_ms(uint32_t ms) {
    if(g.delay_cb) {
        g.delay_cb(ms);
        return;
    }
    uint32_t start = lv_tick_get();
    // Without a delay callback only a running clock can end the wait.
    if(g.tick_cb == nullptr) return;
    // This busy-waits on the tick callback.
    while(lv_tick_elaps(start) < ms) {
    }
}

}  // extern "C"

// ---- Timers -------------------------------------------------------------------

struct _lv_timer_t {
    lv_timer_t* next;
    lv_timer_cb_t cb;
    void* user_data;
    // Milliseconds that must pass between runs, measured from last_run.
    uint32_t period;
    uint32_t last_run;
    // -1 means unlimited. A positive value counts down once per run.
    int32_t repeat_count;
    bool paused;
    bool auto_delete;
    // Holds the lv_timer_handler pass number in which this timer was last visited.
    uint8_t round;
};

namespace lv {

// Frees every timer without setting timer_list_changed.
void timers_delete_all() {
    while(g.timers) {
        lv_timer_t* t = g.timers;
        g.timers = t->next;
        lv_free(t);
    }
}

namespace {

// Runs the timer if it is due; true when it ran.
bool timer_exec(lv_timer_t* t) {
    if(t->paused) return false;
    // Elapsed time is measured wrap-safely, so a tick counter rolling over still gives the right
    // gap.
    uint32_t elapsed = lv_tick_elaps(t->last_run);
    if(elapsed < t->period) return false;
    // last_run is set to now, not to last_run + period, so a late timer does not run again to
    // catch up.
    t->last_run = lv_tick_get();
    // The count drops before the callback. remaining keeps that value so it can be compared
    // afterwards, while -1 stays untouched.
    if(t->repeat_count > 0) t->repeat_count--;
    int32_t remaining = t->repeat_count;
    if(t->cb) t->cb(t);
    if(remaining == 0) {
        // The callback may have deleted the timer or given it more runs.
        bool alive = false;
        // The timer is read again only after it is found still linked. At zero runs left, it is
        // deleted, or it is paused when auto_delete is off.
        for(lv_timer_t* i = g.timers; i; i = i->next) alive |= (i == t);
        if(alive && t->repeat_count == 0) {
            if(t->auto_delete) lv_timer_delete(t);
            else t->paused = true;
        }
    }
    return true;
}

}  // namespace

}  // namespace lv

extern "C" {

lv_timer_t* lv_timer_create(lv_timer_cb_t timer_xcb, uint32_t period, void* user_data) {
    // Defaults are unlimited repeats and auto delete. The first run comes one period after
    // creation.
    auto* t = static_cast<lv_timer_t*>(lv_malloc_zeroed(sizeof(lv_timer_t)));
    t->cb = timer_xcb;
    t->period = period;
    t->user_data = user_data;
    t->repeat_count = -1;
    t->auto_delete = true;
    t->last_run = lv_tick_get();
    t->round = g.timer_round;  // not run by a handler pass that is already going
    t->next = g.timers;
    g.timers = t;
    // This flag makes a handler pass that is running restart its walk.
    g.timer_list_changed = true;
    return t;
}

lv_timer_t* lv_timer_create_basic(void) { return lv_timer_create(nullptr, 500, nullptr); }

void lv_timer_delete(lv_timer_t* timer) {
    if(timer == nullptr) return;
    // Unlinks through a pointer to the link. A timer that is not in the list leaves everything
    // unchanged.
    for(lv_timer_t** p = &g.timers; *p; p = &(*p)->next) {
        if(*p == timer) {
            *p = timer->next;
            g.timer_list_changed = true;
            lv_free(timer);
            return;
        }
    }
}

void lv_timer_pause(lv_timer_t* timer) { timer->paused = true; }

void lv_timer_resume(lv_timer_t* timer) { timer->paused = false; }

void lv_timer_set_cb(lv_timer_t* timer, lv_timer_cb_t timer_cb) { timer->cb = timer_cb; }

void lv_timer_set_period(lv_timer_t* timer, uint32_t period) { timer->period = period; }

// Places last_run period + 1 in the past, so the next pass runs the timer. With now 1000 and
// period 30, last_run becomes 969 and elapsed is 31.
void lv_timer_ready(lv_timer_t* timer) { timer->last_run = lv_tick_get() - timer->period - 1; }

void lv_timer_reset(lv_timer_t* timer) { timer->last_run = lv_tick_get(); }

void lv_timer_set_repeat_count(lv_timer_t* timer, int32_t repeat_count) { timer->repeat_count = repeat_count; }

void lv_timer_set_auto_delete(lv_timer_t* timer, bool auto_delete) { timer->auto_delete = auto_delete; }

void lv_timer_set_user_data(lv_timer_t* timer, void* user_data) { timer->user_data = user_data; }

void* lv_timer_get_user_data(lv_timer_t* timer) { return timer->user_data; }

bool lv_timer_get_paused(lv_timer_t* timer) { return timer->paused; }

uint32_t lv_timer_get_idle(void) { return g.timer_idle; }

// Runs every due timer under the global lock and returns the milliseconds until the earliest
// unpaused timer is due: 0 if one is already due, UINT32_MAX if none.
uint32_t lv_timer_handler(void) {
    lv_lock();
    uint32_t start = lv_tick_get();
    // round is a uint8_t counter and wraps, but each pass stamps every timer it visits, so only
    // equality with the current pass matters.
    g.timer_round++;
    // Every timer runs at most once a pass; a callback that creates or
    // deletes timers restarts the walk over the changed list.
    bool again;
    do {
        again = false;
        for(lv_timer_t* t = g.timers; t; t = t->next) {
            if(t->round == g.timer_round) continue;
            t->round = g.timer_round;
            // After a create or delete, t->next may be freed or stale. The walk restarts from the
            // head, and stamped timers are skipped.
            g.timer_list_changed = false;
            timer_exec(t);
            if(g.timer_list_changed) {
                again = true;
                break;
            }
        }
    } while(again);

    uint32_t next = UINT32_MAX;
    for(lv_timer_t* t = g.timers; t; t = t->next) {
        if(t->paused) continue;
        uint32_t elapsed = lv_tick_elaps(t->last_run);
        uint32_t wait = elapsed >= t->period ? 0 : t->period - elapsed;
        if(wait < next) next = wait;
    }
    uint32_t busy = lv_tick_elaps(start);
    // timer_idle is only 100 or 0: 100 when the pass took under one tick.
    g.timer_idle = busy == 0 ? 100 : 0;
    lv_unlock();
    return next;
}

// Calls the handler again only once the wait it returned last time has passed. periodic_wait is 0
// after lv_init, so the first call runs it.
void lv_timer_periodic_handler(void) {
    if(lv_tick_elaps(g.periodic_last) >= g.periodic_wait) {
        g.periodic_wait = lv_timer_handler();
        g.periodic_last = lv_tick_get();
    }
}

}  // extern "C"

// ---- Animations ---------------------------------------------------------------

namespace lv {

// Frees every animation and the array without setting anim_list_changed.
void anims_delete_all() {
    for(uint32_t i = 0; i < g.anim_cnt; i++) lv_free(g.anims[i]);
    lv_free(g.anims);
    g.anims = nullptr;
    g.anim_cnt = 0;
}

void anim_delete_var(void* var) { lv_anim_delete(var, nullptr); }

namespace {

// Shifts later pointers down one place, keeping their order. The array keeps its allocated size.
void anim_remove_at(uint32_t i) {
    lv_free(g.anims[i]);
    memmove(&g.anims[i], &g.anims[i + 1], (g.anim_cnt - i - 1) * sizeof(lv_anim_t*));
    g.anim_cnt--;
    g.anim_list_changed = true;
}

// The animation reached the end of its run: play it back, repeat it or end it.
void anim_ready(lv_anim_t* a) {
    // At the first end with a reverse set, it swaps the values and swaps the durations, so
    // reverse_duration holds the forward time until it is restored. A negative act_time then waits
    // out the reverse delay.
    if(!a->reverse_play_in_progress && a->reverse_duration > 0) {
        a->reverse_play_in_progress = 1;
        int32_t tmp = a->start_value;
        a->start_value = a->end_value;
        a->end_value = tmp;
        uint32_t d = (uint32_t)a->duration;
        a->duration = (int32_t)a->reverse_duration;
        a->reverse_duration = d;
        a->act_time = -(int32_t)a->reverse_delay;
        return;
    }
    // At the end of the reverse half, the values and durations are swapped back so the next repeat
    // plays forward again.
    if(a->reverse_play_in_progress) {
        a->reverse_play_in_progress = 0;
        int32_t tmp = a->start_value;
        a->start_value = a->end_value;
        a->end_value = tmp;
        uint32_t d = (uint32_t)a->duration;
        a->duration = (int32_t)a->reverse_duration;
        a->reverse_duration = d;
    }
    if(a->repeat_cnt > 0 && a->repeat_cnt != LV_ANIM_REPEAT_INFINITE) a->repeat_cnt--;
    if(a->repeat_cnt == 0) {
        // Removal frees a, so completed_cb receives a copy made beforehand.
        lv_anim_t done = *a;
        for(uint32_t i = 0; i < g.anim_cnt; i++) {
            if(g.anims[i] == a) {
                anim_remove_at(i);
                break;
            }
        }
        if(done.completed_cb) done.completed_cb(&done);
        return;
    }
    // A negative act_time waits out the repeat delay before the next run.
    a->act_time = -(int32_t)a->repeat_delay;
}

// Steps every animation once per call. The static round flips between 0 and 1, so an animation
// started with run_round 0 during a pass in round 0 waits for the next call.
void anim_timer_cb(lv_timer_t*) {
    static uint8_t round;
    round ^= 1;
    bool again;
    do {
        again = false;
        for(uint32_t i = 0; i < g.anim_cnt; i++) {
            lv_anim_t* a = g.anims[i];
            if(a->run_round == round) continue;
            a->run_round = round;
            g.anim_list_changed = false;
            // Each animation adds its own elapsed time since its last step to act_time. While
            // act_time is negative, it is still inside a delay.
            uint32_t elapsed = lv_tick_elaps(a->last_timer_run);
            a->last_timer_run = lv_tick_get();
            a->act_time += (int32_t)elapsed;
            if(a->act_time >= 0) {
                // Time past the end carries over into the next run, so
                // repeating animations keep their pace.
                int32_t overshoot = 0;
                // Clamps so the path never sees act_time beyond duration. With duration 300 and
                // act_time 320, overshoot is 20 and the path is evaluated at 300.
                if(a->act_time > a->duration) {
                    overshoot = a->act_time - a->duration;
                    a->act_time = a->duration;
                }
                int32_t v = a->path_cb ? a->path_cb(a) : lv_anim_path_linear(a);
                if(v != a->current_value) {
                    a->current_value = v;
                    if(a->exec_cb) a->exec_cb(a->var, v);
                }
                // If exec_cb changed the list, a may be gone, so ready handling waits until a is
                // found again.
                if(!g.anim_list_changed && a->act_time >= a->duration) {
                    anim_ready(a);
                    // The overshoot is added only while a is still listed. With repeat_delay 100,
                    // act_time becomes -100 + 20 = -80.
                    if(!g.anim_list_changed) a->act_time += overshoot;
                }
            }
            if(g.anim_list_changed) {
                again = true;
                break;
            }
        }
    } while(again);
}

// Uses a 64-bit difference, so start -2e9 and end 2e9 do not overflow. Start 0, end 100, step 150
// of 300 gives 50, truncated toward zero.
int32_t anim_map(const lv_anim_t* a, int32_t step, int32_t steps) {
    int64_t d = (int64_t)a->end_value - a->start_value;
    return (int32_t)(a->start_value + d * step / steps);
}

}  // namespace

}  // namespace lv

extern "C" {

// Defaults to 500 ms, from 0 to 100, one run, with a linear path.
void lv_anim_init(lv_anim_t* a) {
    memset(a, 0, sizeof(*a));
    a->duration = 500;
    a->end_value = 100;
    a->repeat_cnt = 1;
    a->path_cb = lv_anim_path_linear;
}

void lv_anim_set_var(lv_anim_t* a, void* var) { a->var = var; }
void lv_anim_set_exec_cb(lv_anim_t* a, lv_anim_exec_xcb_t exec_cb) { a->exec_cb = exec_cb; }
void lv_anim_set_values(lv_anim_t* a, int32_t start, int32_t end) {
    a->start_value = start;
    a->current_value = INT32_MIN;
    a->end_value = end;
}
void lv_anim_set_duration(lv_anim_t* a, uint32_t duration) { a->duration = (int32_t)duration; }
// The delay is stored as a negative act_time that counts up to zero.
void lv_anim_set_delay(lv_anim_t* a, uint32_t delay) { a->act_time = -(int32_t)delay; }
void lv_anim_set_reverse_duration(lv_anim_t* a, uint32_t duration) { a->reverse_duration = duration; }
void lv_anim_set_reverse_delay(lv_anim_t* a, uint32_t delay) { a->reverse_delay = delay; }
void lv_anim_set_playback_duration(lv_anim_t* a, uint32_t duration) { a->reverse_duration = duration; }
void lv_anim_set_playback_delay(lv_anim_t* a, uint32_t delay) { a->reverse_delay = delay; }
void lv_anim_set_repeat_count(lv_anim_t* a, uint32_t cnt) { a->repeat_cnt = cnt; }
void lv_anim_set_repeat_delay(lv_anim_t* a, uint32_t delay) { a->repeat_delay = delay; }
void lv_anim_set_path_cb(lv_anim_t* a, lv_anim_path_cb_t path_cb) { a->path_cb = path_cb; }
void lv_anim_set_completed_cb(lv_anim_t* a, lv_anim_completed_cb_t completed_cb) { a->completed_cb = completed_cb; }
void lv_anim_set_user_data(lv_anim_t* a, void* user_data) { a->user_data = user_data; }

// Copies the descriptor, so the caller's struct may go out of scope. A duration of zero or less
// becomes 1, because the path functions divide by duration.
lv_anim_t* lv_anim_start(const lv_anim_t* a) {
    // One animation per variable and setter: a new one replaces the old.
    if(a->exec_cb) lv_anim_delete(a->var, a->exec_cb);
    auto* n = static_cast<lv_anim_t*>(lv_malloc(sizeof(lv_anim_t)));
    *n = *a;
    n->last_timer_run = lv_tick_get();
    n->reverse_play_in_progress = 0;
    n->run_round = 0;
    if(n->duration <= 0) n->duration = 1;
    // The pointer array grows by one entry for each start.
    g.anims = static_cast<lv_anim_t**>(lv_realloc(g.anims, (g.anim_cnt + 1) * sizeof(lv_anim_t*)));
    g.anims[g.anim_cnt++] = n;
    g.anim_list_changed = true;
    // The start value applies at once, not at the first timer pass.
    n->current_value = n->start_value;
    if(n->exec_cb) n->exec_cb(n->var, n->start_value);
    // Clears any pause on the shared animation timer.
    if(g.anim_timer) lv_timer_resume(g.anim_timer);
    return n;
}

// A null var or exec_cb matches anything. The index advances only when nothing was removed, since
// a removal shifts the next entry into i.
bool lv_anim_delete(void* var, lv_anim_exec_xcb_t exec_cb) {
    bool found = false;
    for(uint32_t i = 0; i < g.anim_cnt;) {
        lv_anim_t* a = g.anims[i];
        if((var == nullptr || a->var == var) && (exec_cb == nullptr || a->exec_cb == exec_cb)) {
            anim_remove_at(i);
            found = true;
        } else {
            i++;
        }
    }
    return found;
}

void lv_anim_delete_all(void) { anims_delete_all(); }

// var must match exactly, while a null exec_cb matches any setter.
lv_anim_t* lv_anim_get(void* var, lv_anim_exec_xcb_t exec_cb) {
    for(uint32_t i = 0; i < g.anim_cnt; i++) {
        lv_anim_t* a = g.anims[i];
        if(a->var == var && (exec_cb == nullptr || a->exec_cb == exec_cb)) return a;
    }
    return nullptr;
}

uint16_t lv_anim_count_running(void) { return (uint16_t)g.anim_cnt; }

// speed is in units per second. A distance of 200 at speed 100 gives 2000 ms, and the result is
// never below 1.
uint32_t lv_anim_speed_to_time(uint32_t speed, int32_t start, int32_t end) {
    if(speed == 0) speed = 1;
    uint32_t d = (uint32_t)(end > start ? end - start : start - end);
    uint32_t time = (d * 1000) / speed;
    return time == 0 ? 1 : time;
}

int32_t lv_anim_path_linear(const lv_anim_t* a) { return anim_map(a, a->act_time, a->duration); }

int32_t lv_anim_path_ease_in_out(const lv_anim_t* a) {
    // Smooth step 3t^2 - 2t^3 on a 1024 scale.
    int64_t t = (int64_t)a->act_time * 1024 / a->duration;
    int64_t s = (3 * t * t * 1024 - 2 * t * t * t) / (1024 * 1024);
    return anim_map(a, (int32_t)s, 1024);
}

// Holds the start value until the end, then jumps to the end value.
int32_t lv_anim_path_step(const lv_anim_t* a) { return a->act_time >= a->duration ? a->end_value : a->start_value; }

// ---- Lock ---------------------------------------------------------------------

void lv_lock(void) {
    // These are no-ops before lv_init or if the mutex failed to initialise.
    if(g.lock_ready) lv_mutex_lock(&g.lock);
}

lv_result_t lv_lock_isr(void) { return g.lock_ready ? lv_mutex_lock_isr(&g.lock) : LV_RESULT_OK; }

void lv_unlock(void) {
    if(g.lock_ready) lv_mutex_unlock(&g.lock);
}

}  // extern "C"

// ---- Render thread ------------------------------------------------------------

namespace lv {

namespace {

// The render thread's stack (the device's stack report reads it here).
constexpr size_t LV_DRAW_SW_THREAD_STACK_SIZE = 4096;

// "swdraw": waits for a job, renders it, reports back; ends when asked.
void render_thread_main(void*) {
    // Exits only when render_exit is set, and signals done_sync then too, so lv_deinit's wait
    // returns.
    for(;;) {
        lv_thread_sync_wait(&g.job_sync);
        if(g.render_exit) break;
        const RenderJob* job = g.job;
        if(job) render_tasks(*job->target, job->tasks, job->count, job->area);
        lv_thread_sync_signal(&g.done_sync);
    }
    lv_thread_sync_signal(&g.done_sync);
}

}  // namespace

// Without a thread, the job renders on the caller. Otherwise the caller hands over a pointer to
// its job and blocks until the thread reports back.
void render_dispatch(const RenderJob& job) {
    if(!g.threaded) {
        render_tasks(*job.target, job.tasks, job.count, job.area);
        return;
    }
    // The caller holds the lock and waits, so the objects the tasks point
    // into (texts, images) stay as they are until the job is done.
    g.job = &job;
    lv_thread_sync_signal(&g.job_sync);
    lv_thread_sync_wait(&g.done_sync);
    // Clearing the pointer after done_sync leaves no reference to the caller's job.
    g.job = nullptr;
}

}  // namespace lv

// ---- Start-up -----------------------------------------------------------------

extern "C" {

// A repeat call does nothing. Callbacks registered before lv_init survive the reset. If the thread
// cannot start, threaded stays false and rendering runs inline.
void lv_init(void) {
    if(g.inited) return;
    lv_tick_get_cb_t tick_cb = g.tick_cb;
    lv_delay_cb_t delay_cb = g.delay_cb;
    lv_log_print_g_cb_t log_cb = g.log_cb;
    lv_assert_handler_t assert_cb = g.assert_cb;
    memset(&g, 0, sizeof(g));
    g.tick_cb = tick_cb;
    g.delay_cb = delay_cb;
    g.log_cb = log_cb;
    g.assert_cb = assert_cb;
    g.lock_ready = lv_mutex_init(&g.lock) == LV_RESULT_OK;
    g.anim_timer = lv_timer_create(anim_timer_cb, LV_DEF_REFR_PERIOD, nullptr);
    lv_thread_sync_init(&g.job_sync);
    lv_thread_sync_init(&g.done_sync);
    g.threaded = lv_thread_init(&g.render_thread, "swdraw", LV_THREAD_PRIO_HIGH, render_thread_main, LV_DRAW_SW_THREAD_STACK_SIZE,
                                nullptr) == LV_RESULT_OK;
    g.inited = true;
}

void lv_deinit(void) {
    if(!g.inited) return;
    // Objects go first, then animations and timers (the animation timer among them), then the
    // file-system drivers. Only after that are the render thread, the sync objects and the mutex
    // shut down.
    displays_delete_all();
    groups_delete_all();
    anims_delete_all();
    timers_delete_all();
    fs_drivers_clear();
    if(g.threaded) {
        // The thread ends by returning; threads are never deleted.
        g.render_exit = true;
        lv_thread_sync_signal(&g.job_sync);
        lv_thread_sync_wait(&g.done_sync);
    }
    lv_thread_sync_delete(&g.job_sync);
    lv_thread_sync_delete(&g.done_sync);
    if(g.lock_ready) lv_mutex_delete(&g.lock);
    g.inited = false;
}

bool lv_is_initialized(void) { return g.inited; }

}  // extern "C"
