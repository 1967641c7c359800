// The helper-thread split read: a large read of one matrix, or of a volume's
// planes, shares its work with one helper thread when the read has the
// process to itself. Everything here that two threads run at once is in this
// file, so that it is reviewed (and run under ThreadSanitizer) on its own.
#pragma once

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include "common/file_pos.h"
#include "common/vector_lanes.h"
#include "ecatio.h"

namespace ecatio::image_reading {

// Values [from, to) of the matrix whose data starts at byte pos, handed to
// use(values, first, count) a run of at most room values at a time, read
// through buf; false when the file ends first. Prints nothing, so that a
// helper thread can run it.
template <typename Use>
bool read_span(std::FILE *f, std::int64_t pos, std::size_t from, std::size_t to, short *buf, std::size_t room,
               Use use) {
    for (std::size_t first = from; first < to; first += room) {
        const std::size_t m = std::min(room, to - first);
        if (!pread_at(f, pos + 2 * static_cast<std::int64_t>(first), buf, 2 * m)) return false;
        use(buf, first, m);
    }
    return true;
}

// Large volume reads in progress in this process (see read_halves).
inline std::atomic<int> large_reads{0};

struct LargeRead {
    explicit LargeRead(bool large = true) : counts(large) {
        if (counts) ++large_reads;
    }
    ~LargeRead() {
        if (counts) --large_reads;
    }
    const bool counts;
    LargeRead(const LargeRead &) = delete;
    LargeRead &operator=(const LargeRead &) = delete;
};

// Whether a large read that has just counted itself may take a helper.
inline bool may_split() {
    static const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    return large_reads.load() <= 1 && cores >= 2;
}

inline void drop_message(void *, int, const char *) {}

// helper() on a thread of its own while here() runs on this one; false,
// with nothing run, where no thread can be started. The helper blocks every
// signal (the caller's handlers run on threads the caller knows of), drops
// its messages (its thread has no sink of the caller's; a helper that fails
// is run again by the caller's thread, with them), and orders its
// non-temporal stores before it ends.
template <typename Helper, typename Here>
bool beside_helper(Helper &helper, Here here) {
    struct Run {
        static void *go(void *arg) {
            EcatSetMessageSink(drop_message, nullptr);
            (*static_cast<Helper *>(arg))();
            stream_fence();
            return nullptr;
        }
    };
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    pthread_t thread;
    const bool started = pthread_create(&thread, nullptr, &Run::go, &helper) == 0;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (!started) return false;
    here();
    pthread_join(thread, nullptr);
    return true;
}

// read_span over [0, n) with the second half read by a helper thread
// through helper_buf. One core copying out of the page cache and converting
// runs at what one core can move, about half of what memory gives two (a
// 256x256x207 float read: 6.7 ms alone, 4.0 ms in halves); the halves share
// nothing but the file. Only a read that has the process to itself splits,
// so that many reads at once (one per thread) stay one thread each; where no
// thread can be started, this one reads both halves.
template <typename Use>
bool read_halves(std::FILE *f, std::int64_t pos, std::size_t n, short *buf, short *helper_buf, std::size_t room,
                 Use use) {
    if (helper_buf == nullptr) return read_span(f, pos, 0, n, buf, room, use);
    const LargeRead counted;
    if (!may_split()) return read_span(f, pos, 0, n, buf, room, use);
    const std::size_t half = (n / 2) & ~std::size_t(63);
    bool second = false, first = false;
    auto helper = [&] { second = read_span(f, pos, half, n, helper_buf, room, use); };
    if (!beside_helper(helper, [&] { first = read_span(f, pos, 0, half, buf, room, use); }))
        return read_span(f, pos, 0, n, buf, room, use);
    return first && second;
}

// Waits until flag is set and gives its value: a short spin (the other
// thread is about as far along), then yielding the core.
inline int await_flag(const std::atomic<int> &flag) {
    for (int i = 0;; ++i) {
        const int v = flag.load(std::memory_order_acquire);
        if (v != 0) return v;
        if (i < 1 << 14)
            cpu_relax();
        else
            sched_yield();
    }
}

}  // namespace ecatio::image_reading
