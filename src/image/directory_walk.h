// Walking a matrix file's in-memory directory in file order.
#pragma once

#include "ecatio.h"

namespace ecatio {

// Calls f(node, address) for each of the nmats entries, in directory order;
// stops early when f returns false.
template <typename F>
void walk_directory(const ecat_matrix_file *mf, F &&f) {
    if (mf == nullptr || mf->dirlist == nullptr) return;
    const ecat_dir_node *node = mf->dirlist->first;
    for (int i = 0; i < mf->dirlist->nmats && node != nullptr; ++i, node = node->next) {
        ecat_matrix_address a{};
        mat_numdoc(node->matnum, &a);
        if (!f(*node, a)) return;
    }
}

// One matrix holds (or starts) a volume: plane 1, data 0, bed 0; in a file
// numbered without planes (see volume_plane()), plane 0.
inline bool is_volume_matrix(const ecat_matrix_address &a, int plane = 1) {
    return a.plane == plane && a.data == 0 && a.bed == 0;
}

// The plane of a file's volume matrices. Some writers (PET2BIDS among them)
// number the matrices of a volume file 1 .. N, which decodes as frame N with
// plane 0 and gate 0; when every matrix is numbered so, each one is a frame.
// Any other file, and any file of one matrix per plane (type 2), starts its
// volumes at plane 1.
inline int volume_plane(const ecat_matrix_file *mf, int type) {
    if (type == 2) return 1;
    bool any = false, all = true;
    walk_directory(mf, [&](const ecat_dir_node &, const ecat_matrix_address &a) {
        any = true;
        all = a.plane == 0 && a.gate == 0 && a.data == 0 && a.bed == 0;
        return all;
    });
    return any && all ? 0 : 1;
}

// Bed numbers a matrix number can carry (4 bits).
constexpr int kMaxBed = 15;

// The highest bed b in 1 .. num_bed_pos (at most kMaxBed) for which the
// matrix (frame, plane, gate, 0, b) exists; 0 when none does.
inline int last_bed(ecat_matrix_file *mf, int num_bed_pos, int frame, int plane, int gate) {
    int last = 0;
    int top = num_bed_pos < kMaxBed ? num_bed_pos : kMaxBed;
    for (int b = 1; b <= top; ++b) {
        ecat_dir_entry e{};
        if (matrix_find(mf, mat_numcod(frame, plane, gate, 0, b), &e) == 0) last = b;
    }
    return last;
}

}  // namespace ecatio
