/*
 * Turns a volume's geometry into an index-to-world matrix and reads anatomical letters back out of
 * it. The axis flips end up as signs on the matrix diagonal, so the letters depend on the matrix
 * alone and need no orientation code.
 */
#include "orientation.h"

#include <cmath>

namespace ecat_tool {

void reversed_axes(int code, bool reversed[3]) {
    // Codes outside 0 to 7 flip nothing; among the known ones the low bit marks head first, which
    // adds x.
    const bool known = code >= 0 && code <= 7;
    const bool head_first = known && (code & 1) != 0;
    reversed[0] = head_first;
    reversed[1] = reversed[2] = known;
}

VoxelToWorld voxel_to_world(const VolumeGeometry &g, OrientationRule rule) {
    VoxelToWorld m{};
    if (rule == OrientationRule::patient) reversed_axes(g.code, m.reversed);
    for (int a = 0; a < 3; ++a) {
        // For 4 voxels of zoom 2 the centre is 1.5, so without an offset positions run from -3 to
        // 3, or 3 to -3 when reversed.
        const double centre = (g.size[a] - 1) / 2.0;
        const double offset = rule == OrientationRule::patient ? g.offset[a] : 0.0;
        // nibabel: world = zoom * (index - centre) + offset, where its index
        // is n - 1 - ours on a reversed axis.
        if (m.reversed[a]) {
            m.affine[a][a] = -g.zoom[a];
            m.affine[a][3] = g.zoom[a] * centre + offset;
        } else {
            m.affine[a][a] = g.zoom[a];
            m.affine[a][3] = -g.zoom[a] * centre + offset;
        }
    }
    m.affine[3][3] = 1.0;
    return m;
}

std::string orientation_name(int code) {
    static const char *const names[] = {"feet first prone",           "head first prone",
                                        "feet first supine",          "head first supine",
                                        "feet first decubitus right", "head first decubitus right",
                                        "feet first decubitus left",  "head first decubitus left"};
    return code >= 0 && code <= 7 ? names[code] : "unknown";
}

char axis_letter(const VoxelToWorld &m, int axis, bool towards) {
    int dominant = 0;
    for (int w = 1; w < 3; ++w)
        if (std::fabs(m.affine[w][axis]) > std::fabs(m.affine[dominant][axis])) dominant = w;
    // Asking for the shrinking direction inverts the sign test: -2 on x gives L towards and R
    // away.
    const bool positive = (m.affine[dominant][axis] > 0) == towards;
    static const char plus[] = "RAS", minus[] = "LPI";
    return positive ? plus[dominant] : minus[dominant];
}

EdgeLetters edge_letters(const VoxelToWorld &m, int across, int down) {
    return {axis_letter(m, across, false), axis_letter(m, across, true), axis_letter(m, down, false),
            axis_letter(m, down, true)};
}

}  // namespace ecat_tool
