#pragma once

// Outside peers on pseudo-terminals: a socat pair of linked terminals, and
// child programs (C-Kermit) started on one end.

#include <sys/types.h>

#include <string>
#include <vector>

namespace pty_peer {

// True when `program` is found on the PATH.
bool have_program(const char* program);

// A child process; killed (if still running) when the object goes.
class Child {
public:
    // Starts `argv` in `directory` with standard output and error going to
    // `log_path`.
    Child(const std::vector<std::string>& argv, const std::string& directory, const std::string& log_path);
    ~Child();
    // Waits up to `seconds` for the exit; its status, or -1 on a time-out
    // (the child is killed then).
    int wait(double seconds);
    pid_t pid() const {
        return pid_;
    }

private:
    pid_t pid_ = -1;
};

// Two pseudo-terminals joined by socat, in raw mode without echo, reached
// through links `dir`/a and `dir`/b.
class SocatPair {
public:
    explicit SocatPair(const std::string& dir);
    ~SocatPair();
    bool ready() const {
        return ready_;
    }
    std::string a() const {
        return dir_ + "/a";
    }
    std::string b() const {
        return dir_ + "/b";
    }

private:
    std::string dir_;
    Child* socat_ = nullptr;
    bool ready_ = false;
};

// Opens a terminal end for reading and writing, raw, without echo; -1 on failure.
int open_raw(const std::string& path);

} // namespace pty_peer
