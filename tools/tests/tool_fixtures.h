// Running the `ecat` program from tests, and ECAT files made for them
// through the library's public API.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ecatio.h"
#include "support/ecat_files.h"
#include "support/test_support.h"

namespace ecat_tool_test {

struct ToolRun {
    int status = -1;  // exit status
    std::string out, err;
};

using ecatio_test::shell_quote;

// Runs ecat with the arguments; stdin is closed, stdout and stderr captured.
inline ToolRun run_ecat(const std::vector<std::string> &args) {
    ecatio_test::TempDir tmp;
    std::string cmd = shell_quote(ECAT_TOOL_PATH);
    for (const auto &a : args) cmd += " " + shell_quote(a);
    cmd += " </dev/null >" + shell_quote(tmp.file("out")) + " 2>" + shell_quote(tmp.file("err"));
    ToolRun r;
    const int rc = std::system(cmd.c_str());
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    auto text = [](const std::string &p) {
        auto b = ecatio_test::read_bytes(p);
        return std::string(b.begin(), b.end());
    };
    r.out = text(tmp.file("out"));
    r.err = text(tmp.file("err"));
    return r;
}

inline int count_lines(const std::string &s) {
    int n = 0;
    for (char c : s) n += c == '\n';
    return n;
}

// A PetVolume file of nx x ny x nz voxels with one frame per entry of
// frames, written in that order, so the directory need not be in frame
// order. Frame f, voxel i holds value_of(f, i); frame f starts at f minutes
// and lasts a minute, the last frame listed two.
inline float fixture_value(int frame, int i) { return static_cast<float>(frame * 1000 + (i * 7) % 101) - 30.0f; }

inline void write_image_fixture(const std::string &path, int nx, int ny, int nz, const std::vector<int> &frames,
                                float vx = 2.0f, float vy = 2.0f, float vz = 3.0f) {
    uei *u = EcatOpen(path.c_str(), "w");
    ASSERT_NE(u, nullptr);
    const int t = static_cast<int>(frames.size());
    u->size = {nx, ny, nz, t};
    u->voxelsize = {vx, vy, vz, 1.0f};
    u->rawlist = static_cast<int *>(std::calloc(t, sizeof(int)));
    u->sortlist = static_cast<int *>(std::calloc(t, sizeof(int)));
    u->scale = static_cast<float *>(std::calloc(t, sizeof(float)));
    u->time.start = static_cast<int *>(std::calloc(t, sizeof(int)));
    u->time.duration = static_cast<int *>(std::calloc(t, sizeof(int)));
    std::strcpy(u->unit, "ECAT counts/sec");
    std::strcpy(u->radiopharmaceutical, "FDG");
    u->calibration_factor = 1.0f;
    for (int i = 0; i < t; ++i) {
        u->rawlist[i] = frames[i];
        u->time.start[i] = frames[i] * 60000;
        u->time.duration[i] = i + 1 == t ? 120000 : 60000;
    }
    // sortlist: positions in ascending frame order.
    for (int v = 0; v < t; ++v) {
        int rank = 0;
        for (int i = 0; i < t; ++i) rank += frames[i] < frames[v];
        u->sortlist[rank] = v;
    }
    const std::size_t n = static_cast<std::size_t>(nx) * ny * nz;
    std::vector<float> data(n);
    for (int pos = 0; pos < t; ++pos) {
        int v = 0;
        while (u->sortlist[v] != pos) ++v;
        for (std::size_t i = 0; i < n; ++i) data[i] = fixture_value(frames[pos], static_cast<int>(i));
        ASSERT_EQ(EcatWriteVolume_FLOAT(u, data.data(), v), 1);
    }
    ASSERT_EQ(EcatClose(u), 1);
}

// A one-frame label map: 16-bit values stored with a scale factor of 1,
// which the library reads as labels.
inline void write_label_fixture(const std::string &path, int nx, int ny, int nz) {
    uei *u = EcatOpen(path.c_str(), "w");
    ASSERT_NE(u, nullptr);
    u->size = {nx, ny, nz, 1};
    u->voxelsize = {2.0f, 2.0f, 2.0f, 1.0f};
    ecat_files::set_volume_lists(u, {1.0f});
    std::strcpy(u->unit, "Labels");
    std::vector<short> labels(static_cast<std::size_t>(nx) * ny * nz);
    for (std::size_t i = 0; i < labels.size(); ++i) labels[i] = static_cast<short>(i % 5);
    ASSERT_EQ(EcatWriteVolume_S16(u, labels.data(), 0), 1);
    ASSERT_EQ(EcatClose(u), 1);
}

// The names in a folder, dot files included.
inline std::vector<std::string> folder_names(const std::string &dir) {
    std::string listing = ecatio_test::run_command("ls -A " + shell_quote(dir));
    std::vector<std::string> names;
    std::size_t pos = 0;
    while (pos < listing.size()) {
        const std::size_t end = listing.find('\n', pos);
        names.push_back(listing.substr(pos, end - pos));
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return names;
}

// Geometry of the sinogram fixture: 6 bins, 4 angles, planes 5 | 3+3 | 1+1.
constexpr int sino_bins = 6, sino_angles = 4;
inline const std::vector<short> &sino_planes() {
    static const std::vector<short> z = {5, 6, 2};
    return z;
}
inline const std::vector<int> &sino_segments() {
    static const std::vector<int> s = {0, 1, -1, 2, -2};
    return s;
}
inline int sino_segment_values(int seg) {
    const int k = seg < 0 ? -seg : seg;
    const int n = sino_bins * sino_angles * sino_planes()[k];
    return k == 0 ? n : n / 2;
}
inline short sino_value(int frame0, int seg, int i) {
    return static_cast<short>(frame0 * 500 + (seg + 2) * 60 + i % 53);
}

// A Short3dSinogram file (Float3dSinogram with floats) of `frames` frames,
// written segment by segment.
inline void write_sinogram_fixture(const std::string &path, int frames, int storage_order = 1, bool floats = false) {
    uesi *u = EcatSinoOpen(path.c_str(), "w");
    ASSERT_NE(u, nullptr);
    u->num_planes = 5;
    u->num_frames = static_cast<short>(frames);
    u->num_gates = 1;
    u->system_type = 962;
    std::strcpy(u->radiopharmaceutical, "FDG");
    std::strcpy(u->isotope_name, "F-18");
    ecat_files::set_sino_geometry(u, sino_bins, sino_angles, sino_planes());
    u->storage_order = static_cast<short>(storage_order);
    u->axial_compression = 3;
    u->ring_difference = 2;
    for (int f = 0; f < frames; ++f) {
        scan3DSub *node = ecat_files::append_sino_node(u);
        ASSERT_NE(node, nullptr);
        node->frame_start_time = f * 30000;
        node->frame_duration = 30000;
        node->prompts = 1000 + f;
        node->delayed = 10 + f;
    }
    for (int f = 0; f < frames; ++f)
        for (int seg : sino_segments()) {
            std::vector<short> data(sino_segment_values(seg));
            for (std::size_t i = 0; i < data.size(); ++i) data[i] = sino_value(f, seg, static_cast<int>(i));
            if (floats) {
                // A quarter step keeps the values apart from their 16-bit cousins.
                std::vector<float> fl(data.begin(), data.end());
                for (float &x : fl) x += 0.25f;
                ASSERT_EQ(EcatWriteSino_FLOAT(u, fl.data(), seg, 0, 0, f), 1);
            } else {
                ASSERT_EQ(EcatWriteSino_S16(u, data.data(), seg, 0, 0, f), 1);
            }
        }
    EcatSinoFree(u);
}

// The scanner file that nibabel ships, or a skip (a failure in CI).
#define ECAT_TOOL_TINYPET(var)                           \
    ECATIO_REQUIRE_NIBABEL();                            \
    const std::string var = ecatio_test::tinypet_path(); \
    if (var.empty()) ECATIO_PEER_MISSING("nibabel's tinypet.v is missing")

}  // namespace ecat_tool_test
