/*
 * Packs frame, plane, gate, data and bed into one 32-bit matrix number and takes them apart again,
 * with C entry points over the same two functions. Plane and data are each split over two bit
 * ranges, so encoder and decoder must change together.
 */
#include <cstdint>

#include "ecatio.h"
#include "matrix/matrix_number.h"

namespace ecatio {

// Shifts run on unsigned values: the data bits reach the sign bit.
int encode_matnum(int frame, int plane, int gate, int data, int bed) {
    std::uint32_t f = static_cast<std::uint32_t>(frame), p = static_cast<std::uint32_t>(plane),
                  g = static_cast<std::uint32_t>(gate), d = static_cast<std::uint32_t>(data),
                  b = static_cast<std::uint32_t>(bed);
    // Values too wide for their field lose their high bits without an error: frame 512 becomes 0.
    // Plane 300 (0x12C) puts 0x2C at bit 16 and 1 at bit 9.
    std::uint32_t m = (f & 0x1FFu) | (((p >> 8) & 0x3u) << 9) | (((d >> 2) & 0x1u) << 11) | ((b & 0xFu) << 12) |
                      ((p & 0xFFu) << 16) | ((g & 0x3Fu) << 24) | ((d & 0x3u) << 30);
    return static_cast<int>(m);
}

void decode_matnum(int matnum, int *frame, int *plane, int *gate, int *data, int *bed) {
    std::uint32_t m = static_cast<std::uint32_t>(matnum);
    *frame = static_cast<int>(m & 0x1FFu);
    *plane = static_cast<int>(((m >> 16) & 0xFFu) | (((m >> 9) & 0x3u) << 8));
    *gate = static_cast<int>((m >> 24) & 0x3Fu);
    *data = static_cast<int>(((m >> 30) & 0x3u) | (((m >> 11) & 0x1u) << 2));
    *bed = static_cast<int>((m >> 12) & 0xFu);
}

int ecat6_matnum_to_ecat7(int matnum6) {
    std::uint32_t m = static_cast<std::uint32_t>(matnum6);
    // Bits 9 to 11 belong to the frame here but to plane and data in the new packing, so the
    // number is rebuilt. encode_matnum keeps nine frame bits, which is why load_directory refuses
    // larger frames first.
    return encode_matnum(static_cast<int>(m & 0xFFFu), static_cast<int>((m >> 16) & 0xFFu),
                         static_cast<int>((m >> 24) & 0x3Fu), static_cast<int>((m >> 30) & 0x3u),
                         static_cast<int>((m >> 12) & 0xFu));
}

}  // namespace ecatio

extern "C" {

ECATIO_API int mat_numcod(int frame, int plane, int gate, int data, int bed) {
    return ecatio::encode_matnum(frame, plane, gate, data, bed);
}

ECATIO_API int mat_numdoc(int matnum, ecat_matrix_address *addr) {
    if (addr == nullptr) return -1;
    ecatio::decode_matnum(matnum, &addr->frame, &addr->plane, &addr->gate, &addr->data, &addr->bed);
    return 0;
}

}  // extern "C"
