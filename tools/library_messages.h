// The library reports on standard output (and, once, on standard error) as
// it works: failure reasons, warnings, and chatter such as "ecat uei copy" or
// two lines per freed sinogram node. The tool's own output must stay clean
// (`ecat info --json` is read by scripts), so the library's messages are
// taken through its message sink and held, one library call at a time:
//  - a failing subcommand names the call's reason (EcatLastErrorMessage) in
//    its one-line message and exits with the status of its code
//    (EcatLastError, see exit_codes.h);
//  - when the process dies inside a call (a fatal signal, or a sanitizer's
//    report), what that call said so far is replayed on standard error
//    first, so the user sees it beside the crash report.
#pragma once

#include <string>
#include <type_traits>
#include <vector>

#include "cli.h"
#include "ecatio.h"

namespace ecat_tool {

// Installs the sink on the calling thread (the tool runs on one) and the
// handlers that replay held messages when the process dies.
void take_library_messages();

// The messages (exact text each) of the current or last quiet() call.
const std::vector<std::string> &library_said();
// The reason the last quiet() call failed, as the library gave it; "" when
// it succeeded or gave none.
std::string library_reason();
// Its code (ECAT_OK after a success).
ecat_error_code library_code();
// "what (reason)" with the library's reason, or just what.
std::string with_reason(const std::string &what);
// The failure of the last quiet() call, named by what, with its reason and
// the exit status its code calls for.
ToolError library_error(const std::string &what);

// Library names that the reason shows as others: a temporary output file
// is named as the file it becomes.
void name_in_reasons(const std::string &shown_as, const std::string &library_name);

namespace detail {
void begin_call();
void end_call();
}  // namespace detail

// Runs f(), one library call, and keeps what it said.
template <typename F>
auto quiet(F &&f) -> decltype(f()) {
    detail::begin_call();
    if constexpr (std::is_void_v<decltype(f())>) {
        f();
        detail::end_call();
    } else {
        auto result = f();
        detail::end_call();
        return result;
    }
}

}  // namespace ecat_tool
