// One segment of one matrix of a 3D sinogram file as a new array. The toolbox
// readers find and convert the segment, so it is located by the same layout
// that the segment writers use.

#include <cstdint>
#include <cstdio>

#include "common/c_boundary.h"
#include "common/messages.h"
#include "common/owned.h"
#include "ecatio.h"
#include "sino/sino_file_types.h"
#include "sino/sino_segment_count.h"
#include "toolbox/matrix_readers.h"
#include "toolbox/segment_layout.h"

using namespace ecatio;
using namespace ecatio::sino;

namespace {

template <typename T>
struct SinoReadKind;

template <>
struct SinoReadKind<short> {
    static constexpr short file_type = kShort3dSinogram;
    static constexpr const char *wrong_type =
        " EcatSinoRead>!!! Error: '%s' is not a Short3dSinogram matrix file (%0d)\n";
};

template <>
struct SinoReadKind<float> {
    static constexpr short file_type = kFloat3dSinogram;
    static constexpr const char *wrong_type =
        " EcatSinoRead>!!! Error: '%s' is not a Float3dSinogram matrix file (%0d)\n";
};

// A record names one series, so at most one of bed, gate and frame may vary.
bool is_single_series_request(int bed, int gate, int frame) {
    if (bed != 0 && (gate != 1 || frame != 1)) return false;
    if (frame != 0 && gate != 1) return false;
    return true;
}

template <typename T>
T *read_segment(uesi *u, int segment, int bed, int gate, int frame) {
    using Kind = SinoReadKind<T>;
    if (!is_single_series_request(bed, gate, frame)) {
        ecatio::print_out("EcatSinoRead : file can not be simultaneously multy bed, multi frame and multi data");
        return nullptr;
    }
    MatrixFile mf(matrix_open(u->fname, 1, 0));
    if (!mf || !is_3d_sinogram(mf->mhptr->file_type)) {
        ecatio::print_out(" EcatSinoRead>!!! Error: can not re-open %s\n", u->fname);
        return nullptr;
    }
    CPtr<ecat_scan3d_subheader> sh = calloc_one<ecat_scan3d_subheader>();
    if (!sh) {
        ecatio::print_out(" EcatSinoRead>!!! error: cannot allocate subheader\n");
        return nullptr;
    }
    const ecat_dir_node *first = mf->dirlist != nullptr ? mf->dirlist->first : nullptr;
    if (first == nullptr || mat_read_Scan3D_subheader(mf->fptr, mf->mhptr, first->strtblk, sh.get()) != 0) {
        ecatio::print_out(" EcatSinoRead>!!!error: can not read first scan3D subheader\n");
        return nullptr;
    }
    if (mf->mhptr->file_type != Kind::file_type) {
        ecatio::print_out(Kind::wrong_type, mf->fname, mf->mhptr->file_type);
        return nullptr;
    }

    // The plane list has 64 entries and the three factors are 16-bit header
    // fields: a hostile header must neither index past the list nor make the
    // count wrap.
    std::int64_t count = 0;
    switch (segment_value_count(*sh, segment, &count)) {
        case SegmentCount::ok:
            break;
        case SegmentCount::no_such_segment:
            ecatio::print_out(" EcatSinoRead>!!! Error: unexpected segment requested (%0d)\n", segment);
            return nullptr;
        case SegmentCount::too_large:
            ecatio::print_out(" EcatSinoRead>!!! error: cannot allocate outdata buffer\n");
            return nullptr;
    }

    // A file of one matrix answers every request with that matrix.
    const int matnum = mf->dirlist->nmats == 1 ? first->matnum : mat_numcod(frame, 1, gate, 0, bed);

    // The reader sizes the array from the requested matrix's own subheader,
    // so a matrix that disagrees with the first is read within its array and
    // then refused by the count check.
    CPtr<T> out;
    const int got = read_scan3d_into_new_array(mf.get(), sh.get(), &out, matnum, segment);
    if (got != count) {
        ecatio::print_out(" EcatSinoRead>!!! Error: Read %d bytes instead of %d from %s)\n", got,
                    static_cast<int>(count), u->fname);
        return nullptr;
    }
    return out.release();
}

}  // namespace

extern "C" {

ECATIO_API short *EcatSinoRead_S16(uesi *u, int segment, int bed, int gate, int frame) {
    if (u == nullptr || u->fname == nullptr) return nullptr;
    return guarded(static_cast<short *>(nullptr), [&] { return read_segment<short>(u, segment, bed, gate, frame); });
}

ECATIO_API float *EcatSinoRead_FLOAT(uesi *u, int segment, int bed, int gate, int frame) {
    if (u == nullptr || u->fname == nullptr) return nullptr;
    return guarded(static_cast<float *>(nullptr), [&] { return read_segment<float>(u, segment, bed, gate, frame); });
}

}  // extern "C"
