// Ownership and small shared pieces of the uei record.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ecatio.h"

namespace ecatio {

// Release the five per-volume arrays and leave them null.
inline void drop_volume_arrays(uei *u) noexcept {
    std::free(u->scale);
    std::free(u->time.start);
    std::free(u->time.duration);
    std::free(u->rawlist);
    std::free(u->sortlist);
    u->scale = nullptr;
    u->time.start = nullptr;
    u->time.duration = nullptr;
    u->rawlist = nullptr;
    u->sortlist = nullptr;
}

// Release every block the record owns, then the record.
inline void release_uei(uei *u) noexcept {
    if (u == nullptr) return;
    std::free(u->fname);
    std::free(u->proc_names);
    drop_volume_arrays(u);
    std::free(u);
}

struct UeiReleaser {
    void operator()(uei *u) const noexcept { release_uei(u); }
};
using UeiPtr = std::unique_ptr<uei, UeiReleaser>;

// At most max_chars of src into a field of width bytes; the rest is zeros.
inline void copy_text(char *dst, std::size_t width, const char *src, std::size_t max_chars) {
    std::memset(dst, 0, width);
    if (src == nullptr) return;
    std::size_t n = 0;
    while (n < max_chars && n + 1 < width && src[n] != '\0') ++n;
    std::memcpy(dst, src, n);
}

// The record's place of volume v (its position in the per-volume arrays), or
// -1 when the record does not carry a usable entry for it. The caller has
// already refused v outside 0 .. size.t - 1.
inline int volume_slot(const uei *u, int v) {
    if (u->sortlist == nullptr || u->rawlist == nullptr || u->scale == nullptr || u->time.start == nullptr ||
        u->time.duration == nullptr)
        return -1;
    int slot = u->sortlist[v];
    return slot >= 0 && slot < u->size.t ? slot : -1;
}

inline bool same_text(const char *a, const char *b) { return std::strcmp(a, b) == 0; }

}  // namespace ecatio
