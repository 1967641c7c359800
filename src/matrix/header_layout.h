// Header layouts as data: one row per field gives where it sits in the file,
// how it is stored there and which record member receives it. The same rows
// drive decoding and encoding, so an offset is written down exactly once.
#pragma once

#include <cstddef>

namespace ecatio {

enum class FieldType : unsigned char {
    BeI16,    // ECAT 7: big-endian 16-bit integer
    BeI32,    // ECAT 7: big-endian 32-bit integer (signed or unsigned member)
    BeF32,    // ECAT 7: big-endian IEEE float
    Text,     // fixed-width bytes, copied as they stand
    LeI16,    // ECAT 6: little-endian 16-bit integer (short or int member)
    LeI32,    // ECAT 6: little-endian 32-bit integer
    VaxF32,   // ECAT 6: VAX F float
    TextNum,  // ECAT 6: a number written as text, into a float member
};

struct FieldSpec {
    const char *name;
    int offset;  // in the file's header
    FieldType type;
    int count;                // array length; for text the width in bytes
    std::size_t member;       // offsetof in the record
    std::size_t member_size;  // sizeof the whole member
};

struct Layout {
    const FieldSpec *fields;
    std::size_t nfields;
    std::size_t bytes;  // size of the header on disk
};

constexpr int file_width(FieldType t) {
    switch (t) {
        case FieldType::BeI16:
        case FieldType::LeI16: return 2;
        case FieldType::BeI32:
        case FieldType::BeF32:
        case FieldType::LeI32:
        case FieldType::VaxF32: return 4;
        case FieldType::Text:
        case FieldType::TextNum: return 1;
    }
    return 0;
}

// An ECAT 7 layout must tile its header exactly: every field starts where the
// previous one ended, the last one ends at the header's size, and each member
// has the width its rows say. A slip in any offset fails the build.
template <std::size_t N>
constexpr bool tiles_exactly(const FieldSpec (&t)[N], std::size_t bytes) {
    std::size_t end = 0;
    for (std::size_t i = 0; i < N; ++i) {
        if (static_cast<std::size_t>(t[i].offset) != end) return false;
        std::size_t w = static_cast<std::size_t>(file_width(t[i].type)) * static_cast<std::size_t>(t[i].count);
        if (t[i].member_size != w) return false;
        end += w;
    }
    return end == bytes;
}

// An ECAT 6 layout is read only and may leave gaps or feed one file field to
// two members; it must stay inside the header and inside its members.
template <std::size_t N>
constexpr bool fits_inside(const FieldSpec (&t)[N], std::size_t bytes) {
    for (std::size_t i = 0; i < N; ++i) {
        std::size_t fw = static_cast<std::size_t>(file_width(t[i].type));
        if (t[i].offset < 0 || t[i].count <= 0) return false;
        if (static_cast<std::size_t>(t[i].offset) + fw * static_cast<std::size_t>(t[i].count) > bytes) return false;
        if (t[i].type == FieldType::TextNum) {
            if (t[i].member_size != sizeof(float)) return false;
            continue;
        }
        if (t[i].type == FieldType::Text) {  // ECAT 6 text may be narrower than its member
            if (t[i].member_size < static_cast<std::size_t>(t[i].count)) return false;
            continue;
        }
        std::size_t per_member = t[i].member_size / static_cast<std::size_t>(t[i].count);
        if (per_member * static_cast<std::size_t>(t[i].count) != t[i].member_size) return false;
        if ((t[i].type == FieldType::LeI16 || t[i].type == FieldType::LeI32) && per_member != 2 && per_member != 4)
            return false;
        if (t[i].type == FieldType::VaxF32 && per_member != 4) return false;
    }
    return true;
}

template <std::size_t N>
constexpr Layout make_layout(const FieldSpec (&t)[N], std::size_t bytes) {
    return Layout{t, N, bytes};
}

// Fill record from a header of layout.bytes bytes.
void decode_header(const Layout &layout, const unsigned char *file, void *record);
// Write record into a zero-filled header of layout.bytes bytes (ECAT 7 rows only).
void encode_header(const Layout &layout, const void *record, unsigned char *file);

const Layout &main_header_layout();
const Layout &image_subheader_layout();
const Layout &scan3d_subheader_layout();
const Layout &attn_subheader_layout();
const Layout &ecat6_main_header_layout();
const Layout &ecat6_image_subheader_layout();

}  // namespace ecatio

// One row: record type, member, file offset, stored type, count.
#define ECATIO_FIELD(rec, member, off, type, count) \
    ::ecatio::FieldSpec { #member, off, ::ecatio::FieldType::type, count, offsetof(rec, member), sizeof(rec::member) }
// An ECAT 6 row whose file name differs from the ECAT 7 member it feeds.
#define ECATIO_FIELD_AS(rec, member, label, off, type, count) \
    ::ecatio::FieldSpec { label, off, ::ecatio::FieldType::type, count, offsetof(rec, member), sizeof(rec::member) }
