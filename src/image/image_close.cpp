// EcatClose: a written file gets its final main header, taken from the file
// it derives from, before the record is released.
#include <cstdio>
#include <cstring>

#include "common/c_boundary.h"
#include "common/messages.h"
#include "common/owned.h"
#include "ecatio.h"
#include "image/uei_record.h"

using namespace ecatio;

namespace {

// 7 for a name ending in ".v", 9 for ".p", 0 otherwise.
int file_type_from_name(const char *name) {
    // Only the text after the last dot counts and case matters: "a.v.p" gives 9, while "a.V" and
    // "a.v.gz" give 0.
    const char *dot = std::strrchr(name, '.');
    if (dot == nullptr) return 0;
    if (std::strcmp(dot + 1, "v") == 0) return 7;
    if (std::strcmp(dot + 1, "p") == 0) return 9;
    return 0;
}

// Codes 1 and 0 are the ones take_unit turns back into "Bq/cc" and "ECAT counts/sec" on opening;
// it takes "Labels" from the matrices' scale factors, not from 1001.
void set_calibration(ecat_main_header *mh, const uei *u) {
    // Reset first, so that a factor copied from the source's header does not outlive a unit other
    // than Bq/cc.
    mh->ecat_calibration_factor = 1.0f;
    if (same_text(u->unit, "Bq/cc")) {
        mh->calibration_units = 1;
        mh->ecat_calibration_factor = u->calibration_factor;
    } else if (same_text(u->unit, "ECAT counts/sec")) {
        mh->calibration_units = 0;
    } else if (same_text(u->unit, "Labels")) {
        mh->calibration_units = 1001;
    } else {
        mh->calibration_units = -1;
    }
}

bool finish_written_file(const uei *u) {
    const char *name = u->fname;
    {
        MatrixFile mf(matrix_open(name, 3, 0));
        if (!mf) {
            ecatio::fail_out(ECAT_ERROR_OPEN, " EcatClose> !!! Error: can not re-open %s\n", name);
            return false;
        }
        // Zero-filled, so a source that is not ECAT 7 or cannot be opened leaves the fields not
        // set below at zero.
        CPtr<ecat_main_header> mh = calloc_one<ecat_main_header>();
        if (!mh) return false;
        if (EcatVersion(u->source_fname) == 7) {
            MatrixFile tmpl(matrix_open(u->source_fname, 1, 0));
            if (tmpl) *mh = *tmpl->mhptr;
        }
        // From here on the record overrides the template, so these assignments must stay after the
        // copy.
        mh->sw_version = 72;
        mh->file_type = static_cast<short>(file_type_from_name(name));
        if (mh->file_type == 0) {
            ecatio::fail_out(
                ECAT_ERROR_ARGUMENT,
                " EcatClose> !!! Error: file name '%s' should end by '.v' (volume) or by '.p' (projection)\n", name);
            return false;
        }
        mh->num_planes = static_cast<short>(u->size.z);
        // With no further beds, planes_of_volume takes the depth from the subheader's z_dimension
        // and computes no overlap, whatever bed count the source had.
        mh->num_bed_pos = 0;
        set_calibration(mh.get(), u);
        copy_text(mh->radiopharmaceutical, sizeof mh->radiopharmaceutical, u->radiopharmaceutical, 31);
        mh->isotope_halflife = u->isotope_halflife;
        // release() hands the file to matrix_close, whose result would be lost in a destructor; if
        // the header write fails, mf still owns the file.
        if (mat_write_main_header(mf->fptr, mh.get()) != 0 || matrix_close(mf.release()) != 0) {
            ecatio::fail_out(ECAT_ERROR_WRITE, " EcatClose> !!! Error: can not write main header in %s\n", name);
            return false;
        }
    }
    // Reopened so that the directory is matched against the header just written.
    MatrixFile mf(matrix_open(name, 3, 0));
    if (!mf) {
        ecatio::fail_out(ECAT_ERROR_OPEN, " EcatClose> !!! Error: can not re-open %s\n", name);
        return false;
    }
    if (mh_update(mf.get()) != 0 || matrix_close(mf.release()) != 0) {
        ecatio::fail_out(ECAT_ERROR_WRITE, " EcatClose> !!! Error: can not update main header in %s\n", name);
        return false;
    }
    return true;
}

}  // namespace

extern "C" ECATIO_API int EcatClose(uei *u) {
    return guarded<int>(0, [&] {
        if (u == nullptr) {
            ecatio::fail_out(ECAT_ERROR_ARGUMENT, "null uei");
            return 0;
        }
        // From here the record is freed on every path, even when 0 is returned, so the caller must
        // not use u again.
        UeiPtr owned(u);
        // A record opened for reading has no header to finish.
        if (owned->mode[0] != 'w') return 1;
        return finish_written_file(owned.get()) ? 1 : 0;
    });
}
