// Scoped owners for what the library allocates with malloc/calloc and for the
// matrix files it opens, so that every early return releases and closes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/huge_pages.h"
#include "common/messages.h"
#include "ecatio.h"

namespace ecatio {

struct FreeDeleter {
    void operator()(void *p) const noexcept { std::free(p); }
};

// A block from calloc; release() hands it to the caller.
template <typename T>
using CPtr = std::unique_ptr<T, FreeDeleter>;

// n zero-filled elements, or null when n is 0 or the allocation fails.
// Blocks of volume size are advised onto huge pages (see huge_pages.h).
template <typename T>
CPtr<T> calloc_array(std::size_t n) {
    if (n == 0) return CPtr<T>();
    CPtr<T> p(static_cast<T *>(std::calloc(n, sizeof(T))));
    if (p && n <= SIZE_MAX / sizeof(T)) advise_huge_pages(p.get(), n * sizeof(T));
    return p;
}

template <typename T>
CPtr<T> calloc_one() {
    return CPtr<T>(static_cast<T *>(std::calloc(1, sizeof(T))));
}

struct MatrixFileCloser {
    void operator()(ecat_matrix_file *m) const noexcept {
        KeepLastError keep;
        matrix_close(m);
    }
};

// An open matrix file that is closed when the owner goes out of scope.
using MatrixFile = std::unique_ptr<ecat_matrix_file, MatrixFileCloser>;

struct FileCloser {
    void operator()(std::FILE *f) const noexcept { std::fclose(f); }
};
using StdFile = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace ecatio
