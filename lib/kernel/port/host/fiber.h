// Fibers of the host port: task stacks with a guard region below them, and
// the user-space context switch between them. Private to the host port.
#pragma once

#include <stddef.h>

namespace kernel_host_fiber {

// A task's host stack: [low, top) is usable, [map_base, low) is the guard
// region (no access), so running off the low end faults at once.
struct Stack {
  char* map_base;
  size_t map_size;
  char* low;
  char* top;
};

// Bytes of the guard region below every stack: larger than any single host
// frame, so a frame that overruns the stack cannot step over it.
constexpr size_t kGuardBytes = 64 * 1024;

// Maps a stack of at least usable_bytes (whole pages) with its guard region.
// False when the host has no memory left for it.
bool stack_allocate(size_t usable_bytes, Stack* stack);
void stack_release(Stack* stack);

// Lays out a fresh context at the top of `stack` so that the first switch to
// it enters start(), which must never return. Returns the context's saved
// stack pointer for switch_context().
void* context_make(const Stack& stack, void (*start)());

}  // namespace kernel_host_fiber

// Saves the calling context's callee-saved registers on its stack, stores
// its stack pointer in *save_sp, and resumes the context whose stack
// pointer is load_sp. Returns when another context switches back here.
extern "C" void kernel_host_fiber_switch(void** save_sp, void* load_sp);
