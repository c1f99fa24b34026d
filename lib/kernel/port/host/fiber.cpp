// Task stacks and the context switch of the host port.
//
// The switch saves exactly what the host's calling convention asks a callee
// to preserve, on the stack being left, and restores it from the stack being
// entered: a switch costs a few dozen instructions and no system call.
// - x86-64 (System V): rbx, rbp, r12-r15, and the SSE and x87 control words.
// - AArch64 (AAPCS64): x19-x28, the frame pointer x29, the link register x30
//   and the low halves d8-d15 of v8-v15.
#include "lib/kernel/port/host/fiber.h"

#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

namespace kernel_host_fiber {
namespace {

size_t page_size() {
  static const size_t size = (size_t)sysconf(_SC_PAGESIZE);
  return size;
}

size_t round_to_pages(size_t bytes) {
  const size_t page = page_size();
  return (bytes + page - 1) / page * page;
}

}  // namespace

bool stack_allocate(size_t usable_bytes, Stack* stack) {
  const size_t usable = round_to_pages(usable_bytes);
  const size_t guard = round_to_pages(kGuardBytes);
  // Reserved, not committed: only the pages a task touches cost memory.
  void* base = mmap(nullptr, guard + usable, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) return false;
  if (mprotect(base, guard, PROT_NONE) != 0) {
    munmap(base, guard + usable);
    return false;
  }
  stack->map_base = static_cast<char*>(base);
  stack->map_size = guard + usable;
  stack->low = stack->map_base + guard;
  stack->top = stack->map_base + guard + usable;
  return true;
}

void stack_release(Stack* stack) {
  if (stack->map_base) munmap(stack->map_base, stack->map_size);
  *stack = Stack{};
}

#if defined(__x86_64__)

// Saved context, from the saved stack pointer up: the control words
// (MXCSR in the low half, the x87 control word above it), r15, r14, r13,
// r12, rbx, rbp, then the address the switch returns to.
void* context_make(const Stack& stack, void (*start)()) {
  uint32_t mxcsr;
  uint16_t fpucw;
  asm volatile("stmxcsr %0" : "=m"(mxcsr));
  asm volatile("fnstcw %0" : "=m"(fpucw));
  uint64_t* sp = reinterpret_cast<uint64_t*>(reinterpret_cast<uintptr_t>(stack.top) & ~(uintptr_t)15);
  *--sp = 0;  // start()'s return address: none, which also ends backtraces
  *--sp = reinterpret_cast<uint64_t>(start);
  for (int i = 0; i < 6; i++) *--sp = 0;  // rbp (0: the end of the frame chain) .. r15
  *--sp = (uint64_t)mxcsr | ((uint64_t)fpucw << 32);
  return sp;
}

asm(R"(
  .text
  .p2align 4
  .globl kernel_host_fiber_switch
  .type kernel_host_fiber_switch, @function
kernel_host_fiber_switch:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $8, %rsp
  stmxcsr (%rsp)
  fnstcw 4(%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  ldmxcsr (%rsp)
  fldcw 4(%rsp)
  addq $8, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size kernel_host_fiber_switch, .-kernel_host_fiber_switch
)");

#elif defined(__aarch64__)

// Saved context, 160 bytes from the saved stack pointer up: x19..x28,
// x29, x30 (where the switch returns to), d8..d15.
void* context_make(const Stack& stack, void (*start)()) {
  uint64_t* top = reinterpret_cast<uint64_t*>(reinterpret_cast<uintptr_t>(stack.top) & ~(uintptr_t)15);
  uint64_t* sp = top - 20;
  for (int i = 0; i < 20; i++) sp[i] = 0;  // x29 = 0 ends the frame chain
  sp[11] = reinterpret_cast<uint64_t>(start);  // x30
  return sp;
}

asm(R"(
  .text
  .p2align 4
  .globl kernel_host_fiber_switch
  .type kernel_host_fiber_switch, %function
kernel_host_fiber_switch:
  sub sp, sp, #160
  stp x19, x20, [sp, #0]
  stp x21, x22, [sp, #16]
  stp x23, x24, [sp, #32]
  stp x25, x26, [sp, #48]
  stp x27, x28, [sp, #64]
  stp x29, x30, [sp, #80]
  stp d8, d9, [sp, #96]
  stp d10, d11, [sp, #112]
  stp d12, d13, [sp, #128]
  stp d14, d15, [sp, #144]
  mov x2, sp
  str x2, [x0]
  mov sp, x1
  ldp x19, x20, [sp, #0]
  ldp x21, x22, [sp, #16]
  ldp x23, x24, [sp, #32]
  ldp x25, x26, [sp, #48]
  ldp x27, x28, [sp, #64]
  ldp x29, x30, [sp, #80]
  ldp d8, d9, [sp, #96]
  ldp d10, d11, [sp, #112]
  ldp d12, d13, [sp, #128]
  ldp d14, d15, [sp, #144]
  add sp, sp, #160
  ret
  .size kernel_host_fiber_switch, .-kernel_host_fiber_switch
)");

#else
#error "the host port's context switch is written for x86-64 and AArch64 hosts"
#endif

}  // namespace kernel_host_fiber
