#include "nifti_output_gzip.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <libdeflate.h>
#include <mutex>
#include <sched.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cli.h"

namespace ecat_tool {

// Level 3 is the fastest of libdeflate's levels that stays within 2 % of
// zlib -6's size on reconstructed studies, noise over the whole field of
// view as an archive's scans have (levels 1 and 2 come out 2 to 5 % larger
// there), at a third of zlib -6's time on one thread. Images of few distinct
// values with zeros around them (raw counts) come out 3 to 6 % larger at
// levels 1 to 6; level 7 keeps those within 2 % at 1.7 times level 3's time.
// Levels 10 to 12 beat zlib -6 by 3 to 5 % at 3 to 12 times level 7's time.
const int gzip_default_level = 3;
const int gzip_max_level = 12;
// Every member starts without history, so short chunks cost size: against
// one whole stream, 2 MiB chunks lose 0.1 to 1.6 %, 1 MiB ones up to 3 %.
const std::size_t gzip_chunk_bytes = std::size_t{2} << 20;

int available_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

namespace {

struct CompressorFree {
    void operator()(libdeflate_compressor *c) const { libdeflate_free_compressor(c); }
};
using CompressorPtr = std::unique_ptr<libdeflate_compressor, CompressorFree>;

enum class SlotState { filling, queued, done, failed };

struct Slot {
    // Left uninitialised: their pages are first touched where they are
    // filled, on the compressing threads for out, not all here at the start.
    std::unique_ptr<unsigned char[]> in, out;
    std::size_t room = 0, used = 0, out_size = 0, number = 0;
    SlotState state = SlotState::filling;
    std::string error;
};

}  // namespace

struct ParallelGzip::Pool {
    int fd;
    std::string shown_as;
    ChunkHook hook;
    std::vector<CompressorPtr> compressors;  // one per thread
    std::vector<Slot> slots;                 // a ring, filled and written in order
    std::size_t fill = 0;                    // the slot taking data
    std::size_t oldest = 0;                  // the first slot not yet written
    std::size_t in_flight = 0;
    std::size_t chunks = 0;
    bool any_output = false, finished = false;

    std::mutex m;
    std::condition_variable work, done;
    std::deque<std::size_t> queue;
    bool stopping = false;
    std::vector<std::thread> workers;

    void compress(libdeflate_compressor *c, Slot &s) {
        if (hook) hook(s.number);
        s.out_size = libdeflate_gzip_compress(c, s.in.get(), s.used, s.out.get(), s.room);
        if (s.out_size == 0) throw std::runtime_error("the compressor found no room for a chunk");
    }

    void run(libdeflate_compressor *c) {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            work.wait(lock, [&] { return stopping || !queue.empty(); });
            if (stopping) return;
            Slot &s = slots[queue.front()];
            queue.pop_front();
            lock.unlock();
            SlotState state = SlotState::done;
            std::string error;
            try {
                compress(c, s);
            } catch (const std::exception &e) {
                state = SlotState::failed;
                error = e.what();
            }
            lock.lock();
            s.state = state;
            s.error = error;
            done.notify_all();
        }
    }

    void write_out(const unsigned char *p, std::size_t n) {
        while (n > 0) {
            const ssize_t w = ::write(fd, p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) throw ToolError("cannot write to '" + shown_as + "': " + std::strerror(w < 0 ? errno : ENOSPC));
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        any_output = true;
    }

    // Writes the oldest chunk in flight, waiting for it when wait is set;
    // false when it is not compressed yet.
    bool write_oldest(bool wait) {
        Slot &s = slots[oldest];
        {
            std::unique_lock<std::mutex> lock(m);
            if (wait)
                done.wait(lock, [&] { return s.state == SlotState::done || s.state == SlotState::failed; });
            else if (s.state == SlotState::queued)
                return false;
        }
        if (s.state == SlotState::failed) throw ToolError("cannot compress '" + shown_as + "': " + s.error);
        write_out(s.out.get(), s.out_size);
        s.used = 0;
        s.state = SlotState::filling;
        oldest = (oldest + 1) % slots.size();
        --in_flight;
        return true;
    }

    // Hands the full slot on and makes the next one ready for data.
    void submit() {
        Slot &s = slots[fill];
        s.number = chunks++;
        if (workers.empty()) {
            try {
                compress(compressors[0].get(), s);
            } catch (const std::exception &e) {
                throw ToolError("cannot compress '" + shown_as + "': " + e.what());
            }
            write_out(s.out.get(), s.out_size);
            s.used = 0;
            return;
        }
        {
            std::lock_guard<std::mutex> lock(m);
            s.state = SlotState::queued;
            queue.push_back(fill);
        }
        work.notify_one();
        ++in_flight;
        fill = (fill + 1) % slots.size();
        while (in_flight > 0 && write_oldest(false)) {
        }
        if (in_flight == slots.size()) write_oldest(true);
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(m);
            stopping = true;
        }
        work.notify_all();
        for (std::thread &t : workers) t.join();
        workers.clear();
    }
};

ParallelGzip::ParallelGzip(int fd, std::string shown_as, const GzipSettings &settings, std::uint64_t expected_bytes,
                           ChunkHook before_chunk)
    : pool_(new Pool) {
    Pool &p = *pool_;
    p.fd = fd;
    p.shown_as = std::move(shown_as);
    p.hook = std::move(before_chunk);
    const int level = settings.level == 0 ? gzip_default_level : settings.level;
    if (level < 1 || level > gzip_max_level)
        throw ToolError("the gzip level must be 1 to " + std::to_string(gzip_max_level));
    std::uint64_t threads = settings.threads > 0 ? settings.threads : available_cores();
    if (expected_bytes > 0) threads = std::min<std::uint64_t>(threads, (expected_bytes - 1) / gzip_chunk_bytes + 1);
    threads = std::max<std::uint64_t>(threads, 1);
    for (std::uint64_t t = 0; t < threads; ++t) {
        p.compressors.emplace_back(libdeflate_alloc_compressor(level));
        if (!p.compressors.back()) throw ToolError("cannot set up the compression of '" + p.shown_as + "'");
    }
    const std::size_t room = libdeflate_gzip_compress_bound(p.compressors[0].get(), gzip_chunk_bytes);
    // A chunk for each thread, one being filled and one being written: more
    // buys no speed (measured), only memory.
    p.slots.resize(threads == 1 ? 1 : threads + 2);
    for (Slot &s : p.slots) {
        s.in.reset(new unsigned char[gzip_chunk_bytes]);
        s.out.reset(new unsigned char[room]);
        s.room = room;
    }
    if (threads > 1) {
        try {
            for (std::uint64_t t = 0; t < threads; ++t)
                p.workers.emplace_back([&p, c = p.compressors[t].get()] { p.run(c); });
        } catch (const std::system_error &) {
            p.stop();
            throw ToolError("cannot start the threads compressing '" + p.shown_as + "'");
        }
    }
}

ParallelGzip::~ParallelGzip() { pool_->stop(); }

int ParallelGzip::threads() const { return static_cast<int>(pool_->compressors.size()); }

void ParallelGzip::write(const void *data, std::size_t n) {
    Pool &p = *pool_;
    const unsigned char *from = static_cast<const unsigned char *>(data);
    while (n > 0) {
        Slot &s = p.slots[p.fill];
        const std::size_t take = std::min(n, gzip_chunk_bytes - s.used);
        std::memcpy(s.in.get() + s.used, from, take);
        s.used += take;
        from += take;
        n -= take;
        if (s.used == gzip_chunk_bytes) p.submit();
    }
}

void ParallelGzip::finish() {
    Pool &p = *pool_;
    if (p.finished) return;
    // An empty stream still gets one (empty) member: gzip calls a file of
    // none damaged.
    if (p.slots[p.fill].used > 0 || (p.chunks == 0 && p.in_flight == 0 && !p.any_output)) p.submit();
    while (p.in_flight > 0) p.write_oldest(true);
    p.finished = true;
    p.stop();
}

}  // namespace ecat_tool
