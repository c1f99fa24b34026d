// Memory of the kernel's idle and timer tasks for the test programs.
#include "lib/kernel/kernel.h"

// The kernel's own two tasks get their memory from the application.
extern "C" void vApplicationGetIdleTaskMemory(StaticTask_t** tcb, StackType_t** stack,
                                              uint32_t* words) {
  static StaticTask_t idle_tcb;
  static StackType_t idle_stack[128];
  *tcb = &idle_tcb;
  *stack = idle_stack;
  *words = 128;
}

extern "C" void vApplicationGetTimerTaskMemory(StaticTask_t** tcb, StackType_t** stack,
                                               uint32_t* words) {
  static StaticTask_t timer_tcb;
  static StackType_t timer_stack[256];
  *tcb = &timer_tcb;
  *stack = timer_stack;
  *words = 256;
}

