// The letters a picture's edges get from the voxel-to-world mapping, for the
// three panels `view` draws in stored order.
#include <gtest/gtest.h>

#include <string>

#include "orientation.h"

using namespace ecat_tool;

namespace {

// left, right, top, bottom of transverse (x, y), coronal (x, plane) and
// sagittal (y, plane) panels.
std::string panel_letters(const VoxelToWorld &m) {
    std::string s;
    for (const auto &axes : {std::pair<int, int>{0, 1}, {0, 2}, {1, 2}}) {
        const EdgeLetters e = edge_letters(m, axes.first, axes.second);
        s += std::string{e.left, e.right, e.top, e.bottom} + " ";
    }
    return s;
}

}  // namespace

TEST(Orientation, PanelLettersFollowTheMapping) {
    struct Case {
        int code;
        OrientationRule rule;
        const char *letters;
    };
    const Case cases[] = {
        // Head first: x, y and planes reversed; the transverse panel is seen
        // from the feet, the patient's right on the left.
        {3, OrientationRule::patient, "RLAP RLSI APSI "},
        {1, OrientationRule::patient, "RLAP RLSI APSI "},
        // Feet first: y and planes reversed, x as stored.
        {0, OrientationRule::patient, "LRAP LRSI APSI "},
        {6, OrientationRule::patient, "LRAP LRSI APSI "},
        // Unknown codes: nothing reversed.
        {8, OrientationRule::patient, "LRPA LRIS PAIS "},
        {-1, OrientationRule::patient, "LRPA LRIS PAIS "},
        {3, OrientationRule::stored, "LRPA LRIS PAIS "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        const VolumeGeometry g{c.code, {10, 10, 3}, {2.2, 2.2, 3.125}, {0, 0, 0}};
        EXPECT_EQ(panel_letters(voxel_to_world(g, c.rule)), c.letters);
    }
}

TEST(Orientation, ReversedAxisKeepsTheVolumeWhereNibabelPutsIt) {
    // nibabel: world = zoom * (index - centre) + offset on its own index,
    // which runs n - 1 - ours on a reversed axis.
    const VolumeGeometry g{3, {4, 6, 5}, {2, 3, 4}, {1.5, -2, 7}};
    const VoxelToWorld m = voxel_to_world(g, OrientationRule::patient);
    for (int a = 0; a < 3; ++a) {
        SCOPED_TRACE(a);
        const double centre = (g.size[a] - 1) / 2.0;
        for (int i : {0, g.size[a] - 1}) {
            const double ours = m.affine[a][a] * i + m.affine[a][3];
            const double theirs = g.zoom[a] * ((g.size[a] - 1 - i) - centre) + g.offset[a];
            EXPECT_DOUBLE_EQ(ours, theirs);
        }
    }
}
