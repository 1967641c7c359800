// Scoped owners for what the library hands out, so that a failing
// subcommand releases records and arrays on its way out.
#pragma once

#include <cstdlib>
#include <memory>

#include "ecatio.h"
#include "library_messages.h"

namespace ecat_tool {

struct UeiCloser {
    // EcatClose also finishes a file opened for writing; callers that need its
    // result call it themselves and release() first.
    void operator()(uei *u) const noexcept {
        quiet([&] { EcatClose(u); });
    }
};
using UeiPtr = std::unique_ptr<uei, UeiCloser>;

struct UesiFreer {
    void operator()(uesi *u) const noexcept {
        quiet([&] { EcatSinoFree(u); });
    }
};
using UesiPtr = std::unique_ptr<uesi, UesiFreer>;

struct MatrixFileCloser {
    void operator()(ecat_matrix_file *m) const noexcept {
        quiet([&] { matrix_close(m); });
    }
};
using MatrixFilePtr = std::unique_ptr<ecat_matrix_file, MatrixFileCloser>;

struct FreeDeleter {
    void operator()(void *p) const noexcept { std::free(p); }
};
template <typename T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

}  // namespace ecat_tool
