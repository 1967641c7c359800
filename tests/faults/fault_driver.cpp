// The writer side of the fault sweep (fault_sweep.py). `fault_driver write
// SERIES PATH` runs one series of writes, telling on standard output when
// each call starts ("begin K", "begin finish") and how it ended ("written K",
// "finished 1" or "finished 0"); the sweep runs it under strace with one
// system call failed, and learns from those lines which call the failure
// fell in. `fault_driver check SERIES PATH < output` then reads the file
// without any fault and checks what the writer reported: every call reported
// written reads back as written, and a reported finish left the header whole.
// Exit status 0 when everything holds, 1 with a line per fault otherwise.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "ecatio.h"
#include "hardening/sample_files.h"

namespace {

using namespace ecatio_samples;

// Drives several kinds of ECAT writer through one common set of callbacks and later judges the
// resulting file against what the writer claimed. A factory fills a Series, main picks it by name,
// and write_series or check_series runs it. create leaves an open handle in a static variable of
// the factory, which write and finish then use, so they must run in that order within one process.
// read_back and finished reopen the path instead, because the check runs in another process where
// create was never called. Expected data is regenerated from the call number, so nothing but the
// file and the protocol lines passes between the two runs.
struct Series {
    int calls = 0;
    std::function<bool(const std::string &)> create;
    std::function<bool(int)> write;
    std::function<bool()> finish;  // false when the finishing call reports a failure
    // Call k reads back as written; the reason when it does not.
    std::function<std::string(const std::string &, int)> read_back;
    // What a reported finish must have left; the reason when it did not.
    std::function<std::string(const std::string &)> finished;
};

// The float series multiplies its values by this before writing, and read_back expects them
// without it. 1.5 is exact in a float, so the header check can compare with != rather than a
// tolerance.
constexpr float kCalibration = 1.5f;

ImageSpec volume_shape() {
    ImageSpec s;
    s.x = 16;
    s.y = 12;
    s.z = 3;
    s.t = 3;
    return s;
}

// The cast comes first so that the whole product is computed in size_t; the shape above gives 16 *
// 12 * 3 = 576.
std::size_t voxels(const ImageSpec &s) { return static_cast<std::size_t>(s.x) * s.y * s.z; }

// Volume 1 of the float series is all zero: an empty frame is ordinary.
float volume_float(std::size_t i, int v) { return v == 1 ? 0.0f : static_cast<float>(sample_value(i, v)) * 0.75f; }

// The stored 16-bit values of matrix matnum and its subheader, by the matrix layer.
std::string stored_values(const std::string &path, int matnum, std::vector<short> *out, ecat_image_subheader *sh) {
    ecat_matrix_file *m = matrix_open(path.c_str(), 1, 0);
    if (m == nullptr) return "matrix_open refuses the file";
    ecat_dir_entry e{};
    std::string why;
    if (matrix_find(m, matnum, &e) != 0) {
        why = "matrix " + std::to_string(matnum) + " is not in the directory";
    } else if (mat_read_image_subheader(m->fptr, m->mhptr, e.strtblk, sh) != 0) {
        why = "its subheader does not read";
    } else {
        // The count comes from the subheader in the file, not from the expected shape, so the
        // caller has to compare the size of the result before indexing by its own shape.
        const std::size_t n = static_cast<std::size_t>(sh->x_dimension) * sh->y_dimension * sh->z_dimension;
        std::vector<unsigned char> bytes(2 * n);
        // Blocks are 512 bytes and numbered from 1, so strtblk * 512 is the offset just past the
        // subheader block. With strtblk 3 the subheader fills bytes 1024 to 1535 and the data
        // starts at 1536.
        if (fseeko(m->fptr, static_cast<off_t>(e.strtblk) * 512, SEEK_SET) != 0 ||
            std::fread(bytes.data(), 1, bytes.size(), m->fptr) != bytes.size()) {
            why = "its data does not read";
        } else {
            out->resize(n);
            // The file holds the high byte first, so the value is put together by hand and does
            // not depend on the host's byte order: bytes 0x01 0x02 give 258, and 0xFF 0xFE give
            // -2.
            for (std::size_t i = 0; i < n; ++i) (*out)[i] = static_cast<short>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
        }
    }
    // Every path after a successful open comes through here, so the handle is released whether or
    // not a reason was found. An empty reason means success.
    matrix_close(m);
    return why;
}

std::string image_opens(const std::string &path) {
    uei *in = EcatOpen(path.c_str(), "r");
    if (in == nullptr) return "EcatOpen refuses the file";
    EcatClose(in);
    return "";
}

// The floats flag changes only what write passes in and how read_back compares; creation, finish
// and the header check are common to both variants. The handle is static so that the lambdas can
// share it without a capture, which also means one volume series at a time per process.
Series volume_series(bool floats) {
    static uei *u = nullptr;
    Series s;
    const ImageSpec shape = volume_shape();
    s.calls = shape.t;
    s.create = [shape](const std::string &path) {
        u = EcatOpen(path.c_str(), "w");
        if (u == nullptr) return false;
        describe_image(u, shape);
        std::strcpy(u->unit, "Bq/cc");
        u->calibration_factor = kCalibration;
        u->calibrated = 0;
        u->isotope_halflife = 6586.2f;
        return true;
    };
    s.write = [shape, floats](int v) {
        const std::size_t n = voxels(shape);
        if (floats) {
            std::vector<float> f(n);
            for (std::size_t i = 0; i < n; ++i) f[i] = volume_float(i, v) * kCalibration;
            // Creation left this flag at 0; it is set before the call because the values in f
            // already carry the calibration factor.
            u->calibrated = 1;
            return EcatWriteVolume_FLOAT(u, f.data(), v) == 1;
        }
        std::vector<short> d = block_padded_volume(n, v);
        return EcatWriteVolume_S16(u, d.data(), v) == 1;
    };
    s.finish = [] { return EcatClose(u) == 1; };
    s.read_back = [shape, floats](const std::string &path, int v) -> std::string {
        // The record reader has to accept the whole file before the single matrix is looked at, so
        // a matrix that is intact inside a file EcatOpen refuses still counts as a fault.
        std::string why = image_opens(path);
        if (!why.empty()) return why;
        std::vector<short> got;
        ecat_image_subheader sh{};
        // Calls count volumes from 0 while matrix numbers count frames from 1, so call 2 looks up
        // frame 3.
        why = stored_values(path, mat_numcod(v + 1, 1, 1, 0, 0), &got, &sh);
        if (!why.empty()) return why;
        if (got.size() != voxels(shape)) return "it holds " + std::to_string(got.size()) + " voxels";
        for (std::size_t i = 0; i < got.size(); ++i) {
            const double value = got[i] * static_cast<double>(sh.scale_factor);
            const double want = floats ? volume_float(i, v) : sample_value(i, v);
            // Floats went through 16-bit storage, so the scaled value may differ by up to 0.1. The
            // 16-bit series must match exactly, and there the stored integer is compared without
            // the scale factor, though the message shows the scaled value.
            if (floats ? std::fabs(value - want) > 0.1 : got[i] != sample_value(i, v))
                return "voxel " + std::to_string(i) + " is " + std::to_string(value) + ", not " + std::to_string(want);
        }
        return "";
    };
    s.finished = [](const std::string &path) -> std::string {
        ecat_matrix_file *m = matrix_open(path.c_str(), 1, 0);
        if (m == nullptr) return "matrix_open refuses the file";
        // Both fields are copied out before the close because they are reached through the handle.
        const float cf = m->mhptr->ecat_calibration_factor;
        const short units = m->mhptr->calibration_units;
        matrix_close(m);
        if (cf != kCalibration || units != 1)
            return "the main header holds calibration " + std::to_string(cf) + " in units " + std::to_string(units);
        return image_opens(path);
    };
    return s;
}

// Three image matrices through the toolbox writer on one open handle.
constexpr int kSide = 24, kPlanes = 2;

// The factory follows the same pattern as volume_series, but checks through the toolbox's own
// reader.
Series toolbox_series() {
    static ecat_matrix_file *m = nullptr;
    Series s;
    s.calls = 3;
    s.create = [](const std::string &path) {
        ecat_main_header mh = main_header(7);
        m = matrix_create(path.c_str(), 2, &mh);
        return m != nullptr;
    };
    s.write = [](int k) {
        ecat_image_subheader ih = image_subheader(kSide, kSide, kPlanes);
        std::vector<float> v(static_cast<std::size_t>(kSide) * kSide * kPlanes);
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = sample_value(i, k);
        // The writer returns the number of values it wrote, here 24 * 24 * 2 = 1152; any other
        // result leaves the call unreported as written.
        return Write_Image_Ecat7(m, &ih, v.data(), mat_numcod(k + 1, 1, 1, 0, 0)) == static_cast<int>(v.size());
    };
    s.finish = [] { return matrix_close(m) == 0; };
    s.read_back = [](const std::string &path, int k) -> std::string {
        ecat_matrix_file *in = matrix_open(path.c_str(), 1, 0);
        if (in == nullptr) return "matrix_open refuses the file";
        ecat_image_subheader ih{};
        std::vector<float> got(static_cast<std::size_t>(kSide) * kSide * kPlanes);
        const int n = Read_Image_Ecat7(in, &ih, got.data(), mat_numcod(k + 1, 1, 1, 0, 0));
        matrix_close(in);
        if (n != static_cast<int>(got.size())) return "the reader returns " + std::to_string(n);
        for (std::size_t i = 0; i < got.size(); ++i)
            if (got[i] != sample_value(i, k)) return "value " + std::to_string(i) + " is " + std::to_string(got[i]);
        return "";
    };
    // There is no expectation beyond the matrices themselves, so a reported finish adds no check
    // here.
    s.finished = [](const std::string &) { return std::string(); };
    return s;
}

// Segments of two matrices through the toolbox's segment writers on one
// open handle: 16-bit scan3D segments, or attenuation segments.
constexpr int kBins = 12, kViews = 8;
// Planes per group: group 0 is segment 0 alone, and each later group is shared equally by the
// segments +s and -s, so those entries must be even.
const std::vector<short> kGroups = {5, 4, 4};
// The order in which each matrix receives its segments. Segment -2 is not written, so group 2 gets
// only one of its halves.
const int kSegs[] = {0, 1, -1, 2};

std::size_t segment_count(int seg) {
    // One plane holds 12 * 8 = 96 values, so segment 0 has 5 * 96 = 480 and segment 1 or -1 has 4
    // * 96 / 2 = 192.
    const std::size_t per_plane = static_cast<std::size_t>(kBins) * kViews;
    return seg == 0 ? per_plane * kGroups[0] : per_plane * kGroups[static_cast<std::size_t>(std::abs(seg))] / 2;
}

std::vector<short> segment_of(int k) {
    std::vector<short> v(segment_count(kSegs[k % 4]));
    // The second argument runs through 1, 6, 11 and so on up to 36, different for each of the
    // eight calls, so that data is not requested twice under the same number.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = sample_value(i, 5 * k + 1);
    return v;
}

Series segment_series(bool atten) {
    static ecat_matrix_file *m = nullptr;
    Series s;
    // Two matrices of four segments each. The 4 in k / 4 and k % 4 is the length of kSegs, so the
    // two have to change together.
    s.calls = 8;
    s.create = [atten](const std::string &path) {
        ecat_main_header mh = main_header(atten ? 3 : 11);
        m = matrix_create(path.c_str(), 2, &mh);
        return m != nullptr;
    };
    s.write = [atten](int k) {
        // Calls 0 to 3 fill frame 1 and calls 4 to 7 frame 2; call 5, for example, is frame 2,
        // segment 1.
        const int matnum = mat_numcod(k / 4 + 1, 1, 1, 0, 0), seg = kSegs[k % 4];
        const std::vector<short> v = segment_of(k);
        if (atten) {
            ecat_attn_subheader ah = attn_subheader(kBins, kViews, kGroups);
            // Every short converts to float exactly, which is why read_back can compare these
            // values for equality.
            std::vector<float> f(v.begin(), v.end());
            return Write_Atten_Ecat7(m, &ah, f.data(), matnum, seg) == static_cast<int>(v.size());
        }
        ecat_scan3d_subheader sh = scan3d_subheader(kBins, kViews, kGroups);
        return Write_Scan3D_Ecat7_S16(m, &sh, v.data(), matnum, seg) == static_cast<int>(v.size());
    };
    s.finish = [] { return matrix_close(m) == 0; };
    s.read_back = [atten](const std::string &path, int k) -> std::string {
        const int matnum = mat_numcod(k / 4 + 1, 1, 1, 0, 0), seg = kSegs[k % 4];
        const std::vector<short> want = segment_of(k);
        ecat_matrix_file *in = matrix_open(path.c_str(), 1, 0);
        if (in == nullptr) return "matrix_open refuses the file";
        int n;
        bool same;
        if (atten) {
            ecat_attn_subheader ah{};
            std::vector<float> got(want.size());
            n = Read_Atten_Ecat7(in, &ah, got.data(), matnum, seg);
            same = std::equal(got.begin(), got.end(), want.begin());
        } else {
            ecat_scan3d_subheader sh{};
            std::vector<short> got(want.size());
            n = Read_Scan3D_Ecat7(in, &sh, got.data(), matnum, seg);
            same = got == want;
        }
        matrix_close(in);
        // The count is judged before the comparison, since after a failed read the buffer may hold
        // only its initial zeros and "the values differ" would hide the real reason.
        if (n != static_cast<int>(want.size())) return "the reader returns " + std::to_string(n);
        return same ? "" : "the values differ";
    };
    s.finished = [](const std::string &) { return std::string(); };
    return s;
}

// Two frames of five segments through the sinogram record.
SinoSpec sino_shape() {
    SinoSpec s;
    s.r = 16;
    s.a = 12;
    s.planes = {5, 4, 4};
    s.frames = 2;
    return s;
}

Series sino_series() {
    static uesi *u = nullptr;
    Series s;
    const SinoSpec shape = sino_shape();
    const std::vector<int> segs = segments_of(shape.planes);
    // Segments vary fastest: with five segments per frame, call 7 is frame 1, segment index 2.
    // write and read_back both decode k this way and must stay in step.
    s.calls = static_cast<int>(segs.size()) * shape.frames;
    s.create = [shape](const std::string &path) {
        u = open_sino_for_writing(path, shape);
        return u != nullptr;
    };
    s.write = [shape, segs](int k) {
        const int frame = k / static_cast<int>(segs.size());
        const int seg = segs[static_cast<std::size_t>(k) % segs.size()];
        std::vector<short> v = sino_segment_data(shape, seg, frame);
        return EcatWriteSino_S16(u, v.data(), seg, 0, 0, frame) == 1;
    };
    // This lambda returns true regardless of how the free went, so "finished 1" carries no
    // information for this series; what gets checked is each call that reported success.
    s.finish = [] {
        EcatSinoFree(u);
        return true;
    };
    s.read_back = [shape, segs](const std::string &path, int k) -> std::string {
        const int frame = k / static_cast<int>(segs.size());
        const int seg = segs[static_cast<std::size_t>(k) % segs.size()];
        const std::vector<short> want = sino_segment_data(shape, seg, frame);
        ecat_matrix_file *in = matrix_open(path.c_str(), 1, 0);
        if (in == nullptr) return "matrix_open refuses the file";
        ecat_scan3d_subheader sh{};
        std::vector<short> got(want.size());
        // The file is read through the toolbox rather than the sinogram record that wrote it, and
        // the zero-based frame is shifted by one for the matrix number.
        const int n = Read_Scan3D_Ecat7(in, &sh, got.data(), mat_numcod(frame + 1, 1, 1, 0, 0), seg);
        matrix_close(in);
        if (n != static_cast<int>(want.size())) return "the reader returns " + std::to_string(n);
        if (got != want) return "the values differ";
        return "";
    };
    s.finished = [](const std::string &) { return std::string(); };
    return s;
}

// An unknown name leaves *s untouched and returns false. A new name also belongs in the usage text
// in main.
bool series_named(const std::string &name, Series *s) {
    if (name == "volume")
        *s = volume_series(false);
    else if (name == "volume-float")
        *s = volume_series(true);
    else if (name == "toolbox")
        *s = toolbox_series();
    else if (name == "sino")
        *s = sino_series();
    else if (name == "scan3d")
        *s = segment_series(false);
    else if (name == "atten")
        *s = segment_series(true);
    else
        return false;
    return true;
}

// The library's messages go to standard error, so that standard output
// carries the protocol lines alone.
void to_stderr(void *, int, const char *text) { std::fputs(text, stderr); }

void say(const std::string &line) {
    std::fputs((line + "\n").c_str(), stdout);
    // Output to a pipe is buffered, so without the flush the lines would appear late and a failed
    // system call could not be placed in the right call; they would also be lost if the process
    // were killed.
    std::fflush(stdout);
}

int write_series(const Series &s, const std::string &path) {
    say("begin create");
    if (!s.create(path)) {
        say("created 0");
        // No handle exists after a failed create, so write and finish must not run. The status is
        // still 0, because a reported failure is a legitimate outcome and judging it is left to
        // the check run.
        return 0;
    }
    say("created 1");
    for (int k = 0; k < s.calls; ++k) {
        say("begin " + std::to_string(k));
        // A failed write prints nothing and does not stop the series; later calls and the finish
        // still run on the same handle, which tests how the writer carries on after an error.
        if (s.write(k)) say("written " + std::to_string(k));
    }
    say("begin finish");
    say(std::string("finished ") + (s.finish() ? "1" : "0"));
    return 0;
}

int check_series(const Series &s, const std::string &path) {
    std::set<int> written;
    bool finished = false;
    for (std::string line; std::getline(std::cin, line);) {
        // rfind with position 0 is a prefix test, and the number starts after the eight characters
        // of "written ", so "written 12" adds 12. Other lines are ignored, and the set checks a
        // repeated number once.
        if (line.rfind("written ", 0) == 0) written.insert(std::stoi(line.substr(8)));
        if (line == "finished 1") finished = true;
    }
    int faults = 0;
    // Calls that were not reported written are not examined at all, so an empty report passes with
    // status 0.
    for (int k : written) {
        const std::string why = s.read_back(path, k);
        if (!why.empty()) {
            std::printf("call %d was reported written, but %s\n", k, why.c_str());
            ++faults;
        }
    }
    if (finished) {
        const std::string why = s.finished(path);
        if (!why.empty()) {
            std::printf("the finish was reported done, but %s\n", why.c_str());
            ++faults;
        }
    }
    return faults == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    Series s;
    // argc is tested first, so argv[2] is read only when it is there. Status 2 keeps a usage error
    // apart from the 1 that check_series returns for faults.
    if (argc != 4 || !series_named(argv[2], &s)) {
        std::fprintf(stderr, "usage: fault_driver write|check volume|volume-float|toolbox|scan3d|atten|sino PATH\n");
        return 2;
    }
    EcatSetMessageSink(to_stderr, nullptr);
    if (std::strcmp(argv[1], "write") == 0) return write_series(s, argv[3]);
    if (std::strcmp(argv[1], "check") == 0) return check_series(s, argv[3]);
    return 2;
}
