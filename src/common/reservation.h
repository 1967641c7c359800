// Blocks reserved for a new matrix (mat_reserve), given back unless the
// matrix is entered: the file is cut to the length it had, so that a failed
// write costs nothing. Only while the file ends where the reservation left
// it: anything past that was added by someone else since.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file_pos.h"

namespace ecatio {

class Reservation {
  public:
    explicit Reservation(std::FILE *f) : f_(f) {}
    Reservation(const Reservation &) = delete;
    Reservation &operator=(const Reservation &) = delete;
    ~Reservation() {
        if (end_ < 0 || before_ < 0 || std::fflush(f_) != 0) return;
        struct stat st;
        if (fstat(fileno(f_), &st) != 0 || st.st_size != end_) return;
        const bool cut = ftruncate(fileno(f_), static_cast<off_t>(before_)) == 0;
        static_cast<void>(cut);  // nothing more to try
    }
    // Before the reservation: the length to go back to.
    void measure() { before_ = file_size(f_); }
    // Blocks up to end_block were reserved.
    void hold(std::int64_t end_block) { end_ = std::max(before_, end_block * 512); }
    void entered() { end_ = -1; }

  private:
    std::FILE *f_;
    std::int64_t before_ = -1;
    std::int64_t end_ = -1;
};

}  // namespace ecatio
