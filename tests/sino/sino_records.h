// uesi records filled by hand, the way a caller prepares one for writing.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ecatio.h"
#include "support/ecat_files.h"
#include "support/test_support.h"

namespace sino_test {

using ecat_files::append_sino_node;
using ecat_files::set_sino_geometry;

inline scan3DSub *node_at(uesi *u, int position) {
    scan3DSub *n = u->scan3DSub_first;
    for (int i = 0; i < position && n != nullptr; ++i) n = n->next;
    return n;
}

// A record of mode "w" with its file created, the given geometry and
// `nodes` nodes whose frame_start_time is 1000 x position + 1.
inline uesi *open_for_writing(const std::string &path, short r, short a, std::initializer_list<short> planes,
                              int nodes) {
    uesi *u = EcatSinoOpen(path.c_str(), "w");
    if (u == nullptr) return nullptr;
    set_sino_geometry(u, r, a, planes);
    u->num_frames = 1;
    u->num_gates = 1;
    for (int i = 0; i < nodes; ++i) append_sino_node(u)->frame_start_time = 1000 * i + 1;
    return u;
}

// EcatSinoFree reports every node it releases; tests that do not look at
// those lines keep them off the test log.
inline void free_quietly(uesi *u) {
    ecatio_test::capture_stdout([&] { EcatSinoFree(u); });
}

// Values of segment s for geometry R x A x planes, as the layout counts them.
inline std::size_t segment_values(const uesi &u, int s) {
    const int k = s < 0 ? -s : s;
    const std::size_t n = static_cast<std::size_t>(u.num_r_elements) * u.num_angles * u.num_z_elements[k];
    return s == 0 ? n : n / 2;
}

// Segment numbers of a plane list in storage order: 0, +1, -1, +2, -2, ...
inline std::vector<int> segments_of(const uesi &u) {
    std::vector<int> s{0};
    for (int k = 1; k < 64 && u.num_z_elements[k] >= 1; ++k) {
        s.push_back(k);
        s.push_back(-k);
    }
    return s;
}

}  // namespace sino_test
