// The length of the arrays of one segment, from a record's geometry: the
// count every EcatSinoRead_* call checks its matrix against.
#include <cstdint>

#include "ecatio.h"
#include "sino/sino_segment_count.h"

extern "C" ECATIO_API int EcatSinoSegmentLength(const uesi *u, int segment) {
    if (u == nullptr) return -1;
    std::int64_t count = 0;
    if (ecatio::sino::segment_value_count(u->num_r_elements, u->num_angles, u->num_z_elements, segment, &count) !=
        ecatio::sino::SegmentCount::ok)
        return -1;
    return static_cast<int>(count);
}
