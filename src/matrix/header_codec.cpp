// The one routine that moves header fields between file bytes and records,
// driven by the layout rows.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/byte_order.h"
#include "matrix/header_layout.h"
#include "matrix/vax_float.h"

namespace ecatio {

namespace {

void store_int(unsigned char *dst, std::size_t width, std::int32_t v) {
    if (width == 2) {
        short s = static_cast<short>(v);
        std::memcpy(dst, &s, 2);
    } else {
        std::memcpy(dst, &v, 4);
    }
}

// A number written as text (ECAT 6 keeps age, height and weight that way).
float text_number(const unsigned char *p, int width) {
    char buf[64] = {0};
    int n = width < 63 ? width : 63;
    std::memcpy(buf, p, static_cast<std::size_t>(n));
    char *end = nullptr;
    float f = std::strtof(buf, &end);
    return end == buf ? 0.0f : f;
}

}  // namespace

// The type is dispatched once a row and each row's elements go in one loop
// (the fill arrays are most of an image subheader's values): decoding costs
// each plane of a plane-per-matrix read. ECAT 7 members are exactly as wide
// as their stored values (tiles_exactly), ECAT 6 floats 4 bytes
// (fits_inside); only ECAT 6 integers may land in wider members.
void decode_header(const Layout &layout, const unsigned char *file, void *record) {
    auto *rec = static_cast<unsigned char *>(record);
    for (std::size_t i = 0; i < layout.nfields; ++i) {
        const FieldSpec &f = layout.fields[i];
        const unsigned char *src = file + f.offset;
        unsigned char *dst = rec + f.member;
        const int n = f.count;
        switch (f.type) {
            case FieldType::Text: std::memcpy(dst, src, static_cast<std::size_t>(n)); break;
            case FieldType::TextNum: {
                const float v = text_number(src, n);
                std::memcpy(dst, &v, 4);
                break;
            }
            case FieldType::BeI16:
                for (int k = 0; k < n; ++k) {
                    const std::uint16_t u = load_be16(src + 2 * k);
                    std::memcpy(dst + 2 * k, &u, 2);
                }
                break;
            case FieldType::BeI32:
            case FieldType::BeF32:
                for (int k = 0; k < n; ++k) {
                    const std::uint32_t u = load_be32(src + 4 * k);
                    std::memcpy(dst + 4 * k, &u, 4);
                }
                break;
            case FieldType::VaxF32:
                for (int k = 0; k < n; ++k) {
                    const float v = vax_to_float(src + 4 * k);
                    std::memcpy(dst + 4 * k, &v, 4);
                }
                break;
            case FieldType::LeI16:
            case FieldType::LeI32: {
                const std::size_t mw = n == 1 ? f.member_size : f.member_size / static_cast<std::size_t>(n);
                const bool wide = f.type == FieldType::LeI32;
                for (int k = 0; k < n; ++k, dst += mw) {
                    const std::int32_t v = wide ? static_cast<std::int32_t>(load_le32(src + 4 * k))
                                                : static_cast<std::int16_t>(load_le16(src + 2 * k));
                    store_int(dst, mw, v);
                }
                break;
            }
        }
    }
}

void encode_header(const Layout &layout, const void *record, unsigned char *file) {
    const auto *rec = static_cast<const unsigned char *>(record);
    for (std::size_t i = 0; i < layout.nfields; ++i) {
        const FieldSpec &f = layout.fields[i];
        unsigned char *dst = file + f.offset;
        const unsigned char *src = rec + f.member;
        switch (f.type) {
            case FieldType::Text: std::memcpy(dst, src, static_cast<std::size_t>(f.count)); break;
            case FieldType::BeI16:
                for (int k = 0; k < f.count; ++k) {
                    std::uint16_t u;
                    std::memcpy(&u, src + 2 * k, 2);
                    store_be16(dst + 2 * k, u);
                }
                break;
            case FieldType::BeI32:
            case FieldType::BeF32:
                for (int k = 0; k < f.count; ++k) {
                    std::uint32_t u;
                    std::memcpy(&u, src + 4 * k, 4);
                    store_be32(dst + 4 * k, u);
                }
                break;
            default: break;  // ECAT 6 rows are never written
        }
    }
}

}  // namespace ecatio
