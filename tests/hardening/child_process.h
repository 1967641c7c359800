// Running a piece of a test in a child process: for a file-size limit that
// must not touch the test program itself. The child's standard output comes
// back through a pipe (a pipe is not subject to the file-size limit).
#pragma once

#include <csignal>
#include <cstdio>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ecatio_child {

struct Result {
    bool exited = false;
    int status = -1;  // exit status when exited
    int signal = 0;   // the signal that ended it otherwise
    std::string output;
};

// Runs body() in a child with its standard output captured; the child ends
// with body's result as exit status. Checks inside body print their failures
// on the captured output (see Checks).
template <typename F>
Result run(F &&body) {
    Result r;
    std::fflush(stdout);
    std::fflush(stderr);
    int fds[2];
    if (pipe(fds) != 0) return r;
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return r;
    }
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        const int rc = body();
        std::fflush(stdout);
        _exit(rc);
    }
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) r.output.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int st = 0;
    if (waitpid(pid, &st, 0) == pid) {
        if (WIFEXITED(st)) {
            r.exited = true;
            r.status = WEXITSTATUS(st);
        } else if (WIFSIGNALED(st)) {
            r.signal = WTERMSIG(st);
        }
    }
    return r;
}

// From here on no file of this process may grow beyond `bytes`; a write past
// it fails with EFBIG instead of killing the process with SIGXFSZ.
inline bool limit_file_size(off_t bytes) {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl;
    if (getrlimit(RLIMIT_FSIZE, &rl) != 0) return false;
    rl.rlim_cur = static_cast<rlim_t>(bytes);
    return setrlimit(RLIMIT_FSIZE, &rl) == 0;
}

inline off_t size_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Expectations inside a child: each failure is printed, and the child's exit
// status says whether any failed.
class Checks {
  public:
    void expect(bool ok, const std::string &what) {
        if (!ok) {
            std::printf("\nCHECK FAILED: %s\n", what.c_str());
            failed_ = true;
        }
    }
    int status() const { return failed_ ? 1 : 0; }

  private:
    bool failed_ = false;
};

}  // namespace ecatio_child
