// Every call into libecatio goes through here: the calling thread's messages
// are collected instead of printed, the GIL is released while the library
// works, and a failure becomes ecatio.EcatError with the library's reason
// and its code (EcatLastError) as the exception's code attribute.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <type_traits>
#include <utility>

#include "ecatio.h"

namespace ecatio_py {

namespace py = pybind11;

// The module's exception and warning classes, created at import.
extern PyObject *ecat_error;
extern PyObject *ecat_warning;

struct Messages {
    std::string text;
    // The last call's code and reason, taken on the thread that made it.
    ecat_error_code code = ECAT_OK;
    std::string reason;

    void take_last_error() {
        code = EcatLastError();
        reason = EcatLastErrorMessage();
    }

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

// Runs f without the GIL, collecting its messages into m, and its last
// call's code.
template <class F>
auto without_gil(Messages &m, F &&f) {
    py::gil_scoped_release release;
    MessageScope scope(m);
    if constexpr (std::is_void_v<decltype(std::forward<F>(f)())>) {
        std::forward<F>(f)();
        m.take_last_error();
    } else {
        auto result = std::forward<F>(f)();
        m.take_last_error();
        return result;
    }
}

// Messages as str: a byte that is not UTF-8 (a Latin-1 name quoted from a
// header) becomes U+FFFD instead of failing the call with UnicodeDecodeError.
inline PyObject *message_text(const std::string &text) {
    PyObject *s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (s == nullptr) throw py::error_already_set();
    return s;
}

// EcatError(text) with its code attribute, an ecat_error_code value.
[[noreturn]] inline void raise_error(const std::string &text, int code = ECAT_ERROR_OTHER) {
    PyObject *e = PyObject_CallFunction(ecat_error, "N", message_text(text));
    if (e == nullptr) throw py::error_already_set();
    PyObject *c = PyLong_FromLong(code);
    if (c == nullptr || PyObject_SetAttrString(e, "code", c) != 0) {
        Py_XDECREF(c);
        Py_DECREF(e);
        throw py::error_already_set();
    }
    Py_DECREF(c);
    PyErr_SetObject(ecat_error, e);
    Py_DECREF(e);
    throw py::error_already_set();
}

// A failed call: the library's reason and code, or ours when it gave none.
[[noreturn]] inline void raise_failure(const Messages &m, const std::string &fallback) {
    const std::string t = m.trimmed();
    const std::string &said = !m.reason.empty() ? m.reason : t;
    raise_error(said.empty() ? fallback : said, m.code != ECAT_OK ? m.code : ECAT_ERROR_OTHER);
}

// What a successful call said is a warning for the caller (the float reader's
// label-map notice, for one); it is never printed by us.
inline void warn_if_any(const Messages &m) {
    const std::string t = m.trimmed();
    if (t.empty()) return;
    PyObject *text = message_text(t);
    const int failed = PyErr_WarnFormat(ecat_warning, 2, "%U", text);
    Py_DECREF(text);
    if (failed != 0) throw py::error_already_set();
}

}  // namespace ecatio_py
