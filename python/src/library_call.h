// Every call into libecatio goes through here: the calling thread's messages
// are collected instead of printed, the GIL is released while the library
// works, and a failure turns the collected text into ecatio.EcatError.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "ecatio.h"

namespace ecatio_py {

namespace py = pybind11;

// The module's exception and warning classes, created at import.
extern PyObject *ecat_error;
extern PyObject *ecat_warning;

struct Messages {
    std::string text;

    // The library's lines without the blanks and line ends around them.
    std::string trimmed() const {
        const auto first = text.find_first_not_of(" \n");
        if (first == std::string::npos) return std::string();
        return text.substr(first, text.find_last_not_of(" \n") - first + 1);
    }
};

extern "C" inline void collect_message(void *context, int, const char *text) {
    static_cast<Messages *>(context)->text += text;
}

// Collects the library's messages for the lifetime of the scope; the sink
// belongs to this thread only, so other threads' calls are not mixed in. The
// sink found on entry (another extension's, say) is put back on exit.
class MessageScope {
  public:
    explicit MessageScope(Messages &m) {
        EcatGetMessageSink(&outer_, &outer_context_);
        EcatSetMessageSink(collect_message, &m);
    }
    ~MessageScope() { EcatSetMessageSink(outer_, outer_context_); }
    MessageScope(const MessageScope &) = delete;
    MessageScope &operator=(const MessageScope &) = delete;

  private:
    EcatMessageSink outer_ = nullptr;
    void *outer_context_ = nullptr;
};

// Runs f without the GIL, collecting its messages into m.
template <class F>
auto without_gil(Messages &m, F &&f) {
    py::gil_scoped_release release;
    MessageScope scope(m);
    return std::forward<F>(f)();
}

[[noreturn]] inline void raise_error(const std::string &text) {
    PyErr_SetString(ecat_error, text.c_str());
    throw py::error_already_set();
}

// A failed call: the library's own words, or ours when it said nothing.
[[noreturn]] inline void raise_failure(const Messages &m, const std::string &fallback) {
    const std::string t = m.trimmed();
    raise_error(t.empty() ? fallback : t);
}

// What a successful call said is a warning for the caller (the float reader's
// label-map notice, for one); it is never printed by us.
inline void warn_if_any(const Messages &m) {
    const std::string t = m.trimmed();
    if (t.empty()) return;
    if (PyErr_WarnEx(ecat_warning, t.c_str(), 2) != 0) throw py::error_already_set();
}

}  // namespace ecatio_py
