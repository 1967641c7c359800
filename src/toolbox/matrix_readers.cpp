// Readers of one segment of a 3D sinogram or attenuation matrix, or of a whole
// image matrix: one seek and one read of exactly the bytes wanted, converted
// to host numbers and multiplied by the matrix's scale factor.
#include <climits>
#include <cmath>
#include <cstdio>

#include "common/c_boundary.h"
#include "common/file_pos.h"
#include "common/messages.h"
#include "toolbox/matrix_readers.h"
#include "toolbox/scale_choice.h"
#include "toolbox/toolbox_support.h"

namespace ecatio {
namespace {

// A scale of 0 in a subheader means the values are stored unscaled.
float effective_scale(float stored) { return stored == 0.0f ? 1.0f : stored; }

// A scale that is no number marks a damaged header; `who` begins the message.
bool scale_finite(const char *who, int matnum, float scale) {
    // An infinite or NaN factor would spoil the values it multiplies. A stored 0 passes, and
    // effective_scale turns it into 1 later.
    if (std::isfinite(scale)) return true;
    ecatio::fail_out(ECAT_ERROR_DAMAGED, " %s> !!! Error: scale_factor of matrix %0d is not a finite number\n", who,
                     matnum);
    return false;
}

// Reads n values of value_size bytes at pos into dst; on failure prints the
// seek or read message, begun by the reader's name `who`.
bool fetch(ecat_matrix_file *mptr, const char *who, int matnum, std::int64_t pos, unsigned char *dst, std::int64_t n,
           int value_size) {
    // The bytes arrive in file order, big-endian; turning them into host numbers is left to the
    // caller. When the read fails, dst may hold part of the data.
    if (!seek_to(mptr->fptr, pos)) {
        ecatio::fail_out(ECAT_ERROR_DAMAGED, " %s> !!! Error: can not fseek position %0lld for %s\n", who, as_ll(pos),
                         name_of(mptr));
        return false;
    }
    if (!read_run(mptr->fptr, dst, n, value_size)) {
        ecatio::fail_out(ECAT_ERROR_DAMAGED, " %s> !!! Error: can not read matrix %0d in %s\n", who, matnum,
                         name_of(mptr));
        return false;
    }
    return true;
}

// A run that the file cannot hold fails as its short read would, but before
// anything is allocated for it: a header's claim alone reserves no memory.
bool in_file(ecat_matrix_file *mptr, const char *who, int matnum, std::int64_t pos, std::int64_t n, int value_size) {
    const std::int64_t size = file_size(mptr->fptr);
    // The order matters: pos <= size keeps the difference from going negative, and dividing it
    // avoids a product of n and value_size that might overflow. With 10240 bytes, pos 2048 and
    // 2-byte values, 4096 values fit and 4097 do not. A file size that could not be found is
    // negative and counts as a failure.
    if (size >= 0 && pos >= 0 && pos <= size && n <= (size - pos) / value_size) return true;
    ecatio::fail_out(ECAT_ERROR_DAMAGED, " %s> !!! Error: can not read matrix %0d in %s\n", who, matnum, name_of(mptr));
    return false;
}

// The kind of number the caller wants. It has to agree with what the file stores, as the reader
// does not convert between shorts and floats.
enum class Scan3DOut { Short, Float };

// own: instead of filling the caller's array, the reader hands out a new one
// of exactly the segment's values, allocated once the file is known to hold
// them (the sinogram reader's array). The caller throws it away on failure, so
// a segment stored as T is read straight into it and converted in place,
// without a second segment-sized block.
// With own, out may also be an array of room values that the caller
// discards on failure too: a segment that fits is read into it instead.
template <Scan3DOut Out, typename T>
int read_scan3d(ecat_matrix_file *mptr, ecat_scan3d_subheader *sh, T *out, int matnum, int segment,
                CPtr<T> *own = nullptr, std::size_t room = 0) {
    // With own, out may rightly be null, so the pointer checked is own itself.
    if (!usable(mptr, sh, own != nullptr ? static_cast<const void *>(own) : out)) return -1;
    const int file_type = mptr->mhptr->file_type;
    if (file_type != kShort3dSinogram && file_type != kFloat3dSinogram) {
        ecatio::fail_out(ECAT_ERROR_UNSUPPORTED,
                         " Read_Scan3D_Ecat7> !!! Error: '%s' is not a 3dSinogram matrix file (%0d)\n", name_of(mptr),
                         file_type);
        return -1;
    }
    ecat_dir_entry entry{};
    if (matrix_find(mptr, matnum, &entry) != 0) {
        ecatio::fail_out(ECAT_ERROR_DAMAGED, " Read_Scan3D_Ecat7> !!! Error: can not find matrix %0d in %s\n", matnum,
                         name_of(mptr));
        return -1;
    }
    // Fills the caller's sh from the file, so the layout below follows the stored matrix and not
    // what sh held before. sh stays filled even if a later check fails.
    if (mat_read_Scan3D_subheader(mptr->fptr, mptr->mhptr, entry.strtblk, sh) != 0) {
        ecatio::fail_out(ECAT_ERROR_DAMAGED,
                         " Read_Scan3D_Ecat7> !!! Error: can not read scan3D subheader %0d in '%s'\n", matnum,
                         name_of(mptr));
        return -1;
    }
    const bool shorts = file_type == kShort3dSinogram;
    // The file type and the subheader must tell the same story: type 11 goes with data type 6,
    // type 14 with data type 5. From here on shorts alone decides the value size.
    if (sh->data_type != (shorts ? kDataTypeSunShort : kDataTypeIeeeFloat)) {
        ecatio::fail_out(ECAT_ERROR_UNSUPPORTED, " Read_Scan3D_Ecat7> !!! Error: data type of matrix %0d is %0d\n",
                         matnum, sh->data_type);
        return -1;
    }
    if (!scale_finite("Read_Scan3D_Ecat7", matnum, sh->scale_factor)) return -1;
    const int E = shorts ? 2 : 4;
    const SegmentLayout layout = SegmentLayout::of(*sh);
    // Checked before the segment is used to work out a count and an offset.
    if (!layout.accepts(segment)) {
        ecatio::fail_out(ECAT_ERROR_ARGUMENT, " Read_Scan3D_Ecat7> !!! Error: unexpected segment requested (%0d)\n",
                         segment);
        return -1;
    }
    const std::int64_t n = layout.value_count(segment);
    const float scale = effective_scale(sh->scale_factor);
    // The start of the matrix's data plus the bytes of the segments stored ahead of the wanted
    // one.
    const std::int64_t pos = data_start(MatrixKind::Scan3D, entry.strtblk) + layout.byte_offset(segment, E);
    if (!in_file(mptr, "Read_Scan3D_Ecat7", matnum, pos, n, E)) return -1;
    // A dst that is large enough is used and *own stays empty. With room 4096, a segment of 4096
    // values goes into dst, while one of 4097 gets a new array.
    if (own != nullptr && (out == nullptr || static_cast<std::uint64_t>(n) > room)) {
        // The count is returned as an int, so a larger one is not allocated. *own then stays
        // empty, provided the caller passed it so, and the test below reports it as a memory
        // failure.
        if (n <= INT_MAX) *own = calloc_array<T>(static_cast<std::size_t>(n));
        if (!*own) {
            ecatio::fail_out(ECAT_ERROR_MEMORY, " Read_Scan3D_Ecat7> !!! Error: can not allocate %0lld bytes\n",
                             as_ll(n * static_cast<std::int64_t>(sizeof(T))));
            return -1;
        }
        out = own->get();
    }
    // The direct read needs the stored type to equal the output type; a mismatch falls through to
    // the refusals further down. It is kept to calls with own because a failed read leaves raw,
    // partly filled bytes in out, which such callers discard.
    if (own != nullptr && E == static_cast<int>(sizeof(T)) && (Out == Scan3DOut::Short) == shorts) {
        if (!fetch(mptr, "Read_Scan3D_Ecat7", matnum, pos, reinterpret_cast<unsigned char *>(out), n, E)) return -1;
        if constexpr (Out == Scan3DOut::Short) {
            be16_inplace(out, static_cast<std::size_t>(n));
            if (scale != 1.0f) {
                // In double, the product of a 16-bit value and a float scale is exact. With scale
                // 2.5, 20000 becomes 50000 and is stored as 32767; with scale 0.5, -3 becomes -1.5
                // and is cut to -1.
                const double s = scale;
                for (std::int64_t i = 0; i < n; ++i) out[i] = saturate_s16(out[i] * s);
            }
        } else {
            be32_inplace(out, static_cast<std::size_t>(n));
            for (std::int64_t i = 0; i < n; ++i) out[i] = out[i] * scale;
        }
        return static_cast<int>(n);
    }
    // Without own, the bytes go through a buffer, so the caller's array is not touched until the
    // whole segment has been read.
    RunBuffer buf;
    if (!buf.reserve(n, E)) {
        ecatio::fail_out(ECAT_ERROR_MEMORY, " Read_Scan3D_Ecat7> !!! Error: can not allocate %0lld bytes\n",
                         as_ll(n * E));
        return -1;
    }
    if (!fetch(mptr, "Read_Scan3D_Ecat7", matnum, pos, buf.data(), n, E)) return -1;

    const unsigned char *p = buf.data();
    if constexpr (Out == Scan3DOut::Short) {
        // shorts is known only at run time, while Out is fixed at compile time, so the mismatch is
        // refused here, before out is written.
        if (!shorts) {
            ecatio::fail_out(ECAT_ERROR_DAMAGED, " Read_Scan3D_Ecat7> !!! Error: can not read Float3dSinograme");
            return -1;
        }
        if (scale == 1.0f) {
            // The cast to short brings back the sign: bytes FF FE load as 65534 and become -2.
            for (std::int64_t i = 0; i < n; ++i) out[i] = static_cast<short>(load_be16(p + 2 * i));
        } else {
            // The exact product, truncated; beyond 16 bits it saturates.
            const double s = scale;
            for (std::int64_t i = 0; i < n; ++i) out[i] = saturate_s16(static_cast<short>(load_be16(p + 2 * i)) * s);
        }
    } else {
        if (shorts) {
            ecatio::fail_out(ECAT_ERROR_DAMAGED, " Read_Scan3D_Ecat7> !!! Error: can not read Short3dSinogram");
            return -1;
        }
        // No test for scale 1 is needed, since multiplying a float by 1 leaves it unchanged.
        for (std::int64_t i = 0; i < n; ++i) out[i] = load_be_float(p + 4 * i) * scale;
    }
    return static_cast<int>(n);
}

// Takes the same steps as read_scan3d in the same order, but for one stored type, 4-byte floats,
// and always through a buffer into the caller's array.
int read_atten(ecat_matrix_file *mptr, ecat_attn_subheader *ah, float *out, int matnum, int segment) {
    if (!usable(mptr, ah, out)) return -1;
    const int file_type = mptr->mhptr->file_type;
    if (file_type != kAttenCor) {
        ecatio::fail_out(ECAT_ERROR_UNSUPPORTED,
                         " Read_Attn_Ecat7> !!! Error: '%s' is not a AttenCor matrix file (%0d)\n", name_of(mptr),
                         file_type);
        return -1;
    }
    ecat_dir_entry entry{};
    if (matrix_find(mptr, matnum, &entry) != 0) {
        ecatio::fail_out(ECAT_ERROR_DAMAGED, " Read_Attn_Ecat7> !!! Error: can not find matrix %0d in %s\n", matnum,
                         name_of(mptr));
        return -1;
    }
    if (mat_read_attn_subheader(mptr->fptr, mptr->mhptr, entry.strtblk, ah) != 0) {
        ecatio::fail_out(ECAT_ERROR_DAMAGED,
                         " Read_Attn_Ecat7> !!! Error: can not read AttenCor subheader %0d in '%s'\n", matnum,
                         name_of(mptr));
        return -1;
    }
    // The loop at the end decodes 4-byte floats and nothing else, so another data type has to stop
    // here.
    if (ah->data_type != kDataTypeIeeeFloat) {
        ecatio::fail_out(ECAT_ERROR_UNSUPPORTED, " Read_Attn_Ecat7> !!! Error: data type of matrix %0d is %0d\n",
                         matnum, ah->data_type);
        return -1;
    }
    if (!scale_finite("Read_Attn_Ecat7", matnum, ah->scale_factor)) return -1;
    const SegmentLayout layout = SegmentLayout::of(*ah);
    if (!layout.accepts(segment)) {
        ecatio::fail_out(ECAT_ERROR_ARGUMENT, " Read_Attn_Ecat7> !!! Error: unexpected segment requested (%0d)\n",
                         segment);
        return -1;
    }
    const std::int64_t n = layout.value_count(segment);
    const std::int64_t pos = data_start(MatrixKind::Atten, entry.strtblk) + layout.byte_offset(segment, 4);
    // Comes before the buffer is reserved, so a segment larger than the rest of the file costs no
    // memory.
    if (!in_file(mptr, "Read_Attn_Ecat7", matnum, pos, n, 4)) return -1;
    RunBuffer buf;
    if (!buf.reserve(n, 4)) {
        ecatio::fail_out(ECAT_ERROR_MEMORY, " Read_Atten_Ecat7> !!! Error: can not allocate %0lld bytes\n",
                         as_ll(n * 4));
        return -1;
    }
    // Maps a stored 0 to 1; multiplying by the raw field would turn the whole segment into zeros.
    const float scale = effective_scale(ah->scale_factor);
    // out is written only after this succeeds, so a failed read leaves the caller's array as it
    // was.
    if (!fetch(mptr, "Read_Attn_Ecat7", matnum, pos, buf.data(), n, 4)) return -1;
    const unsigned char *p = buf.data();
    for (std::int64_t i = 0; i < n; ++i) out[i] = load_be_float(p + 4 * i) * scale;
    return static_cast<int>(n);
}

// Reads the whole volume, so there is no segment to check or offset to add. out must hold x * y *
// z floats, by the dimensions in the stored subheader.
int read_image(ecat_matrix_file *mptr, ecat_image_subheader *ih, float *out, int matnum) {
    if (!usable(mptr, ih, out)) return -1;
    const int file_type = mptr->mhptr->file_type;
    // Wider than write_image, which accepts kPetVolume alone.
    if (file_type != kPetVolume && file_type != kPetImage) {
        ecatio::fail_out(ECAT_ERROR_UNSUPPORTED,
                         " Read_Image_Ecat7> !!! Error: '%s' is not a PetVolume nor a PetImage matrix file (%0d)\n",
                         name_of(mptr), file_type);
        return -1;
    }
    ecat_dir_entry entry{};
    if (matrix_find(mptr, matnum, &entry) != 0) {
        ecatio::fail_out(ECAT_ERROR_DAMAGED, " Read_Image_Ecat7> !!! Error: can not find matrix %0d in %s\n", matnum,
                         name_of(mptr));
        return -1;
    }
    if (mat_read_image_subheader(mptr->fptr, mptr->mhptr, entry.strtblk, ih) != 0) {
        ecatio::fail_out(ECAT_ERROR_DAMAGED,
                         " Read_Image_Ecat7> !!! Error: can not read PetVolume subheader %0d in '%s'\n", matnum,
                         name_of(mptr));
        return -1;
    }
    if (ih->data_type != kDataTypeSunShort) {
        ecatio::fail_out(ECAT_ERROR_UNSUPPORTED, " Read_Image_Ecat7> !!! Error: data type of matrix %0d is %0d\n",
                         matnum, ih->data_type);
        return -1;
    }
    if (!scale_finite("Read_Image_Ecat7", matnum, ih->scale_factor)) return -1;
    // The dimensions are those just read from the file, multiplied in 64 bits; whatever ih held on
    // entry plays no part.
    const std::int64_t n = static_cast<std::int64_t>(ih->x_dimension) * ih->y_dimension * ih->z_dimension;
    const std::int64_t pos = data_start(MatrixKind::Image, entry.strtblk);
    if (!in_file(mptr, "Read_Image_Ecat7", matnum, pos, n, 2)) return -1;
    RunBuffer buf;
    if (!buf.reserve(n, 2)) {
        ecatio::fail_out(ECAT_ERROR_MEMORY, " Read_Image_Ecat7> !!! Error: can not allocate %0lld bytes\n",
                         as_ll(n * 2));
        return -1;
    }
    const float scale = effective_scale(ih->scale_factor);
    if (!fetch(mptr, "Read_Image_Ecat7", matnum, pos, buf.data(), n, 2)) return -1;
    const unsigned char *p = buf.data();
    // Undoes the division by scale in write_image, up to the rounding to 16 bits. A stored -2000
    // with scale 0.5 gives -1000.
    for (std::int64_t i = 0; i < n; ++i) out[i] = static_cast<short>(load_be16(p + 2 * i)) * scale;
    return static_cast<int>(n);
}

}  // namespace

// The names change places on the way in: out here is the reader's own, and dst is its out. With
// the default dst and room, a new array is always asked for.
int read_scan3d_into_new_array(ecat_matrix_file *mptr, ecat_scan3d_subheader *sh, CPtr<short> *out, int matnum,
                               int segment, short *dst, std::size_t room) {
    return guarded(-1, [&] { return read_scan3d<Scan3DOut::Short, short>(mptr, sh, dst, matnum, segment, out, room); });
}

// The float twin; a file of shorts is refused and not converted. As above, the result is the count
// of values, or -1, whichever array received them.
int read_scan3d_into_new_array(ecat_matrix_file *mptr, ecat_scan3d_subheader *sh, CPtr<float> *out, int matnum,
                               int segment, float *dst, std::size_t room) {
    return guarded(-1, [&] { return read_scan3d<Scan3DOut::Float, float>(mptr, sh, dst, matnum, segment, out, room); });
}

}  // namespace ecatio

extern "C" {

// Passes no own, so out is filled through the buffered path and must already have room for the
// whole segment. Its size is not passed in, so the caller has to know the segment's value count
// beforehand. Returns that count, or -1.
ECATIO_API int Read_Scan3D_Ecat7(ecat_matrix_file *mptr, ecat_scan3d_subheader *sh, short *out, int matnum,
                                 int segment) {
    return ecatio::guarded(
        -1, [&] { return ecatio::read_scan3d<ecatio::Scan3DOut::Short>(mptr, sh, out, matnum, segment); });
}

// Accepts files that store floats only; a file of shorts has to be read with Read_Scan3D_Ecat7.
ECATIO_API int Read_Scan3D_Ecat7_FLOAT(ecat_matrix_file *mptr, ecat_scan3d_subheader *sh, float *out, int matnum,
                                       int segment) {
    return ecatio::guarded(
        -1, [&] { return ecatio::read_scan3d<ecatio::Scan3DOut::Float>(mptr, sh, out, matnum, segment); });
}

// Returns the number of floats put in out, or -1, and leaves the stored subheader in ah.
ECATIO_API int Read_Atten_Ecat7(ecat_matrix_file *mptr, ecat_attn_subheader *ah, float *out, int matnum, int segment) {
    return ecatio::guarded(-1, [&] { return ecatio::read_atten(mptr, ah, out, matnum, segment); });
}

// Returns the number of voxels, or -1. ih receives the stored subheader, whose scale_factor is
// already applied to out and must not be applied again.
ECATIO_API int Read_Image_Ecat7(ecat_matrix_file *mptr, ecat_image_subheader *ih, float *out, int matnum) {
    return ecatio::guarded(-1, [&] { return ecatio::read_image(mptr, ih, out, matnum); });
}

}  // extern "C"
