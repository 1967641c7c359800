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

// One matrix holds (or starts) a volume: plane 1, data 0, bed 0.
inline bool is_volume_matrix(const ecat_matrix_address &a) { return a.plane == 1 && a.data == 0 && a.bed == 0; }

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
