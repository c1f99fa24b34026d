// The host port: every task is a fiber of the one host thread that runs the
// scheduler (its own stack with a guard region, switched in user space).
// That thread's own stack is the handler context: it runs the tick, the
// model events and the task switches between tasks, as the device runs them
// between task instructions. Other host threads (outside peers, test
// threads) post events through the port lock and enter interrupt context
// through the interrupt lock; one device clock, virtual or real, drives the
// tick and the model events.
#include <cstring>
#include <linux/membarrier.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/kernel/port/host/fiber.h"
#include "lib/kernel/port/host/kernel_host.h"
#include "lib/kernel/port/port.h"

#if defined(__SANITIZE_ADDRESS__)
#define KERNEL_HOST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KERNEL_HOST_ASAN 1
#endif
#endif
#ifndef KERNEL_HOST_ASAN
#define KERNEL_HOST_ASAN 0
#endif

#if KERNEL_HOST_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;
using Lock = std::unique_lock<std::mutex>;
using kernel_host_fiber::Stack;
constexpr auto kRelaxed = std::memory_order_relaxed;

constexpr uint64_t kInfinity = UINT64_MAX;
// A task's host stack: its declared stack scaled for 64-bit host frames
// (pointers twice as wide, unoptimised and sanitizer-instrumented code),
// plus room for host code it calls (the C library, models, test code).
constexpr size_t kHostStackScale = 4;
constexpr size_t kHostStackMargin = 256 * 1024;
// Real time: how far past a pending deadline the clock may run before the
// firmware has looked at it. Host wake-ups that are merely late stay within
// it; beyond it the host has stalled the firmware and the rest is not
// counted as device time.
constexpr uint64_t kRealTimeSlackNs = 2 * KERNEL_HOST_TICK_NS;
// The longest quiet stretch of ticks processed in one step.
constexpr uint64_t kMaxTickStep = portMAX_DELAY - 1;
// Alternate signal stack of the scheduler thread (the stack overflow report
// runs there, as the task's own stack is full).
constexpr size_t kAltStackBytes = 256 * 1024;

// Why a task handed the CPU to the handler context.
enum class Yield : uint8_t {
  Boundary,    // kernel entry or exit: interrupts fell due, a switch is pending, or the run ends
  Interrupts,  // a busy wait: run what fell due, but switch only at the task's next kernel entry
  Idle,        // the idle task: nothing to do until the next deadline or interrupt
};

struct Fiber {
  void* sp = nullptr;  // saved stack pointer while switched out
  Stack stack{};
  void (*entry)(void*) = nullptr;
  void* argument = nullptr;
  TaskHandle_t task = nullptr;  // known once it has been switched in
  void* fake_stack = nullptr;   // the sanitizer's fake stack while switched out
  const void* asan_bottom = nullptr;
  size_t asan_size = 0;
  bool started = false;
  bool dead = false;  // deleted itself: released once the handler context runs
};

// What the scheduler thread reads on every kernel call: constant-initialised,
// so it needs no first-use check and is there before any constructor runs.
struct Hot {
  std::atomic<KernelHostTimeMode> mode{KernelHostTimeVirtual};
  std::atomic<bool> started{false};
  std::atomic<bool> ended{false};
  std::atomic<bool> in_scheduler{false};  // vTaskStartScheduler() has not returned
  std::atomic<bool> switch_pending{false};

  // Virtual clock: now_ns is moved by the scheduler thread alone; busy waits
  // of other threads add to extra_ns. The clock is their sum.
  std::atomic<uint64_t> now_ns{0};
  std::atomic<uint64_t> extra_ns{0};
  // Device time from which a task must hand over to the handler context:
  // the next tick or the earliest event.
  std::atomic<uint64_t> next_due{KERNEL_HOST_TICK_NS};
  uint64_t ticks_done = 0;  // scheduler thread

  // The interrupt lock, biased towards the scheduler thread: it takes the
  // lock with plain stores and loads; another thread announces itself and
  // then forces a memory barrier on the scheduler thread (membarrier), so
  // the two never both see the lock free.
  std::atomic<bool> sched_holds{false};
  std::atomic<bool> foreign_holds{false};
  std::atomic<bool> sched_active{false};  // a scheduler thread may take the lock the cheap way
  bool membarrier = false;                // the host offers private expedited barriers

  std::atomic<bool> running_system{false};  // the running task is the idle or timer task
  std::atomic<uint64_t> last_busy_ns{0};
  std::atomic<bool> tracing{false};

  // The scheduler thread's side.
  Fiber handler;             // the handler context: the thread's own stack
  Fiber* running = nullptr;  // the task fiber running now; null in the handler context
  Yield reason = Yield::Boundary;
};
constinit Hot g;

struct EventSlot {
  KernelHostEventCallback callback;
  void* context;
  uint32_t generation;
  bool pending;
};

struct HeapEntry {
  uint64_t at;
  uint64_t order;  // order of scheduling: FIFO among equal times
  uint32_t slot;
  uint32_t generation;
};

bool later(const HeapEntry& a, const HeapEntry& b) {
  return a.at != b.at ? a.at > b.at : a.order > b.order;
}

// Everything else, under the port lock.
struct Cold {
  // The port lock: events, the real-time clock, the wake-up of an idle
  // scheduler thread, the trace hook and the fiber list. Held only briefly,
  // never while calling out (except the trace hook, which only records).
  std::mutex m;
  std::condition_variable wake_cv;   // the scheduler thread waits for a deadline or a kick
  std::condition_variable irq_cv;    // the interrupt lock changed hands
  std::mutex foreign_mutex;          // one interrupt thread at a time

  // Real time: device time = host time since start - lost_ns, never beyond
  // cap_ns until the scheduler thread has looked at the deadlines again,
  // and never backwards.
  Clock::time_point base;
  uint64_t lost_ns = 0;
  uint64_t cap_ns = kInfinity;
  uint64_t last_real_ns = 0;
  uint64_t busy_until_ns = 0;  // a busy wait with interrupts masked runs to here

  // Model events: slots with generations, a heap of times.
  std::vector<EventSlot> slots;
  std::vector<uint32_t> free_slots;
  std::vector<HeapEntry> heap;
  size_t stale_in_heap = 0;
  uint64_t event_order = 0;

  // Wake-up of the scheduler thread.
  bool kicked = false;
  bool waiting = false;

  KernelHostTraceHook trace = nullptr;
  bool trace_ticks = false;
  void* trace_context = nullptr;

  std::vector<Fiber*> fibers;
};

// Made on first use (other modules' static constructors may already call
// the kernel) and never destroyed (host threads may still use it while the
// program exits).
Cold* g_cold = nullptr;
std::once_flag g_cold_once;

Cold& cold() {
  if (__builtin_expect(g_cold == nullptr, 0)) {
    std::call_once(g_cold_once, [] {
      g.membarrier = syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
      g_cold = new Cold;
    });
  }
  return *g_cold;
}

// What the calling host thread holds. Plain data so thread_local stays cheap.
// On the scheduler thread it describes the task or handler running now: a
// switch only happens with all of it at zero.
struct ThreadState {
  bool scheduler;  // this thread runs the scheduler
  int hold;        // reasons this thread holds the interrupt lock
  int isr;         // 1 while in interrupt context
  bool disabled;   // portDISABLE_INTERRUPTS in force
};
thread_local ThreadState tl = {false, 0, 0, false};

inline bool in_task() { return tl.scheduler && g.running != nullptr; }
inline bool virtual_time() { return g.mode.load(kRelaxed) == KernelHostTimeVirtual; }

// ---- Interrupt lock ------------------------------------------------------------------

// Makes the scheduler thread's last store visible before its next load. With
// membarrier the other side pays for it; otherwise a full fence here.
inline void sched_fence() {
  if (g.membarrier) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
  } else {
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
}

// An interrupt thread holds or waits for the interrupt lock: the scheduler
// thread lets it go first.
__attribute__((noinline)) void irq_wait_for_foreign() {
  g.sched_holds.store(false, std::memory_order_release);
  Cold& c = cold();
  Lock lk(c.m);
  c.irq_cv.notify_all();
  c.irq_cv.wait(lk, [] { return !g.foreign_holds.load(); });
}

__attribute__((noinline)) void irq_notify_foreign() {
  Cold& c = cold();
  Lock lk(c.m);
  c.irq_cv.notify_all();
}

// The scheduler thread takes the interrupt lock.
inline void irq_acquire() {
  for (;;) {
    g.sched_holds.store(true, kRelaxed);
    sched_fence();
    if (__builtin_expect(!g.foreign_holds.load(std::memory_order_acquire), 1)) return;
    irq_wait_for_foreign();
  }
}

inline void irq_release() {
  g.sched_holds.store(false, std::memory_order_release);
  sched_fence();
  if (__builtin_expect(g.foreign_holds.load(kRelaxed), 0)) irq_notify_foreign();
}

// Any other thread takes the interrupt lock.
void foreign_acquire() {
  Cold& c = cold();
  c.foreign_mutex.lock();
  g.foreign_holds.store(true);  // sequentially consistent: a full fence on this side
  if (g.membarrier && g.sched_active.load()) syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
  if (g.sched_holds.load(std::memory_order_acquire)) {
    Lock lk(c.m);
    c.irq_cv.wait(lk, [] { return !g.sched_holds.load(); });
  }
}

void foreign_release() {
  Cold& c = cold();
  g.foreign_holds.store(false);
  if (g.sched_active.load()) {
    // The scheduler thread may wait for its turn.
    Lock lk(c.m);
    c.irq_cv.notify_all();
  }
  c.foreign_mutex.unlock();
}

inline void lock_interrupts() {
  if (tl.scheduler) {
    irq_acquire();
  } else {
    foreign_acquire();
  }
}

inline void unlock_interrupts() {
  if (tl.scheduler) {
    irq_release();
  } else {
    foreign_release();
  }
}

// Interrupt context on the scheduler thread (handlers, and the kernel calls
// the handler context makes), as a scope.
class HandlerScope {
 public:
  HandlerScope() {
    lock_interrupts();
    tl.isr = 1;
    tl.hold = 1;
  }
  ~HandlerScope() {
    configASSERT(tl.hold == 1 && tl.isr == 1);
    tl.hold = 0;
    tl.isr = 0;
    unlock_interrupts();
  }
  HandlerScope(const HandlerScope&) = delete;
  HandlerScope& operator=(const HandlerScope&) = delete;
};

// ---- Clock -----------------------------------------------------------------------

inline uint64_t virtual_now() { return g.now_ns.load(kRelaxed) + g.extra_ns.load(kRelaxed); }

// Moves the virtual clock on (scheduler thread).
inline void virtual_advance(uint64_t ns) { g.now_ns.store(g.now_ns.load(kRelaxed) + ns, kRelaxed); }

uint64_t host_elapsed_locked() {
  return (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - cold().base).count();
}

uint64_t real_now_locked() {
  Cold& c = cold();
  if (!g.started.load()) return 0;
  const uint64_t host = host_elapsed_locked();
  uint64_t t = host > c.lost_ns ? host - c.lost_ns : 0;
  t = std::min(t, c.cap_ns);
  t = std::max(t, c.last_real_ns);
  c.last_real_ns = t;
  return t;
}

__attribute__((noinline)) uint64_t real_now() {
  Lock lk(cold().m);
  return real_now_locked();
}

inline uint64_t now_any() { return virtual_time() ? virtual_now() : real_now(); }

// The handler context looks at the clock. Real time: when the host kept
// the firmware from running past the cap (the earliest deadline plus the
// slack), the clock stands at the cap and the rest of that stretch is lost.
uint64_t observe_clock() {
  if (virtual_time()) return virtual_now();
  Cold& c = cold();
  Lock lk(c.m);
  const uint64_t host = host_elapsed_locked();
  if (c.cap_ns != kInfinity && host > c.lost_ns && host - c.lost_ns > c.cap_ns) c.lost_ns = host - c.cap_ns;
  return real_now_locked();
}

// Waits (port lock held) until the real-time clock reaches device_ns, or a
// kick. The clock cannot pass the cap before the scheduler thread looks
// again, so the wait never aims beyond it.
void wait_real_until_locked(Lock& lk, uint64_t device_ns) {
  Cold& c = cold();
  const uint64_t target = std::min(device_ns, c.cap_ns);
  c.waiting = true;
  if (target == kInfinity) {
    c.wake_cv.wait(lk, [&] { return c.kicked || g.ended.load(); });
  } else {
    const Clock::time_point when = c.base + std::chrono::nanoseconds(c.lost_ns + target);
    c.wake_cv.wait_until(lk, when, [&] { return c.kicked || g.ended.load(); });
  }
  c.waiting = false;
  c.kicked = false;
}

// Wakes the scheduler thread if it waits for something to happen.
void kick() {
  Cold& c = cold();
  Lock lk(c.m);
  c.kicked = true;
  if (c.waiting) c.wake_cv.notify_one();
}

// ---- Events (port lock) ------------------------------------------------------------

bool stale(const HeapEntry& e) {
  const EventSlot& slot = cold().slots[e.slot];
  return slot.generation != e.generation || !slot.pending;
}

void drop_stale_locked() {
  Cold& c = cold();
  while (!c.heap.empty() && stale(c.heap.front())) {
    std::pop_heap(c.heap.begin(), c.heap.end(), later);
    c.heap.pop_back();
    c.stale_in_heap--;
  }
  // Many cancelled events far in the future: rebuild without them.
  if (c.stale_in_heap > 64 && c.stale_in_heap * 2 > c.heap.size()) {
    c.heap.erase(std::remove_if(c.heap.begin(), c.heap.end(), stale), c.heap.end());
    std::make_heap(c.heap.begin(), c.heap.end(), later);
    c.stale_in_heap = 0;
  }
}

uint64_t first_event_locked() {
  drop_stale_locked();
  return cold().heap.empty() ? kInfinity : cold().heap.front().at;
}

void release_slot_locked(uint32_t index) {
  cold().slots[index].pending = false;
  cold().free_slots.push_back(index);
}

// ---- Trace -------------------------------------------------------------------------

void trace_locked(KernelHostTraceKind kind, uint64_t time_ns, TaskHandle_t task) {
  Cold& c = cold();
  if (!c.trace || (kind == KernelHostTraceTick && !c.trace_ticks)) return;
  KernelHostTraceRecord record;
  record.kind = kind;
  record.time_ns = time_ns;
  record.tick = (uint32_t)g.ticks_done;
  record.task = task;
  record.name = task ? kernel_core_task_name(task) : nullptr;
  c.trace(&record, c.trace_context);
}

void trace(KernelHostTraceKind kind, uint64_t time_ns, TaskHandle_t task) {
  if (!g.tracing.load(kRelaxed)) return;
  Lock lk(cold().m);
  trace_locked(kind, time_ns, task);
}

// ---- Fibers --------------------------------------------------------------------------

void switch_to(Fiber* from, Fiber* to, bool from_dies) {
#if KERNEL_HOST_ASAN
  __sanitizer_start_switch_fiber(from_dies ? nullptr : &from->fake_stack, to->asan_bottom, to->asan_size);
#else
  (void)from_dies;
#endif
  kernel_host_fiber_switch(&from->sp, to->sp);
#if KERNEL_HOST_ASAN
  const void* bottom = nullptr;
  size_t size = 0;
  __sanitizer_finish_switch_fiber(from->fake_stack, &bottom, &size);
  // A task is always resumed from the handler context: that is its stack.
  if (from != &g.handler) {
    g.handler.asan_bottom = bottom;
    g.handler.asan_size = size;
  }
#endif
}

// A task hands the CPU to the handler context and returns when it is
// switched in again.
void yield_to_handler(Yield reason) {
  Fiber* self = g.running;
  g.reason = reason;
  switch_to(self, &g.handler, self->dead);
}

[[noreturn]] void fiber_start() {
  Fiber* self = g.running;
#if KERNEL_HOST_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &g.handler.asan_bottom, &g.handler.asan_size);
#endif
  self->entry(self->argument);
  // The core's task wrapper never returns (a finished task deletes itself).
  configASSERT(false);
  abort();
}

#if KERNEL_HOST_ASAN
// A task stopped mid-call is abandoned, as on the device: its frames never
// unwind, so what they point to stays allocated. Before its stack goes,
// keep a copy of those frames as a root for the leak checker, which then
// does not report that memory. (Plain word copies: the frames hold
// poisoned red zones.)
__attribute__((no_sanitize_address)) void keep_frames(const void* from, const void* top) {
  const uintptr_t low = (reinterpret_cast<uintptr_t>(from) + 7) & ~(uintptr_t)7;
  const uintptr_t high = reinterpret_cast<uintptr_t>(top) & ~(uintptr_t)7;
  if (high <= low) return;
  const size_t words = (high - low) / sizeof(uintptr_t);
  uintptr_t* copy = static_cast<uintptr_t*>(malloc(words * sizeof(uintptr_t)));
  if (!copy) return;
  const volatile uintptr_t* source = reinterpret_cast<const volatile uintptr_t*>(low);
  for (size_t i = 0; i < words; i++) copy[i] = source[i];
  __lsan_ignore_object(copy);
}

// Tasks still alive when the program exits (a run that never ended, or was
// never reset): their frames are roots for the leak check that follows.
void keep_live_frames_at_exit() {
  Cold& c = cold();
  Lock lk(c.m);
  for (Fiber* f : c.fibers) {
    if (!f->started || f == g.running) continue;
    const char* sp = static_cast<const char*>(f->sp);
    __lsan_register_root_region(sp, (size_t)(f->stack.top - sp));
  }
}
#endif

size_t host_stack_bytes(uint32_t stack_words) {
  return (size_t)stack_words * sizeof(StackType_t) * kHostStackScale + kHostStackMargin;
}

// Frees a task's fiber; never the one running now.
void release_fiber(Fiber* f) {
  Cold& c = cold();
  {
    Lock lk(c.m);
    c.fibers.erase(std::remove(c.fibers.begin(), c.fibers.end(), f), c.fibers.end());
  }
#if KERNEL_HOST_ASAN
  if (f->started) keep_frames(f->sp, f->stack.top);
  // Its frames' red zones stay poisoned otherwise, and the next mapping at
  // this address would inherit them.
  __asan_unpoison_memory_region(f->stack.low, (size_t)(f->stack.top - f->stack.low));
#endif
  kernel_host_fiber::stack_release(&f->stack);
  delete f;
}

inline Fiber* fiber_of(TaskHandle_t task) { return static_cast<Fiber*>(*kernel_core_port_slot(task)); }

// ---- Stack overflow ------------------------------------------------------------------

struct sigaction g_previous_segv;
std::atomic<bool> g_segv_installed{false};
thread_local bool tl_alt_stack = false;

void write_stderr(const char* text) {
  size_t size = strlen(text);
  while (size > 0) {
    const ssize_t n = write(STDERR_FILENO, text, size);
    if (n <= 0) return;
    text += n;
    size -= (size_t)n;
  }
}

// A fault in the guard region of the running task's stack is that task's
// stack overflow: reported with its name, and the program ends like any
// other crash. Other faults go to whoever handled them before.
__attribute__((no_sanitize_address)) void on_segv(int signal_number, siginfo_t* info, void* context) {
  const Fiber* f = g.running;
  const char* address = static_cast<const char*>(info->si_addr);
  if (f && address >= f->stack.map_base && address < f->stack.low) {
    write_stderr("Stack overflow in thread ");
    write_stderr(f->task ? kernel_core_task_name(f->task) : "?");
    write_stderr("\n");
    _exit(KERNEL_HOST_CRASH_EXIT_STATUS);
  }
  if (g_previous_segv.sa_flags & SA_SIGINFO) {
    if (g_previous_segv.sa_sigaction) {
      g_previous_segv.sa_sigaction(signal_number, info, context);
      return;
    }
  } else if (g_previous_segv.sa_handler != SIG_DFL && g_previous_segv.sa_handler != SIG_IGN) {
    g_previous_segv.sa_handler(signal_number);
    return;
  }
  // The default action: the faulting instruction runs again and the fault ends the program.
  signal(SIGSEGV, SIG_DFL);
}

void install_overflow_report() {
  if (!g_segv_installed.exchange(true)) {
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_sigaction = on_segv;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &g_previous_segv);
  }
  if (tl_alt_stack) return;
  tl_alt_stack = true;
  stack_t current;
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_size >= 64 * 1024) return;
  void* memory = mmap(nullptr, kAltStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t alt;
  alt.ss_sp = memory;
  alt.ss_size = kAltStackBytes;
  alt.ss_flags = 0;
  sigaltstack(&alt, nullptr);
}

// ---- The handler context ------------------------------------------------------------

// The device time of the next task timeout (kInfinity: none). Handler context.
uint64_t next_timeout_ns() {
  TickType_t ticks;
  {
    HandlerScope scope;
    ticks = kernel_core_ticks_to_next_timeout();
  }
  return ticks == portMAX_DELAY ? kInfinity : (g.ticks_done + ticks) * KERNEL_HOST_TICK_NS;
}

// Ticks that fell due up to limit_ns, in one step when nothing times out
// in between (never past the next task timeout).
void run_ticks(uint64_t limit_ns) {
  uint64_t n = limit_ns / KERNEL_HOST_TICK_NS - g.ticks_done;  // at least 1: the caller saw one due
  bool need_switch;
  {
    HandlerScope scope;
    const TickType_t to_timeout = kernel_core_ticks_to_next_timeout();
    if (to_timeout != portMAX_DELAY && to_timeout < n) n = to_timeout;
    n = std::min<uint64_t>(n, kMaxTickStep);
    need_switch = n == 1 ? kernel_core_tick() : kernel_core_skip_ticks((TickType_t)n);
  }
  g.ticks_done += n;
  if (need_switch) g.switch_pending.store(true, kRelaxed);
  trace(KernelHostTraceTick, g.ticks_done * KERNEL_HOST_TICK_NS, nullptr);
}

// Runs the earliest event if it is due by now_ns.
void run_event(uint64_t now_ns) {
  Cold& c = cold();
  KernelHostEventCallback callback;
  void* context;
  {
    Lock lk(c.m);
    if (first_event_locked() > now_ns) return;
    const HeapEntry e = c.heap.front();
    std::pop_heap(c.heap.begin(), c.heap.end(), later);
    c.heap.pop_back();
    callback = c.slots[e.slot].callback;
    context = c.slots[e.slot].context;
    release_slot_locked(e.slot);
    trace_locked(KernelHostTraceEvent, e.at, nullptr);
  }
  HandlerScope scope;
  callback(context);
}

// Runs the ticks and model events that fell due, in time order (a tick
// before an event at the same time), each in interrupt context.
void process_due() {
  Cold& c = cold();
  for (;;) {
    if (g.ended.load()) return;
    const uint64_t now = observe_clock();
    const uint64_t tick_at = (g.ticks_done + 1) * KERNEL_HOST_TICK_NS;
    uint64_t event_at;
    {
      Lock lk(c.m);
      event_at = first_event_locked();
      if (std::min(tick_at, event_at) > now) {
        g.next_due.store(std::min(tick_at, event_at));
        break;
      }
    }
    if (tick_at <= event_at) {
      run_ticks(std::min(now, event_at));
    } else {
      run_event(now);
    }
  }
  if (!virtual_time()) {
    // The next deadline sets how far the clock may run before the firmware
    // is looked at again.
    const uint64_t timeout_at = next_timeout_ns();
    Lock lk(c.m);
    const uint64_t deadline = std::min(timeout_at, first_event_locked());
    const uint64_t cap = deadline >= kInfinity - kRealTimeSlackNs ? kInfinity : deadline + kRealTimeSlackNs;
    c.cap_ns = std::max({cap, c.busy_until_ns, c.last_real_ns});
  }
}

void note_switch(TaskHandle_t next, bool next_system) {
  const uint64_t now = now_any();
  if (!g.running_system.load(kRelaxed)) g.last_busy_ns.store(now, kRelaxed);
  g.running_system.store(next_system, kRelaxed);
  trace(KernelHostTraceSwitch, now, next);
}

// Tasks whose running counts as idle besides the idle and timer tasks
// (kernel_host_add_idle_task_name).
constexpr size_t kIdleNamesMax = 8;
const char* idle_names[kIdleNamesMax];
size_t idle_name_count = 0;

bool counts_as_idle(TaskHandle_t task) {
  if (kernel_core_is_system_task(task)) return true;
  if (idle_name_count == 0 || task == nullptr) return false;
  const char* name = pcTaskGetName(task);
  for (size_t i = 0; i < idle_name_count; i++) {
    if (name && std::strcmp(name, idle_names[i]) == 0) return true;
  }
  return false;
}

// Performs a pending switch: false while the scheduler is suspended (the
// switch waits for it).
bool perform_switch() {
  TaskHandle_t previous, next;
  bool next_system;
  {
    HandlerScope scope;
    if (kernel_core_scheduler_suspended()) return false;
    g.switch_pending.store(false, kRelaxed);
    previous = kernel_core_current();
    kernel_core_switch_context();
    next = kernel_core_current();
    next_system = counts_as_idle(next);
  }
  if (next != previous) note_switch(next, next_system);
  return true;
}

// True when the kernel has a task to run other than the idle task.
bool switch_due() {
  HandlerScope scope;
  return kernel_core_switch_due();
}

// Every task waits: move on to the next deadline. Virtual time jumps there
// at once (or waits for an interrupt thread when there is none); real time
// waits for it, or for the next tick so that interrupt threads see the tick
// count move, or for a kick.
void idle_wait() {
  Cold& c = cold();
  const uint64_t timeout_at = next_timeout_ns();
  Lock lk(c.m);
  if (c.kicked) {
    c.kicked = false;  // something arrived since the last look: look again
    return;
  }
  if (g.ended.load()) return;
  const uint64_t target = std::min(timeout_at, first_event_locked());
  if (virtual_time()) {
    if (target == kInfinity) {
      c.waiting = true;
      c.wake_cv.wait(lk, [&] { return c.kicked || g.ended.load(); });
      c.waiting = false;
      c.kicked = false;
      return;
    }
    const uint64_t now = virtual_now();
    if (target > now) virtual_advance(target - now);
    return;
  }
  wait_real_until_locked(lk, std::min<uint64_t>(target, (g.ticks_done + 1) * KERNEL_HOST_TICK_NS));
}

// The scheduler thread's loop: runs a task until it hands over, then does
// what the device would do between task instructions. Returns when the run
// ends.
void scheduler_run() {
  TaskHandle_t task;
  {
    HandlerScope scope;
    task = kernel_core_current();
  }
  for (;;) {
    Fiber* f = fiber_of(task);
    f->task = task;
    g.running = f;
    f->started = true;
    switch_to(&g.handler, f, false);
    g.running = nullptr;
    const Yield reason = g.reason;
    if (f->dead) release_fiber(f);
    for (;;) {
      process_due();
      if (g.ended.load()) return;
      if (reason == Yield::Interrupts) break;
      bool due = g.switch_pending.load(kRelaxed);
      if (!due && reason == Yield::Idle && switch_due()) {
        g.switch_pending.store(true, kRelaxed);
        due = true;
      }
      if (due && perform_switch()) break;
      if (reason != Yield::Idle) break;
      idle_wait();
      if (g.ended.load()) return;
    }
    HandlerScope scope;
    task = kernel_core_current();
  }
}

// Work at a task's kernel entry or exit: time passes, and the task hands
// over when interrupts fell due, a switch is pending or the run ends.
inline void task_boundary(bool entry) {
  uint64_t now;
  if (virtual_time()) {
    if (entry) virtual_advance(KERNEL_HOST_ENTRY_COST_NS);
    now = virtual_now();
  } else {
    now = now_any();
  }
  if (now >= g.next_due.load(kRelaxed) || g.switch_pending.load(kRelaxed) || g.ended.load(kRelaxed)) {
    yield_to_handler(Yield::Boundary);
  }
}

// Real time on the scheduler thread: device time passes with the host's.
void busy_wait_real(uint64_t ns, bool takes_interrupts) {
  Cold& c = cold();
  Lock lk(c.m);
  const uint64_t end = real_now_locked() + ns;
  if (!takes_interrupts) {
    // Nothing is looked at until the wait ends: the clock may run to its end.
    c.busy_until_ns = std::max(c.busy_until_ns, end);
    c.cap_ns = std::max(c.cap_ns, end);
  }
  for (;;) {
    const uint64_t now = real_now_locked();
    if (now >= end) return;
    const uint64_t due = g.next_due.load();
    if (takes_interrupts && now >= due) {
      lk.unlock();
      yield_to_handler(Yield::Interrupts);
      lk.lock();
      continue;
    }
    wait_real_until_locked(lk, takes_interrupts ? std::min(end, due) : end);
  }
}

}  // namespace

// ---- The port interface -----------------------------------------------------------

extern "C" {

uint32_t kernel_port_mask(void) {
  const uint32_t previous = (uint32_t)tl.hold;
  if (tl.hold == 0) {
    if (in_task()) {
      task_boundary(true);
    } else if (!tl.scheduler && tl.isr == 0 && g.started.load(kRelaxed) && !g.ended.load(kRelaxed)) {
      // Threads that are neither tasks nor interrupts may use the kernel
      // only before the scheduler starts and after it ended.
      configASSERT(false);
    }
    lock_interrupts();
  }
  tl.hold++;
  return previous;
}

void kernel_port_unmask(uint32_t previous) {
  configASSERT(tl.hold > 0);
  tl.hold--;
  configASSERT((uint32_t)tl.hold == previous);
  if (tl.hold == 0) {
    unlock_interrupts();
    if (in_task()) task_boundary(false);
  }
}

void kernel_port_critical_enter(void) { (void)kernel_port_mask(); }

void kernel_port_critical_exit(void) { kernel_port_unmask((uint32_t)(tl.hold - 1)); }

void kernel_port_disable_interrupts(void) {
  if (tl.disabled) return;
  tl.disabled = true;
  (void)kernel_port_mask();
}

void kernel_port_enable_interrupts(void) {
  if (!tl.disabled) return;
  tl.disabled = false;
  kernel_port_unmask((uint32_t)(tl.hold - 1));
}

bool kernel_port_in_isr(void) { return tl.isr > 0; }

void kernel_port_request_switch(void) {
  g.switch_pending.store(true);
  if (!tl.scheduler) {
    kick();
  } else if (in_task() && tl.hold == 0 && tl.isr == 0) {
    yield_to_handler(Yield::Boundary);
  }
}

void kernel_port_task_create(void** port_slot, StackType_t*, uint32_t stack_words, void (*entry)(void*),
                             void* argument) {
  Fiber* f = new Fiber;
  f->entry = entry;
  f->argument = argument;
  const bool mapped = kernel_host_fiber::stack_allocate(host_stack_bytes(stack_words), &f->stack);
  configASSERT(mapped);
  f->sp = kernel_host_fiber::context_make(f->stack, fiber_start);
  f->asan_bottom = f->stack.low;
  f->asan_size = (size_t)(f->stack.top - f->stack.low);
#if KERNEL_HOST_ASAN
  __asan_unpoison_memory_region(f->stack.low, f->asan_size);
  static std::once_flag at_exit_once;
  std::call_once(at_exit_once, [] { atexit(keep_live_frames_at_exit); });
#endif
  {
    Lock lk(cold().m);
    cold().fibers.push_back(f);
  }
  *port_slot = f;
}

void kernel_port_task_delete(void** port_slot, bool is_self) {
  Fiber* f = static_cast<Fiber*>(*port_slot);
  *port_slot = nullptr;
  if (!f) return;
  if (is_self && f == g.running) {
    // Still running on that stack: the handler context releases it.
    f->dead = true;
    return;
  }
  release_fiber(f);
}

void kernel_port_start_scheduler(void) {
  configASSERT(!g.started.load());
  Cold& c = cold();
  install_overflow_report();
  TaskHandle_t first;
  bool first_system;
  {
    HandlerScope scope;
    first = kernel_core_current();
    first_system = counts_as_idle(first);
  }
  {
    Lock lk(c.m);
    c.base = Clock::now();
    c.lost_ns = 0;
    c.cap_ns = kInfinity;
    c.last_real_ns = 0;
    c.busy_until_ns = 0;
    g.now_ns.store(0);
    g.extra_ns.store(0);
    g.ticks_done = 0;
    g.next_due.store(std::min<uint64_t>(KERNEL_HOST_TICK_NS, first_event_locked()));
    g.last_busy_ns.store(0);
    g.running_system.store(first_system);
    g.switch_pending.store(false);
    g.ended.store(false);
    g.started.store(true);
    trace_locked(KernelHostTraceSwitch, 0, first);
  }
  // From here this thread takes the interrupt lock the cheap way; the fence
  // pairs with the one of a thread that took the lock just before.
  g.in_scheduler.store(true);
  g.sched_active.store(true);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  tl.scheduler = true;
  scheduler_run();
  tl.scheduler = false;
  g.sched_active.store(false);
  g.in_scheduler.store(false);
}

void kernel_port_end_scheduler(void) {
  g.ended.store(true);
  kick();
  if (in_task() && tl.isr == 0) {
    // Stopped where it stands, even inside a critical section.
    if (tl.hold > 0) {
      tl.hold = 0;
      tl.disabled = false;
      irq_release();
    }
    yield_to_handler(Yield::Boundary);
  }
}

void kernel_port_idle(TickType_t) {
  if (in_task()) yield_to_handler(Yield::Idle);
}

}  // extern "C"

// ---- Host control surface --------------------------------------------------------

extern "C" {

void kernel_host_set_time_mode(KernelHostTimeMode mode) {
  configASSERT(!g.started.load());
  g.mode.store(mode);
}

KernelHostTimeMode kernel_host_get_time_mode(void) { return g.mode.load(); }

uint64_t kernel_host_now_ns(void) { return now_any(); }

bool kernel_host_scheduler_running(void) { return g.in_scheduler.load(kRelaxed); }

KernelHostEventId kernel_host_event_schedule(uint64_t at_ns, KernelHostEventCallback callback,
                                             void* context) {
  configASSERT(callback != nullptr);
  Cold& c = cold();
  Lock lk(c.m);
  uint32_t index;
  if (!c.free_slots.empty()) {
    index = c.free_slots.back();
    c.free_slots.pop_back();
  } else {
    index = (uint32_t)c.slots.size();
    c.slots.push_back(EventSlot{nullptr, nullptr, 0, false});
  }
  EventSlot& slot = c.slots[index];
  slot.callback = callback;
  slot.context = context;
  slot.generation++;
  slot.pending = true;
  c.heap.push_back(HeapEntry{at_ns, c.event_order++, index, slot.generation});
  std::push_heap(c.heap.begin(), c.heap.end(), later);
  if (at_ns < g.next_due.load()) g.next_due.store(at_ns);
  if (!virtual_time() && g.started.load()) {
    // A new deadline: the clock may not run far past it unobserved.
    const uint64_t at = std::max(at_ns, real_now_locked());
    if (at < kInfinity - kRealTimeSlackNs) c.cap_ns = std::max(std::min(c.cap_ns, at + kRealTimeSlackNs), c.busy_until_ns);
  }
  if (!tl.scheduler) {
    c.kicked = true;
    if (c.waiting) c.wake_cv.notify_one();
  }
  return ((uint64_t)slot.generation << 32) | (uint64_t)(index + 1);
}

KernelHostEventId kernel_host_event_schedule_in(uint64_t delay_ns, KernelHostEventCallback callback,
                                                void* context) {
  return kernel_host_event_schedule(kernel_host_now_ns() + delay_ns, callback, context);
}

bool kernel_host_event_cancel(KernelHostEventId id) {
  Cold& c = cold();
  const uint64_t index_plus_one = id & 0xFFFFFFFFull;
  const uint32_t generation = (uint32_t)(id >> 32);
  Lock lk(c.m);
  if (index_plus_one == 0 || index_plus_one > c.slots.size()) return false;
  const uint32_t index = (uint32_t)(index_plus_one - 1);
  EventSlot& slot = c.slots[index];
  if (!slot.pending || slot.generation != generation) return false;
  release_slot_locked(index);
  c.stale_in_heap++;
  return true;
}

void kernel_host_isr_enter(void) {
  configASSERT(tl.isr == 0 && tl.hold == 0);
  lock_interrupts();
  tl.isr = 1;
  tl.hold = 1;
}

void kernel_host_isr_exit(bool yield_requested) {
  configASSERT(tl.isr == 1 && tl.hold == 1);
  tl.isr = 0;
  tl.hold = 0;
  if (yield_requested) g.switch_pending.store(true);
  unlock_interrupts();
  if (!tl.scheduler) {
    kick();
  } else if (in_task()) {
    task_boundary(false);
  }
}

bool kernel_host_in_isr(void) { return tl.isr > 0; }

bool kernel_host_interrupts_masked(void) { return tl.hold - tl.isr > 0; }

namespace {

__attribute__((noinline)) void busy_wait_other(uint64_t ns) {
  const bool running = g.started.load(kRelaxed) && !g.ended.load(kRelaxed);
  if (virtual_time()) {
    if (running && !tl.scheduler) g.extra_ns.fetch_add(ns, kRelaxed);
    return;
  }
  if (!running || !tl.scheduler) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
    return;
  }
  busy_wait_real(ns, in_task() && tl.hold == 0 && tl.isr == 0);
}

}  // namespace

void kernel_host_busy_wait_ns(uint64_t ns) {
  // The scheduler thread in virtual time (a polling loop's usual case).
  if (tl.scheduler && virtual_time() && !g.ended.load(kRelaxed)) {
    virtual_advance(ns);
    // Interrupts that fell due during the wait run now; with interrupts
    // masked they wait for the unmask. Switches they ask for happen at the
    // task's next kernel entry.
    if (tl.hold == 0 && tl.isr == 0 && g.running && virtual_now() >= g.next_due.load(kRelaxed)) {
      yield_to_handler(Yield::Interrupts);
    }
    return;
  }
  if (ns != 0) busy_wait_other(ns);
}

void kernel_host_add_idle_task_name(const char* name) {
  configASSERT(name);
  for (size_t i = 0; i < idle_name_count; i++) {
    if (std::strcmp(idle_names[i], name) == 0) return;
  }
  configASSERT(idle_name_count < kIdleNamesMax);
  idle_names[idle_name_count++] = name;
}

uint64_t kernel_host_idle_ns(void) {
  if (!g.started.load() || !g.running_system.load()) return 0;
  const uint64_t now = now_any();
  const uint64_t last = g.last_busy_ns.load();
  return now > last ? now - last : 0;
}

void kernel_host_end_scheduler(void) { kernel_port_end_scheduler(); }

void kernel_host_reset(void) {
  configASSERT(!tl.scheduler && tl.isr == 0);
  configASSERT(!g.started.load() || g.ended.load());
  Cold& c = cold();
  std::vector<Fiber*> fibers;
  {
    Lock lk(c.m);
    fibers = c.fibers;
  }
  for (Fiber* f : fibers) release_fiber(f);
  {
    Lock lk(c.m);
    g.mode.store(KernelHostTimeVirtual);
    g.started.store(false);
    g.ended.store(false);
    g.switch_pending.store(false);
    g.now_ns.store(0);
    g.extra_ns.store(0);
    g.next_due.store(KERNEL_HOST_TICK_NS);
    g.ticks_done = 0;
    c.lost_ns = 0;
    c.cap_ns = kInfinity;
    c.last_real_ns = 0;
    c.busy_until_ns = 0;
    // Slots keep their generations, so an old id never names a new event.
    c.heap.clear();
    c.free_slots.clear();
    for (uint32_t i = 0; i < c.slots.size(); i++) {
      c.slots[i].pending = false;
      c.free_slots.push_back(i);
    }
    c.stale_in_heap = 0;
    c.event_order = 0;
    c.kicked = false;
    g.running_system.store(false);
    g.last_busy_ns.store(0);
    g.tracing.store(false);
    c.trace = nullptr;
    c.trace_ticks = false;
    c.trace_context = nullptr;
    g.running = nullptr;
  }
  tl.hold = 0;
  tl.disabled = false;
  kernel_core_reset();
}

void kernel_host_set_trace_hook(KernelHostTraceHook hook, bool want_ticks, void* context) {
  Cold& c = cold();
  Lock lk(c.m);
  c.trace = hook;
  c.trace_ticks = want_ticks;
  c.trace_context = context;
  g.tracing.store(hook != nullptr);
}

}  // extern "C"
