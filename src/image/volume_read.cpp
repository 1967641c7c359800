// Reading one matrix of a volume: its subheader, checked, and its stored values.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/byte_order.h"
#include "common/messages.h"
#include "common/owned.h"
#include "ecatio.h"
#include "image/volume_io.h"
#include "image/volume_read.h"

namespace ecatio::image_reading {

// Must succeed before read_values, read_wide_values or a read_subheader call without its own sh,
// since these use r.sh without a null test.
bool alloc_sh(VolumeRead &r) {
    r.sh = calloc_one<ecat_image_subheader>();
    if (!r.sh) ecatio::fail_line(ECAT_ERROR_MEMORY, "EcatReadVolume_S16 : can't calloc sh");
    return static_cast<bool>(r.sh);
}

void report_missing(const VolumeRead &r, int matnum) {
    ecatio::fail_out(ECAT_ERROR_DAMAGED, "EcatReadVolume_S16 : can not find matrix %0d in %s\n", matnum, r.name);
}

void report_unread_subheader(const VolumeRead &r, int matnum) {
    ecatio::fail_out(ECAT_ERROR_DAMAGED, "EcatReadVolume_S16 : can not read PetVolume subheader %0d in '%s'\n", matnum,
                     r.name);
}

void report_unread_data(const VolumeRead &r, int matnum) {
    ecatio::fail_out(ECAT_ERROR_DAMAGED, "EcatReadVolime_S16 : Error reading %0d matrix from %s\n", matnum, r.name);
}

// Without wide only types 6 and 2 pass; with it 5 and 7 pass too. The type is tested first, so a
// header bad in both ways reports its type.
bool usable_subheader(const VolumeRead &r, int matnum, const ecat_image_subheader &sh, bool wide) {
    if (sh.data_type != 6 && sh.data_type != 2 && !(wide && is_wide_type(sh.data_type))) {
        ecatio::fail_out(
            ECAT_ERROR_UNSUPPORTED,
            "EcatReadVolume_S16 : unsuported data type in %s: %0d (only %0d and %0d are currently supported)\n", r.name,
            sh.data_type, 6, 2);
        return false;
    }
    if (!std::isfinite(sh.scale_factor)) {
        ecatio::fail_out(
            ECAT_ERROR_DAMAGED,
            "EcatReadVolume_S16 : damaged header: scale_factor of matrix %0d in %s is not a finite number\n", matnum,
            r.name);
        return false;
    }
    return true;
}

// Looks the matrix up in the directory, reads its subheader, then checks it. *strtblk is written
// only on success, while *sh may already be filled when the check refuses it.
bool read_subheader(VolumeRead &r, int matnum, int *strtblk, ecat_image_subheader *sh, bool wide) {
    if (sh == nullptr) sh = r.sh.get();
    ecat_dir_entry e{};
    if (matrix_find(r.mf.get(), matnum, &e) != 0) {
        report_missing(r, matnum);
        return false;
    }
    if (mat_pread_image_subheader(r.mf->fptr, r.mf->mhptr, e.strtblk, sh) != 0) {
        report_unread_subheader(r, matnum);
        return false;
    }
    if (!usable_subheader(r, matnum, *sh, wide)) return false;
    *strtblk = e.strtblk;
    return true;
}

// Blocks count from 1 and the subheader takes one, so strtblk 3 puts the data at byte 1536.
// Widening before the product matters: block 5000000 gives 2560000000, beyond an int. Only a
// negative block is refused here.
bool data_position(const VolumeRead &r, int strtblk, std::int64_t *pos) {
    *pos = static_cast<std::int64_t>(strtblk) * 512;
    if (*pos >= 0) return true;
    ecatio::fail_out(ECAT_ERROR_DAMAGED, "EcatReadVolume_S16 : error with fseek position %0lld for %s\n",
                     static_cast<long long>(*pos), r.name);
    return false;
}

// With room equal to n, out itself is the read buffer and the values arrive as one run, swapped
// where they lie. No helper buffer is passed, so one thread does it all.
bool read_values(VolumeRead &r, int matnum, int strtblk, short *out, std::size_t n) {
    return read_runs(r, *r.sh, matnum, strtblk, n, out, n, [](short *v, std::size_t, std::size_t m, bool swapped) {
        if (swapped) swap16_inplace(v, m);
    });
}

bool plane_fits(const VolumeRead &r, const ecat_image_subheader &sh) {
    if (sh.x_dimension == r.u->size.x && sh.y_dimension == r.u->size.y) return true;
    ecatio::fail_out(ECAT_ERROR_DAMAGED, "EcatReadVolume_S16 : image size uncoherent in %s relative to uei structure\n",
                     r.u->fname);
    return false;
}

// Both sizes must already be known to be positive: a negative one would convert to a huge count.
std::size_t plane_size(const VolumeRead &r) {
    return static_cast<std::size_t>(r.u->size.x) * static_cast<std::size_t>(r.u->size.y);
}

// m values of a wide type (see is_wide_type), big-endian, times s: floats
// in single precision, as the 16-bit values are; 32-bit integers through
// double, so that the one rounding is that of the product.
namespace {

void wide_to_float(const unsigned char *in, float *out, std::size_t m, bool integers, float s) {
    if (integers) {
        // With s = 3, 16777217 gives 50331652 this way; rounded to float first, it would give
        // 50331648.
        const double ds = s;
        // load_be32 gives the bits unsigned; the cast restores the sign, so FF FF FF FF becomes
        // -1.
        for (std::size_t k = 0; k < m; ++k)
            out[k] = static_cast<float>(static_cast<std::int32_t>(load_be32(in + 4 * k)) * ds);
    } else {
        for (std::size_t k = 0; k < m; ++k) out[k] = load_be_float(in + 4 * k) * s;
    }
}

}  // namespace

bool read_wide_values(VolumeRead &r, int matnum, int strtblk, std::size_t n, float *out, float s, bool streaming,
                      std::size_t first) {
    constexpr std::size_t kRun = 1 << 15;
    const std::size_t room = std::min(kRun, n);
    CPtr<std::uint32_t> run = calloc_array<std::uint32_t>(room);
    // This buffer is also the switch: left null, it makes read_halves stay on one thread. The
    // values are stored the same way in both cases.
    CPtr<std::uint32_t> helper_run = streaming ? calloc_array<std::uint32_t>(room) : CPtr<std::uint32_t>();
    if (!run || (streaming && !helper_run)) {
        ecatio::fail_line(ECAT_ERROR_MEMORY, "EcatReadVolume_S16 : Can't calloc sdata");
        return false;
    }
    std::int64_t pos = 0;
    if (!data_position(r, strtblk, &pos)) return false;
    pos += static_cast<std::int64_t>(first) * 4;
    // Any type but 7 is converted as float, so r.sh must have passed usable_subheader with wide
    // and hold a 5 or a 7.
    const bool integers = r.sh->data_type == 7;
    // This first is the run's place in out, counted from 0 whatever the outer first skipped. When
    // split, n = 100000 gives the helper the values from 49984 on, so the two threads never write
    // the same element.
    auto convert = [&](void *in, std::size_t first, std::size_t m) {
        wide_to_float(static_cast<const unsigned char *>(in), out + first, m, integers, s);
    };
    // On failure out may already hold some converted runs. The message is printed here because
    // read_halves prints none.
    if (!read_halves(r.mf->fptr, pos, n, 4, run.get(), helper_run.get(), room, convert)) {
        report_unread_data(r, matnum);
        return false;
    }
    return true;
}

}  // namespace ecatio::image_reading
