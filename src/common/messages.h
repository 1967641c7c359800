// Every message the library prints goes through here, so that a caller can
// take the text instead of the process's stdout and stderr (EcatSetMessageSink).
// Without a sink the bytes and the stream are those of the plain printf/puts.
//
// A failure also leaves a code (EcatLastError): the fail_* forms print the
// message as print_out/print_err/put_line do and record the code beside it,
// note_error records a code and a text without printing anything.
#pragma once

#include <ecatio.h>

namespace ecatio {

// printf on stdout.
void print_out(const char *format, ...) __attribute__((format(printf, 1, 2)));
// fprintf on stderr.
void print_err(const char *format, ...) __attribute__((format(printf, 1, 2)));
// puts: the text and a newline on stdout.
void put_line(const char *text);

// print_out, print_err and put_line of a failure's message.
void fail_out(ecat_error_code code, const char *format, ...) __attribute__((format(printf, 2, 3)));
void fail_err(ecat_error_code code, const char *format, ...) __attribute__((format(printf, 2, 3)));
void fail_line(ecat_error_code code, const char *text);
// A failure that prints nothing.
void note_error(ecat_error_code code, const char *format, ...) __attribute__((format(printf, 2, 3)));

// An argument the call cannot use: noted, and the failure value handed back.
template <typename R>
R refused(R failure, const char *who) {
    note_error(ECAT_ERROR_ARGUMENT, "%s: invalid argument", who);
    return failure;
}

// Marks a call of the public API on this thread. The outermost one clears
// the last error on entry and settles it on exit: cleared again when the call
// succeeded (an inner failure it recovered from is no failure of the call),
// ECAT_ERROR_OTHER when it failed without saying why. An inner call (the
// image layer opens files through matrix_open) that fails leaves its cause
// for the caller, who adopts it by failing next, or forgets it by going on
// to another call.
class CallScope {
  public:
    CallScope() noexcept;
    ~CallScope();
    CallScope(const CallScope &) = delete;
    CallScope &operator=(const CallScope &) = delete;
    void finish(bool failed) noexcept;

  private:
    bool outer_failed_;
};

// Keeps the last error as it is across cleanup (closing a file after a
// failure): the cleanup's own result is not the caller's news.
class KeepLastError {
  public:
    KeepLastError() noexcept;
    ~KeepLastError();
    KeepLastError(const KeepLastError &) = delete;
    KeepLastError &operator=(const KeepLastError &) = delete;

  private:
    void *saved_;
};

}  // namespace ecatio
