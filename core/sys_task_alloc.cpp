// Memory of the kernel's own idle and timer tasks. Like service threads they
// live for the whole run, so their control blocks and stacks come from the
// pool and are never given back.

#include "core/memmgr.h"
#include "lib/kernel/kernel.h"

#define TARN_IDLE_TASK_STACK_WORDS 128U  // 512 bytes
#define TARN_TIMER_TASK_STACK_WORDS 256U // 1024 bytes

extern "C" void vApplicationGetIdleTaskMemory(
    StaticTask_t** ppxIdleTaskTCBBuffer,
    StackType_t** ppxIdleTaskStackBuffer,
    uint32_t* pulIdleTaskStackSize) {
    *ppxIdleTaskTCBBuffer = (StaticTask_t*)memmgr_alloc_from_pool(sizeof(StaticTask_t));
    *ppxIdleTaskStackBuffer = (StackType_t*)memmgr_alloc_from_pool(TARN_IDLE_TASK_STACK_WORDS * sizeof(StackType_t));
    *pulIdleTaskStackSize = TARN_IDLE_TASK_STACK_WORDS;
}

extern "C" void vApplicationGetTimerTaskMemory(
    StaticTask_t** ppxTimerTaskTCBBuffer,
    StackType_t** ppxTimerTaskStackBuffer,
    uint32_t* pulTimerTaskStackSize) {
    *ppxTimerTaskTCBBuffer = (StaticTask_t*)memmgr_alloc_from_pool(sizeof(StaticTask_t));
    *ppxTimerTaskStackBuffer =
        (StackType_t*)memmgr_alloc_from_pool(TARN_TIMER_TASK_STACK_WORDS * sizeof(StackType_t));
    *pulTimerTaskStackSize = TARN_TIMER_TASK_STACK_WORDS;
}
