#include "library_messages.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <unistd.h>

#include "atomic_output.h"
#include "ecatio.h"
#include "exit_codes.h"

namespace ecat_tool {

namespace {

std::vector<std::string> said;
ecat_error_code last_code = ECAT_OK;
std::string last_reason;
std::vector<std::pair<std::string, std::string>> renames;  // library name -> shown name

// A copy of the current call's messages that a signal handler may write:
// fixed storage, filled only by the sink. The first 64 KiB explain a crash;
// the rest would be chatter.
char pending[1 << 16];
volatile std::sig_atomic_t pending_length = 0;
volatile std::sig_atomic_t in_call = 0;

void hold(void *, int, const char *text) {
    const std::size_t n = std::strlen(text);
    const std::size_t at = static_cast<std::size_t>(pending_length);
    const std::size_t room = sizeof pending - at;
    std::memcpy(pending + at, text, std::min(n, room));
    pending_length = static_cast<std::sig_atomic_t>(at + std::min(n, room));
    try {
        said.emplace_back(text, n);
    } catch (...) {
        // Out of memory: the message is lost to the reason, not to a crash replay.
    }
}

void write_all(const char *p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = write(STDERR_FILENO, p, n);
        if (w <= 0) return;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

void replay_pending() {
    if (!in_call || pending_length == 0) return;
    static const char intro[] = "ecat: the library said before the process died:\n";
    write_all(intro, sizeof intro - 1);
    const std::size_t n = static_cast<std::size_t>(pending_length);
    write_all(pending, n);
    if (pending[n - 1] != '\n') write_all("\n", 1);
    pending_length = 0;
}

struct sigaction previous[NSIG];

// A crash: what the call said goes out first, then the handler that was
// there before ours (a sanitizer's report, or the default core dump) runs as
// if we had never been asked.
void on_fatal(int sig, siginfo_t *info, void *) {
    replay_pending();
    remove_temporary_outputs();
    sigaction(sig, &previous[sig], nullptr);
    // A fault repeats when the handler returns; a signal that was sent does not.
    if (info == nullptr || info->si_code <= 0 || sig == SIGABRT) raise(sig);
}

void on_interrupt(int sig) {
    remove_temporary_outputs();
    std::signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

}  // namespace ecat_tool

// Sanitizers end the process with their own report instead of a signal; the
// runtime offers a hook that runs first. Absent without a sanitizer.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace ecat_tool {

void take_library_messages() {
    EcatSetMessageSink(hold, nullptr);
    struct sigaction sa {};
    sa.sa_sigaction = on_fatal;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigaction(sig, &sa, &previous[sig]);
    // Every signal whose default ends the process without a core the tool
    // expects, a file-size limit (SIGXFSZ) and a closed pipe among them.
    for (int sig : kEndingSignals)
        if (std::signal(sig, on_interrupt) == SIG_IGN) std::signal(sig, SIG_IGN);
    if (__sanitizer_set_death_callback != nullptr)
        __sanitizer_set_death_callback([] {
            replay_pending();
            remove_temporary_outputs();
        });
}

namespace detail {

void begin_call() {
    said.clear();
    pending_length = 0;
    in_call = 1;
}

// Taken at once: the library's next call, a cleanup's say, replaces it.
void end_call() {
    in_call = 0;
    last_code = EcatLastError();
    try {
        last_reason = EcatLastErrorMessage();
    } catch (...) {
        last_reason.clear();
    }
}

}  // namespace detail

const std::vector<std::string> &library_said() { return said; }

void name_in_reasons(const std::string &shown_as, const std::string &library_name) {
    renames.emplace_back(library_name, shown_as);
}

std::string library_reason() {
    std::string line = last_reason;
    for (const auto &r : renames)
        for (std::size_t at; (at = line.find(r.first)) != std::string::npos;)
            line.replace(at, r.first.size(), r.second);
    return line;
}

ecat_error_code library_code() { return last_code; }

std::string with_reason(const std::string &what) {
    const std::string r = library_reason();
    return r.empty() ? what : what + " (" + r + ")";
}

ToolError library_error(const std::string &what) { return ToolError(with_reason(what), exit_code_for(last_code)); }

}  // namespace ecat_tool
