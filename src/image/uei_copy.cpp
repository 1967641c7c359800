// EcatUeiCopy: a record made for writing inherits the description of the
// record of the file it derives from.
#include <cstdio>
#include <cstring>

#include "common/messages.h"
#include "common/owned.h"
#include "ecatio.h"
#include "image/uei_record.h"

using namespace ecatio;

namespace {

template <typename T>
T *copy_array(const T *src, std::size_t n) {
    CPtr<T> dst = calloc_array<T>(n);
    if (dst && src) std::memcpy(dst.get(), src, n * sizeof(T));
    return dst.release();
}

}  // namespace

extern "C" ECATIO_API int EcatUeiCopy(uei *src, uei *dst) {
    // Always 1; a copy that could not be made shows in the last error only.
    CallScope scope;
    ecatio::put_line("ecat uei copy");
    if (src == nullptr || dst == nullptr || src == dst) return 1;

    dst->size = src->size;
    dst->voxelsize = src->voxelsize;
    dst->calibration_factor = src->calibration_factor;
    dst->gated = src->gated;
    copy_text(dst->source_fname, sizeof dst->source_fname, src->source_fname, 199);
    copy_text(dst->radiopharmaceutical, sizeof dst->radiopharmaceutical, src->radiopharmaceutical, 199);
    copy_text(dst->unit, sizeof dst->unit, src->unit, 127);
    dst->isotope_halflife = src->isotope_halflife;
    dst->calibrated = src->calibrated;
    dst->proc_code = src->proc_code;

    // The destination owns what it held before; replacing must not leak it.
    if (src->proc_code > 0 && src->proc_names != nullptr) {
        std::free(dst->proc_names);
        dst->proc_names = copy_array(src->proc_names, std::strlen(src->proc_names) + 1);
    }

    drop_volume_arrays(dst);
    const std::size_t n = src->size.t > 0 ? static_cast<std::size_t>(src->size.t) : 0;
    if (n == 0) return 1;

    dst->rawlist = copy_array(src->rawlist, n);
    dst->scale = copy_array(src->scale, n);
    dst->time.start = copy_array(src->time.start, n);
    dst->time.duration = copy_array(src->time.duration, n);
    dst->sortlist = copy_array(src->sortlist, n);
    if (!dst->rawlist || !dst->scale || !dst->time.start || !dst->time.duration || !dst->sortlist) {
        // A record without its volume lists is refused by the writers.
        ecatio::fail_line(ECAT_ERROR_MEMORY, "EcatUeiCopy : can't calloc uei arrays");
        scope.finish(true);
        drop_volume_arrays(dst);
    }
    return 1;
}
