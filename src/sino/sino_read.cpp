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
    static constexpr const char
        *wrong_type = " EcatSinoRead>!!! Error: '%s' is not a Short3dSinogram matrix file (%0d)\n";
};

template <>
struct SinoReadKind<float> {
    static constexpr short file_type = kFloat3dSinogram;
    static constexpr const char
        *wrong_type = " EcatSinoRead>!!! Error: '%s' is not a Float3dSinogram matrix file (%0d)\n";
};

// A record names one series, so at most one of bed, gate and frame may vary.
bool is_single_series_request(int bed, int gate, int frame) {
    if (bed != 0 && (gate != 1 || frame != 1)) return false;
    if (frame != 0 && gate != 1) return false;
    return true;
}

// An open file and what is known of one requested segment before its data
// are read.
struct SegmentRead {
    MatrixFile mf;
    CPtr<ecat_scan3d_subheader> sh;
    int matnum = 0;
    std::int64_t count = 0;  // values of the result
};

// Checks the request and the file and sizes the segment; false after a
// message.
template <typename T>
bool prepare_segment(uesi *u, int segment, int bed, int gate, int frame, SegmentRead &r) {
    using Kind = SinoReadKind<T>;
    if (!is_single_series_request(bed, gate, frame)) {
        ecatio::fail_out(ECAT_ERROR_UNSUPPORTED,
                         "EcatSinoRead : file can not be simultaneously multy bed, multi frame and multi data");
        return false;
    }
    r.mf.reset(matrix_open(u->fname, 1, 0));
    if (!r.mf || !is_3d_sinogram(r.mf->mhptr->file_type)) {
        ecatio::fail_out(r.mf ? ECAT_ERROR_UNSUPPORTED : ECAT_ERROR_OPEN,
                         " EcatSinoRead>!!! Error: can not re-open %s\n", u->fname);
        return false;
    }
    r.sh = calloc_one<ecat_scan3d_subheader>();
    if (!r.sh) {
        ecatio::fail_out(ECAT_ERROR_MEMORY, " EcatSinoRead>!!! error: cannot allocate subheader\n");
        return false;
    }
    ecat_matrix_file *mf = r.mf.get();
    const ecat_dir_node *first = mf->dirlist != nullptr ? mf->dirlist->first : nullptr;
    if (first == nullptr || mat_read_Scan3D_subheader(mf->fptr, mf->mhptr, first->strtblk, r.sh.get()) != 0) {
        ecatio::fail_out(ECAT_ERROR_DAMAGED, " EcatSinoRead>!!!error: can not read first scan3D subheader\n");
        return false;
    }
    if (mf->mhptr->file_type != Kind::file_type) {
        ecatio::fail_out(ECAT_ERROR_UNSUPPORTED, Kind::wrong_type, mf->fname, mf->mhptr->file_type);
        return false;
    }

    // The plane list has 64 entries and the three factors are 16-bit header
    // fields: a hostile header must neither index past the list nor make the
    // count wrap.
    switch (segment_value_count(*r.sh, segment, &r.count)) {
        case SegmentCount::ok: break;
        case SegmentCount::no_such_segment:
            ecatio::fail_out(ECAT_ERROR_ARGUMENT, " EcatSinoRead>!!! Error: unexpected segment requested (%0d)\n",
                             segment);
            return false;
        case SegmentCount::too_large:
            ecatio::fail_out(ECAT_ERROR_MEMORY, " EcatSinoRead>!!! error: cannot allocate outdata buffer\n");
            return false;
    }

    // A file of one matrix answers every request with that matrix.
    r.matnum = mf->dirlist->nmats == 1 ? first->matnum : mat_numcod(frame, 1, gate, 0, bed);
    return true;
}

// The segment into dst when it fits room values, else into a new array in
// *out; false after a message. The reader sizes the segment from the
// requested matrix's own subheader, so a matrix that disagrees with the first
// is read within its array and then refused by the count check.
template <typename T>
bool read_prepared(uesi *u, SegmentRead &r, int segment, CPtr<T> *out, T *dst = nullptr, std::size_t room = 0) {
    const int got = read_scan3d_into_new_array(r.mf.get(), r.sh.get(), out, r.matnum, segment, dst, room);
    if (got != r.count) {
        ecatio::fail_out(ECAT_ERROR_DAMAGED, " EcatSinoRead>!!! Error: Read %d bytes instead of %d from %s)\n", got,
                         static_cast<int>(r.count), u->fname);
        return false;
    }
    return true;
}

template <typename T>
T *read_segment(uesi *u, int segment, int bed, int gate, int frame) {
    SegmentRead r;
    CPtr<T> out;
    if (!prepare_segment<T>(u, segment, bed, gate, frame, r) || !read_prepared(u, r, segment, &out)) return nullptr;
    return out.release();
}

// A segment that the caller's array cannot hold is refused before its data
// are read. A success always lands in dst: a matrix whose own count exceeds
// the array is read into a new one and fails the count check.
template <typename T>
int read_segment_into(uesi *u, int segment, int bed, int gate, int frame, T *dst, std::size_t count, const char *who) {
    SegmentRead r;
    if (!prepare_segment<T>(u, segment, bed, gate, frame, r)) return 0;
    const std::uint64_t room = dst == nullptr ? 0 : count;
    if (static_cast<std::uint64_t>(r.count) > room) {
        ecatio::fail_out(ECAT_ERROR_ARGUMENT, "%s : buffer of %0llu values is too small for segment of %0lld values\n",
                         who, static_cast<unsigned long long>(room), static_cast<long long>(r.count));
        return 0;
    }
    CPtr<T> discarded;
    return read_prepared(u, r, segment, &discarded, dst, room) ? 1 : 0;
}

}  // namespace

extern "C" {

ECATIO_API short *EcatSinoRead_S16(uesi *u, int segment, int bed, int gate, int frame) {
    return guarded(static_cast<short *>(nullptr), [&] {
        if (u == nullptr || u->fname == nullptr) return refused(static_cast<short *>(nullptr), "EcatSinoRead_S16");
        return read_segment<short>(u, segment, bed, gate, frame);
    });
}

ECATIO_API float *EcatSinoRead_FLOAT(uesi *u, int segment, int bed, int gate, int frame) {
    return guarded(static_cast<float *>(nullptr), [&] {
        if (u == nullptr || u->fname == nullptr) return refused(static_cast<float *>(nullptr), "EcatSinoRead_FLOAT");
        return read_segment<float>(u, segment, bed, gate, frame);
    });
}

ECATIO_API int EcatSinoReadInto_S16(uesi *u, int segment, int bed, int gate, int frame, short *dst, size_t count) {
    return guarded(0, [&] {
        if (u == nullptr || u->fname == nullptr) return refused(0, "EcatSinoReadInto_S16");
        return read_segment_into<short>(u, segment, bed, gate, frame, dst, count, "EcatSinoReadInto_S16");
    });
}

ECATIO_API int EcatSinoReadInto_FLOAT(uesi *u, int segment, int bed, int gate, int frame, float *dst, size_t count) {
    return guarded(0, [&] {
        if (u == nullptr || u->fname == nullptr) return refused(0, "EcatSinoReadInto_FLOAT");
        return read_segment_into<float>(u, segment, bed, gate, frame, dst, count, "EcatSinoReadInto_FLOAT");
    });
}

}  // extern "C"
