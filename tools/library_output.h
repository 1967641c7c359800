// The library reports on standard output (and, once, on standard error) as
// it works: failure reasons, and chatter such as "ecat uei copy" or one pair
// of lines per freed sinogram node. The tool's own output must stay clean
// (`ecat info --json` is read by scripts), so every library call runs with
// both streams diverted into a scratch file. What the library said is kept:
// a failing subcommand quotes its first line as the reason.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

namespace ecat_tool {

// Diverts file descriptors 1 and 2 for its lifetime.
class LibraryOutput {
public:
    LibraryOutput();
    ~LibraryOutput();
    LibraryOutput(const LibraryOutput &) = delete;
    LibraryOutput &operator=(const LibraryOutput &) = delete;

    // Ends the diversion and returns everything that was written meanwhile.
    std::string finish();

private:
    int saved_out_ = -1;
    int saved_err_ = -1;
    int scratch_ = -1;
    bool active_ = false;
};

// What the library said during the last quiet() call.
const std::string &library_said();
// Its first non-blank line without surrounding blanks, or "".
std::string library_reason();
void remember_library_output(std::string text);

// Runs f() with the library's output held aside and returns its result.
template <typename F>
auto quiet(F &&f) -> decltype(f()) {
    LibraryOutput held;
    if constexpr (std::is_void_v<decltype(f())>) {
        f();
        remember_library_output(held.finish());
    } else {
        auto result = f();
        remember_library_output(held.finish());
        return result;
    }
}

// "what: reason" with the library's reason, or just what.
std::string with_reason(const std::string &what);

}  // namespace ecat_tool
