#pragma once

// Helpers for tests of fatal paths: the crash report reaches standard error
// through a log handler, and the halted process exits with
// TARN_CRASH_HOST_EXIT_STATUS.

#include <string>

#include <gtest/gtest.h>

#include "core/check.h"
#include "core/log.h"

namespace crash_capture {

// A log handler that writes every byte to standard error.
TarnLogHandler stderr_handler();

// `text` with every character that means something in a regular expression
// escaped, so that it matches itself.
std::string literal(const std::string& text);

} // namespace crash_capture

// Death tests of the runtime start a fresh program for each case, so they
// never inherit a half-copied kernel from a forked parent. (Set from a test
// environment: the test framework's flags are only ready once main runs.)
#define CRASH_CAPTURE_THREADSAFE_DEATH_TESTS()                                              \
    struct CrashCaptureThreadsafe : testing::Environment {                                  \
        void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }            \
    };                                                                                      \
    [[maybe_unused]] testing::Environment* const crash_capture_threadsafe_environment =     \
        testing::AddGlobalTestEnvironment(new CrashCaptureThreadsafe)
