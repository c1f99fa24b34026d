// The graphics library's operating-system layer over the runtime's threads,
// mutexes and thread flags.

#include "lib/lvgl_addons/osal/lv_tarn.h"

#include "core/check.h"
#include "core/critical.h"
#include "core/mutex.h"
#include "core/thread.h"

namespace {

// The one flag bit a sync uses: lv_thread_sync_signal sets it on the waiting thread and
// lv_thread_sync_wait blocks on it.
constexpr uint32_t kSyncFlag = 0x1;

// Maps the library's five priority levels one to one onto the runtime's; any other value crashes
// instead of returning.
TarnThreadPriority priority_of(lv_thread_prio_t prio) {
    switch(prio) {
    case LV_THREAD_PRIO_LOWEST:
        return TarnThreadPriorityLowest;
    case LV_THREAD_PRIO_LOW:
        return TarnThreadPriorityLow;
    case LV_THREAD_PRIO_MID:
        return TarnThreadPriorityNormal;
    case LV_THREAD_PRIO_HIGH:
        return TarnThreadPriorityHigh;
    case LV_THREAD_PRIO_HIGHEST:
        return TarnThreadPriorityHighest;
    }
    tarn_crash("TarnOsal: Bad thread priority");
}

// Entry function of each runtime thread. It reads callback and user_data from the lv_thread_t, so
// that struct must stay alive while the thread runs. The thread's own result is 0 in every case.
int32_t thread_body(void* context) {
    lv_thread_t* thread = static_cast<lv_thread_t*>(context);
    thread->callback(thread->user_data);
    return 0;
}

// The file, line and expression are dropped; every failed library assertion ends in the same crash
// message.
void lvgl_assert(const char* file, int line, const char* expression) {
    (void)file;
    (void)line;
    (void)expression;
    tarn_crash("LVGL Assert");
}

} // namespace

extern "C" {

void lv_tarn_init(void) {
    lv_assert_set_handler(lvgl_assert);
}

// callback and user_data are stored before the thread is allocated and started, because
// thread_body may run as soon as tarn_thread_start is called. The result is LV_RESULT_OK whenever
// this returns.
lv_result_t lv_thread_init(lv_thread_t* thread, const char* name, lv_thread_prio_t prio, void (*callback)(void*),
                           size_t stack_size, void* user_data) {
    tarn_check(thread);
    tarn_check(callback);
    thread->callback = callback;
    thread->user_data = user_data;
    TarnThread* tarn_thread = tarn_thread_alloc_ex(name, stack_size, thread_body, thread);
    thread->thread = tarn_thread;
    tarn_thread_set_priority(tarn_thread, priority_of(prio));
    tarn_thread_start(tarn_thread);
    return LV_RESULT_OK;
}

lv_result_t lv_thread_delete(lv_thread_t* thread) {
    tarn_check(thread);
    tarn_crash("TarnOsal: Cannot delete threads");
}

lv_result_t lv_mutex_init(lv_mutex_t* mutex) {
    tarn_check(mutex);
    mutex->handle = tarn_mutex_alloc(TarnMutexTypeNormal);
    return LV_RESULT_OK;
}

// Waits with no timeout; any status other than TarnStatusOk is reported as LV_RESULT_INVALID.
lv_result_t lv_mutex_lock(lv_mutex_t* mutex) {
    tarn_check(mutex);
    return tarn_mutex_acquire(static_cast<TarnMutex*>(mutex->handle), TarnWaitForever) == TarnStatusOk
               ? LV_RESULT_OK
               : LV_RESULT_INVALID;
}

lv_result_t lv_mutex_unlock(lv_mutex_t* mutex) {
    tarn_check(mutex);
    return tarn_mutex_release(static_cast<TarnMutex*>(mutex->handle)) == TarnStatusOk ? LV_RESULT_OK
                                                                                       : LV_RESULT_INVALID;
}

// Never called in this system: the lock lives for good and is never taken
// in an interrupt handler.
lv_result_t lv_mutex_lock_isr(lv_mutex_t* mutex) {
    (void)mutex;
    tarn_crash("TarnOsal: No locking in interrupts");
}

lv_result_t lv_mutex_delete(lv_mutex_t* mutex) {
    (void)mutex;
    tarn_crash("TarnOsal: Cannot delete mutexes");
}

lv_result_t lv_thread_sync_init(lv_thread_sync_t* sync) {
    tarn_check(sync);
    sync->waiter = nullptr;
    sync->pending = false;
    sync->handle = nullptr;
    return LV_RESULT_OK;
}

// A signal that came with no waiter is consumed here and returns at once. Otherwise this thread is
// recorded as the waiter inside the same critical section that read pending, so a signal arriving
// right after it exits finds the waiter and sets the flag instead of being lost.
lv_result_t lv_thread_sync_wait(lv_thread_sync_t* sync) {
    tarn_check(sync);
    bool pending;
    TARN_CRITICAL_ENTER();
    pending = sync->pending;
    sync->pending = false;
    if(!pending) sync->waiter = tarn_thread_get_current_id();
    TARN_CRITICAL_EXIT();
    if(pending) return LV_RESULT_OK;
    const uint32_t flags = tarn_thread_flags_wait(kSyncFlag, TarnFlagWaitAny, TarnWaitForever);
    return (flags & TarnFlagError) ? LV_RESULT_INVALID : LV_RESULT_OK;
}

// With a waiter, the flag is set outside the critical section. With none, pending is set, and
// several such signals add up to a single pending wake-up.
lv_result_t lv_thread_sync_signal(lv_thread_sync_t* sync) {
    tarn_check(sync);
    TarnThreadId waiter;
    TARN_CRITICAL_ENTER();
    waiter = sync->waiter;
    sync->waiter = nullptr;
    if(!waiter) sync->pending = true;
    TARN_CRITICAL_EXIT();
    if(waiter) tarn_thread_flags_set(waiter, kSyncFlag);
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_signal_isr(lv_thread_sync_t* sync) {
    (void)sync;
    tarn_crash("TarnOsal: No signals from interrupts");
}

// Nothing to release: lv_thread_sync_init allocates nothing.
lv_result_t lv_thread_sync_delete(lv_thread_sync_t* sync) {
    tarn_check(sync);
    return LV_RESULT_OK;
}

} // extern "C"
