// A disk that fills up part way through a series of writes. For every writer
// and every amount of room left (0, 4 KiB, 8 KiB, ... until the whole series
// fits) a child process writes the series under that file-size limit,
// calling the writer again after each failure, and reports which calls
// succeeded. Afterwards, without the limit:
//   - the file always reopens;
//   - its directory holds exactly the matrices whose calls succeeded: a
//     failed call leaves the file as it was;
//   - every volume or segment reported as written reads back as written.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ecatio.h"
#include "hardening/child_process.h"
#include "hardening/sample_files.h"
#include "support/test_support.h"

namespace {

using namespace ecatio_samples;
using ecatio_test::TempDir;

// Room grows by this much per round. 4096 bytes is less than one 6144-byte short volume, so some
// rounds run out inside a matrix rather than between two.
constexpr off_t kStep = 4096;
// Steps run from 0 to 63, so the largest room tried is 63 * 4096 = 258048 bytes. A series that
// needs more fails the final check of the test, so growing a shape may mean raising this.
constexpr int kMaxSteps = 64;

// One call of a series: the matrix it writes into, and for the segment
// writers the segment.
struct Item {
    // Compared with the matnum values found in the file's directory, so it must be the number the
    // writer really uses.
    int matnum;
    // Signed, as the toolbox series also write segment -2. It stays 0 where a call writes a whole
    // matrix or volume.
    int segment;
};

// The first three functions share an open record or handle through a static pointer set in the
// child. The parent never gets that pointer, so read_back must work from the path alone.
struct Series {
    const char *name;
    const char *file;  // the volume writers want a name ending ".v"
    // Position k names the same call everywhere: write(k) makes it, the child prints k, and
    // read_back(k) checks it.
    std::vector<Item> items;
    // In the child, before the limit: create the file and whatever the calls
    // share (a record or a handle).
    std::function<bool(const std::string &path)> create;
    // In the child, under the limit: call k; true when reported written.
    std::function<bool(int k)> write;
    // In the child, after the calls: close what create opened.
    std::function<void()> finish;
    // In the parent: item k reads back as written.
    std::function<::testing::AssertionResult(const std::string &path, int k)> read_back;
};

// ---------------------------------------------------------------------------
// Image volumes through the record.

ImageSpec volume_shape() {
    // 32 * 24 * 4 = 3072 voxels, or 6144 bytes as shorts, in each of four frames.
    ImageSpec s;
    s.x = 32;
    s.y = 24;
    s.z = 4;
    s.t = 4;
    return s;
}
// The cast comes first so that the whole product is computed in size_t.
std::size_t voxels(const ImageSpec &s) { return static_cast<std::size_t>(s.x) * s.y * s.z; }

// Steps of 0.75 give values that are not whole numbers, which is why the float volumes are
// compared with a tolerance of 0.1 and the short ones exactly.
float volume_float(std::size_t i, int v) { return static_cast<float>(sample_value(i, v)) * 0.75f; }

Series volume_series(bool floats) {
    // One pointer serves both the float and the short series. That works because each child runs a
    // single series and calls create before any write.
    static uei *u = nullptr;
    Series s;
    s.name = floats ? "EcatWriteVolume_FLOAT" : "EcatWriteVolume_S16";
    s.file = "sweep.v";
    const ImageSpec shape = volume_shape();
    // Volume v becomes frame v + 1, each a matrix of its own, so a failed call must leave that
    // frame out of the directory.
    for (int v = 0; v < shape.t; ++v) s.items.push_back({mat_numcod(v + 1, 1, 1, 0, 0), 0});
    s.create = [shape](const std::string &path) {
        u = EcatOpen(path.c_str(), "w");
        if (u != nullptr) describe_image(u, shape);
        return u != nullptr;
    };
    s.write = [shape, floats](int v) {
        const std::size_t n = voxels(shape);
        if (floats) {
            std::vector<float> f(n);
            for (std::size_t i = 0; i < n; ++i) f[i] = volume_float(i, v);
            // Only a return of exactly 1 counts as written. Anything else makes the test expect
            // the frame to be absent.
            return EcatWriteVolume_FLOAT(u, f.data(), v) == 1;
        }
        std::vector<short> d = block_padded_volume(n, v);
        return EcatWriteVolume_S16(u, d.data(), v) == 1;
    };
    s.finish = [] { EcatClose(u); };
    s.read_back = [shape, floats](const std::string &path, int v) -> ::testing::AssertionResult {
        // Opens the file afresh for each item, so the check sees what is on disk and nothing the
        // writer held in memory.
        uei *in = EcatOpen(path.c_str(), "r");
        if (in == nullptr) return ::testing::AssertionFailure() << "EcatOpen refuses the file";
        // Volumes are numbered in frame order: frame v + 1 comes after every
        // lower frame that reached the file.
        int index = -1, lower = 0;
        for (int i = 0; i < in->size.t; ++i) {
            // Here 0 only marks the frame as found; the real index replaces it after the loop.
            if (in->rawlist[i] == v + 1) index = 0;
            if (in->rawlist[i] < v + 1) ++lower;
        }
        // If call 1 failed and frames 1, 3 and 4 are in the file, then v = 2 looks for frame 3,
        // finds one lower frame and reads volume 1. Using v itself would read frame 4.
        if (index == 0) index = lower;
        ::testing::AssertionResult r = ::testing::AssertionSuccess();
        const std::size_t n = voxels(shape);
        if (index < 0) {
            r = ::testing::AssertionFailure() << "frame " << v + 1 << " is not in the file";
        } else if (floats) {
            float *got = EcatReadVolume_FLOAT(in, index);
            if (got == nullptr) r = ::testing::AssertionFailure() << "volume does not read";
            // The loop stops at the first mismatch because r turns false, and a null buffer skips
            // it, leaving the earlier failure message in place.
            for (std::size_t i = 0; got != nullptr && i < n && r; ++i)
                if (std::fabs(got[i] - volume_float(i, v)) > 0.1f)
                    r = ::testing::AssertionFailure() << "voxel " << i << ": " << got[i];
            // The buffer belongs to the caller. After a failed read it is null, which free
            // accepts.
            std::free(got);
        } else {
            short *got = EcatReadVolume_S16(in, index);
            if (got == nullptr) r = ::testing::AssertionFailure() << "volume does not read";
            for (std::size_t i = 0; got != nullptr && i < n && r; ++i)
                if (got[i] != sample_value(i, v)) r = ::testing::AssertionFailure() << "voxel " << i << ": " << got[i];
            std::free(got);
        }
        // Every outcome after a successful open comes through here, so failures are kept in r
        // instead of being returned early.
        EcatClose(in);
        return r;
    };
    return s;
}

// ---------------------------------------------------------------------------
// Sinogram segments through the record (one matrix: the record reader takes
// single-frame files only).

SinoSpec sino_shape(bool floats) {
    SinoSpec s;
    s.r = 32;
    s.a = 24;
    // The entries add up to 28 planes of 32 * 24 = 768 values.
    s.planes = {8, 6, 6, 4, 4};
    s.frames = 1;
    s.floats = floats;
    return s;
}

Series sino_series(bool floats) {
    static uesi *u = nullptr;
    Series s;
    s.name = floats ? "EcatWriteSino_FLOAT" : "EcatWriteSino_S16";
    s.file = "sweep.s";
    const SinoSpec shape = sino_shape(floats);
    // All segments go into the same matrix. The directory must therefore hold that one matrix as
    // soon as any call succeeds, and nothing if none does.
    for (int seg : segments_of(shape.planes)) s.items.push_back({mat_numcod(1, 1, 1, 0, 0), seg});
    s.create = [shape](const std::string &path) {
        u = open_sino_for_writing(path, shape);
        return u != nullptr;
    };
    // The list is copied into the lambda because s is a local that is gone when the lambda runs.
    // The items must be filled in before this line.
    s.write = [shape, floats, items = s.items](int k) {
        const int seg = items[k].segment;
        // Both variants start from the same shorts, so read_back can derive the expected values
        // again without anything passed from the child.
        std::vector<short> v = sino_segment_data(shape, seg, 0);
        if (floats) {
            std::vector<float> f(v.begin(), v.end());
            return EcatWriteSino_FLOAT(u, f.data(), seg, 0, 0, 0) == 1;
        }
        return EcatWriteSino_S16(u, v.data(), seg, 0, 0, 0) == 1;
    };
    s.finish = [] { EcatSinoFree(u); };
    s.read_back = [shape, floats, items = s.items](const std::string &path, int k) -> ::testing::AssertionResult {
        uesi *in = EcatSinoOpen(path.c_str(), "r");
        if (in == nullptr) return ::testing::AssertionFailure() << "EcatSinoOpen refuses the file";
        const int seg = items[k].segment;
        const std::vector<short> want = sino_segment_data(shape, seg, 0);
        ::testing::AssertionResult r = ::testing::AssertionSuccess();
        // Exact comparison is right for floats here: every short converts to float without
        // rounding.
        if (floats) {
            float *got = EcatSinoRead_FLOAT(in, seg, 0, 1, 1);
            if (got == nullptr) r = ::testing::AssertionFailure() << "segment does not read";
            for (std::size_t i = 0; got != nullptr && i < want.size() && r; ++i)
                if (got[i] != want[i]) r = ::testing::AssertionFailure() << "value " << i << ": " << got[i];
            std::free(got);
        } else {
            short *got = EcatSinoRead_S16(in, seg, 0, 1, 1);
            if (got == nullptr) r = ::testing::AssertionFailure() << "segment does not read";
            for (std::size_t i = 0; got != nullptr && i < want.size() && r; ++i)
                if (got[i] != want[i]) r = ::testing::AssertionFailure() << "value " << i << ": " << got[i];
            std::free(got);
        }
        EcatSinoClose(in);
        return r;
    };
    return s;
}

// ---------------------------------------------------------------------------
// Toolbox writers on a handle the child holds open through the series.

struct Geometry {
    // One plane holds 32 * 24 = 768 values, and the 18 planes make 13824 values for a whole
    // matrix.
    int r = 32, a = 24;
    std::vector<short> planes{8, 6, 4};
    std::size_t total() const {
        std::size_t t = 0;
        for (short p : planes) t += static_cast<std::size_t>(r) * a * p;
        return t;
    }
    // A nonzero entry of planes covers segments +n and -n together, so each gets half: 6144 values
    // for segment 0, 768 * 6 / 2 = 2304 for 1 and 768 * 4 / 2 = 1536 for -2. The entries after the
    // first must be even, and the segment's absolute value must be below planes.size().
    std::size_t count(int segment) const {
        if (segment == 0) return static_cast<std::size_t>(r) * a * planes[0];
        return static_cast<std::size_t>(r) * a * planes[static_cast<std::size_t>(std::abs(segment))] / 2;
    }
};

ecat_scan3d_subheader scan3d(const Geometry &g) { return scan3d_subheader(g.r, g.a, g.planes); }

// The values of call k: distinct per call.
std::vector<short> values(std::size_t n, int k) {
    std::vector<short> v(n);
    // Element i depends on i and k but not on n, so a short run equals the start of a longer one
    // for the same call. The expected values of the whole-matrix writers rely on this.
    for (std::size_t i = 0; i < n; ++i) v[i] = sample_value(i, 7 * k + 3);
    return v;
}

template <typename T>
std::vector<T> as(const std::vector<short> &v) {
    return std::vector<T>(v.begin(), v.end());
}

// The Full tools write all segments of a matrix in one call, while the plain scan and attenuation
// tools write one segment per call.
enum class Tool { Scan3dS16, Scan3dFloat, FullScan3dS16, FullScan3dFloat, Atten, FullAtten, Image };

// Decides both how the calls are laid out and how many values each one stores, so a new
// per-segment tool must be added here too.
bool segment_writer(Tool t) { return t == Tool::Scan3dS16 || t == Tool::Scan3dFloat || t == Tool::Atten; }

constexpr int kImageSide = 40;
constexpr int kImagePlanes = 3;

Series toolbox_series(const char *name, Tool tool) {
    // Shared by every toolbox series; each child sets it in create before its first write.
    static ecat_matrix_file *m = nullptr;
    Series s;
    s.name = name;
    s.file = "sweep.v";
    const Geometry g;
    // Six calls, three segments for matrix 1 and then three for matrix 2. Segments 0, 1 and -2
    // touch each plane group and both signs, and the limit can strike between segments of one
    // matrix as well as between matrices.
    if (segment_writer(tool)) {
        for (int mat = 1; mat <= 2; ++mat)
            for (int seg : {0, 1, -2}) s.items.push_back({mat_numcod(mat, 1, 1, 0, 0), seg});
    } else {
        for (int mat = 1; mat <= 3; ++mat) s.items.push_back({mat_numcod(mat, 1, 1, 0, 0), 0});
    }
    // The type must suit the tool, since it goes into the main header the file is created with.
    // The two short scan writers fall through to 11.
    const short file_type = tool == Tool::Image                                          ? 7
                            : tool == Tool::Atten || tool == Tool::FullAtten             ? 3
                            : tool == Tool::Scan3dFloat || tool == Tool::FullScan3dFloat ? 14
                                                                                         : 11;
    s.create = [file_type](const std::string &path) {
        ecat_main_header mh = main_header(file_type);
        m = matrix_create(path.c_str(), 2, &mh);
        return m != nullptr;
    };
    // What call k stores, in the order the reader hands it out.
    auto expected = [g, tool](int k, int segment) {
        if (tool == Tool::Image) return values(static_cast<std::size_t>(kImageSide) * kImageSide * kImagePlanes, k);
        if (segment_writer(tool)) return values(g.count(segment), k);
        std::vector<short> all = values(g.total(), k);
        // Segment 0 comes first in the whole matrix.
        all.resize(g.count(0));
        // Cuts 13824 values to the first 6144. Only segment 0 of a whole-matrix write is read
        // back, as those items carry segment 0.
        return all;
    };
    s.write = [g, tool, items = s.items](int k) {
        const Item it = items[k];
        // Subheaders are built anew for each call, so nothing a writer changes in one can reach
        // the next call.
        ecat_scan3d_subheader sh = scan3d(g);
        ecat_attn_subheader ah = attn_subheader(g.r, g.a, g.planes);
        switch (tool) {
            case Tool::Scan3dS16: {
                std::vector<short> v = values(g.count(it.segment), k);
                // Success is the full number of values, 6144 for segment 0; a smaller count or an
                // error code counts as a failed call.
                return Write_Scan3D_Ecat7_S16(m, &sh, v.data(), it.matnum, it.segment) == static_cast<int>(v.size());
            }
            case Tool::Scan3dFloat: {
                std::vector<float> v = as<float>(values(g.count(it.segment), k));
                return Write_Scan3D_Ecat7_FLOAT(m, &sh, v.data(), it.matnum, it.segment) == static_cast<int>(v.size());
            }
            case Tool::FullScan3dS16: {
                std::vector<short> v = values(g.total(), k);
                return Write_Full_Scan3D_Ecat7_S16(m, &sh, v.data(), it.matnum) == static_cast<int>(v.size());
            }
            case Tool::FullScan3dFloat: {
                std::vector<float> v = as<float>(values(g.total(), k));
                return Write_Full_Scan3D_Ecat7_FLOAT(m, &sh, v.data(), it.matnum) == static_cast<int>(v.size());
            }
            case Tool::Atten: {
                std::vector<float> v = as<float>(values(g.count(it.segment), k));
                return Write_Atten_Ecat7(m, &ah, v.data(), it.matnum, it.segment) == static_cast<int>(v.size());
            }
            case Tool::FullAtten: {
                std::vector<float> v = as<float>(values(g.total(), k));
                return Write_Full_Atten_Ecat7(m, &ah, v.data(), it.matnum) == static_cast<int>(v.size());
            }
            case Tool::Image: {
                ecat_image_subheader ih = image_subheader(kImageSide, kImageSide, kImagePlanes);
                std::vector<float> v = as<float>(
                    values(static_cast<std::size_t>(kImageSide) * kImageSide * kImagePlanes, k));
                return Write_Image_Ecat7(m, &ih, v.data(), it.matnum) == static_cast<int>(v.size());
            }
        }
        // Reached only if a tool has no case above, which then counts as never written and fails
        // the sweep.
        return false;
    };
    s.finish = [] { matrix_close(m); };
    // Copies expected and the items, since both are locals of this function. The reader is chosen
    // by tool, and whole-matrix writers share it with their segment counterparts.
    s.read_back = [tool, expected, items = s.items](const std::string &path, int k) -> ::testing::AssertionResult {
        ecat_matrix_file *in = matrix_open(path.c_str(), 1, 0);
        if (in == nullptr) return ::testing::AssertionFailure() << "matrix_open refuses the file";
        const Item it = items[k];
        const std::vector<short> want = expected(k, it.segment);
        const int n = static_cast<int>(want.size());
        bool same = false;
        int got_n = -1;
        if (tool == Tool::Scan3dS16 || tool == Tool::FullScan3dS16) {
            ecat_scan3d_subheader sh{};
            std::vector<short> got(want.size());
            got_n = Read_Scan3D_Ecat7(in, &sh, got.data(), it.matnum, it.segment);
            same = got == want;
        } else if (tool == Tool::Scan3dFloat || tool == Tool::FullScan3dFloat) {
            ecat_scan3d_subheader sh{};
            std::vector<float> got(want.size());
            got_n = Read_Scan3D_Ecat7_FLOAT(in, &sh, got.data(), it.matnum, it.segment);
            same = got == as<float>(want);
        } else if (tool == Tool::Image) {
            ecat_image_subheader ih{};
            std::vector<float> got(want.size());
            got_n = Read_Image_Ecat7(in, &ih, got.data(), it.matnum);
            same = got == as<float>(want);
        } else {
            ecat_attn_subheader ah{};
            std::vector<float> got(want.size());
            got_n = Read_Atten_Ecat7(in, &ah, got.data(), it.matnum, it.segment);
            same = got == as<float>(want);
        }
        matrix_close(in);
        // The count is reported ahead of the values, because after a failed or short read the
        // buffer's contents say little.
        if (got_n != n) return ::testing::AssertionFailure() << "reader returned " << got_n << ", not " << n;
        if (!same) return ::testing::AssertionFailure() << "values differ";
        return ::testing::AssertionSuccess();
    };
    return s;
}

std::vector<Series> all_series() {
    // Each name becomes part of a test name, so it must be unique and use only letters, digits and
    // underscores, as GoogleTest requires.
    return {volume_series(false),
            volume_series(true),
            sino_series(false),
            sino_series(true),
            toolbox_series("Write_Scan3D_Ecat7_S16", Tool::Scan3dS16),
            toolbox_series("Write_Scan3D_Ecat7_FLOAT", Tool::Scan3dFloat),
            toolbox_series("Write_Full_Scan3D_Ecat7_S16", Tool::FullScan3dS16),
            toolbox_series("Write_Full_Scan3D_Ecat7_FLOAT", Tool::FullScan3dFloat),
            toolbox_series("Write_Atten_Ecat7", Tool::Atten),
            toolbox_series("Write_Full_Atten_Ecat7", Tool::FullAtten),
            toolbox_series("Write_Image_Ecat7", Tool::Image)};
}

// Sets *opened so that the caller can tell a file that does not open from one with an empty
// directory, as both return an empty set.
std::set<int> directory_of(const std::string &path, bool *opened) {
    std::set<int> out;
    ecat_matrix_file *m = matrix_open(path.c_str(), 1, 0);
    *opened = m != nullptr;
    if (m == nullptr) return out;
    for (ecat_dir_node *n = m->dirlist->first; n != nullptr; n = n->next) out.insert(n->matnum);
    matrix_close(m);
    return out;
}

class DiskFullSweep : public testing::TestWithParam<Series> {};

TEST_P(DiskFullSweep, ReportedWritesSurviveAndFailedOnesLeaveNoTrace) {
    const Series &s = GetParam();
    TempDir dir;
    const std::string path = dir.file(s.file);
    bool all_written = false;
    // Stops at the first amount of room in which every call succeeds; more room would only repeat
    // that case.
    for (int step = 0; step < kMaxSteps && !all_written; ++step) {
        const off_t room = step * kStep;
        SCOPED_TRACE(std::string(s.name) + ", " + std::to_string(room) + " bytes of room");
        // Each round starts without a file, so matrices from the round before cannot pass for this
        // one's.
        std::remove(path.c_str());
        auto r = ecatio_child::run([&] {
            if (!s.create(path)) return 2;
            // The limit is measured from the size after create, so room 0 allows no growth at all.
            // Statuses 2 and 3 tell a failed create from a failed limit.
            if (!ecatio_child::limit_file_size(ecatio_child::size_of(path) + room)) return 3;
            // Goes on after a failure, since a later, smaller call may still fit. The newline
            // printed first puts the report at the start of a line even if the library left one
            // unfinished.
            for (std::size_t k = 0; k < s.items.size(); ++k)
                if (s.write(static_cast<int>(k))) std::printf("\nwritten %zu\n", k);
            // Closing happens under the limit too, and before the parent opens the file.
            s.finish();
            return 0;
        });
        ASSERT_TRUE(r.exited && r.status == 0)
            << "child " << (r.exited ? "exited " : "killed by signal ") << (r.exited ? r.status : r.signal) << "\n"
            << r.output;
        // Call numbers, not matrix numbers: the line "written 3" loses its first 8 characters and
        // gives 3. Other output from the library is passed over.
        std::set<int> written;
        std::istringstream lines(r.output);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("written ", 0) == 0) written.insert(std::stoi(line.substr(8)));
        all_written = written.size() == s.items.size();

        bool opened = false;
        const std::set<int> present = directory_of(path, &opened);
        ASSERT_TRUE(opened) << "the file no longer opens\n" << r.output;
        // Several calls can share a matrix, and the set merges them. For Write_Scan3D_Ecat7_S16,
        // calls 0, 2 and 3 succeeding means matrices 1 and 2 are expected. With no successful call
        // the directory must be empty.
        std::set<int> want_present;
        for (int k : written) want_present.insert(s.items[static_cast<std::size_t>(k)].matnum);
        EXPECT_EQ(present, want_present) << "the directory holds other matrices than the calls wrote\n" << r.output;
        for (int k : written) EXPECT_TRUE(s.read_back(path, k)) << "call " << k << "\n" << r.output;
    }
    // Without this, a writer that fails every call would pass, because an empty directory matches
    // an empty list of writes.
    EXPECT_TRUE(all_written) << "the series never fitted";
}

INSTANTIATE_TEST_SUITE_P(Writers, DiskFullSweep, testing::ValuesIn(all_series()),
                         [](const testing::TestParamInfo<Series> &i) { return std::string(i.param.name); });

}  // namespace
