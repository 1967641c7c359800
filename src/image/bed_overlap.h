// Multi-bed volumes: how many planes consecutive beds share, and the weight a
// plane of one bed gets where beds overlap.
#pragma once

#include <climits>
#include <cmath>

namespace ecatio {

struct PlaneOverlap {
    bool finite;  // false when plane_separation is 0 (or the header is garbage)
    int planes;   // truncated toward zero; clamped to int for printing when huge
};

// P - |bed step| / plane_separation + 0.5, truncated toward zero: the planes
// per bed minus the bed step in planes, rounded half up.
inline PlaneOverlap plane_overlap(int num_planes, float bed_position0, float plane_separation) {
    double s = bed_position0 > 0.0f ? 1.0 : -1.0;
    double o = num_planes - s * static_cast<double>(bed_position0) / static_cast<double>(plane_separation) + 0.5;
    if (std::isnan(o)) return {false, INT_MIN};
    if (std::isinf(o)) return {false, o > 0 ? INT_MAX : INT_MIN};
    o = std::trunc(o);
    if (o > INT_MAX) return {true, INT_MAX};
    if (o < INT_MIN) return {true, INT_MIN};
    return {true, static_cast<int>(o)};
}

inline bool overlap_in_range(PlaneOverlap o, int num_planes) {
    return o.finite && o.planes >= 0 && o.planes <= num_planes;
}

// Weight of plane j (0-based) of the bed read at step i of beds 0..last: the
// first O planes of every later bed ramp up, the last O planes of every
// earlier bed ramp down, so two overlapping planes add to 1.
inline float bed_plane_weight(int i, int j, int last, int num_planes, int overlap) {
    if (i >= 1 && j < overlap) return static_cast<float>(j + 1) / static_cast<float>(overlap + 1);
    if (i < last && j >= num_planes - overlap)
        return static_cast<float>(num_planes - j) / static_cast<float>(overlap + 1);
    return 1.0f;
}

}  // namespace ecatio
