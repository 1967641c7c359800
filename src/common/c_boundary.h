// No exception crosses the C interface: an exported function runs its body
// through guarded(), which turns any escape (in practice std::bad_alloc from a
// container) into the function's failure value. It also marks the call for the
// thread's last error: a result equal to the failure value is a failure.
#pragma once

#include <new>
#include <utility>

#include "common/messages.h"

namespace ecatio {

template <typename R, typename F>
R guarded(R failure, F &&body) noexcept {
    CallScope scope;
    try {
        R result = std::forward<F>(body)();
        scope.finish(result == failure);
        return result;
    } catch (const std::bad_alloc &) {
        note_error(ECAT_ERROR_MEMORY, "out of memory");
    } catch (...) {
        note_error(ECAT_ERROR_OTHER, "unexpected internal failure");
    }
    scope.finish(true);
    return failure;
}

}  // namespace ecatio
