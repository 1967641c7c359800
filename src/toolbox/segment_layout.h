// Where the segments of a 3D sinogram or attenuation matrix lie. Every
// toolbox writer and reader places and finds segments through this one unit,
// so a segment written by one of them is found by all the others.
//
// A matrix stores its planes grouped: group 0 is segment 0, group k >= 1 holds
// segment +k followed by segment -k, half of the group's planes each. The
// groups follow each other with no gap.
#pragma once

#include <cstdint>

#include "ecatio.h"

namespace ecatio {

enum class MatrixKind { Scan3D, Atten, Image };

constexpr int kMaxSegmentGroups = 64;

class SegmentLayout {
  public:
    // planes: the 64-entry plane list of the subheader.
    SegmentLayout(int num_r, int num_angles, const short *planes);

    static SegmentLayout of(const ecat_scan3d_subheader &sh) {
        return SegmentLayout(sh.num_r_elements, sh.num_angles, sh.num_z_elements);
    }
    static SegmentLayout of(const ecat_attn_subheader &ah) {
        return SegmentLayout(ah.num_r_elements, ah.num_angles, ah.z_elements);
    }

    // Number of groups: leading plane-list entries of 1 or more.
    int groups() const { return groups_; }
    // Values of one plane; a negative dimension counts as an empty plane.
    std::int64_t plane_values() const { return plane_values_; }

    // Values of segment s; 0 for a segment outside the groups.
    std::int64_t value_count(int segment) const;
    // Byte offset of segment s from the first data byte of the matrix.
    std::int64_t byte_offset(int segment, int value_size) const;
    // A segment is accepted when it lies in a group, holds values, and its
    // group splits into two whole halves (an odd group would put segment -k
    // in the middle of a value). The other groups of such a list keep their
    // places, so their segments are accepted.
    bool accepts(int segment) const;

    std::int64_t total_values() const { return total_; }
    std::int64_t data_bytes(int value_size) const { return total_ * value_size; }
    std::int64_t data_blocks(int value_size) const;
    // The longest run of either walk below: what a working buffer must hold
    // to serve every run.
    std::int64_t largest_run() const;

    // Runs in storage order (0, +1, -1, +2, -2, ...): f(segment, values)
    // returns false to stop the walk; for_each_run then returns false. Each
    // run of a group with an odd number of values holds half of them, rounded
    // down, so this walk ends one value short of the total per odd group.
    template <typename F>
    bool for_each_run(F &&f) const {
        return walk(f, false);
    }
    // The same runs, except that the run of segment -k also takes the value an
    // odd group k holds beyond its two halves: every stored value is covered,
    // in order, as a pass over the whole matrix needs (zero fill, rescale).
    template <typename F>
    bool for_each_stored_run(F &&f) const {
        return walk(f, true);
    }

  private:
    template <typename F>
    bool walk(F &f, bool every_value) const {
        if (groups_ == 0) return true;
        if (!f(0, group_values(0))) return false;
        for (int k = 1; k < groups_; ++k) {
            const std::int64_t values = group_values(k);
            const std::int64_t half = values / 2;
            if (!f(k, half)) return false;
            if (!f(-k, every_value ? values - half : half)) return false;
        }
        return true;
    }

    std::int64_t group_values(int k) const { return plane_values_ * planes_[k]; }

    std::int64_t plane_values_;
    int groups_;
    std::int64_t total_;
    short planes_[kMaxSegmentGroups];
};

// Subheader blocks in front of a matrix's data.
inline int header_blocks(MatrixKind kind) { return kind == MatrixKind::Scan3D ? 2 : 1; }

// Byte position of the first data byte of a matrix whose subheader starts in
// block strtblk (blocks count from 1).
inline std::int64_t data_start(MatrixKind kind, int strtblk) {
    return 512 * static_cast<std::int64_t>(strtblk) + 512 * static_cast<std::int64_t>(header_blocks(kind) - 1);
}

// Bytes of data that the directory entry's blocks hold after the subheader.
inline std::int64_t data_capacity(MatrixKind kind, const ecat_dir_entry &e) {
    std::int64_t blocks = static_cast<std::int64_t>(e.endblk) - e.strtblk + 1 - header_blocks(kind);
    return blocks > 0 ? 512 * blocks : 0;
}

// Blocks a writer asks of mat_enter for a new matrix of D data blocks, and the
// endblk it records in the directory list.
inline std::int64_t blocks_to_enter(MatrixKind kind, std::int64_t data_blocks) {
    return kind == MatrixKind::Image ? data_blocks : data_blocks + 1;
}
inline std::int64_t endblk_for(MatrixKind kind, int strtblk, std::int64_t data_blocks) {
    return strtblk + data_blocks + (kind == MatrixKind::Scan3D ? 1 : 0);
}

}  // namespace ecatio
