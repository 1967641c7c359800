/*
 * Turns a bit code into a list of names in two passes over the same bits: one measures, the other
 * copies into a single allocation.
 */
#include "image/processing_names.h"

#include <cstring>

namespace ecatio {

const char *const applied_proc[16] = {
    "Norm",   "Atten_Meas", "Atten_Calc", "Smooth_X", "Smooth_Y", "Smooth_Z", "Scat2d", "Scat3d",
    "ArcPrc", "DecayPrc",   "OnCompPrc",  "Random",   "",         "",         "",       "",
};

CPtr<char> processing_names(int code) {
    if (code <= 0) return CPtr<char>();
    std::size_t len = 0;
    for (int i = 0; i < 16; ++i)
        if (code & (1 << i)) len += std::strlen(applied_proc[i]) + 1;
    // The extra zeroed byte ends the string, as the copying writes no terminator: code 3 needs 5 +
    // 11 + 1 = 17 bytes.
    CPtr<char> names = calloc_array<char>(len + 1);
    if (!names) return names;
    char *p = names.get();
    for (int i = 0; i < 16; ++i) {
        if (!(code & (1 << i))) continue;
        std::size_t n = std::strlen(applied_proc[i]);
        std::memcpy(p, applied_proc[i], n);
        // The space follows an empty name too, so code 4096 gives " ".
        p[n] = ' ';
        p += n + 1;
    }
    return names;
}

}  // namespace ecatio
