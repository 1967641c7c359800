// Blending the beds of a multi-bed volume into one stack of planes.
#include <cstddef>
#include <cstdint>

#include "common/messages.h"
#include "common/owned.h"
#include "ecatio.h"
#include "image/bed_blend.h"
#include "image/bed_overlap.h"
#include "image/uei_record.h"
#include "image/volume_io.h"

namespace ecatio::image_reading {

// Reads one bed per step, plane by plane or in one piece, and adds its weighted and scaled values
// to acc. Nothing is overwritten, so a plane that two beds share receives the sum of both.
// check_beds must have accepted the volume first: it sets r.overlap and makes sure that the last
// plane written, last * (P - O) + P - 1, is size.z - 1. After a false return acc may hold part of
// the beds.
bool add_beds(VolumeRead &r, float *acc) {
    const int P = r.mf->mhptr->num_planes;
    const int O = r.overlap;
    const int last = r.last;
    // Type 2 has a matrix for each plane, so a buffer of one plane is enough; otherwise a bed is
    // one matrix of P planes, read whole.
    const bool per_plane = r.u->type == 2;
    const std::size_t plane = plane_size(r);
    const std::size_t bed_values = plane * static_cast<std::size_t>(P);  // P <= size.z: within the checked volume

    CPtr<short> sdata_in;
    if (per_plane) {
        sdata_in = calloc_array<short>(plane);
        if (!sdata_in) ecatio::fail_line(ECAT_ERROR_MEMORY, "EcatReadVolume_S16 : Can't calloc sdata_plane");
    } else {
        sdata_in = calloc_array<short>(bed_values);
        if (!sdata_in) ecatio::fail_line(ECAT_ERROR_MEMORY, "EcatReadVolume_S16 : Can't calloc sdata_bed");
    }
    if (!sdata_in) return false;

    // Takes short or float input alike. With P = 47 and O = 7, plane j = 2 of step 1 lands on
    // plane 40 + 2 = 42 with weight 3/8; plane 42 of step 0 went there with (47 - 42)/8 = 5/8, so
    // the two weights add to 1.
    auto add_plane = [&](int step, int j, const auto *in, float scale_factor) {
        float ws = bed_plane_weight(step, j, last, P, O) * scale_factor;
        float *out = acc + (static_cast<std::size_t>(step) * (P - O) + j) * plane;
        for (std::size_t k = 0; k < plane; ++k) out[k] += static_cast<float>(in[k]) * ws;
    };
    CPtr<float> wide_in;  // a bed's values of a wide type (see is_wide_type)

    const bool ascending = r.mf->mhptr->bed_position[0] > 0.0f;
    for (int step = 0; step <= last; ++step) {
        // Weights and target planes follow step, matrix numbers follow bed: with last = 2 and a
        // negative bed step, step 0 reads bed 2.
        int bed = ascending ? step : last - step;
        if (per_plane) {
            for (int p = 1; p <= P; ++p) {
                int matnum = r.matnum(p, bed);
                int strtblk = 0;
                // r.sh is refilled for each matrix, so the shape check, the data type and the
                // scale factor below belong to the plane about to be read.
                if (!read_subheader(r, matnum, &strtblk, nullptr, true) || !plane_fits(r, *r.sh)) return false;
                if (is_wide_type(r.sh->data_type)) {
                    // Allocated at the first wide matrix and reused for later ones; a volume
                    // without wide values never needs it.
                    if (!wide_in) wide_in = calloc_array<float>(plane);
                    if (!wide_in) {
                        ecatio::fail_line(ECAT_ERROR_MEMORY, "EcatReadVolume_S16 : Can't calloc sdata_plane");
                        return false;
                    }
                    if (!read_wide_values(r, matnum, strtblk, plane, wide_in.get(), 1.0f, false)) return false;
                    add_plane(step, p - 1, wide_in.get(), r.sh->scale_factor);
                    continue;
                }
                if (!read_values(r, matnum, strtblk, sdata_in.get(), plane)) return false;
                add_plane(step, p - 1, sdata_in.get(), r.sh->scale_factor);
            }
        } else {
            int matnum = r.matnum(1, bed);
            int strtblk = 0;
            if (!read_subheader(r, matnum, &strtblk, nullptr, true)) return false;
            // The depth counts here too: the read below takes P planes in one go and the loop
            // after it cuts them apart by position.
            if (r.sh->x_dimension != r.u->size.x || r.sh->y_dimension != r.u->size.y || r.sh->z_dimension != P) {
                ecatio::fail_out(ECAT_ERROR_DAMAGED,
                                 "EcatReadVolume_S16 : image size uncoherent in %s relative to uei structure\n",
                                 r.u->fname);
                return false;
            }
            if (is_wide_type(r.sh->data_type)) {
                if (!wide_in) wide_in = calloc_array<float>(bed_values);
                if (!wide_in) {
                    ecatio::fail_line(ECAT_ERROR_MEMORY, "EcatReadVolume_S16 : Can't calloc sdata_bed");
                    return false;
                }
                if (!read_wide_values(r, matnum, strtblk, bed_values, wide_in.get(), 1.0f, false)) return false;
                for (int j = 0; j < P; ++j)
                    add_plane(step, j, wide_in.get() + static_cast<std::size_t>(j) * plane, r.sh->scale_factor);
                continue;
            }
            if (!read_values(r, matnum, strtblk, sdata_in.get(), bed_values)) return false;
            for (int j = 0; j < P; ++j)
                add_plane(step, j, sdata_in.get() + static_cast<std::size_t>(j) * plane, r.sh->scale_factor);
        }
    }
    return true;
}

bool check_beds(VolumeRead &r) {
    const ecat_main_header *mh = r.mf->mhptr;
    const int P = mh->num_planes;
    PlaneOverlap o = plane_overlap(P, mh->bed_position[0], mh->plane_separation);
    // Without a finite result, as with a plane separation of 0, planes holds only a value to
    // print.
    if (!o.finite || o.planes < 0) {
        ecatio::fail_out(ECAT_ERROR_DAMAGED,
                         "EcatREadVolume_S16  : !!! Error : negative number of plane overlap: %0d\n", o.planes);
        return false;
    }
    // A larger overlap would make P - O negative, and add_beds multiplies it as an unsigned offset
    // into acc.
    if (o.planes > P) {
        ecatio::fail_out(ECAT_ERROR_DAMAGED,
                         "EcatReadVolume_S16 : plane overlap (%0d) exceeds the %0d planes of a bed in %s\n", o.planes,
                         P, r.name);
        return false;
    }
    // The first bed gives P planes and each later one P - O new ones: 47 planes, an overlap of 7
    // and last = 2 give 47 + 2 * 40 = 127. The sum is 64-bit so that a damaged header cannot
    // overflow it before the comparison.
    const std::int64_t T = P + static_cast<std::int64_t>(r.last) * (P - o.planes);
    if (T != r.u->size.z) {
        ecatio::fail_out(ECAT_ERROR_DAMAGED,
                         "EcatReadVolume_S16 : total number of planes (%0lld) disagrees with uei size.z (%0d)\n",
                         static_cast<long long>(T), r.u->size.z);
        return false;
    }
    // Cross-fading averages values, and the average of labels 2 and 4 is 3, the label of something
    // else.
    if (same_text(r.u->unit, "Labels")) {
        ecatio::fail_line(ECAT_ERROR_UNSUPPORTED, "EcatReadVolume_S16 : multi-bed labels not supported");
        return false;
    }
    // Stored only once every check has passed; add_beds takes its overlap from here.
    r.overlap = o.planes;
    return true;
}

}  // namespace ecatio::image_reading
