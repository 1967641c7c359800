// Matrix data between file and host byte order, whole blocks in place, and
// single big-endian values in a caller's buffer.
#include <cstdint>
#include <cstring>

#include "common/byte_order.h"
#include "common/c_boundary.h"
#include "ecatio.h"
#include "matrix/directory.h"
#include "matrix/vax_float.h"

namespace ecatio {

namespace {

void vax_floats_to_host(unsigned char *p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i, p += 4) {
        float f = vax_to_float(p);
        std::memcpy(p, &f, 4);
    }
}

}  // namespace

}  // namespace ecatio

extern "C" {

// Types 2 to 7 as ECAT numbers them; bytes (1) need nothing. VAX floats (4)
// turn into host floats, which is not its own inverse.
ECATIO_API int file_data_to_host(void *buf, int nblks, int data_type) {
    return ecatio::guarded(-1, [&] {
        if (nblks < 0 || (buf == nullptr && nblks > 0)) return ecatio::refused(-1, "file_data_to_host");
        std::size_t bytes = static_cast<std::size_t>(nblks) * ecatio::kBlockSize;
        switch (data_type) {
            case 1: return 0;
            case 2: ecatio::le16_inplace(buf, bytes / 2); return 0;
            case 3: ecatio::le32_inplace(buf, bytes / 4); return 0;
            case 4: ecatio::vax_floats_to_host(static_cast<unsigned char *>(buf), bytes / 4); return 0;
            case 5:
            case 7: ecatio::be32_inplace(buf, bytes / 4); return 0;
            case 6: ecatio::be16_inplace(buf, bytes / 2); return 0;
            default: break;
        }
        ecatio::note_error(ECAT_ERROR_UNSUPPORTED, "file_data_to_host: data type %d is not known", data_type);
        return -1;
    });
}

ECATIO_API void bufWrite_s(short val, unsigned char *buf, int *pos) {
    ecatio::store_be16(buf + *pos, static_cast<std::uint16_t>(val));
    *pos += 2;
}

ECATIO_API void bufRead_s(short *val, unsigned char *buf, int *pos) {
    *val = static_cast<short>(ecatio::load_be16(buf + *pos));
    *pos += 2;
}

ECATIO_API void bufWrite_f(float val, unsigned char *buf, int *pos) {
    ecatio::store_be_float(buf + *pos, val);
    *pos += 4;
}

ECATIO_API void bufRead_f(float *val, unsigned char *buf, int *pos) {
    *val = ecatio::load_be_float(buf + *pos);
    *pos += 4;
}

}  // extern "C"
