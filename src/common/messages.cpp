#include "common/messages.h"

#include <ecatio.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace ecatio {
namespace {

// One sink per thread: a binding that releases its interpreter lock around a
// call collects that call's messages and no other thread's.
struct Sink {
    EcatMessageSink fn = nullptr;
    void *context = nullptr;
};
thread_local Sink current;

void deliver(int stream, const char *format, std::va_list args) {
    if (current.fn == nullptr) {
        std::vfprintf(stream == ECAT_MESSAGE_STDERR ? stderr : stdout, format, args);
        return;
    }
    // The first vsnprintf leaves args indeterminate, so the second pass for long text needs a copy
    // taken beforehand.
    std::va_list again;
    va_copy(again, args);
    char small[512];
    int n = std::vsnprintf(small, sizeof small, format, args);
    if (n < 0) {
        va_end(again);
        return;
    }
    // n excludes the terminator: 511 characters still fit, 512 take the heap path.
    if (static_cast<size_t>(n) < sizeof small) {
        va_end(again);
        current.fn(current.context, stream, small);
        return;
    }
    try {
        std::string text(static_cast<size_t>(n) + 1, '\0');
        std::vsnprintf(&text[0], text.size(), format, again);
        text.resize(static_cast<size_t>(n));
        va_end(again);
        current.fn(current.context, stream, text.c_str());
    } catch (...) {
        // Out of memory for a message: the shortened text is better than none.
        va_end(again);
        current.fn(current.context, stream, small);
    }
}

// The thread's last failure. Fixed storage, so that recording a failure never
// fails itself (an out-of-memory failure is recorded too).
struct LastError {
    ecat_error_code code = ECAT_OK;
    bool printed = false;      // the text is a printed message, not a note
    bool provisional = false;  // left by an inner call that failed; its caller may yet recover
    char text[1024] = "";
};
thread_local LastError last;
thread_local int call_depth = 0;

void clear_last() {
    last.code = ECAT_OK;
    last.printed = false;
    last.provisional = false;
    last.text[0] = '\0';
}

// The first code of a call is its cause; the first printed message is the
// one a reader saw, so it takes the place of a note made before it. A
// failure recorded after an inner call failed adopts that call's cause.
void record(ecat_error_code code, bool printed, const char *format, std::va_list args) {
    if (call_depth == 0) clear_last();  // a failure outside any marked call stands alone
    last.provisional = false;
    if (last.code == ECAT_OK) last.code = code == ECAT_OK ? ECAT_ERROR_OTHER : code;
    if (last.text[0] != '\0' && (last.printed || !printed)) return;
    char whole[sizeof last.text];
    if (std::vsnprintf(whole, sizeof whole, format, args) < 0) whole[0] = '\0';
    // The first line that says something, without the blanks around it.
    const char *p = whole;
    for (;;) {
        p += std::strspn(p, " \t\r\n");
        const char *end = p + std::strcspn(p, "\n");
        const char *e = end;
        while (e > p && (e[-1] == ' ' || e[-1] == '\t' || e[-1] == '\r')) --e;
        if (e > p || *end == '\0') {
            const std::size_t n = static_cast<std::size_t>(e - p);
            std::memmove(last.text, p, n);
            last.text[n] = '\0';
            break;
        }
        p = end;
    }
    last.printed = printed && last.text[0] != '\0';
}

void record_text(ecat_error_code code, bool printed, const char *format, ...) {
    std::va_list args;
    va_start(args, format);
    record(code, printed, format, args);
    va_end(args);
}

// A failure printed on `stream` and recorded as the thread's last error.
void fail_on(int stream, ecat_error_code code, const char *format, std::va_list args) {
    std::va_list again;
    va_copy(again, args);
    deliver(stream, format, args);
    record(code, true, format, again);
    va_end(again);
}

}  // namespace

void print_out(const char *format, ...) {
    std::va_list args;
    va_start(args, format);
    deliver(ECAT_MESSAGE_STDOUT, format, args);
    va_end(args);
}

void print_err(const char *format, ...) {
    std::va_list args;
    va_start(args, format);
    deliver(ECAT_MESSAGE_STDERR, format, args);
    va_end(args);
}

void put_line(const char *text) {
    if (current.fn == nullptr) {
        std::puts(text);
        return;
    }
    // Passed as an argument, not as the format, so percent signs in text stay literal.
    print_out("%s\n", text);
}

void fail_out(ecat_error_code code, const char *format, ...) {
    std::va_list args;
    va_start(args, format);
    fail_on(ECAT_MESSAGE_STDOUT, code, format, args);
    va_end(args);
}

void fail_err(ecat_error_code code, const char *format, ...) {
    std::va_list args;
    va_start(args, format);
    fail_on(ECAT_MESSAGE_STDERR, code, format, args);
    va_end(args);
}

void fail_line(ecat_error_code code, const char *text) {
    put_line(text);
    record_text(code, true, "%s", text);
}

void note_error(ecat_error_code code, const char *format, ...) {
    std::va_list args;
    va_start(args, format);
    record(code, false, format, args);
    va_end(args);
}

// A call made after an inner call failed means its caller went on: that
// failure was recovered from and is forgotten. A failure its caller had
// already recorded stays.
CallScope::CallScope() noexcept {
    if (call_depth++ == 0 || last.provisional) clear_last();
    outer_failed_ = last.code != ECAT_OK;
}

CallScope::~CallScope() { --call_depth; }

void CallScope::finish(bool failed) noexcept {
    if (outer_failed_) return;
    if (!failed) {
        clear_last();
        return;
    }
    if (last.code == ECAT_OK) last.code = ECAT_ERROR_OTHER;
    last.provisional = call_depth > 1;
}

KeepLastError::KeepLastError() noexcept : saved_(new (std::nothrow) LastError(last)) {}

KeepLastError::~KeepLastError() {
    if (saved_ == nullptr) return;
    last = *static_cast<LastError *>(saved_);
    delete static_cast<LastError *>(saved_);
}

}  // namespace ecatio

extern "C" ECATIO_API ecat_error_code EcatLastError(void) { return ecatio::last.code; }

extern "C" ECATIO_API const char *EcatLastErrorMessage(void) { return ecatio::last.text; }

extern "C" ECATIO_API const char *EcatErrorString(ecat_error_code code) {
    switch (code) {
        case ECAT_OK: return "no error";
        case ECAT_ERROR_ARGUMENT: return "invalid argument";
        case ECAT_ERROR_OPEN: return "cannot open the file";
        case ECAT_ERROR_NOT_ECAT: return "not an ECAT file";
        case ECAT_ERROR_UNSUPPORTED: return "not supported";
        case ECAT_ERROR_DAMAGED: return "damaged file";
        case ECAT_ERROR_WRITE: return "write failed";
        case ECAT_ERROR_MEMORY: return "out of memory";
        case ECAT_ERROR_OTHER: break;
    }
    return "failed";
}

extern "C" ECATIO_API void EcatSetMessageSink(EcatMessageSink sink, void *context) {
    ecatio::current.fn = sink;
    // Clearing the sink drops its context too.
    ecatio::current.context = sink ? context : nullptr;
}

extern "C" ECATIO_API void EcatGetMessageSink(EcatMessageSink *sink, void **context) {
    if (sink != nullptr) *sink = ecatio::current.fn;
    if (context != nullptr) *context = ecatio::current.context;
}
