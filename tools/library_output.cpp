/*
 * Sends file descriptors 1 and 2 to a scratch file while a library call runs, then offers that
 * text as a reason for error messages. The constructor diverts, and finish() restores the streams
 * and reads the file back; quiet() passes the result to remember_library_output(), which
 * overwrites one shared string. library_reason() and with_reason() read that string, so they
 * describe the last quiet() call that returned normally.
 */
#include "library_output.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace ecat_tool {

namespace {

std::string &said_storage() {
    static std::string said;
    return said;
}

int scratch_file() {
    const char *dir = std::getenv("TMPDIR");
    std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/ecat-said-XXXXXX";
    int fd = mkstemp(tmpl.data());
    if (fd < 0 && tmpl.compare(0, 5, "/tmp/") != 0) {
        tmpl = "/tmp/ecat-said-XXXXXX";
        fd = mkstemp(tmpl.data());
    }
    // Unlinked while open, the file vanishes with its last descriptor, so nothing is left to
    // delete.
    if (fd >= 0) unlink(tmpl.c_str());
    return fd;
}

}  // namespace

LibraryOutput::LibraryOutput() {
    // Text already buffered would otherwise be flushed later into the scratch file.
    std::fflush(stdout);
    std::fflush(stderr);
    scratch_ = scratch_file();
    if (scratch_ < 0) return;  // no scratch space: the library then speaks through
    saved_out_ = dup(STDOUT_FILENO);
    saved_err_ = dup(STDERR_FILENO);
    if (saved_out_ < 0 || saved_err_ < 0 || dup2(scratch_, STDOUT_FILENO) < 0 ||
        dup2(scratch_, STDERR_FILENO) < 0) {
        if (saved_out_ >= 0) dup2(saved_out_, STDOUT_FILENO);
        if (saved_err_ >= 0) dup2(saved_err_, STDERR_FILENO);
        return;
    }
    active_ = true;
}

// When f() throws inside quiet(), this gives the streams back; the text is dropped.
LibraryOutput::~LibraryOutput() { finish(); }

std::string LibraryOutput::finish() {
    std::string text;
    if (active_) {
        // Flushed before the switch back, or buffered library text would land on the real output.
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(saved_out_, STDOUT_FILENO);
        dup2(saved_err_, STDERR_FILENO);
        active_ = false;
        if (lseek(scratch_, 0, SEEK_SET) == 0) {
            char buf[4096];
            ssize_t n;
            // Enough to explain a failure; the rest is chatter.
            while (text.size() < (1u << 20) && (n = read(scratch_, buf, sizeof buf)) > 0)
                text.append(buf, static_cast<std::size_t>(n));
        }
    }
    if (saved_out_ >= 0) close(saved_out_);
    if (saved_err_ >= 0) close(saved_err_);
    if (scratch_ >= 0) close(scratch_);
    // With the descriptors at -1, a second call, such as the destructor's after quiet(), does
    // nothing and returns an empty text.
    saved_out_ = saved_err_ = scratch_ = -1;
    return text;
}

const std::string &library_said() { return said_storage(); }

void remember_library_output(std::string text) { said_storage() = std::move(text); }

std::string library_reason() {
    const std::string &s = said_storage();
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t end = s.find('\n', pos);
        if (end == std::string::npos) end = s.size();
        std::size_t a = pos, b = end;
        while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r')) ++a;
        while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) --b;
        if (b > a) return s.substr(a, b - a);
        pos = end + 1;
    }
    return std::string();
}

std::string with_reason(const std::string &what) {
    const std::string r = library_reason();
    return r.empty() ? what : what + " (" + r + ")";
}

}  // namespace ecat_tool
