// Library against baseline, workload by workload, with the files in the page
// cache; then the peak memory of one large float read and the library
// against nibabel's get_frame. Prints one table on standard output (the
// library's own messages go to /dev/null while the benchmarks run).
//
//   ecatio_bench [--data-dir DIR] [--repetitions N] [--quick]
//   ecatio_bench --peak-memory FILE VOLUME     (used by the run itself)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "baselines.h"
#include "directory_rows.h"
#include "ecatio.h"
#include "support/wide_directory_file.h"
#include "workload_files.h"

namespace {

// ---------------------------------------------------------------------------
// Output: the table goes to the real standard output, everything else away.

FILE *table_out = stdout;

// Three steps must stay in this order: flush, so text already buffered reaches the real output;
// duplicate descriptor 1, so the terminal or pipe stays reachable through table_out; and only then
// put /dev/null over it. Because the descriptor itself is replaced, printf and std::cout are both
// diverted. Anything meant for the reader has to be printed through table_out after this call.
void silence_stdout() {
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    table_out = fdopen(saved, "w");
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDOUT_FILENO);
    close(null_fd);
}

// Messages go to standard error, which silence_stdout leaves alone. std::exit skips the
// destructors of the caller's locals, so a temporary output file that exists at this moment stays
// on disk.
[[noreturn]] void die(const std::string &what) {
    std::fprintf(stderr, "ecatio_bench: %s\n", what.c_str());
    std::exit(1);
}

// The process id keeps two runs that share a data folder apart: in "bench-data", process 4321
// turns "written.v" into "bench-data/written.v.4321".
std::string temp_path(const std::string &dir, const char *name) {
    return dir + "/" + name + "." + std::to_string(getpid());
}

bool copy_file(const std::string &from, const std::string &to) {
    const int in = open(from.c_str(), O_RDONLY);
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    bool ok = in >= 0 && out >= 0;
    struct stat st;
    if (ok && fstat(in, &st) == 0) {
        off_t left = st.st_size;
        while (ok && left > 0) {
            // Null offsets make the kernel use and advance the positions of both descriptors, so
            // the loop has only the remaining byte count to track. One call may copy less than was
            // asked for, hence the loop; a return of 0 before the count is used up means the
            // source ended early and counts as failure.
            ssize_t n = copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(left), 0);
            ok = n > 0;
            left -= n;
        }
    }
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    return ok;
}

// The mode 0644 has an effect only when flags holds O_CREAT; for the plain reads it is ignored.
int open_or_die(const std::string &path, int flags) {
    const int fd = open(path.c_str(), flags, 0644);
    if (fd < 0) die("cannot open " + path + ": " + std::strerror(errno));
    return fd;
}

// ---------------------------------------------------------------------------
// Workloads.

struct Volume {
    // Part of the file's name and of the table's row label. print_table searches the row labels
    // for this text followed by ", frame", so a change of wording here or in the register
    // functions has to be made in both.
    std::string label;
    std::string path;
    int x, y, z;
    int v;  // the volume read: frame 15 of 30
    // Opened once in prepare and shared by the benchmarks of this volume, so a read that changes
    // the handle must put it back before the next one. The struct does not own it: copies of a
    // Volume hold the same pointer.
    uei *u = nullptr;
    // Byte offset of the stored values of frame v + 1 in the file. The baselines need it because
    // they read with pread and do not look at the directory.
    std::int64_t data_pos = 0;
    // The cast comes first so that the whole product is computed in size_t; 256 x 256 x 207 gives
    // 13,565,952 values.
    std::size_t n() const { return static_cast<std::size_t>(x) * y * z; }
};

struct Planes {
    int x, y, z;
    std::string path;
    uei *u = nullptr;
    // One entry per plane of frame(), with plane 1 at index 0, and parallel to scale. The
    // baselines take the number of planes from its size, so both vectors must be filled before a
    // benchmark runs.
    std::vector<std::int64_t> pos;
    std::vector<float> scale;
    int frames = 1;  // the rows read frame 15 of 30
    std::size_t n() const { return static_cast<std::size_t>(x) * y * z; }
    // Counts from 1, as matrix numbers do: 30 frames give 15, a single frame gives 1. A volume
    // index for the library is one less.
    int frame() const { return frames > 1 ? frames / 2 : 1; }
    // A one-frame file gives "128x128x63", the 30-frame series "128x128x63, frame 15 of 30".
    std::string label() const {
        std::string l = std::to_string(x) + "x" + std::to_string(y) + "x" + std::to_string(z);
        if (frames > 1) l += ", frame " + std::to_string(frame()) + " of " + std::to_string(frames);
        return l;
    }
    Planes(int px, int py, int pz, int pframes = 1) : x(px), y(py), z(pz), frames(pframes) {}
};

struct Sino {
    // path is the file the segment reads use. rescale_template is only copied by the rescale row,
    // because a rescale overwrites the matrix it works on.
    std::string path, rescale_template;
    // The four plane counts add up to the 507 planes named in the file names and row labels, which
    // are written out by hand and must follow a change here.
    workload::Sinogram g{288, 144, {63, 212, 148, 84}};
    uesi *u = nullptr;
    std::int64_t data_pos = 0;
    // Read back from the template's subheader in prepare, since the rescale baseline needs the
    // factor the file really stores.
    float template_scale = 0;
    // The 16-bit values both sides store as segment 0 in the two write rows. Its length must equal
    // g.count(0).
    std::vector<short> seg0;
};

struct Series {
    std::string path;
    // Divides the open time into a time per frame. The file itself is made with a literal 60 in
    // prepare, so the two must be changed together.
    int frames = 60;
    // Byte offsets of the subheader blocks in directory order, one per directory entry, so that
    // the open baseline can read them without walking the directory.
    std::vector<std::int64_t> subheader_pos;
};

struct Data {
    // The registered benchmarks keep references to members of this struct, so the one instance in
    // main must outlive the benchmark run and must not be moved or copied in between.
    std::string dir;
    Volume small{"128x128x63", "", 128, 128, 63, 14};
    Volume large{"256x256x207", "", 256, 256, 207, 14};
    Planes planes{128, 128, 63};
    Planes large_planes{256, 256, 207};
    Planes plane_series{128, 128, 63, 30};
    Sino sino;
    Series series;
    std::vector<Volume> threads;  // eight one-frame files for the threaded row
};

// Fills in the three fields the initializers in Data leave open: the path, the open handle and the
// data position. The registered reads rely on all three.
void prepare_volume(Data &d, Volume &vol) {
    vol.path = d.dir + "/volume-" + vol.label + "-30frames.v";
    if (!workload::make_volume_file(vol.path, vol.x, vol.y, vol.z, 30)) die("cannot write " + vol.path);
    vol.u = EcatOpen(vol.path.c_str(), "r");
    if (vol.u == nullptr) die("cannot open " + vol.path);
    // vol.v counts volumes from 0 while matrix numbers count frames from 1, so volume 14 is looked
    // up as frame 15.
    vol.data_pos = workload::data_position(vol.path, mat_numcod(vol.v + 1, 1, 1, 0, 0), 1);
}

// A one-frame file of one matrix per plane, and where each plane's data
// lies for the baselines.
void prepare_planes(Data &d, Planes &pl) {
    // The frame count enters the name only for a series, so the one-frame and the 30-frame file of
    // the same 128x128x63 shape do not collide.
    pl.path = d.dir + "/planes-" + std::to_string(pl.x) + "x" + std::to_string(pl.y) + "x" + std::to_string(pl.z) +
              (pl.frames > 1 ? "-" + std::to_string(pl.frames) + "frames" : "") + ".v";
    if (!workload::make_plane_file(pl.path, pl.x, pl.y, pl.z, pl.frames)) die("cannot write " + pl.path);
    pl.u = EcatOpen(pl.path.c_str(), "r");
    if (pl.u == nullptr) die("cannot open " + pl.path);
    // A second, lower-level handle on the same file, used to look up the directory entries and
    // closed below; pl.u stays open for the library's reads.
    ecat_matrix_file *m = matrix_open(pl.path.c_str(), 1, 0);
    // Planes are visited in ascending order because the baseline puts the bytes from pos[p] at
    // plane p of its result.
    for (int p = 1; p <= pl.z; ++p) {
        ecat_dir_entry e{};
        ecat_image_subheader ih{};
        if (matrix_find(m, mat_numcod(pl.frame(), p, 1, 0, 0), &e) != 0 ||
            mat_read_image_subheader(m->fptr, m->mhptr, e.strtblk, &ih) != 0)
            die("plane matrix missing");
        // Start blocks count from 1 in units of 512 bytes, and the subheader fills the first block
        // of the matrix. With strtblk 3 the subheader begins at byte 1,024 and the data at 3 * 512
        // = 1,536.
        pl.pos.push_back(static_cast<std::int64_t>(e.strtblk) * 512);
        // Planes carry factors of their own, so the baseline has to scale plane by plane and not
        // with one factor for the volume.
        pl.scale.push_back(ih.scale_factor);
    }
    matrix_close(m);
}

// Must run before the register functions: they take sizes, sinogram positions and the list of
// thread files from what is filled in here. Any failure ends the program, so a benchmark can count
// on its files and handles.
void prepare(Data &d) {
    // The result is ignored since the folder normally exists from an earlier run. If it could not
    // be made, the first file written into it fails and ends the program there.
    mkdir(d.dir.c_str(), 0755);
    std::fprintf(stderr, "ecatio_bench: preparing files in %s\n", d.dir.c_str());
    prepare_volume(d, d.small);
    prepare_volume(d, d.large);

    for (int t = 0; t < 8; ++t) {
        // Volume index 0, as these files hold one frame. With a file and a handle per thread, the
        // threads share no library handle.
        Volume f{"256x256x207", d.dir + "/volume-256x256x207-thread" + std::to_string(t) + ".v", 256, 256, 207, 0};
        if (!workload::make_volume_file(f.path, f.x, f.y, f.z, 1)) die("cannot write " + f.path);
        f.u = EcatOpen(f.path.c_str(), "r");
        if (f.u == nullptr) die("cannot open " + f.path);
        f.data_pos = workload::data_position(f.path, mat_numcod(1, 1, 1, 0, 0), 1);
        // Stores a copy that holds the same handle pointer. The vector must be complete before
        // register_threads, whose row label states eight files.
        d.threads.push_back(f);
    }

    prepare_planes(d, d.planes);
    prepare_planes(d, d.large_planes);
    prepare_planes(d, d.plane_series);

    Sino &s = d.sino;
    s.path = d.dir + "/sino-288x144-507planes.s";
    s.rescale_template = d.dir + "/sino-288x144-507planes-scaled.s";
    if (!workload::make_sino_file(s.path, s.g, 1.0f, 32000)) die("cannot write " + s.path);
    if (!workload::make_sino_file(s.rescale_template, s.g, 0.0f, 1000)) die("cannot write " + s.rescale_template);
    s.u = EcatSinoOpen(s.path.c_str(), "r");
    if (s.u == nullptr) die("cannot open " + s.path);
    // Start of the whole matrix's data; a segment's position is this plus two bytes for each value
    // ahead of it.
    s.data_pos = workload::data_position(s.path, mat_numcod(1, 1, 1, 0, 0), 2);
    {
        ecat_matrix_file *m = matrix_open(s.rescale_template.c_str(), 1, 0);
        ecat_dir_entry e{};
        ecat_scan3d_subheader sh{};
        if (m == nullptr || matrix_find(m, mat_numcod(1, 1, 1, 0, 0), &e) != 0 ||
            mat_read_Scan3D_subheader(m->fptr, m->mhptr, e.strtblk, &sh) != 0)
            die("cannot read " + s.rescale_template);
        // The old scale for the baseline's conversion, where stored values are multiplied by old
        // scale over new scale.
        s.template_scale = sh.scale_factor;
        matrix_close(m);
    }
    s.seg0.resize(s.g.count(0));
    // The remainder keeps the values between -999 and 999, well inside the 16-bit range, so the
    // cast loses nothing.
    for (std::size_t i = 0; i < s.seg0.size(); ++i) s.seg0[i] = static_cast<short>(workload::value(i, 7) % 1000);

    d.series.path = d.dir + "/volume-128x128x63-60frames.v";
    if (!workload::make_volume_file(d.series.path, 128, 128, 63, 60)) die("cannot write " + d.series.path);
    {
        ecat_matrix_file *m = matrix_open(d.series.path.c_str(), 1, 0);
        // Walks the linked list of directory entries. The subheader is the first block of a
        // matrix, hence strtblk - 1 here where the data position of a plane uses strtblk itself.
        for (ecat_dir_node *n = m->dirlist->first; n != nullptr; n = n->next)
            d.series.subheader_pos.push_back((static_cast<std::int64_t>(n->strtblk) - 1) * 512);
        matrix_close(m);
    }
}

// ---------------------------------------------------------------------------
// Benchmarks: each workload has a library run and a baseline run.

struct Pair {
    // print_table also searches this text when it looks up a volume's float read for the nibabel
    // comparison.
    std::string workload;  // row label of the table
    std::string call;      // library call measured
    // Zero switches the row from MB/s to microseconds per unit, with per as the divisor.
    double bytes;          // matrix bytes per call, for the throughput
    const char *target;    // ratio the library should reach, or "" when only reported
    double per = 1;        // report time per this many units (frames) instead of throughput
    double goal_mbps = 0;  // library throughput the row should reach, where the goal is absolute
};

// A row's index is also its benchmark's name, so row 4 runs as "4/library" and "4/baseline".
// Entries must keep their place once registered, or print_table would pair times with the wrong
// labels.
std::vector<Pair> pairs;

void add_pair(const Pair &p, std::function<void(benchmark::State &)> library,
              std::function<void(benchmark::State &)> base) {
    // Stored first, so that size() - 1 below is the index of this very row.
    pairs.push_back(p);
    const std::string name = std::to_string(pairs.size() - 1);
    // Wall-clock time is what counts: processor time of the main thread would leave out the work
    // of the reader threads in the threaded row. Collector reads the real time for the same
    // reason.
    benchmark::RegisterBenchmark((name + "/library").c_str(), library)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((name + "/baseline").c_str(), base)->UseRealTime()->Unit(benchmark::kMillisecond);
}

// Declared ahead of its definition because register_volume_reads ends with a call to it.
void register_float_read(Volume &vol, const char *limit, const char *target, bool huge);

void register_volume_reads(Volume &vol) {
    // Counts the stored bytes, two per value, and does so for float reads as well, so that the
    // MB/s of 16-bit and float rows can be compared. The 128x128x63 volume has 1,032,192 values,
    // or 2,064,384 bytes.
    const double bytes = 2.0 * static_cast<double>(vol.n());
    add_pair(
        {"volume " + vol.label + ", frame 15 of 30", "EcatReadVolume_S16", bytes, "0.85"},
        [&vol](benchmark::State &st) {
            for (auto _ : st) {
                short *p = EcatReadVolume_S16(vol.u, vol.v);
                // SkipWithError marks the run as failed but does not leave the loop body; the
                // lines after it still run, and free accepts the null pointer.
                if (p == nullptr) st.SkipWithError("EcatReadVolume_S16 failed");
                // Makes the result count as used, so that the compiler cannot drop work whose
                // output is freed at once.
                benchmark::DoNotOptimize(p);
                std::free(p);
            }
        },
        [&vol](benchmark::State &st) {
            // Opened outside the timed loop, because the library side also works on a handle that
            // is already open.
            const int fd = open_or_die(vol.path, O_RDONLY);
            for (auto _ : st) {
                short *p = baseline::read_s16(fd, vol.data_pos, vol.n());
                benchmark::DoNotOptimize(p);
                std::free(p);
            }
            close(fd);
        });
    // The plain variant, whose baseline block is not advised onto huge pages; main registers the
    // stricter one for the large volume separately.
    register_float_read(vol, "", "0.70", false);
}

// The float read; with huge, against the fair limit, a baseline whose fresh
// block is on huge pages as the library's is.
void register_float_read(Volume &vol, const char *limit, const char *target, bool huge) {
    const double bytes = 2.0 * static_cast<double>(vol.n());
    add_pair(
        {"volume " + vol.label + ", frame 15 of 30" + limit, "EcatReadVolume_FLOAT", bytes, target},
        [&vol](benchmark::State &st) {
            // sortlist translates a volume index into the slot where the handle keeps that
            // volume's scale; the two numbers need not be equal.
            const int slot = vol.u->sortlist[vol.v];
            // Saved before the loop and put back after each read. Without that, the second
            // iteration would start with a factor of 1.0 and no longer do the same conversion as
            // the first.
            const float scale = vol.u->scale[slot];
            for (auto _ : st) {
                float *p = EcatReadVolume_FLOAT(vol.u, vol.v);
                if (p == nullptr) st.SkipWithError("EcatReadVolume_FLOAT failed");
                benchmark::DoNotOptimize(p);
                std::free(p);
                vol.u->scale[slot] = scale;  // the float read leaves 1.0 behind
            }
        },
        [&vol, huge](benchmark::State &st) {
            const int fd = open_or_die(vol.path, O_RDONLY);
            // The baseline takes its factor from the same handle, so it depends on the library run
            // having restored it: in random order either side may come first.
            const float scale = vol.u->scale[vol.u->sortlist[vol.v]];
            for (auto _ : st) {
                float *p = baseline::read_float(fd, vol.data_pos, vol.n(), scale, huge);
                benchmark::DoNotOptimize(p);
                std::free(p);
            }
            close(fd);
        });
}

// Reads into one reused array against one memcpy of the output into another
// reused array: with no fresh memory, what is left is the copy out of the page
// cache and the conversion.
template <typename T, typename Read>
void register_into(Volume &vol, const char *call, Read read, const char *target) {
    const double bytes = 2.0 * static_cast<double>(vol.n());
    add_pair(
        {"volume " + vol.label + ", frame 15 of 30, reused array (memcpy limit)", call, bytes, target},
        [&vol, read, call](benchmark::State &st) {
            // The vector clears its elements, so its pages are touched here and not in the timed
            // loop.
            std::vector<T> dst(vol.n());
            const int slot = vol.u->sortlist[vol.v];
            const float scale = vol.u->scale[slot];
            for (auto _ : st) {
                // The call gets the array's length in values along with the pointer, and returns 1
                // on success.
                if (read(vol.u, vol.v, dst.data(), dst.size()) != 1) st.SkipWithError(call);
                benchmark::DoNotOptimize(dst.data());
                vol.u->scale[slot] = scale;
            }
        },
        [&vol](benchmark::State &st) {
            // Filling both arrays touches their pages before the timing starts, so the loop
            // measures copying and no first-touch page faults.
            std::vector<T> src(vol.n(), T(1)), dst(vol.n());
            for (auto _ : st) {
                // Copies as many bytes as the library delivers, four per value for floats. The
                // MB/s column still counts two per value on both sides, so the ratio is not
                // affected.
                std::memcpy(dst.data(), src.data(), dst.size() * sizeof(T));
                benchmark::DoNotOptimize(dst.data());
                // Tells the compiler that memory may be read elsewhere, so the identical copies of
                // successive iterations cannot be merged or removed.
                benchmark::ClobberMemory();
            }
        });
}

// Eight threads, each reading the float volume of its own file, against
// eight threads of the huge-page baseline on the same files.
void register_threads(std::vector<Volume> &files) {
    // The size of the first file stands for the others, so the files must hold volumes of one
    // shape and the vector must not be empty. Eight volumes of 256x256x207 come to 217,055,232
    // bytes.
    const double bytes = 2.0 * static_cast<double>(files[0].n()) * static_cast<double>(files.size());
    // One body serves both sides, so starting and joining the threads costs the library and the
    // baseline the same.
    auto run = [&files](benchmark::State &st, bool library) {
        std::vector<int> fds;
        for (Volume &f : files) fds.push_back(open_or_die(f.path, O_RDONLY));
        for (auto _ : st) {
            std::vector<std::thread> threads;
            // Atomic because several threads may set it at once.
            std::atomic<bool> failed{false};
            for (std::size_t t = 0; t < files.size(); ++t) {
                // t is captured by value since the loop goes on changing it; the remaining
                // references stay valid because the threads are joined before the iteration ends.
                threads.emplace_back([&, t] {
                    Volume &f = files[t];
                    float *p = library ? EcatReadVolume_FLOAT(f.u, 0)
                                       : baseline::read_float(fds[t], f.data_pos, f.n(), 1.0f, true);
                    if (p == nullptr) failed = true;
                    if (library) f.u->scale[f.u->sortlist[0]] = 1.0f;
                    std::free(p);
                });
            }
            // The join has to come before failed is looked at, as a thread still running could set
            // it later.
            for (std::thread &th : threads) th.join();
            if (failed) st.SkipWithError("read failed");
        }
        for (int fd : fds) close(fd);
    };
    add_pair(
        {"8 threads, 8 files of one 256x256x207 volume (huge-page limit)", "EcatReadVolume_FLOAT", bytes, "0.90"},
        [run](benchmark::State &st) { run(st, true); }, [run](benchmark::State &st) { run(st, false); });
}

// Writes of one volume into a new file, against the same data bytes streamed
// by hand into a fresh file in the same folder (baselines.h). Neither side
// syncs; creating the file (the library's main header and directory) and
// removing it are outside the timing, while the library's reopen, directory
// entry, subheader and close count against it.
template <typename T, typename Write, typename Stream>
void register_write(Data &d, Volume &vol, const char *call, std::shared_ptr<std::vector<T>> values, Write write,
                    Stream stream) {
    const double bytes = 2.0 * static_cast<double>(vol.n());
    // One path serves both sides. That works because benchmarks run one after the other and each
    // iteration removes its file before the next creates it.
    const std::string out = temp_path(d.dir, "written.v");
    add_pair(
        {"volume " + vol.label, std::string(call) + ", new file", bytes, "0.90"},
        [&vol, values, out, write](benchmark::State &st) {
            for (auto _ : st) {
                st.PauseTiming();
                uei *w = EcatOpen(out.c_str(), "w");
                if (w == nullptr) die("cannot create " + out);
                // Fills the new handle from the volume's own, before the clock runs. The write
                // below then uses the same volume index vol.v as the read rows.
                EcatUeiCopy(vol.u, w);
                st.ResumeTiming();
                if (write(w, values->data(), vol.v) != 1) st.SkipWithError("write failed");
                st.PauseTiming();
                EcatClose(w);
                unlink(out.c_str());
                // The timer has to be running when an iteration ends, because the next one begins
                // by pausing it.
                st.ResumeTiming();
            }
        },
        [&vol, values, out, stream](benchmark::State &st) {
            for (auto _ : st) {
                st.PauseTiming();
                const int fd = open_or_die(out, O_WRONLY | O_CREAT | O_TRUNC);
                st.ResumeTiming();
                // The data start at byte 1,536, where they would lie for a matrix whose start
                // block is 3. Nothing is written in front of them, as the baseline counts the data
                // bytes alone.
                if (!stream(fd, 3 * 512, values->data(), vol.n())) st.SkipWithError("pwrite failed");
                st.PauseTiming();
                close(fd);
                unlink(out.c_str());
                st.ResumeTiming();
            }
        });
}

void register_volume_write(Data &d, Volume &vol) {
    // The registered functions run long after this one has returned. Shared ownership keeps the
    // values alive for them and lets both sides write from the same array without a copy.
    auto floats = std::make_shared<std::vector<float>>(vol.n());
    for (std::size_t i = 0; i < vol.n(); ++i) (*floats)[i] = workload::value(i, 3) * 0.37f;
    register_write(d, vol, "EcatWriteVolume_FLOAT", floats, EcatWriteVolume_FLOAT,
                   [](int fd, std::int64_t pos, const float *v, std::size_t n) {
                       // Needs no DoNotOptimize: the written values are divided by the scale, so
                       // the extremes pass that yields it cannot be dropped.
                       float s;
                       return baseline::write_float_volume(fd, pos, v, n, &s);
                   });
    auto shorts = std::make_shared<std::vector<short>>(vol.n());
    // The same generator and seed as the floats above, without the factor 0.37.
    for (std::size_t i = 0; i < vol.n(); ++i) (*shorts)[i] = workload::value(i, 3);
    register_write(d, vol, "EcatWriteVolume_S16", shorts, EcatWriteVolume_S16,
                   [](int fd, std::int64_t pos, const short *v, std::size_t n) {
                       short lo, hi;  // kept, or the compiler drops the extremes pass
                       const bool ok = baseline::write_s16_volume(fd, pos, v, n, &lo, &hi);
                       benchmark::DoNotOptimize(lo);
                       benchmark::DoNotOptimize(hi);
                       return ok;
                   });
}

void register_plane_read(Planes &pl, bool huge, const char *target = nullptr) {
    add_pair(
        {"plane-per-matrix volume " + pl.label() + (huge ? " (huge-page limit)" : ""), "EcatReadVolume_FLOAT",
         2.0 * static_cast<double>(pl.n()),
         target != nullptr ? target
         : huge            ? "0.70"
                           : "0.50"},
        [&pl](benchmark::State &st) {
            // frame() counts from 1 and the library's volumes from 0, so frame 15 is read as
            // volume 14, the frame whose plane positions were collected.
            const int v = pl.frame() - 1;
            const int slot = pl.u->sortlist[v];
            const float scale = pl.u->scale[slot];
            for (auto _ : st) {
                float *p = EcatReadVolume_FLOAT(pl.u, v);
                if (p == nullptr) st.SkipWithError("EcatReadVolume_FLOAT failed");
                benchmark::DoNotOptimize(p);
                std::free(p);
                pl.u->scale[slot] = scale;
            }
        },
        [&pl, huge](benchmark::State &st) {
            const int fd = open_or_die(pl.path, O_RDONLY);
            for (auto _ : st) {
                // The number of planes is the number of collected positions, so the baseline reads
                // exactly the planes prepare_planes found.
                float *p = baseline::read_planes(fd, pl.pos.data(), pl.scale.data(), pl.pos.size(),
                                                 static_cast<std::size_t>(pl.x) * pl.y, huge);
                benchmark::DoNotOptimize(p);
                std::free(p);
            }
            close(fd);
        });
}

// The 16-bit read of the same volume against one pread per plane into a
// zero-filled block and the byte swap.
void register_plane_read_s16(Planes &pl) {
    add_pair(
        {"plane-per-matrix volume " + pl.label(), "EcatReadVolume_S16", 2.0 * static_cast<double>(pl.n()), ""},
        [&pl](benchmark::State &st) {
            for (auto _ : st) {
                // Reads volume 0, while the baseline's positions belong to pl.frame(). The two
                // agree for one-frame files, so this function must not be given a series without
                // changing the index.
                short *p = EcatReadVolume_S16(pl.u, 0);
                if (p == nullptr) st.SkipWithError("EcatReadVolume_S16 failed");
                benchmark::DoNotOptimize(p);
                std::free(p);
            }
        },
        [&pl](benchmark::State &st) {
            const int fd = open_or_die(pl.path, O_RDONLY);
            for (auto _ : st) {
                short *p = baseline::read_planes_s16(fd, pl.pos.data(), pl.pos.size(),
                                                     static_cast<std::size_t>(pl.x) * pl.y);
                benchmark::DoNotOptimize(p);
                std::free(p);
            }
            close(fd);
        });
}

void register_sino(Data &d) {
    Sino &s = d.sino;
    // Segment 0 and a segment away from it, so that both a read at the middle ring difference and
    // one at a different place in the matrix are timed.
    for (int seg : {0, -3}) {
        const std::size_t n = s.g.count(seg);
        // offset counts values, hence the factor 2 for bytes. The result is captured by value
        // because the loop variables are gone when the benchmark runs.
        const std::int64_t pos = s.data_pos + 2 * static_cast<std::int64_t>(s.g.offset(seg));
        add_pair(
            {"3D sinogram 288x144x507, segment " + std::to_string(seg), "EcatSinoRead_S16",
             2.0 * static_cast<double>(n), "0.80"},
            [&s, seg](benchmark::State &st) {
                for (auto _ : st) {
                    short *p = EcatSinoRead_S16(s.u, seg, 0, 1, 1);
                    if (p == nullptr) st.SkipWithError("EcatSinoRead_S16 failed");
                    benchmark::DoNotOptimize(p);
                    std::free(p);
                }
            },
            [&s, n, pos](benchmark::State &st) {
                const int fd = open_or_die(s.path, O_RDONLY);
                for (auto _ : st) {
                    short *p = baseline::read_s16(fd, pos, n);
                    benchmark::DoNotOptimize(p);
                    std::free(p);
                }
                close(fd);
            });
    }

    // The full matrix is counted although the caller supplies one segment, since the baseline too
    // writes the rest of the matrix as zeros.
    const double matrix_bytes = 2.0 * static_cast<double>(s.g.total());
    const std::string out = temp_path(d.dir, "written.s");
    const int matnum = mat_numcod(1, 1, 1, 0, 0);
    add_pair(
        {"3D sinogram 288x144x507, segment 0 into a new matrix", "Write_Scan3D_Ecat7_S16", matrix_bytes, "0.50"},
        [&s, out, matnum](benchmark::State &st) {
            ecat_main_header mh = workload::main_header(11);
            for (auto _ : st) {
                st.PauseTiming();
                ecat_matrix_file *m = matrix_create(out.c_str(), 2, &mh);
                if (m == nullptr) die("cannot create " + out);
                // Built anew in each iteration, so every write starts from the same subheader
                // whatever the call does to the one it is given.
                ecat_scan3d_subheader sh = s.g.subheader(1.0f);
                st.ResumeTiming();
                // Failure is a negative result here, unlike the volume writes, which return 1 on
                // success.
                if (Write_Scan3D_Ecat7_S16(m, &sh, s.seg0.data(), matnum, 0) < 0) st.SkipWithError("write failed");
                st.PauseTiming();
                matrix_close(m);
                unlink(out.c_str());
                st.ResumeTiming();
            }
        },
        [&s, out](benchmark::State &st) {
            for (auto _ : st) {
                st.PauseTiming();
                const int fd = open_or_die(out, O_WRONLY | O_CREAT | O_TRUNC);
                st.ResumeTiming();
                // The data start at byte 2,048, one block further on than in the volume writes.
                // With offset 0 no zeros go before the segment; those for the other segments all
                // follow it.
                if (!baseline::write_segment_new_matrix(fd, 4 * 512, s.g.total(), s.seg0.data(), 0, s.seg0.size()))
                    st.SkipWithError("pwrite failed");
                st.PauseTiming();
                close(fd);
                unlink(out.c_str());
                st.ResumeTiming();
            }
        });
    add_pair(
        {"3D sinogram 288x144x507, rescale of the full matrix", "Write_Scan3D_Ecat7_S16", matrix_bytes, "0.50"},
        [&s, out, matnum](benchmark::State &st) {
            for (auto _ : st) {
                st.PauseTiming();
                // A fresh copy per iteration is essential: the write changes the stored values and
                // scale, so a second pass over the same file would no longer be the same rescale.
                if (!copy_file(s.rescale_template, out)) die("cannot copy " + s.rescale_template);
                ecat_matrix_file *m = matrix_open(out.c_str(), 3, 0);
                if (m == nullptr) die("cannot open " + out);
                ecat_scan3d_subheader sh = s.g.subheader(1.0f);  // keep-as-is: scale 1 > stored scale
                st.ResumeTiming();
                if (Write_Scan3D_Ecat7_S16(m, &sh, s.seg0.data(), matnum, 0) < 0) st.SkipWithError("write failed");
                st.PauseTiming();
                matrix_close(m);
                unlink(out.c_str());
                st.ResumeTiming();
            }
        },
        [&s, out](benchmark::State &st) {
            // Looked up in the template and used in the copy, which works because the copy has the
            // same bytes at the same places.
            const std::int64_t pos = workload::data_position(s.rescale_template, mat_numcod(1, 1, 1, 0, 0), 2);
            for (auto _ : st) {
                st.PauseTiming();
                if (!copy_file(s.rescale_template, out)) die("cannot copy " + s.rescale_template);
                // Opened for both reading and writing, since the baseline reads the matrix and
                // writes it back to the same position.
                const int fd = open_or_die(out, O_RDWR);
                st.ResumeTiming();
                // Stored values are multiplied by template_scale / 1.0. If the template's scale
                // were 0.25, a stored 800 would become 200; the new segment is divided by 1.0 and
                // so keeps its values.
                if (!baseline::rescale_matrix(fd, pos, s.g.total(), s.template_scale, 1.0, s.seg0.data(), 0,
                                              s.seg0.size()))
                    st.SkipWithError("rescale failed");
                st.PauseTiming();
                close(fd);
                unlink(out.c_str());
                st.ResumeTiming();
            }
        });
}

void register_open(Data &d) {
    Series &se = d.series;
    // Zero bytes select the time-per-frame columns, and the empty target shows as "-".
    add_pair(
        {"60-frame file 128x128x63", "EcatOpen", 0, "", static_cast<double>(se.frames)},
        [&se](benchmark::State &st) {
            for (auto _ : st) {
                uei *u = EcatOpen(se.path.c_str(), "r");
                if (u == nullptr) st.SkipWithError("EcatOpen failed");
                EcatClose(u);
            }
        },
        [&se](benchmark::State &st) {
            unsigned char block[512];
            for (auto _ : st) {
                // Unlike in the read rows, open and close stay inside the timing here, because
                // opening the file is the work being measured.
                const int fd = open_or_die(se.path, O_RDONLY);
                // The first two 512-byte blocks of the file, then one block per subheader. They
                // share one buffer whose content is not examined, so this is the cost of the reads
                // alone. After a failure the && skips the remaining ones.
                bool ok = baseline::pread_all(fd, block, 512, 0) && baseline::pread_all(fd, block, 512, 512);
                for (std::int64_t pos : se.subheader_pos) ok = ok && baseline::pread_all(fd, block, 512, pos);
                if (!ok) st.SkipWithError("pread failed");
                close(fd);
            }
        });
}

// ---------------------------------------------------------------------------
// Collecting the fastest repetition of every run.

class Collector : public benchmark::ConsoleReporter {
  public:
    // Keyed by "index/library" or "index/baseline". A side that failed in every repetition has no
    // entry, and print_table takes that as a failed row.
    std::map<std::string, double> best_seconds;  // per iteration

    bool ReportContext(const Context &context) override { return ConsoleReporter::ReportContext(context); }
    void ReportRuns(const std::vector<Run> &runs) override {
        // The console report is still printed; the loop below only picks out what the table needs.
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            // Aggregates such as mean and median are left out, since they are not runs of their
            // own; the test for zero iterations guards the division below.
            if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
            // The accumulated time covers all iterations of a run: 0.3 s over 60 iterations gives
            // 5 ms.
            const double s = r.real_accumulated_time / static_cast<double>(r.iterations);
            // The function name is the bare registered name, without the suffix the library
            // appends for real-time runs, so it matches the key print_table builds.
            const std::string name = r.run_name.function_name;
            auto it = best_seconds.find(name);
            // Keeps the minimum over the repetitions, as other load on the machine makes a run
            // slower and hardly ever faster.
            if (it == best_seconds.end() || s < it->second) best_seconds[name] = s;
        }
    }
};

// ---------------------------------------------------------------------------
// Peak memory, measured in a process of its own.

long status_kib(const char *field) {
    // field includes the colon, as in "VmHWM:". strtol skips the blanks after it and stops at the
    // unit, so "VmHWM:   123456 kB" yields 123456. The result is -1 if the file cannot be opened
    // or has no such line.
    FILE *f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long v = -1;
    const std::size_t len = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, len) == 0) v = std::strtol(line + len, nullptr, 10);
    std::fclose(f);
    return v;
}

int peak_memory_main(const char *path, int v) {
    // Comes before any library call, because measure_peak parses this process's output and expects
    // two numbers and nothing else.
    silence_stdout();
    uei *u = EcatOpen(path, "r");
    if (u == nullptr) return 1;
    // Restart the high-water mark here, so only the read counts.
    if (FILE *c = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", c);
        std::fclose(c);
    }
    // Taken after the reset and right before the read, so that the difference from the peak is
    // what the read added to a process with the file already open.
    const long before = status_kib("VmRSS:");
    float *f = EcatReadVolume_FLOAT(u, v);
    const long peak = status_kib("VmHWM:");
    if (f == nullptr) return 1;
    // Starting with the double 4.0 keeps the product out of int arithmetic. For 256x256x207 the
    // output is 54,263,808 bytes, or 52,992 KiB.
    const long output = static_cast<long>(4.0 * u->size.x * u->size.y * u->size.z / 1024.0);
    std::fprintf(table_out, "%ld %ld\n", peak - before, output);
    std::fflush(table_out);
    std::free(f);
    EcatClose(u);
    return 0;
}

bool measure_peak(const Volume &vol, double *peak_mb, double *output_mb) {
    char self[4096];
    // readlink does not terminate the string, so one byte is held back for the zero stored below.
    const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0) return false;
    self[len] = '\0';
    // Runs this same program with exactly the three arguments main tests for. The quotes keep a
    // path with blanks in one piece.
    const std::string cmd = "'" + std::string(self) + "' --peak-memory '" + vol.path + "' " + std::to_string(vol.v);
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return false;
    long peak = -1, output = -1;
    // Both numbers must arrive; a child that stopped early prints none, and the peak is then
    // reported as not measured.
    const bool ok = std::fscanf(p, "%ld %ld", &peak, &output) == 2;
    pclose(p);
    *peak_mb = peak / 1024.0;
    *output_mb = output / 1024.0;
    return ok && peak >= 0;
}

// nibabel's get_frame of the same frame: the best of several calls, seconds.
double nibabel_get_frame(const Volume &vol) {
    // The script calls get_frame once untimed to warm up, then prints the fastest of seven calls.
    // It takes the volume index as it is, since get_frame counts from 0 as well.
    const std::string script =
        "import sys, time\n"
        "import nibabel as nib\n"
        "img = nib.ecat.load(sys.argv[1])\n"
        "f = int(sys.argv[2])\n"
        "img.get_frame(f)\n"
        "best = 1e9\n"
        "for _ in range(7):\n"
        "    t = time.perf_counter(); d = img.get_frame(f); best = min(best, time.perf_counter() - t)\n"
        "print(best)\n";
    char tmpl[] = "/tmp/ecatio-bench-XXXXXX";
    // mkstemp replaces the X's in place, so tmpl has to be a writable array; from here on it holds
    // the name that is run and then removed.
    const int fd = mkstemp(tmpl);
    if (fd < 0) return -1;
    const bool written = write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
    close(fd);
    // Stays negative if the script cannot be written, started or parsed, which the caller reports
    // as not measured.
    double s = -1;
    if (written) {
        // Python's error text is discarded, so a missing nibabel shows up only as a missing
        // number.
        const std::string cmd = std::string(ECATIO_BENCH_PYTHON) + " " + std::string(tmpl) + " '" + vol.path + "' " +
                                std::to_string(vol.v) + " 2>/dev/null";
        if (FILE *p = popen(cmd.c_str(), "r")) {
            if (std::fscanf(p, "%lf", &s) != 1) s = -1;
            pclose(p);
        }
    }
    unlink(tmpl);
    return s;
}

// ---------------------------------------------------------------------------

void print_table(const Collector &c, Data &d) {
    FILE *o = table_out;
    std::fprintf(o, "\n%-52s %-34s %12s %12s %7s %7s\n", "workload", "library call", "library", "baseline", "ratio",
                 "target");
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const Pair &p = pairs[i];
        auto lib = c.best_seconds.find(std::to_string(i) + "/library");
        auto base = c.best_seconds.find(std::to_string(i) + "/baseline");
        // A ratio needs both times, so one missing side marks the whole row as failed and the
        // table goes on with the next.
        if (lib == c.best_seconds.end() || base == c.best_seconds.end()) {
            std::fprintf(o, "%-52s %-34s %12s\n", p.workload.c_str(), p.call.c_str(), "failed");
            continue;
        }
        // Baseline time over library time: 1 means equally fast, more means the library is faster.
        // A target of 0.85 lets the library take about 1.18 times as long as the baseline.
        const double ratio = base->second / lib->second;
        char l[32], b[32];
        if (p.bytes > 0) {
            // Decimal megabytes: 2,064,384 bytes in 1 ms print as 2064 MB/s.
            std::snprintf(l, sizeof l, "%.0f MB/s", p.bytes / lib->second / 1e6);
            std::snprintf(b, sizeof b, "%.0f MB/s", p.bytes / base->second / 1e6);
        } else {
            // Seconds per call divided by the number of frames: 3 ms for 60 frames print as 50.0
            // us/fr.
            std::snprintf(l, sizeof l, "%.1f us/fr", lib->second / p.per * 1e6);
            std::snprintf(b, sizeof b, "%.1f us/fr", base->second / p.per * 1e6);
        }
        // The dash stays for rows that are only reported. An absolute throughput goal takes
        // precedence over a ratio.
        char goal[32] = "-";
        if (p.goal_mbps > 0)
            std::snprintf(goal, sizeof goal, ">=%.0fGB/s", p.goal_mbps / 1000);
        else if (*p.target)
            std::snprintf(goal, sizeof goal, ">= %s", p.target);
        std::fprintf(o, "%-52s %-34s %12s %12s %7.2f %7s\n", p.workload.c_str(), p.call.c_str(), l, b, ratio, goal);
    }

    double peak = 0, output = 0;
    // Starts a separate process, as the memory already used by the benchmarks here would blur the
    // figure.
    if (measure_peak(d.large, &peak, &output)) {
        std::fprintf(o, "\npeak memory of one EcatReadVolume_FLOAT, volume %s: %.1f MB for %.1f MB of output (%.2fx)\n",
                     d.large.label.c_str(), peak, output, peak / output);
    } else {
        std::fprintf(o, "\npeak memory: not measured\n");
    }

    // The library's best time for call on vol's frame, or a negative number.
    auto best = [&](const char *call, const Volume &vol) {
        double t = -1;
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            auto lib = c.best_seconds.find(std::to_string(i) + "/library");
            if (pairs[i].call == call && pairs[i].workload.find(vol.label + ", frame") != std::string::npos &&
                lib != c.best_seconds.end())
                t = lib->second;
        }
        return t;
    };
    for (Volume *vol : {&d.small, &d.large}) {
        const double lib = best("EcatReadVolume_FLOAT", *vol);
        const double nib = nibabel_get_frame(*vol);
        // Either value can be missing, for instance when a benchmark filter left the row out or
        // nibabel is not installed; the other volume is still tried.
        if (lib <= 0 || nib <= 0) {
            std::fprintf(o, "nibabel get_frame, volume %s: not measured\n", vol->label.c_str());
            continue;
        }
        std::fprintf(o,
                     "EcatReadVolume_FLOAT vs nibabel get_frame, volume %s: %.1f ms vs %.1f ms (library %.1fx faster, "
                     "goal >= 1.5x)\n",
                     vol->label.c_str(), lib * 1e3, nib * 1e3, nib / lib);
        const double into = best("EcatReadVolumeInto_FLOAT", *vol);
        if (vol == &d.large && into > 0)
            std::fprintf(o,
                         "EcatReadVolumeInto_FLOAT (reused array) vs nibabel get_frame, volume %s: %.1f ms vs %.1f ms "
                         "(library %.1fx faster, goal >= 10x)\n",
                         vol->label.c_str(), into * 1e3, nib * 1e3, nib / into);
    }
    std::fflush(o);
}

// How EcatSinoOpen's time grows with the directory: the exponent k of
// time ~ entries^k from the smallest to the largest directory (1 for a
// linear open). The fastest of `repetitions` opens counts.
void print_sino_open_growth(const std::string &dir, int repetitions) {
    FILE *o = table_out;
    const int sizes[] = {1000, 10000, 100000};
    // Stays index for index with sizes, since the exponent is computed from the first and last
    // entries.
    double seconds[3] = {};
    for (int k = 0; k < 3; ++k) {
        const std::string path = temp_path(dir, ("wide-" + std::to_string(sizes[k]) + ".S").c_str());
        if (!wide_directory::write_file(path, sizes[k])) die("cannot write " + path);
        double best = -1;
        for (int r = 0; r < repetitions; ++r) {
            const auto t0 = std::chrono::steady_clock::now();
            uesi *u = EcatSinoOpen(path.c_str(), "r");
            // The clock is read before the handle is checked and freed, so the time covers the
            // open alone.
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (u == nullptr) die("EcatSinoOpen failed on " + path);
            EcatSinoFree(u);
            // The negative start value marks that no run has been timed yet, so the first one is
            // taken as it is.
            if (best < 0 || s < best) best = s;
        }
        unlink(path.c_str());
        seconds[k] = best;
        std::fprintf(o, "EcatSinoOpen, directory of %6d entries: %8.1f ms\n", sizes[k], best * 1e3);
    }
    // The cast avoids an integer division. Between sizes 100 times apart, a time 100 times as long
    // gives 1 and one 1,000 times as long gives 1.5.
    const double exponent = std::log(seconds[2] / seconds[0]) / std::log(static_cast<double>(sizes[2]) / sizes[0]);
    std::fprintf(o, "EcatSinoOpen open-time growth, 1 000 -> 100 000 entries: exponent %.2f (goal: about 1)\n",
                 exponent);
    std::fflush(o);
}

}  // namespace

int main(int argc, char **argv) {
    // Comes before everything else, so that the child process started by measure_peak neither
    // prepares files nor registers benchmarks.
    if (argc == 4 && std::strcmp(argv[1], "--peak-memory") == 0) return peak_memory_main(argv[2], std::atoi(argv[3]));

    Data d;
    d.dir = "bench-data";
    int repetitions = 3;
    double min_time = 0.3;
    // Collects the arguments for the benchmark library, which expects the program name first.
    // Options not handled below are passed on to it, so its own flags, such as a filter, work here
    // too.
    std::vector<char *> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        // A flag given last without its value fails the second test and falls through to the
        // benchmark library's arguments.
        if (std::strcmp(argv[i], "--data-dir") == 0 && i + 1 < argc) {
            d.dir = argv[++i];
        } else if (std::strcmp(argv[i], "--repetitions") == 0 && i + 1 < argc) {
            // atoi yields 0 for text that is not a number, which becomes one repetition.
            repetitions = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--quick") == 0) {
            // Options apply in the order given: "--quick --repetitions 5" keeps the short minimum
            // time but runs five repetitions, while the reverse order runs one.
            repetitions = 1;
            min_time = 0.05;
        } else {
            rest.push_back(argv[i]);
        }
    }
    // These strings need names of their own because rest stores pointers into them, which must
    // stay valid until Initialize has read them.
    std::string reps = "--benchmark_repetitions=" + std::to_string(repetitions);
    std::string mt = "--benchmark_min_time=" + std::to_string(min_time);
    rest.push_back(reps.data());
    rest.push_back(mt.data());
    // Repetitions of every row run in random order, so that a change in the
    // machine's load falls on a library row and its baseline alike instead
    // of on whichever ran during it.
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    if (repetitions > 1) rest.push_back(interleave.data());
    int bargc = static_cast<int>(rest.size());
    benchmark::Initialize(&bargc, rest.data());

    // Placed after Initialize, so that what it prints still reaches the terminal, and before
    // prepare, where the library is first called.
    silence_stdout();
    // The files and handles must exist before the registrations below, whose order is also the
    // order of the table's rows.
    prepare(d);
    register_volume_reads(d.small);
    // The same study stored one matrix per plane: within 1.3 times the time
    // of the positioned reads of its planes.
    register_plane_read(d.plane_series, true, "0.77");
    register_volume_reads(d.large);
    register_volume_write(d, d.small);
    register_volume_write(d, d.large);
    // The same library read as in register_volume_reads, timed once more against a baseline on
    // huge pages; the text in brackets tells the two rows apart.
    register_float_read(d.large, " (huge-page limit)", "0.90", true);
    register_into<float>(d.small, "EcatReadVolumeInto_FLOAT", EcatReadVolumeInto_FLOAT, "0.77");
    register_into<float>(d.large, "EcatReadVolumeInto_FLOAT", EcatReadVolumeInto_FLOAT, "0.77");
    // Without a target, so this row is reported but not held to a ratio.
    register_into<short>(d.large, "EcatReadVolumeInto_S16", EcatReadVolumeInto_S16, "");
    register_threads(d.threads);
    // Registered with both kinds of baseline memory, which gives one row for each.
    register_plane_read(d.planes, false);
    register_plane_read(d.planes, true);
    register_plane_read(d.large_planes, true);
    register_plane_read_s16(d.planes);
    register_plane_read_s16(d.large_planes);
    register_sino(d);
    register_open(d);

    Collector c;
    // Standard output leads to /dev/null by now, so the running report has to go to standard error
    // to be seen.
    c.SetOutputStream(&std::cerr);
    c.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&c);
    // Needs the times the run left in the collector. The growth measurements after it do their own
    // timing and do not depend on the benchmark library.
    print_table(c, d);
    print_sino_open_growth(d.dir, repetitions);
    directory_rows::print_rows(table_out, d.dir, repetitions);
    benchmark::Shutdown();
    return 0;
}
