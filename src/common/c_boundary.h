// No exception crosses the C interface: an exported function runs its body
// through guarded(), which turns any escape (in practice std::bad_alloc from a
// container) into the function's failure value.
#pragma once

#include <utility>

namespace ecatio {

template <typename R, typename F>
R guarded(R failure, F &&body) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (...) {
        return failure;
    }
}

}  // namespace ecatio
