// The host port: every task is a host thread, one of them holds the CPU
// baton at a time; interrupts are host threads (or model events run inline)
// that take the same interrupt lock as task critical sections; one device
// clock, virtual or real, drives the tick and the model events.
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <setjmp.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include "lib/kernel/port/host/kernel_host.h"
#include "lib/kernel/port/port.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define KERNEL_HOST_KEEP_FRAMES 1
#else
#define KERNEL_HOST_KEEP_FRAMES 0
#endif


namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kInfinity = UINT64_MAX;
// Host stack of a task thread: host code (and the sanitizers) need far more
// than the device stack the task was given.
constexpr size_t kHostStackBytes = 2u * 1024u * 1024u;

struct HostTask {
  // Posted whenever the baton comes to this task or it is stopped; the
  // thread waits on it without the port lock, so a hand-over wakes one
  // thread once.
  sem_t wake;
  std::atomic<bool> killed{false};
  const char* stack_top = nullptr;  // highest address of the host stack
  void (*entry)(void*) = nullptr;
  void* argument = nullptr;
  jmp_buf exit_point;
};

struct EventRecord {
  KernelHostEventId id;
  KernelHostEventCallback callback;
  void* context;
};
using EventKey = std::pair<uint64_t, uint64_t>;  // device time, order of scheduling

struct HostState {
  std::mutex m;
  std::condition_variable mask_cv;  // the interrupt lock was released
  std::condition_variable idle_cv;  // something for an idle CPU to look at
  std::condition_variable main_cv;  // the scheduler ended
  std::condition_variable exit_cv;  // a task thread exited
  std::condition_variable tick_cv;  // real time: the tick thread's schedule changed

  const void* mask_owner = nullptr;
  KernelHostTimeMode mode = KernelHostTimeVirtual;
  bool started = false;
  bool ended = false;
  bool switch_pending = false;
  bool idle_kick = false;
  std::atomic<HostTask*> baton{nullptr};

  uint64_t now_ns = 0;  // virtual clock
  Clock::time_point base;
  uint64_t ticks_done = 0;

  std::map<EventKey, EventRecord> events;
  std::unordered_map<KernelHostEventId, EventKey> event_index;
  KernelHostEventId next_event_id = 1;
  uint64_t event_order = 0;

  bool running_system = false;  // the running task is the idle or timer task
  uint64_t last_busy_ns = 0;

  std::set<HostTask*> tasks;
  int live_threads = 0;

  KernelHostTraceHook trace = nullptr;
  bool trace_ticks = false;
  void* trace_context = nullptr;

  std::thread tick_thread;
  bool tick_stop = false;
};

// Made on first use (other modules' static constructors may already call
// the kernel) and never destroyed (task threads may outlive static
// destruction at exit).
HostState& state() {
  static HostState* instance = new HostState;
  return *instance;
}

// What the calling host thread holds. Plain data so thread_local stays cheap.
struct ThreadState {
  HostTask* task;  // set in task threads
  int hold;        // reasons this thread holds the interrupt lock
  int isr;         // 1 while in interrupt context
  bool disabled;   // portDISABLE_INTERRUPTS in force
};
thread_local ThreadState tl = {nullptr, 0, 0, false};

inline const void* me() { return &tl; }

using Lock = std::unique_lock<std::mutex>;

uint64_t now_locked() {
  if (state().mode == KernelHostTimeVirtual) return state().now_ns;
  if (!state().started) return 0;
  return (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - state().base).count();
}

void acquire_mask_locked(Lock& lk) {
  while (state().mask_owner != nullptr && state().mask_owner != me()) state().mask_cv.wait(lk);
  state().mask_owner = me();
}

void release_mask_locked() {
  state().mask_owner = nullptr;
  state().mask_cv.notify_all();
}

void kick_idle_locked() {
  state().idle_kick = true;
  state().idle_cv.notify_all();
  state().tick_cv.notify_all();
}

void trace_locked(KernelHostTraceKind kind, uint64_t time_ns, TaskHandle_t task) {
  if (!state().trace || (kind == KernelHostTraceTick && !state().trace_ticks)) return;
  KernelHostTraceRecord record;
  record.kind = kind;
  record.time_ns = time_ns;
  record.tick = (uint32_t)state().ticks_done;
  record.task = task;
  record.name = task ? kernel_core_task_name(task) : nullptr;
  state().trace(&record, state().trace_context);
}

#if KERNEL_HOST_KEEP_FRAMES
// A stopped task is abandoned mid-call, as on the device: its frames never
// unwind, so what they point to stays allocated. Keep a copy of those frames
// as a root for the leak checker, which then does not report that memory;
// the thread's own stack is reused by its exit path. (Plain word copies: the
// frames hold poisoned red zones.)
__attribute__((no_sanitize_address)) void keep_abandoned_frames(const char* top) {
  const uintptr_t low = (reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) + 7) & ~(uintptr_t)7;
  const uintptr_t high = reinterpret_cast<uintptr_t>(top) & ~(uintptr_t)7;
  if (high <= low) return;
  const size_t words = (high - low) / sizeof(uintptr_t);
  uintptr_t* copy = static_cast<uintptr_t*>(malloc(words * sizeof(uintptr_t)));
  if (!copy) return;
  const volatile uintptr_t* from = reinterpret_cast<const volatile uintptr_t*>(low);
  for (size_t i = 0; i < words; i++) copy[i] = from[i];
  __lsan_ignore_object(copy);
}
#endif

[[noreturn]] void exit_thread() {
#if KERNEL_HOST_KEEP_FRAMES
  if (tl.task->stack_top) keep_abandoned_frames(tl.task->stack_top);
#endif
  longjmp(tl.task->exit_point, 1);
}

// The scheduler ended: this task thread stops here until the kernel is reset.
[[noreturn]] void park() {
  Lock lk(state().m);
  if (state().mask_owner == me()) release_mask_locked();
  tl.hold = 0;
  tl.isr = 0;
  lk.unlock();
  while (!tl.task->killed.load()) sem_wait(&tl.task->wake);
  exit_thread();
}

// Hands the CPU to another task thread. Port lock held.
void give_baton_locked(HostTask* next) {
  state().baton.store(next);
  sem_post(&next->wake);
}

// Waits until the CPU comes back to this task (or it is stopped). Called
// with the port lock held; returns with it held.
void wait_for_baton(Lock& lk) {
  HostTask* self = tl.task;
  lk.unlock();
  while (state().baton.load() != self && !self->killed.load()) {
    if (sem_wait(&self->wake) != 0 && errno != EINTR) configASSERT(false);
  }
  if (self->killed.load()) exit_thread();
  lk.lock();
}

// Runs due ticks and model events as interrupts on the calling thread. The
// caller holds no interrupt lock.
void process_due() {
  for (;;) {
    Lock lk(state().m);
    if (!state().started || state().ended) return;
    const uint64_t now = now_locked();
    const uint64_t tick_at = (state().ticks_done + 1) * KERNEL_HOST_TICK_NS;
    const uint64_t event_at = state().events.empty() ? kInfinity : state().events.begin()->first.first;
    if (std::min(tick_at, event_at) > now) return;
    acquire_mask_locked(lk);
    const bool is_tick = tick_at <= event_at;
    EventRecord event{};
    uint64_t tick_limit = 0;
    if (is_tick) {
      // Ticks that fall due before the next event and by now.
      tick_limit = std::min(now, event_at) / KERNEL_HOST_TICK_NS - state().ticks_done;
    } else {
      event = state().events.begin()->second;
      state().event_index.erase(event.id);
      state().events.erase(state().events.begin());
      trace_locked(KernelHostTraceEvent, event_at, nullptr);
    }
    lk.unlock();

    tl.isr++;
    tl.hold++;
    bool need_switch = false;
    uint64_t done = 0;
    if (is_tick) {
      // Quiet stretches go in one step: never past the next task timeout.
      uint64_t n = std::min<uint64_t>(tick_limit, kernel_core_ticks_to_next_timeout());
      n = std::max<uint64_t>(1, std::min<uint64_t>(n, 0x7FFFFFFFu));
      need_switch = n == 1 ? kernel_core_tick() : kernel_core_skip_ticks((TickType_t)n);
      done = n;
    } else {
      event.callback(event.context);
    }
    tl.isr--;
    tl.hold--;

    lk.lock();
    if (is_tick) {
      state().ticks_done += done;
      trace_locked(KernelHostTraceTick, state().ticks_done * KERNEL_HOST_TICK_NS, nullptr);
    }
    if (need_switch) state().switch_pending = true;
    if (state().switch_pending) kick_idle_locked();
    release_mask_locked();
  }
}

// Performs pending task switches. Called by the task holding the baton with
// no interrupt lock held; returns when this task runs again.
void maybe_switch() {
  for (;;) {
    Lock lk(state().m);
    if (state().ended) {
      lk.unlock();
      park();
    }
    if (!state().switch_pending || kernel_core_scheduler_suspended()) return;
    acquire_mask_locked(lk);
    state().switch_pending = false;
    lk.unlock();

    tl.hold = 1;
    TaskHandle_t previous = kernel_core_current();
    kernel_core_switch_context();
    TaskHandle_t next = kernel_core_current();
    HostTask* next_host = static_cast<HostTask*>(*kernel_core_port_slot(next));
    const bool next_system = kernel_core_is_system_task(next);
    tl.hold = 0;

    lk.lock();
    release_mask_locked();
    if (next != previous) {
      const uint64_t now = now_locked();
      if (!state().running_system) state().last_busy_ns = now;
      state().running_system = next_system;
      trace_locked(KernelHostTraceSwitch, now, next);
    }
    if (next_host != tl.task) {
      give_baton_locked(next_host);
      wait_for_baton(lk);
    } else if (tl.task->killed.load()) {
      lk.unlock();
      exit_thread();
    }
  }
}

// Work at a task's kernel entry or exit: time passes, interrupts that fell
// due run, pending switches happen.
void task_kernel_boundary(bool entry) {
  bool run;
  {
    Lock lk(state().m);
    run = state().started;
    if (run && state().ended) {
      lk.unlock();
      park();
    }
    if (run && entry && state().mode == KernelHostTimeVirtual) state().now_ns += KERNEL_HOST_ENTRY_COST_NS;
  }
  if (!run) return;
  process_due();
  maybe_switch();
}

void* task_thread_main(void* argument) {
  HostTask* h = static_cast<HostTask*>(argument);
  tl.task = h;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* base = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&attr, &base, &size);
    h->stack_top = static_cast<const char*>(base) + size;
    pthread_attr_destroy(&attr);
  }
  if (setjmp(h->exit_point) == 0) {
    while (state().baton.load() != h && !h->killed.load()) sem_wait(&h->wake);
    if (!h->killed.load()) h->entry(h->argument);
  }
  {
    Lock lk(state().m);
    state().tasks.erase(h);
    state().live_threads--;
    state().exit_cv.notify_all();
  }
  sem_destroy(&h->wake);
  delete h;
  return nullptr;
}

void tick_thread_main() {
  Lock lk(state().m);
  while (!state().tick_stop && !state().ended) {
    const uint64_t now = now_locked();
    const uint64_t tick_at = (state().ticks_done + 1) * KERNEL_HOST_TICK_NS;
    const uint64_t event_at = state().events.empty() ? kInfinity : state().events.begin()->first.first;
    const uint64_t next = std::min(tick_at, event_at);
    if (next > now) {
      state().tick_cv.wait_for(lk, std::chrono::nanoseconds(next - now));
      continue;
    }
    lk.unlock();
    process_due();
    lk.lock();
  }
}

}  // namespace

// ---- The port interface -----------------------------------------------------------

extern "C" {

uint32_t kernel_port_mask(void) {
  const uint32_t previous = (uint32_t)tl.hold;
  if (tl.hold == 0) {
    if (tl.task) {
      task_kernel_boundary(true);
    }
    Lock lk(state().m);
    // Threads that are neither tasks nor interrupts may use the kernel only
    // before the scheduler starts and after it ended.
    if (!tl.task && tl.isr == 0 && state().started && !state().ended) {
      lk.unlock();
      configASSERT(false);
    }
    acquire_mask_locked(lk);
  }
  tl.hold++;
  return previous;
}

void kernel_port_unmask(uint32_t previous) {
  configASSERT(tl.hold > 0);
  tl.hold--;
  configASSERT((uint32_t)tl.hold == previous);
  if (tl.hold == 0) {
    {
      Lock lk(state().m);
      release_mask_locked();
    }
    if (tl.task) task_kernel_boundary(false);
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
  {
    Lock lk(state().m);
    state().switch_pending = true;
    kick_idle_locked();
  }
  if (tl.task && tl.hold == 0 && tl.isr == 0) maybe_switch();
}

void kernel_port_task_create(void** port_slot, StackType_t*, uint32_t, void (*entry)(void*),
                             void* argument) {
  HostTask* h = new HostTask;
  sem_init(&h->wake, 0, 0);
  h->entry = entry;
  h->argument = argument;
  {
    Lock lk(state().m);
    state().tasks.insert(h);
    state().live_threads++;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kHostStackBytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, task_thread_main, h);
  pthread_attr_destroy(&attr);
  configASSERT(rc == 0);
  *port_slot = h;
}

void kernel_port_task_delete(void** port_slot, bool) {
  HostTask* h = static_cast<HostTask*>(*port_slot);
  *port_slot = nullptr;
  if (!h) return;
  // Another task's thread leaves as soon as it wakes; our own leaves after
  // handing the baton on.
  Lock lk(state().m);
  h->killed.store(true);
  sem_post(&h->wake);
}

void kernel_port_start_scheduler(void) {
  Lock lk(state().m);
  configASSERT(!state().started);
  state().started = true;
  state().ended = false;
  state().base = Clock::now();
  state().now_ns = 0;
  state().ticks_done = 0;
  state().last_busy_ns = 0;
  TaskHandle_t first = kernel_core_current();
  state().running_system = kernel_core_is_system_task(first);
  trace_locked(KernelHostTraceSwitch, 0, first);
  give_baton_locked(static_cast<HostTask*>(*kernel_core_port_slot(first)));
  if (state().mode == KernelHostTimeReal) {
    state().tick_stop = false;
    state().tick_thread = std::thread(tick_thread_main);
  }
  while (!state().ended) state().main_cv.wait(lk);
  if (state().tick_thread.joinable()) {
    state().tick_stop = true;
    state().tick_cv.notify_all();
    lk.unlock();
    state().tick_thread.join();
  }
}

void kernel_port_end_scheduler(void) {
  {
    Lock lk(state().m);
    state().ended = true;
    state().main_cv.notify_all();
    kick_idle_locked();
  }
  if (tl.task && tl.isr == 0) park();
}

void kernel_port_idle(TickType_t) {
  Lock lk(state().m);
  if (state().ended) {
    lk.unlock();
    park();
  }
  if (state().switch_pending) {
    lk.unlock();
    maybe_switch();
    return;
  }
  if (state().mode == KernelHostTimeReal) {
    state().idle_kick = false;
    state().idle_cv.wait_for(lk, std::chrono::milliseconds(1),
                       [] { return state().idle_kick || state().switch_pending || state().ended; });
    lk.unlock();
    process_due();
    maybe_switch();
    return;
  }
  // Virtual time: look at the kernel under the interrupt lock, then jump the
  // clock to whatever comes first, the next task timeout or model event.
  acquire_mask_locked(lk);
  lk.unlock();
  tl.hold = 1;
  const bool due = kernel_core_switch_due();
  const TickType_t ticks = kernel_core_ticks_to_next_timeout();
  tl.hold = 0;
  lk.lock();
  release_mask_locked();
  if (due) {
    state().switch_pending = true;
    lk.unlock();
    maybe_switch();
    return;
  }
  uint64_t target = kInfinity;
  if (ticks != portMAX_DELAY) target = (state().ticks_done + ticks) * KERNEL_HOST_TICK_NS;
  if (!state().events.empty()) target = std::min(target, state().events.begin()->first.first);
  if (target == kInfinity) {
    // Nothing will ever happen by itself: wait for an interrupt thread.
    state().idle_kick = false;
    state().idle_cv.wait(lk, [] { return state().idle_kick || state().switch_pending || state().ended; });
    return;
  }
  if (target > state().now_ns) state().now_ns = target;
  lk.unlock();
  process_due();
  maybe_switch();
}

}  // extern "C"

// ---- Host control surface --------------------------------------------------------

extern "C" {

void kernel_host_set_time_mode(KernelHostTimeMode mode) {
  Lock lk(state().m);
  configASSERT(!state().started);
  state().mode = mode;
}

KernelHostTimeMode kernel_host_get_time_mode(void) {
  Lock lk(state().m);
  return state().mode;
}

uint64_t kernel_host_now_ns(void) {
  Lock lk(state().m);
  return now_locked();
}

KernelHostEventId kernel_host_event_schedule(uint64_t at_ns, KernelHostEventCallback callback,
                                             void* context) {
  configASSERT(callback != nullptr);
  Lock lk(state().m);
  const KernelHostEventId id = state().next_event_id++;
  const EventKey key{at_ns, state().event_order++};
  state().events.emplace(key, EventRecord{id, callback, context});
  state().event_index.emplace(id, key);
  kick_idle_locked();
  return id;
}

KernelHostEventId kernel_host_event_schedule_in(uint64_t delay_ns, KernelHostEventCallback callback,
                                                void* context) {
  uint64_t now = kernel_host_now_ns();
  return kernel_host_event_schedule(now + delay_ns, callback, context);
}

bool kernel_host_event_cancel(KernelHostEventId id) {
  Lock lk(state().m);
  auto it = state().event_index.find(id);
  if (it == state().event_index.end()) return false;
  state().events.erase(it->second);
  state().event_index.erase(it);
  return true;
}

void kernel_host_isr_enter(void) {
  configASSERT(tl.isr == 0 && tl.hold == 0);
  {
    Lock lk(state().m);
    acquire_mask_locked(lk);
  }
  tl.isr = 1;
  tl.hold = 1;
}

void kernel_host_isr_exit(bool yield_requested) {
  configASSERT(tl.isr == 1 && tl.hold == 1);
  tl.isr = 0;
  tl.hold = 0;
  {
    Lock lk(state().m);
    if (yield_requested) state().switch_pending = true;
    release_mask_locked();
    kick_idle_locked();
  }
  if (tl.task) task_kernel_boundary(false);
}

bool kernel_host_in_isr(void) { return tl.isr > 0; }

bool kernel_host_interrupts_masked(void) { return tl.hold - tl.isr > 0; }

void kernel_host_busy_wait_ns(uint64_t ns) {
  if (ns == 0) return;
  bool process = false;
  {
    Lock lk(state().m);
    if (state().mode == KernelHostTimeReal) {
      lk.unlock();
      std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
      return;
    }
    if (!state().started || state().ended) return;
    state().now_ns += ns;
    process = tl.task && tl.hold == 0 && tl.isr == 0;
  }
  // Interrupts that fell due during the wait run now; with interrupts
  // masked they wait for the unmask.
  if (process) process_due();
}

uint64_t kernel_host_idle_ns(void) {
  Lock lk(state().m);
  if (!state().started || !state().running_system) return 0;
  const uint64_t now = now_locked();
  return now > state().last_busy_ns ? now - state().last_busy_ns : 0;
}

void kernel_host_end_scheduler(void) { kernel_port_end_scheduler(); }

void kernel_host_reset(void) {
  configASSERT(tl.task == nullptr && tl.isr == 0);
  Lock lk(state().m);
  configASSERT(!state().started || state().ended);
  if (state().tick_thread.joinable()) {
    state().tick_stop = true;
    state().tick_cv.notify_all();
    lk.unlock();
    state().tick_thread.join();
    lk.lock();
  }
  for (HostTask* h : state().tasks) {
    h->killed.store(true);
    sem_post(&h->wake);
  }
  while (state().live_threads > 0) state().exit_cv.wait(lk);
  state().mask_owner = nullptr;
  state().mode = KernelHostTimeVirtual;
  state().started = false;
  state().ended = false;
  state().switch_pending = false;
  state().idle_kick = false;
  state().baton = nullptr;
  state().now_ns = 0;
  state().ticks_done = 0;
  state().events.clear();
  state().event_index.clear();
  state().event_order = 0;
  state().running_system = false;
  state().last_busy_ns = 0;
  state().trace = nullptr;
  state().trace_ticks = false;
  state().trace_context = nullptr;
  state().tick_stop = false;
  lk.unlock();
  tl.hold = 0;
  tl.disabled = false;
  kernel_core_reset();
}

void kernel_host_set_trace_hook(KernelHostTraceHook hook, bool want_ticks, void* context) {
  Lock lk(state().m);
  state().trace = hook;
  state().trace_ticks = want_ticks;
  state().trace_context = context;
}

}  // extern "C"
