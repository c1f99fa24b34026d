#pragma once

// A running firmware runtime for tests: the kernel is started once per test
// program (in a host thread of its own), with tarn_init done and an "Init"
// thread that scrubs finished threads, as on the device. Test bodies run in
// fresh runtime threads; interrupt handlers are simulated from host threads.
//
// Log output (crash reports included) goes to standard error, so death
// tests can match it. Death tests must use the "threadsafe" style (the
// harness sets it), which starts a fresh program for each of them.

#include "core/thread.h"

#include <functional>

namespace runtime_harness {

// Starts the runtime if it does not run yet. Every function below calls it.
void boot();

// Runs `body` in a new thread named "Test" (16 KiB stack, `priority`) and
// returns once that thread has been scrubbed (state Stopped).
void run(std::function<void()> body, TarnThreadPriority priority = TarnThreadPriorityNormal);

// From a runtime thread: runs `body` in interrupt context (on a host thread
// that enters the kernel as an interrupt handler would) and waits for it.
// A task switch requested by the body happens when the interrupt ends.
void run_isr(std::function<void()> body);

// The kernel tick count (readable from any thread).
uint32_t tick();

} // namespace runtime_harness
