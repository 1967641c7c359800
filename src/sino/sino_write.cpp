// Writing a 3D sinogram file segment by segment from a uesi record. Each call
// stamps the record's description into the main header and hands one segment
// to the toolbox segment writer, which places it by the shared layout,
// creates the matrix on its first segment and stores the main header.
// The caller's array holds the segment's values in file order, as many as the
// record's geometry gives that segment.

#include <cstdio>
#include <cstring>

#include "common/c_boundary.h"
#include "common/messages.h"
#include "common/owned.h"
#include "ecatio.h"
#include "sino/sino_fields.h"
#include "sino/sino_file_types.h"

using namespace ecatio;
using namespace ecatio::sino;

namespace {

template <typename T>
struct SinoWriteKind;

template <>
struct SinoWriteKind<short> {
    static constexpr short file_type = kShort3dSinogram;
    static constexpr short data_type = kDataTypeShortBE;
    static int write(ecat_matrix_file *mf, ecat_scan3d_subheader *sh, const short *data, int matnum, int segment) {
        return Write_Scan3D_Ecat7_S16(mf, sh, data, matnum, segment);
    }
};

template <>
struct SinoWriteKind<float> {
    static constexpr short file_type = kFloat3dSinogram;
    static constexpr short data_type = kDataTypeFloatBE;
    static int write(ecat_matrix_file *mf, ecat_scan3d_subheader *sh, const float *data, int matnum, int segment) {
        return Write_Scan3D_Ecat7_FLOAT(mf, sh, data, matnum, segment);
    }
};

// The node of a matrix sits at the position of whichever of frame, gate and
// bed varies in the series: the frame when it exceeds the bed, else the gate
// when that does, else the bed.
int node_position(int bed, int gate, int frame) {
    if (bed < frame) return frame;
    if (bed < gate) return gate;
    return bed;
}

const scan3DSub *node_at(const uesi &u, int position) {
    if (position < 0) return nullptr;
    const scan3DSub *node = u.scan3DSub_first;
    for (int i = 0; i < position && node != nullptr; ++i) node = node->next;
    return node;
}

// The main header is described once, by the record; an ungated record
// (num_gates 1) is stored the way ungated files say it, with 0.
void stamp_main_header(const uesi &u, short file_type, ecat_main_header &mh) {
    mh.file_type = file_type;
    record_to_main_header(u, mh);
    mh.num_gates = u.num_gates == 1 ? 0 : u.num_gates;
    // EcatSinoOpen creates the file before its type is known, and the new
    // header gets the image letter; the first segment settles the type, and
    // the letter follows it. A magic number without a letter stays so.
    if (std::strncmp(mh.magic_number, "MATRIX7", 7) == 0 && mh.magic_number[8] == 'v' && mh.magic_number[9] == '\0')
        mh.magic_number[8] = 's';
}

// Scale 1.0 puts the 16-bit segment writer in its keep-as-is mode, so the
// caller's values reach the file unchanged.
void build_subheader(const uesi &u, const scan3DSub &node, short data_type, ecat_scan3d_subheader &sh) {
    sh.data_type = data_type;
    sh.scale_factor = 1.0f;
    record_to_geometry(u, sh);
    node_to_matrix_fields(node, sh);
    sh.r_wave_offset = 0;
    sh.num_accepted_beats = 0;
}

template <typename T>
int write_segment(const uesi *u, const T *data, int segment, int bed, int gate, int frame) {
    using Kind = SinoWriteKind<T>;
    // Without its node the matrix has no counts, times or singles to store;
    // refuse before the file is touched.
    const int position = node_position(bed, gate, frame);
    const scan3DSub *node = node_at(*u, position);
    if (node == nullptr) {
        ecatio::fail_out(ECAT_ERROR_ARGUMENT,
                         " EcatWriteSino_S16> !!! Error: record holds no scan3DSub node %0d for %s\n", position,
                         u->fname);
        return 0;
    }
    MatrixFile mf(matrix_open(u->fname, 3, 0));
    if (!mf) {
        ecatio::fail_out(ECAT_ERROR_OPEN, " EcatWriteVolume_S16> !!! Error: can not re-open %s\n", u->fname);
        return 0;
    }
    const int matnum = mat_numcod(frame + 1, 1, gate + 1, 0, bed);
    CPtr<ecat_scan3d_subheader> sh = calloc_one<ecat_scan3d_subheader>();
    if (!sh) {
        ecatio::fail_out(ECAT_ERROR_MEMORY, "EcatWriteSino_S16: can't calloc sh\n");
        return 0;
    }
    stamp_main_header(*u, Kind::file_type, *mf->mhptr);
    build_subheader(*u, *node, Kind::data_type, *sh);
    if (Kind::write(mf.get(), sh.get(), data, matnum, segment) == -1) {
        ecatio::fail_out(ECAT_ERROR_WRITE, " EcatWriteSino_S16> !!! error writting matrix %0d in %s\n", matnum,
                         mf->fname);
        return 0;
    }
    // What the stream still holds reaches the file before success is told.
    if (matrix_close(mf.release()) != 0) {
        ecatio::fail_out(ECAT_ERROR_WRITE, " EcatWriteSino_S16> !!! error writting matrix %0d in %s\n", matnum,
                         u->fname);
        return 0;
    }
    return 1;
}

}  // namespace

extern "C" {

ECATIO_API int EcatWriteSino_S16(uesi *u, const short *data, int segment, int bed, int gate, int frame) {
    return guarded(0, [&] {
        if (u == nullptr || u->fname == nullptr || data == nullptr) return refused(0, "EcatWriteSino_S16");
        return write_segment<short>(u, data, segment, bed, gate, frame);
    });
}

ECATIO_API int EcatWriteSino_FLOAT(uesi *u, const float *data, int segment, int bed, int gate, int frame) {
    return guarded(0, [&] {
        if (u == nullptr || u->fname == nullptr || data == nullptr) return refused(0, "EcatWriteSino_FLOAT");
        return write_segment<float>(u, data, segment, bed, gate, frame);
    });
}

}  // extern "C"
