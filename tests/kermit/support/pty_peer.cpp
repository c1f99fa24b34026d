/*
 * Helpers for driving outside programs over pseudo-terminals. have_program asks the shell whether
 * a name is on the PATH; Child forks and execs a program with its output in a log file and reaps
 * it in wait() or its destructor. SocatPair starts socat as a Child and waits until both link
 * files exist; open_raw opens a terminal end in raw mode.
 */
#include "tests/kermit/support/pty_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace pty_peer {

bool have_program(const char* program) {
    // system() runs this through the shell; exit status 0 from "command -v" means the name was
    // found.
    std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

Child::Child(const std::vector<std::string>& argv, const std::string& directory, const std::string& log_path) {
    // Everything the child needs is made before the fork: the parent has
    // other threads, so the child calls nothing that allocates.
    std::vector<char*> args;
    for(const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // In the child, standard output and error go to the log and input comes from /dev/null. Exit
    // status 126 means the directory could not be entered and 127 that exec failed; wait() reports
    // both.
    pid_ = fork();
    if(pid_ == 0) {
        int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if(log >= 0) {
            dup2(log, STDOUT_FILENO);
            dup2(log, STDERR_FILENO);
            close(log);
        }
        int null = open("/dev/null", O_RDONLY);
        if(null >= 0) dup2(null, STDIN_FILENO);
        if(chdir(directory.c_str()) != 0) _exit(126);
        execvp(args[0], args.data());
        _exit(127);
    }
}

// SIGTERM, then a blocking waitpid so the child is reaped; after wait() has reaped it, pid_ is -1
// and nothing is sent.
Child::~Child() {
    if(pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

// Polls every 10 ms with WNOHANG. Death by a signal gives 128 plus its number; on time-out the
// child gets SIGKILL and is reaped, and -1 is returned.
int Child::wait(double seconds) {
    if(pid_ <= 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for(;;) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if(r == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if(std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            pid_ = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

SocatPair::SocatPair(const std::string& dir)
    : dir_(dir) {
    // Stale links are removed first, so the check below sees only links made by this socat.
    unlink(a().c_str());
    unlink(b().c_str());
    socat_ = new Child({"socat", "pty,raw,echo=0,link=" + a(), "pty,raw,echo=0,link=" + b()}, dir_,
                       dir_ + "/socat.log");
    struct stat st;
    // Up to 500 checks 10 ms apart, about five seconds; ready_ stays false if either link never
    // appears.
    for(int i = 0; i < 500; i++) {
        if(stat(a().c_str(), &st) == 0 && stat(b().c_str(), &st) == 0) {
            ready_ = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

SocatPair::~SocatPair() {
    delete socat_;
}

int open_raw(const std::string& path) {
    // O_NOCTTY keeps the terminal from becoming the controlling terminal; O_CLOEXEC keeps later
    // forked children from inheriting it. If tcgetattr fails, the descriptor is returned as
    // opened.
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if(fd < 0) return -1;
    termios tio;
    if(tcgetattr(fd, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(fd, TCSANOW, &tio);
    }
    return fd;
}

} // namespace pty_peer
