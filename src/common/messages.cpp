/*
 * Message text is formatted here and goes either to the process's stdout or stderr or to a
 * callback registered for the calling thread. The printing functions only tag the stream and pass
 * their arguments on; deliver makes the choice. Because the sink is thread-local, it must be set
 * on the same thread that later makes the library calls.
 */
#include "common/messages.h"

#include <ecatio.h>

#include <cstdarg>
#include <cstdio>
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

}  // namespace ecatio

extern "C" ECATIO_API void EcatSetMessageSink(EcatMessageSink sink, void *context) {
    ecatio::current.fn = sink;
    // Clearing the sink drops its context too.
    ecatio::current.context = sink ? context : nullptr;
}

extern "C" ECATIO_API void EcatGetMessageSink(EcatMessageSink *sink, void **context) {
    if (sink != nullptr) *sink = ecatio::current.fn;
    if (context != nullptr) *context = ecatio::current.context;
}
