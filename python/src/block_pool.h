// Memory for the arrays the package hands out. A volume is tens of
// megabytes, which the allocator maps fresh from the kernel on every read, so
// the kernel zeroes and faults in every page before the library can write
// it: that costs as much as the read. The last few blocks released by numpy
// are kept and handed to the next read of the same size instead.
#pragma once

#include <pybind11/numpy.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

namespace ecatio_py {

namespace py = pybind11;

class BlockPool {
  public:
    // Blocks of at least this many bytes are kept; smaller ones are cheap.
    static constexpr std::size_t kept_from = std::size_t(1) << 22;
    static constexpr std::size_t max_kept = 2;

    static BlockPool &instance() {
        static BlockPool *pool = new BlockPool;  // lives as long as any array may
        return *pool;
    }

    // A block of bytes bytes, with room before it for its size.
    void *take(std::size_t bytes) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (std::size_t i = 0; i < kept_.size(); ++i)
                if (size_of(kept_[i]) == bytes) {
                    void *p = kept_[i];
                    kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
                    return p;
                }
        }
        auto *base = static_cast<unsigned char *>(std::malloc(bytes + header));
        if (base == nullptr) throw std::bad_alloc();
        *reinterpret_cast<std::size_t *>(base) = bytes;
        return base + header;
    }

    void give(void *p) {
        if (p == nullptr) return;
        if (size_of(p) >= kept_from) {
            std::lock_guard<std::mutex> lock(mutex_);
            kept_.push_back(p);
            if (kept_.size() <= max_kept) return;
            p = kept_.front();
            kept_.erase(kept_.begin());
        }
        std::free(static_cast<unsigned char *>(p) - header);
    }

  private:
    static constexpr std::size_t header = 64;  // a multiple of malloc's alignment
    static std::size_t size_of(void *p) {
        return *reinterpret_cast<std::size_t *>(static_cast<unsigned char *>(p) - header);
    }
    std::mutex mutex_;
    std::vector<void *> kept_;
};

// A new C-ordered array whose memory comes from the pool and goes back to it.
template <class T>
py::array_t<T> pooled_array(const std::vector<py::ssize_t> &shape) {
    std::size_t n = 1;
    for (py::ssize_t d : shape) {
        if (d < 0 || (d > 0 && n > SIZE_MAX / sizeof(T) / static_cast<std::size_t>(d)))
            throw std::length_error("an array of that shape cannot be made");
        n *= static_cast<std::size_t>(d);
    }
    void *block = BlockPool::instance().take(n * sizeof(T));
    py::capsule owner(block, [](void *p) { BlockPool::instance().give(p); });
    return py::array_t<T>(shape, static_cast<T *>(block), owner);
}

}  // namespace ecatio_py
