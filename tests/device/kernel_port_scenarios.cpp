// The kernel on its Cortex-M33 port, on an emulated board: preemption,
// time slicing of tasks that never call the kernel, delays, the idle hook,
// self-deletion, queues, mutex priority inheritance, wake-ups from a timer
// interrupt, critical sections against interrupt priorities, FPU registers
// across switches and interrupts, and the stack limit. One scheduler run executes every scenario in turn
// from a runner task; the image prints one line per scenario and the
// summary, and its exit status is the result.

#include <stdint.h>

#include <initializer_list>

#include "lib/kernel/kernel.h"
#include "lib/kernel/port/cortex_m33/kernel_cortex_m33.h"
#include "tests/device/an505_board.h"

namespace {

constexpr UBaseType_t kRunnerPriority = 10;
constexpr uint32_t kSlotWords = 512;
constexpr int kSlots = 6;
constexpr uint32_t kCyclesPerTick = 20000; // 20 MHz core clock, 1 kHz tick

// ---- Scenario tasks ------------------------------------------------------------------
// A scenario spawns tasks into slots; each reports on `done` when its body
// returns and then waits to be deleted by the runner, so that a slot is
// never reused while its task still runs.

struct Slot {
    StaticTask_t tcb;
    StackType_t stack[kSlotWords];
    TaskHandle_t handle;
    void (*body)(void*);
    void* argument;
};

Slot slots[kSlots];
StaticSemaphore_t done_buffer;
SemaphoreHandle_t done;

void slot_entry(void* argument) {
    Slot* slot = static_cast<Slot*>(argument);
    slot->body(slot->argument);
    xSemaphoreGive(done);
    vTaskSuspend(nullptr);
}

TaskHandle_t spawn(const char* name, UBaseType_t priority, void (*body)(void*), void* argument = nullptr) {
    for(Slot& slot : slots) {
        if(slot.handle == nullptr) {
            slot.body = body;
            slot.argument = argument;
            slot.handle = reinterpret_cast<TaskHandle_t>(&slot.tcb);
            xTaskCreateStatic(slot_entry, name, kSlotWords, &slot, priority, slot.stack, &slot.tcb);
            return slot.handle;
        }
    }
    board_puts("FAIL: no free task slot\n");
    board_exit(false);
}

// Waits until `count` spawned tasks have finished (each within `ticks`),
// then deletes every spawned task.
bool finish_tasks(int count, TickType_t ticks = 2000) {
    bool all = true;
    for(int i = 0; i < count && all; i++) {
        all = xSemaphoreTake(done, ticks) == pdTRUE;
    }
    for(Slot& slot : slots) {
        if(slot.handle) {
            vTaskDelete(slot.handle);
            slot.handle = nullptr;
        }
    }
    if(!all) board_puts("  a task did not finish in time\n");
    return all;
}

// ---- Checks and the event log -------------------------------------------------------

bool check_failed(int line, const char* what, uint32_t got, uint32_t want) {
    board_puts("  check failed at line ");
    board_putu((uint32_t)line);
    board_puts(": ");
    board_puts(what);
    board_puts(" (got ");
    board_putu(got);
    board_puts(", want ");
    board_putu(want);
    board_puts(")\n");
    return false;
}

#define CHECK_EQ(got, want)                                                                     \
    do {                                                                                        \
        uint32_t got_ = (uint32_t)(got), want_ = (uint32_t)(want);                              \
        if(got_ != want_) return check_failed(__LINE__, #got " == " #want, got_, want_);        \
    } while(0)
#define CHECK_GE(got, least)                                                                    \
    do {                                                                                        \
        uint32_t got_ = (uint32_t)(got), least_ = (uint32_t)(least);                            \
        if(got_ < least_) return check_failed(__LINE__, #got " >= " #least, got_, least_);      \
    } while(0)

char events[32];
volatile uint32_t event_count;

void note(char event) {
    taskENTER_CRITICAL();
    const uint32_t n = event_count;
    if(n < sizeof(events) - 1) {
        events[n] = event;
        event_count = n + 1;
    }
    taskEXIT_CRITICAL();
}

void clear_events() {
    event_count = 0;
}

bool check_events(const char* want) {
    events[event_count] = '\0';
    const char* got = events;
    const char* w = want;
    while(*w && *got == *w) {
        got++;
        w++;
    }
    if(*w == '\0' && *got == '\0') return true;
    board_puts("  events \"");
    board_puts(events);
    board_puts("\", want \"");
    board_puts(want);
    board_puts("\"\n");
    return false;
}

// Returns just after a tick, so that a following wait starts at a known
// phase of the tick.
TickType_t align_to_tick() {
    vTaskDelay(1);
    return xTaskGetTickCount();
}

// ---- Preemption -------------------------------------------------------------------------
// A task of higher priority made ready by the running task runs at once; one
// of lower priority waits until the runner blocks.

bool scenario_preemption() {
    static StaticSemaphore_t buffer;
    SemaphoreHandle_t sem = xSemaphoreCreateBinaryStatic(&buffer);
    clear_events();
    spawn("high", kRunnerPriority + 5, [](void* s) {
        note('w');
        xSemaphoreTake(static_cast<SemaphoreHandle_t>(s), portMAX_DELAY);
        note('H');
    }, sem);
    note('a');
    xSemaphoreGive(sem);
    note('b');
    spawn("low", kRunnerPriority - 5, [](void*) { note('L'); });
    note('c');
    const bool finished = finish_tasks(2);
    vSemaphoreDelete(sem);
    return finished && check_events("waHbcL");
}

// ---- Time slicing -----------------------------------------------------------------------
// Two tasks of equal priority that never enter the kernel: only the tick can
// take the CPU from one and give it to the other, saving and restoring the
// context in the middle of a computation.

struct Spinner {
    volatile uint32_t count;
    volatile uint32_t turns; // times the other spinner ran in between
    Spinner* other;
};
volatile bool spinners_stop;

void spin(void* argument) {
    Spinner* self = static_cast<Spinner*>(argument);
    uint32_t seen = self->other->count;
    while(!spinners_stop) {
        self->count = self->count + 1;
        if(self->other->count != seen) {
            seen = self->other->count;
            self->turns = self->turns + 1;
        }
    }
}

bool scenario_time_slicing() {
    static Spinner a, b;
    a = {0, 0, &b};
    b = {0, 0, &a};
    spinners_stop = false;
    spawn("spin_a", 5, spin, &a);
    spawn("spin_b", 5, spin, &b);
    vTaskDelay(40);
    spinners_stop = true;
    if(!finish_tasks(2)) return false;
    // About one turn per tick each; half of that leaves room for a slow host.
    CHECK_GE(a.turns, 10);
    CHECK_GE(b.turns, 10);
    return true;
}

// ---- Delays -------------------------------------------------------------------------------
// vTaskDelay and xTaskDelayUntil wake on the exact tick, also while a
// lower-priority task keeps the CPU busy.

bool scenario_delays() {
    spinners_stop = false;
    spawn("busy", 5, [](void*) {
        while(!spinners_stop) {
        }
    });
    bool ok = true;
    for(TickType_t ticks : {1u, 5u, 20u}) {
        const TickType_t start = align_to_tick();
        vTaskDelay(ticks);
        const TickType_t elapsed = xTaskGetTickCount() - start;
        if(elapsed != ticks) ok = check_failed(__LINE__, "ticks slept by vTaskDelay", elapsed, ticks);
    }
    TickType_t wake = align_to_tick();
    const TickType_t start = wake;
    for(uint32_t period = 1; period <= 5; period++) {
        xTaskDelayUntil(&wake, 7);
        const TickType_t now = xTaskGetTickCount() - start;
        if(now != 7 * period) ok = check_failed(__LINE__, "xTaskDelayUntil wake tick", now, 7 * period);
    }
    spinners_stop = true;
    return finish_tasks(1) && ok;
}

// ---- Idle hook -----------------------------------------------------------------------------
// With every task waiting, the idle task hands the hardware layer's hook
// the ticks left until the next timeout, counting down to 1.

bool scenario_idle_hook() {
    align_to_tick();
    board_idle_hook_take();
    vTaskDelay(10);
    const uint32_t seen = board_idle_hook_take();
    CHECK_EQ(seen & 0x7FEu, 0x7FEu);  // 1 to 10 ticks, each seen
    CHECK_EQ(seen & ~0x7FEu, 0);      // and nothing else
    return true;
}

// ---- Self-deletion ------------------------------------------------------------------------
// A task that deletes itself never runs again, and its control block and
// stack can carry a new task at once.

bool scenario_self_deletion() {
    static StaticTask_t tcb;
    static StackType_t stack[256];
    static volatile uint32_t runs;
    runs = 0;
    const UBaseType_t tasks = uxTaskGetNumberOfTasks();
    for(uint32_t round = 1; round <= 3; round++) {
        // Above the runner: it has run and gone when the call returns.
        xTaskCreateStatic([](void*) {
            runs = runs + 1;
            vTaskDelete(nullptr);
            runs = runs + 100;
        }, "self", 256, nullptr, kRunnerPriority + 1, stack, &tcb);
        CHECK_EQ(runs, round);
        CHECK_EQ(uxTaskGetNumberOfTasks(), tasks);
    }
    return true;
}

// ---- Queues -------------------------------------------------------------------------------
// A producer sends 100 items through a 4-item queue; with a producer below
// the consumer every send wakes the consumer, with one above it the
// producer fills the queue and waits for room. A receive on an empty queue
// times out after exactly its timeout.

QueueHandle_t queue;
constexpr uint32_t kItems = 100;

bool scenario_queues() {
    static StaticQueue_t buffer;
    static uint32_t storage[4];
    queue = xQueueCreateStatic(4, sizeof(uint32_t), reinterpret_cast<uint8_t*>(storage), &buffer);
    for(UBaseType_t producer_priority : {kRunnerPriority - 4, kRunnerPriority + 2}) {
        spawn("producer", producer_priority, [](void*) {
            for(uint32_t i = 0; i < kItems; i++) {
                xQueueSend(queue, &i, portMAX_DELAY);
            }
        });
        uint32_t received = 0;
        for(uint32_t i = 0; i < kItems; i++) {
            uint32_t item = 0xFFFFFFFF;
            if(xQueueReceive(queue, &item, 100) != pdTRUE || item != i) break;
            received++;
        }
        if(!finish_tasks(1)) return false;
        CHECK_EQ(received, kItems);
    }
    uint32_t item;
    const TickType_t start = align_to_tick();
    CHECK_EQ(xQueueReceive(queue, &item, 10), pdFALSE);
    CHECK_EQ(xTaskGetTickCount() - start, 10);
    vQueueDelete(queue);
    return true;
}

// ---- Mutex priority inheritance -------------------------------------------------------------
// Low takes the mutex, High waits for it, Medium becomes ready: Low must run
// at High's priority until it gives the mutex, so High runs before Medium,
// and Low drops back to its own priority afterwards.

SemaphoreHandle_t mutex;
SemaphoreHandle_t taken;
volatile bool release_mutex;
volatile UBaseType_t low_priority_after_give;

bool scenario_mutex_inheritance() {
    static StaticSemaphore_t mutex_buffer, taken_buffer;
    mutex = xSemaphoreCreateMutexStatic(&mutex_buffer);
    taken = xSemaphoreCreateBinaryStatic(&taken_buffer);
    release_mutex = false;
    clear_events();
    TaskHandle_t low = spawn("low", 3, [](void*) {
        xSemaphoreTake(mutex, portMAX_DELAY);
        xSemaphoreGive(taken);
        while(!release_mutex) {
        }
        note('L');
        xSemaphoreGive(mutex);
        low_priority_after_give = uxTaskPriorityGet(nullptr);
        note('l');
    });
    xSemaphoreTake(taken, portMAX_DELAY);
    spawn("high", 8, [](void*) {
        xSemaphoreTake(mutex, portMAX_DELAY);
        note('H');
        xSemaphoreGive(mutex);
    });
    vTaskDelay(1);  // High runs and waits for the mutex
    const UBaseType_t inherited = uxTaskPriorityGet(low);
    spawn("medium", 6, [](void*) { note('M'); });
    release_mutex = true;
    const bool finished = finish_tasks(3);
    vSemaphoreDelete(mutex);
    vSemaphoreDelete(taken);
    if(!finished) return false;
    CHECK_EQ(inherited, 8);
    CHECK_EQ(low_priority_after_give, 3);
    return check_events("LHMl");
}

// ---- Wake-ups from a timer interrupt -----------------------------------------------------------
// TIMER0 fires every 1.5 ms and sends its count to a queue; the waiting task
// has the highest priority while the runner spins without entering the
// kernel. The kernel tick is stopped meanwhile, so only the interrupt's own
// switch request can bring the waiter in, and it must do so before the
// runner makes any progress. The interrupt also does floating-point work
// (lazy FPU stacking from a handler).

constexpr uint32_t kIsrWakeups = 10;
struct TimerState {
    QueueHandle_t queue;
    volatile uint32_t count;
    volatile uint32_t runner_progress;
    volatile float fp;
    volatile uint32_t isr_progress[kIsrWakeups + 1];
    volatile uint32_t received[kIsrWakeups + 1];
    volatile uint32_t wake_progress[kIsrWakeups + 1];
    volatile bool waiter_done;
};
TimerState timer_state;

void timer0_isr() {
    board_timer0_clear();
    TimerState& t = timer_state;
    const uint32_t n = t.count + 1;
    t.count = n;
    t.fp = t.fp * 1.5f + 0.25f;
    if(n <= kIsrWakeups) {
        t.isr_progress[n] = t.runner_progress;
        BaseType_t woken = pdFALSE;
        xQueueSendFromISR(t.queue, &n, &woken);
        portYIELD_FROM_ISR(woken);
    }
}

bool scenario_timer_interrupt() {
    static StaticQueue_t buffer;
    static uint32_t storage[kIsrWakeups];
    TimerState& t = timer_state;
    t.queue = xQueueCreateStatic(kIsrWakeups, sizeof(uint32_t), reinterpret_cast<uint8_t*>(storage), &buffer);
    t.count = 0;
    t.runner_progress = 0;
    t.fp = 1.0f;
    t.waiter_done = false;
    spawn("waiter", kRunnerPriority + 10, [](void*) {
        TimerState& s = timer_state;
        for(uint32_t i = 1; i <= kIsrWakeups; i++) {
            uint32_t n = 0;
            xQueueReceive(s.queue, &n, portMAX_DELAY);
            s.received[i] = n;
            s.wake_progress[i] = s.runner_progress;
        }
        s.waiter_done = true;
    });
    board_systick_enable(false);
    board_irq_set(kBoardIrqTimer0, timer0_isr, kBoardPriorityKernel);
    board_timer0_start(kCyclesPerTick * 3 / 2);
    // Bounded by interrupts, not ticks: a waiter that is never switched in
    // ends the wait after 40 more interrupts.
    while(!t.waiter_done && t.count < kIsrWakeups + 40) {
        t.runner_progress = t.runner_progress + 1;
    }
    board_timer0_start(0);
    board_irq_set(kBoardIrqTimer0, nullptr, 0);
    board_systick_enable(true);
    if(!t.waiter_done) board_puts("  the interrupts did not switch the waiter in\n");
    const bool finished = finish_tasks(t.waiter_done ? 1 : 0) && t.waiter_done;
    vQueueDelete(t.queue);
    if(!finished) return false;
    CHECK_GE(t.runner_progress, 1);
    for(uint32_t i = 1; i <= kIsrWakeups; i++) {
        CHECK_EQ(t.received[i], i);
        CHECK_EQ(t.wake_progress[i], t.isr_progress[i]);
    }
    return true;
}

// ---- Critical sections and interrupt priorities -------------------------------------------------
// Task critical sections, interrupt masks and portDISABLE_INTERRUPTS hold off
// an interrupt at the kernel's priority until the outermost exit, but never
// one above the kernel's ceiling.

volatile uint32_t above_count, kernel_count;
SemaphoreHandle_t isr_semaphore;

bool scenario_critical_sections() {
    static StaticSemaphore_t buffer;
    isr_semaphore = xSemaphoreCreateCountingStatic(8, 0, &buffer);
    above_count = 0;
    kernel_count = 0;
    board_irq_set(kBoardIrqTest1, [] { above_count = above_count + 1; }, kBoardPriorityAboveKernel);
    board_irq_set(kBoardIrqTest2, [] {
        kernel_count = kernel_count + 1;
        BaseType_t woken = pdFALSE;
        xSemaphoreGiveFromISR(isr_semaphore, &woken);
        portYIELD_FROM_ISR(woken);
    }, kBoardPriorityKernel);

    uint32_t seen[8];
    taskENTER_CRITICAL();
    board_irq_pend(kBoardIrqTest1);
    board_irq_pend(kBoardIrqTest2);
    seen[0] = above_count;   // 1: taken at once
    seen[1] = kernel_count;  // 0: held off
    taskENTER_CRITICAL();
    taskEXIT_CRITICAL();
    seen[2] = kernel_count;  // 0: the inner exit keeps the mask
    taskEXIT_CRITICAL();
    seen[3] = kernel_count;  // 1

    const uint32_t outer = ulSetInterruptMask();
    board_irq_pend(kBoardIrqTest2);
    const uint32_t inner = ulSetInterruptMask();
    vClearInterruptMask(inner);
    seen[4] = kernel_count;  // 1
    vClearInterruptMask(outer);
    seen[5] = kernel_count;  // 2

    portDISABLE_INTERRUPTS();
    board_irq_pend(kBoardIrqTest2);
    board_irq_pend(kBoardIrqTest1);
    seen[6] = kernel_count + 10 * above_count;  // 2 + 20
    portENABLE_INTERRUPTS();
    seen[7] = kernel_count;  // 3

    board_irq_set(kBoardIrqTest1, nullptr, 0);
    board_irq_set(kBoardIrqTest2, nullptr, 0);
    const UBaseType_t given = uxSemaphoreGetCount(isr_semaphore);
    vSemaphoreDelete(isr_semaphore);
    const uint32_t want[8] = {1, 0, 0, 1, 1, 2, 22, 3};
    for(uint32_t step = 0; step < 8; step++) {
        if(seen[step] != want[step]) {
            board_puts("  step ");
            board_putu(step);
            return check_failed(__LINE__, "interrupts taken so far", seen[step], want[step]);
        }
    }
    CHECK_EQ(given, 3);
    return true;
}

// ---- FPU registers across task switches ---------------------------------------------------------
// Two tasks fill s0-s31 and FPSCR with their own values and spin on integer
// registers only, across many time-slice switches, next to a task that
// never uses the FPU, while a timer interrupt does floating-point work; each
// must find its registers unchanged. The runner keeps a float across its
// own wait as well.

struct FpTask {
    uint32_t seed;
    volatile uint32_t rounds;
    volatile uint32_t errors;
};
volatile bool fp_stop;
volatile uint32_t fp_isr_count;
volatile float fp_isr_value;

void fp_isr() {
    board_timer0_clear();
    fp_isr_value = fp_isr_value * 0.5f + 3.0f;
    fp_isr_count = fp_isr_count + 1;
}

void fp_task(void* argument) {
    FpTask* task = static_cast<FpTask*>(argument);
    uint32_t in[32], out[32];
    for(uint32_t i = 0; i < 32; i++) {
        in[i] = (task->seed * 0x01000193u) ^ (i * 0x9E3779B9u);
    }
    // Rounding mode and the cumulative exception flags: kept in FPSCR.
    const uint32_t fpscr_in = ((task->seed & 3u) << 22) | (task->seed & 0x1Fu);
    while(!fp_stop) {
        uint32_t spins = 100000;
        uint32_t fpscr_out;
        asm volatile(
            "vmsr fpscr, %[fpscr_in]\n"
            "vldmia %[in], {s0-s31}\n"
            "1: subs %[spins], %[spins], #1\n"
            "bne 1b\n"
            "vstmia %[out], {s0-s31}\n"
            "vmrs %[fpscr_out], fpscr\n"
            : [spins] "+r"(spins), [fpscr_out] "=r"(fpscr_out)
            : [in] "r"(in), [out] "r"(out), [fpscr_in] "r"(fpscr_in)
            : "memory", "cc", "s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9", "s10",
              "s11", "s12", "s13", "s14", "s15", "s16", "s17", "s18", "s19", "s20", "s21", "s22",
              "s23", "s24", "s25", "s26", "s27", "s28", "s29", "s30", "s31");
        for(uint32_t i = 0; i < 32; i++) {
            if(out[i] != in[i]) task->errors = task->errors + 1;
        }
        if((fpscr_out & 0x00C0001Fu) != fpscr_in) task->errors = task->errors + 1;
        task->rounds = task->rounds + 1;
    }
}

bool scenario_fpu_context() {
    static FpTask one, two;
    one = {1, 0, 0};
    two = {2, 0, 0};
    fp_stop = false;
    fp_isr_count = 0;
    fp_isr_value = 1.0f;
    static volatile uint32_t integer_rounds;
    integer_rounds = 0;
    spawn("fp_one", 5, fp_task, &one);
    spawn("fp_two", 5, fp_task, &two);
    spawn("integer", 5, [](void*) {
        while(!fp_stop) integer_rounds = integer_rounds + 1;
    });
    board_irq_set(kBoardIrqTimer0, fp_isr, kBoardPriorityKernel);
    board_timer0_start(kCyclesPerTick * 7 / 10);

    volatile float seed = 1.25f;
    float kept = seed * 3.0f;  // lives across the wait in a callee-saved register or the stack
    vTaskDelay(80);
    const bool runner_float_kept = kept == 3.75f;

    fp_stop = true;
    board_timer0_start(0);
    board_irq_set(kBoardIrqTimer0, nullptr, 0);
    if(!finish_tasks(3)) return false;
    CHECK_EQ(one.errors, 0);
    CHECK_EQ(two.errors, 0);
    CHECK_GE(one.rounds, 3);
    CHECK_GE(two.rounds, 3);
    CHECK_GE(integer_rounds, 1);
    CHECK_GE(fp_isr_count, 20);
    CHECK_EQ(runner_float_kept, 1);
    return true;
}

// ---- Stack limit (ends the run) -----------------------------------------------------------------
// A task that recurses past its stack takes a stack-overflow UsageFault at
// its stack limit; the memory below its stack stays untouched. The fault
// hook reports this last scenario and ends the run.

constexpr uint32_t kGuardWords = 32;
constexpr uint32_t kGuardPattern = 0x6A09E667u;
struct alignas(8) OverflowArea {
    uint32_t guard[kGuardWords];
    StackType_t stack[256];
};
OverflowArea overflow_area;
StaticTask_t overflow_tcb;

uint32_t passed_count, failed_count;

void report(const char* name, bool ok) {
    board_puts(ok ? "ok " : "FAIL ");
    board_puts(name);
    board_puts("\n");
    if(ok) {
        passed_count++;
    } else {
        failed_count++;
    }
}

[[noreturn]] void end_run() {
    board_putu(passed_count);
    board_puts(" passed, ");
    board_putu(failed_count);
    board_puts(" failed\n");
    board_exit(failed_count == 0);
}

__attribute__((noinline)) uint32_t recurse(uint32_t depth) {
    if(depth > 1000000) return 0;  // far beyond any stack here
    volatile uint8_t frame[96];
    frame[0] = (uint8_t)depth;
    frame[95] = (uint8_t)(depth >> 8);
    return recurse(depth + 1) + frame[0] + frame[95];
}

void stack_overflow_caught() {
    bool intact = true;
    for(uint32_t word : overflow_area.guard) intact = intact && word == kGuardPattern;
    if(!intact) board_puts("  the memory below the task's stack was written\n");
    report("stack_limit", intact);
    end_run();
}

void scenario_stack_limit() {
    for(uint32_t& word : overflow_area.guard) word = kGuardPattern;
    board_set_stack_overflow_hook(stack_overflow_caught);
    xTaskCreateStatic([](void*) { recurse(0); }, "overflow", 256, nullptr, kRunnerPriority + 1,
                      overflow_area.stack, &overflow_tcb);
    // The overflow faults at once; reaching this line means it did not.
    vTaskDelay(100);
    report("stack_limit", false);
    board_puts("  the task overran its stack without a fault\n");
    end_run();
}

// ---- Runner ------------------------------------------------------------------------------------------

struct Scenario {
    const char* name;
    bool (*run)();
};

constexpr Scenario kScenarios[] = {
    {"preemption", scenario_preemption},
    {"time_slicing", scenario_time_slicing},
    {"delays", scenario_delays},
    {"idle_hook", scenario_idle_hook},
    {"self_deletion", scenario_self_deletion},
    {"queues", scenario_queues},
    {"mutex_inheritance", scenario_mutex_inheritance},
    {"timer_interrupt", scenario_timer_interrupt},
    {"critical_sections", scenario_critical_sections},
    {"fpu_context", scenario_fpu_context},
};

StaticTask_t runner_tcb;
StackType_t runner_stack[1024];

void runner(void*) {
    for(const Scenario& scenario : kScenarios) {
        report(scenario.name, scenario.run());
    }
    scenario_stack_limit();
}

} // namespace

int main(void) {
    board_puts("kernel port scenarios (Cortex-M33)\n");
    done = xSemaphoreCreateCountingStatic(kSlots * 4, 0, &done_buffer);
    xTaskCreateStatic(runner, "runner", 1024, nullptr, kRunnerPriority, runner_stack, &runner_tcb);
    vTaskStartScheduler();
    board_puts("FAIL: the scheduler returned\n");
    board_exit(false);
}
