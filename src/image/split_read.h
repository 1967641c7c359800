// The helper-thread split read: a large read of one matrix, or of a volume's
// planes, shares its work with one helper thread when the read has the
// process to itself. Everything that two threads run at once lives in
// split_read.cpp, so that it is reviewed (and run under ThreadSanitizer) on
// its own; callers hand it their work as FunctionRefs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <type_traits>
#include <utility>

namespace ecatio::image_reading {

// A callable borrowed for the length of one call, without a template per
// caller: the object it refers to must outlive every use.
template <typename Sig>
class FunctionRef;

template <typename R, typename... A>
class FunctionRef<R(A...)> {
  public:
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>>>
    FunctionRef(F &&f)  // NOLINT(google-explicit-constructor): passed as a plain callable
        : object_(const_cast<void *>(static_cast<const void *>(std::addressof(f)))),
          call_([](void *o, A... a) -> R { return (*static_cast<std::remove_reference_t<F> *>(o))(a...); }) {}
    R operator()(A... a) const { return call_(object_, a...); }

  private:
    void *object_;
    R (*call_)(void *, A...);
};

// Counts itself among the large reads in progress for as long as it lives
// (when large): a read may split only while it is the one large read.
struct LargeRead {
    explicit LargeRead(bool large = true);
    ~LargeRead();
    const bool counts;
    LargeRead(const LargeRead &) = delete;
    LargeRead &operator=(const LargeRead &) = delete;
};

// Whether a large read that has just counted itself may take a helper.
bool may_split();

// use(values, first, count): a run of stored values read into a buffer.
using RunUse = FunctionRef<void(void *, std::size_t, std::size_t)>;

// Values [0, n), of width bytes each, of the matrix whose data starts at byte
// pos, handed to use a run of at most room values at a time, read through
// buf, the second half read by a helper thread through helper_buf when one
// is given and the read may split; false when the file ends first. use must
// be safe to run on two threads at once on disjoint runs. Prints nothing.
bool read_halves(std::FILE *f, std::int64_t pos, std::size_t n, std::size_t width, void *buf, void *helper_buf,
                 std::size_t room, RunUse use);

// A read in two parts, [0, split) here and [split, z) on a helper thread
// (split < z), or all of it here (split == z). scan(on_helper, from, to)
// reads a part; once both parts are scanned, merge() runs here, then
// run(from, to) over each part on the thread that scanned it (one thread
// start, since starting a thread is not free). Without then_run, merge and
// run are skipped. A part the helper could not scan is scanned again here,
// after the first, so that a failure prints what a read from front to back
// prints. False when a scan fails.
bool scan_then_run(int split, int z, bool then_run, FunctionRef<bool(bool, int, int)> scan, FunctionRef<void()> merge,
                   FunctionRef<void(int, int)> run);

}  // namespace ecatio::image_reading
