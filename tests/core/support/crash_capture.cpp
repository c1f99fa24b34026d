/*
 * Sends log bytes to standard error and escapes regular-expression characters, so death tests can
 * match crash text literally.
 */
#include "tests/core/support/crash_capture.h"

#include <unistd.h>

namespace crash_capture {

namespace {

void write_stderr(const uint8_t* data, size_t size, void* context) {
    (void)context;
    // Repeats partial writes until every byte is out; a zero or failed write drops the rest.
    while(size > 0) {
        ssize_t n = write(STDERR_FILENO, data, size);
        if(n <= 0) return;
        data += n;
        size -= (size_t)n;
    }
}

} // namespace

TarnLogHandler stderr_handler() {
    return TarnLogHandler{write_stderr, nullptr};
}

std::string literal(const std::string& text) {
    std::string out;
    for(char c : text) {
        if(std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out;
}

} // namespace crash_capture
