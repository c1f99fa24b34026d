// A small image for the stack report's own test: a service table, the
// kernel's and the thread layer's start through pointers, frames of known
// size, recursion with and without a bound, calls through pointers that
// the assumptions name and one they do not. Never run; only analysed.

#include <stddef.h>
#include <stdint.h>

#define FIXTURE_WALKER_STACK 4096
#define FIXTURE_POINTER_STACK_WORDS 512

extern "C" {
typedef int32_t (*FixtureEntry)(void*);
struct FixtureService {
    FixtureEntry app;
    const char* name;
    const char* appid;
    size_t stack_size;
    uint32_t flags;
};
extern const FixtureService VANTREE_SERVICES[];
extern const size_t VANTREE_SERVICES_COUNT;
}

namespace {

// Keeps a frame of `Bytes` alive across a call.
template <size_t Bytes>
__attribute__((noinline)) void use_frame(void (*then)()) {
    volatile uint8_t frame[Bytes];
    frame[0] = 1;
    if(then) then();
    frame[Bytes - 1] = frame[0];
}

volatile uint32_t sink;
void (*volatile hook)() = nullptr;
int (*volatile unknown)(int) = nullptr;

__attribute__((noinline)) void big_callee() {
    use_frame<1600>(nullptr);
}

// Recursion the code does not bound.
__attribute__((noinline)) uint32_t descend(uint32_t depth) {
    volatile uint8_t frame[64];
    frame[0] = (uint8_t)depth;
    if(sink == depth) return frame[0];
    return descend(depth + 1) + frame[0];
}

// Recursion the assumptions bound (the fixture's code cannot show it).
__attribute__((noinline)) uint32_t bounded_walk(uint32_t depth) {
    volatile uint8_t frame[32];
    frame[0] = (uint8_t)depth;
    if(sink + 1 == depth) return frame[0];
    return bounded_walk(depth + 1) + frame[0];
}

__attribute__((noinline)) int unknown_caller(int x) {
    return unknown(x) + 1;
}

// A registry: the handlers the code registers are what its pointer call
// reaches.
void (*volatile registered[2])();
__attribute__((noinline)) void fixture_register(int id, void (*handler)()) {
    registered[id] = handler;
}
__attribute__((noinline)) void run_registered(int id) {
    registered[id]();
}
__attribute__((noinline)) void registered_handler() {
    use_frame<1700>(nullptr);
}

int32_t deep_service(void*) {
    use_frame<800>(nullptr);
    return 0;
}

int32_t walker_entry(void*) {
    return (int32_t)descend(0) + (int32_t)bounded_walk(0);
}

void pointer_entry(void*) {
    hook();  // big_callee, the assumptions say
    sink = (uint32_t)unknown_caller(3);
    run_registered(0);
}

} // namespace

// The thread layer's body and the kernel's trampoline, as the report knows
// them: each calls on through a pointer.
namespace {
struct FixtureThread {
    FixtureEntry entry;
};
__attribute__((noinline)) void tarn_thread_body(void* context) {
    FixtureThread* thread = static_cast<FixtureThread*>(context);
    sink = (uint32_t)thread->entry(nullptr);
}
} // namespace

namespace kernel {
namespace {
__attribute__((noinline)) void task_trampoline(void* argument) {
    void (*entry)(void*) = reinterpret_cast<void (*)(void*)>(argument);
    entry(nullptr);
}
} // namespace
} // namespace kernel

extern "C" {
const FixtureService VANTREE_SERVICES[] = {
    {deep_service, "DeepSrv", "deep", 1024, 0},
};
const size_t VANTREE_SERVICES_COUNT = 1;

// Reaches everything, so that the link keeps it.
void fixture_start(void) {
    hook = big_callee;
    fixture_register(0, registered_handler);
    fixture_register(1, hook);  // not a constant: the report cannot tell
    static FixtureThread walker = {walker_entry};
    static void* volatile keep[] = {
        (void*)&VANTREE_SERVICES, (void*)&VANTREE_SERVICES_COUNT, (void*)tarn_thread_body,
        (void*)kernel::task_trampoline, (void*)pointer_entry, (void*)&walker,
    };
    sink = (uint32_t)(uintptr_t)keep[0];
    for(;;) {
    }
}
}
