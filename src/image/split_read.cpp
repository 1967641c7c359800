// The code of a read that two threads run at once (see split_read.h). The
// two threads share the file (positioned reads only) and the output, of
// which each writes its own part; they meet at two flags.
#include "image/split_read.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include "common/file_pos.h"
#include "common/vector_lanes.h"
#include "ecatio.h"

namespace ecatio::image_reading {

namespace {

// Values [from, to) of width bytes of the matrix whose data starts at byte
// pos, handed to use(values, first, count) a run of at most room values at
// a time, read through buf; false when the file ends first. Prints nothing,
// so that a helper thread can run it.
bool read_span(std::FILE *f, std::int64_t pos, std::size_t from, std::size_t to, std::size_t width, void *buf,
               std::size_t room, RunUse use) {
    for (std::size_t first = from; first < to; first += room) {
        const std::size_t m = std::min(room, to - first);
        if (!pread_at(f, pos + static_cast<std::int64_t>(width * first), buf, width * m)) return false;
        use(buf, first, m);
    }
    return true;
}

// Large volume reads in progress in this process (see read_halves).
std::atomic<int> large_reads{0};

void drop_message(void *, int, const char *) {}

// helper() on a thread of its own while here() runs on this one; false,
// with nothing run, where no thread can be started. The helper blocks every
// signal (the caller's handlers run on threads the caller knows of), drops
// its messages (its thread has no sink of the caller's; a helper that fails
// is run again by the caller's thread, with them), and orders its
// non-temporal stores before it ends.
bool beside_helper(FunctionRef<void()> helper, FunctionRef<void()> here) {
    struct Run {
        static void *go(void *arg) {
            EcatSetMessageSink(drop_message, nullptr);
            (*static_cast<FunctionRef<void()> *>(arg))();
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

// Waits until flag is set and gives its value: a short spin (the other
// thread is about as far along), then yielding the core.
int await_flag(const std::atomic<int> &flag) {
    for (int i = 0;; ++i) {
        const int v = flag.load(std::memory_order_acquire);
        if (v != 0) return v;
        if (i < 1 << 14)
            cpu_relax();
        else
            sched_yield();
    }
}

}  // namespace

LargeRead::LargeRead(bool large) : counts(large) {
    if (counts) ++large_reads;
}

LargeRead::~LargeRead() {
    if (counts) --large_reads;
}

bool may_split() {
    static const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    return large_reads.load() <= 1 && cores >= 2;
}

// One core copying out of the page cache and converting runs at what one
// core can move, about half of what memory gives two; the halves share
// nothing but the file. Only a read that has the process to itself splits, so that many
// reads at once (one per thread) stay one thread each; where no thread can
// be started, this one reads both halves.
bool read_halves(std::FILE *f, std::int64_t pos, std::size_t n, std::size_t width, void *buf, void *helper_buf,
                 std::size_t room, RunUse use) {
    if (helper_buf == nullptr) return read_span(f, pos, 0, n, width, buf, room, use);
    const LargeRead counted;
    if (!may_split()) return read_span(f, pos, 0, n, width, buf, room, use);
    const std::size_t half = (n / 2) & ~std::size_t(63);
    bool second = false, first = false;
    auto helper = [&] { second = read_span(f, pos, half, n, width, helper_buf, room, use); };
    if (!beside_helper(helper, [&] { first = read_span(f, pos, 0, half, width, buf, room, use); }))
        return read_span(f, pos, 0, n, width, buf, room, use);
    return first && second;
}

// Nothing here throws while the helper runs.
bool scan_then_run(int split, int z, bool then_run, FunctionRef<bool(bool, int, int)> scan, FunctionRef<void()> merge,
                   FunctionRef<void(int, int)> run) {
    if (split < z) {
        std::atomic<int> scanned{0}, go{0};  // go: 1 run, 2 stop
        bool helped = false, here = false;
        auto helper = [&] {
            helped = scan(true, split, z);
            scanned.store(1, std::memory_order_release);
            if (await_flag(go) == 1) run(split, z);
        };
        const bool started = beside_helper(helper, [&] {
            here = scan(false, 0, split);
            await_flag(scanned);
            if (here && helped && then_run) merge();
            go.store(here && helped && then_run ? 1 : 2, std::memory_order_release);
            if (here && helped && then_run) run(0, split);
        });
        if (started && here && helped) return true;
        if (started && !here) return false;
        if (!started && !scan(false, 0, split)) return false;
        if (!scan(false, split, z)) return false;
    } else if (!scan(false, 0, z)) {
        return false;
    }
    if (!then_run) return true;
    merge();
    run(0, split);
    if (split < z) run(split, z);
    return true;
}

}  // namespace ecatio::image_reading
