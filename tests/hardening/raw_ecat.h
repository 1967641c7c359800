// ECAT 7 files put together byte by byte, independently of the library's
// writers, so a test knows exactly where every header field and every matrix
// sits and can damage one of them. Offsets are those of the published layout.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ecatio_raw {

using Bytes = std::vector<unsigned char>;

// Stores the low 16 bits of v, high byte first, so a negative value goes in as two's complement:
// -1500 is 0xFA24 and is stored as FA 24. The buffer must already cover the offset, since at()
// throws past the end and never grows it.
inline void put16(Bytes &b, std::size_t off, int v) {
    b.at(off) = static_cast<unsigned char>((v >> 8) & 0xff);
    b.at(off + 1) = static_cast<unsigned char>(v & 0xff);
}
// The 64-bit parameter takes both signed ints and the unsigned bit patterns putf passes, without
// loss. The cast then keeps the low 32 bits, and the shifts 24, 16, 8, 0 put the highest byte
// first.
inline void put32(Bytes &b, std::size_t off, std::int64_t v) {
    auto u = static_cast<std::uint32_t>(v);
    for (int i = 0; i < 4; ++i) b.at(off + i) = static_cast<unsigned char>(u >> (24 - 8 * i));
}
// The float's bits are copied, not its value converted, so 0.5f (0x3F000000) is stored as 3F 00 00
// 00. Going through memcpy avoids reading a float through an integer pointer.
inline void putf(Bytes &b, std::size_t off, float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    put32(b, off, u);
}
// The whole field is cleared first, so a short text leaves no old bytes behind it: the 9 letters
// of "MATRIX72v" in a 14-byte field are followed by 5 zeros. A text of width characters or more
// fills the field without a terminator.
inline void put_text(Bytes &b, std::size_t off, const char *s, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) b.at(off + i) = 0;
    for (std::size_t i = 0; i < width && s[i] != '\0'; ++i) b.at(off + i) = static_cast<unsigned char>(s[i]);
}
// Undoes put32. The bytes are gathered in an unsigned value so that shifting into the top bit is
// well defined; the sign appears only in the final cast, where FF FF FF FF becomes -1.
inline int get32(const Bytes &b, std::size_t off) {
    std::uint32_t u = 0;
    for (int i = 0; i < 4; ++i) u = (u << 8) | b.at(off + i);
    return static_cast<int>(u);
}

// Byte offsets of the fields the tests touch.
namespace mh {
constexpr std::size_t sw_version = 46, file_type = 50, ecat_calibration_factor = 144, calibration_units = 148,
                      num_planes = 352, num_frames = 354, num_gates = 356, num_bed_pos = 358, bed_position = 364,
                      plane_separation = 424;
}
namespace ih {
constexpr std::size_t data_type = 0, x_dimension = 4, y_dimension = 6, z_dimension = 8, scale_factor = 26,
                      x_pixel_size = 34, y_pixel_size = 38, z_pixel_size = 42, frame_duration = 46;
}
namespace sh {
constexpr std::size_t data_type = 0, num_dimensions = 2, num_r_elements = 4, num_angles = 6, num_z_elements = 10,
                      scale_factor = 184;
}
namespace ah {
constexpr std::size_t data_type = 0, num_r_elements = 6, num_angles = 8, num_z_elements = 10, scale_factor = 30,
                      z_elements = 112;
}

constexpr std::size_t block_bytes = 512;
// Blocks are numbered from 1, so block 1 is at offset 0 and block 3 at 1024. Block 0 has no offset
// and must not be passed.
inline std::size_t block_offset(int block) { return static_cast<std::size_t>(block - 1) * block_bytes; }

// Packs the five numbers into one directory key. Plane and data are split: the low 8 bits of plane
// sit at bit 16 and its next two at bit 9, the low 2 bits of data at bit 30 and its third at bit
// 11. matnum(1, 1, 1, 0, 0) gives 0x01010001, and bed 1 adds 0x1000. Numbers too large for their
// field are masked, not refused.
inline int matnum(int frame, int plane, int gate, int data, int bed) {
    return (frame & 0x1ff) | ((bed & 0xf) << 12) | ((plane & 0xff) << 16) | (((plane >> 8) & 0x3) << 9) |
           ((gate & 0x3f) << 24) | ((data & 0x3) << 30) | (((data >> 2) & 0x1) << 11);
}

struct Matrix {
    int matnum;
    Bytes header;  // one or two blocks
    Bytes data;    // stored bytes, big-endian
};

// A file laid out as block 1 main header, block 2 the one directory block,
// then the matrices in order, each starting on a fresh block. The last matrix
// ends right after its last value, as scanner files do.
struct File {
    Bytes bytes;
    // Filled by assemble with 1-based block numbers, while the index i of header_of and dir_entry
    // counts matrices from 0.
    std::vector<int> strtblk;  // of each matrix, in order

    // The first 16 bytes of the directory block hold its counts, so matrix i has slot i + 1: entry
    // 0 is at 512 + 16 = 528.
    std::size_t dir_entry(int i) const { return block_bytes + 16 * static_cast<std::size_t>(i + 1); }
    std::size_t header_of(int i) const { return block_offset(strtblk.at(i)); }
};

// Takes at most 31 matrices, because the counts and 31 entries of 16 bytes fill the 512-byte
// directory block exactly.
inline File assemble(const Bytes &main_header, const std::vector<Matrix> &matrices) {
    File f;
    f.bytes = main_header;
    // Makes room for the directory before anything is written to it, since put32 does not extend
    // the buffer.
    f.bytes.resize(2 * block_bytes, 0);
    const int n = static_cast<int>(matrices.size());
    // The directory starts with four words: free entries, next directory block, previous one, and
    // used entries. Two matrices give 29, 2, 0, 2, where the next block is this same block because
    // there is only one.
    put32(f.bytes, block_bytes + 0, 31 - n);
    put32(f.bytes, block_bytes + 4, 2);
    put32(f.bytes, block_bytes + 8, 0);
    put32(f.bytes, block_bytes + 12, n);
    int next = 3;
    for (int i = 0; i < n; ++i) {
        const Matrix &m = matrices[i];
        // Rounds down, so a header must be a whole number of blocks or the directory would
        // disagree with the bytes appended below.
        const int header_blocks = static_cast<int>(m.header.size() / block_bytes);
        // Rounds up, because a partly filled block still counts: 240 bytes of data take one block,
        // 720 take two.
        const int data_blocks = static_cast<int>((m.data.size() + block_bytes - 1) / block_bytes);
        // The end block is inclusive, hence the - 1. A one-block header at block 3 with one data
        // block ends at 4, and the next matrix starts at 5.
        const int endblk = next + header_blocks - 1 + data_blocks;
        put32(f.bytes, f.dir_entry(i) + 0, m.matnum);
        put32(f.bytes, f.dir_entry(i) + 4, next);
        put32(f.bytes, f.dir_entry(i) + 8, endblk);
        put32(f.bytes, f.dir_entry(i) + 12, 1);
        f.strtblk.push_back(next);
        // Pads the data of the matrix before this one up to its block boundary. Padding here, and
        // not after each insert, is what leaves the last matrix unpadded.
        f.bytes.resize(block_offset(next), 0);
        f.bytes.insert(f.bytes.end(), m.header.begin(), m.header.end());
        f.bytes.insert(f.bytes.end(), m.data.begin(), m.data.end());
        next = endblk + 1;
    }
    return f;
}

struct MainHeader {
    int file_type = 7;
    int num_planes = 0;
    int num_frames = 1;
    int num_gates = 1;
    // Counts the beds after the first: multibed_file stores 1 for its two beds.
    int num_bed_pos = 0;
    float bed_position0 = 0.0f;
    float plane_separation = 0.0f;
    int calibration_units = 0;
};

inline Bytes main_header(const MainHeader &m) {
    Bytes b(block_bytes, 0);
    put_text(b, 0, "MATRIX72v", 14);
    put16(b, mh::sw_version, 72);
    put16(b, mh::file_type, m.file_type);
    put16(b, mh::calibration_units, m.calibration_units);
    put16(b, mh::num_planes, m.num_planes);
    put16(b, mh::num_frames, m.num_frames);
    put16(b, mh::num_gates, m.num_gates);
    put16(b, mh::num_bed_pos, m.num_bed_pos);
    putf(b, mh::bed_position, m.bed_position0);
    putf(b, mh::plane_separation, m.plane_separation);
    return b;
}

// The values the raw builders store: value i of matrix `which`.
inline short raw_value(std::size_t i, int which) {
    // Values run from -1500 to 1500 and repeat only after 3001 indices. `which` shifts the series,
    // so a reader that picks the wrong matrix gets other numbers: index 0 is -1169 for matrix 1
    // and -838 for matrix 2.
    return static_cast<short>(static_cast<long>((i * 29 + static_cast<std::size_t>(which) * 331) % 3001) - 1500);
}

inline Bytes be16_values(std::size_t n, int which) {
    Bytes b(2 * n);
    for (std::size_t i = 0; i < n; ++i) put16(b, 2 * i, raw_value(i, which));
    return b;
}

inline Bytes image_subheader(int x, int y, int z, float scale) {
    Bytes b(block_bytes, 0);
    put16(b, ih::data_type, 6);
    put16(b, 2, 3);
    put16(b, ih::x_dimension, x);
    put16(b, ih::y_dimension, y);
    put16(b, ih::z_dimension, z);
    putf(b, ih::scale_factor, scale);
    putf(b, ih::x_pixel_size, 0.2f);
    putf(b, ih::y_pixel_size, 0.2f);
    putf(b, ih::z_pixel_size, 0.25f);
    put32(b, ih::frame_duration, 60000);
    return b;
}

constexpr float image_scale = 0.5f;

// A PetVolume file: `frames` frames of x * y * z voxels.
inline File volume_file(int x = 6, int y = 5, int z = 4, int frames = 2) {
    MainHeader m;
    m.num_planes = z;
    m.num_frames = frames;
    std::vector<Matrix> mats;
    // Frames count from 1, and the frame number also picks the value series, so no two default
    // frames hold the same data.
    for (int f = 1; f <= frames; ++f)
        mats.push_back({matnum(f, 1, 1, 0, 0), image_subheader(x, y, z, image_scale),
                        be16_values(static_cast<std::size_t>(x) * y * z, f)});
    return assemble(main_header(m), mats);
}

// A PetImage file (type 2): one frame, one single-plane matrix per plane.
inline File plane_file(int x = 6, int y = 5, int planes = 3) {
    MainHeader m;
    m.file_type = 2;
    m.num_planes = planes;
    std::vector<Matrix> mats;
    // The plane number goes into the matrix number while each subheader says z = 1, so the height
    // of the stack is found only in the main header and the directory.
    for (int p = 1; p <= planes; ++p)
        mats.push_back({matnum(1, p, 1, 0, 0), image_subheader(x, y, 1, image_scale),
                        be16_values(static_cast<std::size_t>(x) * y, p)});
    return assemble(main_header(m), mats);
}

// One frame at two bed positions of `planes` planes each; with the defaults
// the beds overlap by 2 planes.
inline File multibed_file(int x = 4, int y = 3, int planes = 5, float bed_step_cm = 0.9f,
                          float plane_separation_cm = 0.3f) {
    MainHeader m;
    m.num_planes = planes;
    m.num_bed_pos = 1;
    // The overlap follows from step over separation: 0.9 / 0.3 moves the second bed by 3 planes,
    // and 5 - 3 leaves 2 shared.
    m.bed_position0 = bed_step_cm;
    m.plane_separation = plane_separation_cm;
    std::vector<Matrix> mats;
    // The two matrix numbers differ in the bed bits alone, 0x01010001 and 0x01011001.
    for (int bed = 0; bed <= 1; ++bed)
        mats.push_back({matnum(1, 1, 1, 0, bed), image_subheader(x, y, planes, image_scale),
                        be16_values(static_cast<std::size_t>(x) * y * planes, 10 + bed)});
    return assemble(main_header(m), mats);
}

inline Bytes scan3d_subheader(int r, int a, const std::vector<short> &planes, int data_type) {
    // This subheader takes two blocks, unlike the image and attenuation ones; assemble works out
    // where the data starts from this size.
    Bytes b(2 * block_bytes, 0);
    put16(b, sh::data_type, data_type);
    put16(b, sh::num_dimensions, 4);
    put16(b, sh::num_r_elements, r);
    put16(b, sh::num_angles, a);
    // One 16-bit count per segment group: {3, 4, 2} goes to offsets 10, 12 and 14, and the
    // remaining slots stay zero.
    for (std::size_t k = 0; k < planes.size(); ++k) put16(b, sh::num_z_elements + 2 * k, planes[k]);
    putf(b, sh::scale_factor, 1.0f);
    return b;
}

// Sums r * a * planes over the groups, 5 * 4 * (3 + 4 + 2) = 180 with the defaults. The cast comes
// first so that the product is formed in size_t.
inline std::size_t total_values(int r, int a, const std::vector<short> &planes) {
    std::size_t t = 0;
    for (short p : planes) t += static_cast<std::size_t>(r) * a * p;
    return t;
}

// A Short3dSinogram file (type 11) of one or more frames.
inline File sino_file(int r = 5, int a = 4, const std::vector<short> &planes = {3, 4, 2}, int frames = 1) {
    MainHeader m;
    m.file_type = 11;
    m.num_frames = frames;
    std::vector<Matrix> mats;
    for (int f = 1; f <= frames; ++f)
        mats.push_back({matnum(f, 1, 1, 0, 0), scan3d_subheader(r, a, planes, 6),
                        be16_values(total_values(r, a, planes), 20 + f)});
    return assemble(main_header(m), mats);
}

inline Bytes attn_subheader(int r, int a, const std::vector<short> &planes) {
    Bytes b(block_bytes, 0);
    put16(b, ah::data_type, 5);
    put16(b, 2, 4);
    put16(b, ah::num_r_elements, r);
    put16(b, ah::num_angles, a);
    int total = 0;
    for (std::size_t k = 0; k < planes.size(); ++k) {
        put16(b, ah::z_elements + 2 * k, planes[k]);
        total += planes[k];
    }
    // Here the field at offset 10 holds the sum over the groups, 9 for {3, 4, 2}, while the counts
    // per group start at z_elements. In the scan subheader the counts themselves start at offset
    // 10.
    put16(b, ah::num_z_elements, total);
    putf(b, ah::scale_factor, 1.0f);
    return b;
}

// Dividing by 64 is exact in binary, so a test may compare what it reads with ==. The values run
// from 0 to 88 / 64 = 1.375.
inline float raw_atten(std::size_t i) { return static_cast<float>(i % 89) / 64.0f; }

// An AttenCor file (type 3) with one matrix of floats.
inline File atten_file(int r = 5, int a = 4, const std::vector<short> &planes = {3, 4, 2}) {
    MainHeader m;
    m.file_type = 3;
    const std::size_t n = total_values(r, a, planes);
    Bytes data(4 * n);
    for (std::size_t i = 0; i < n; ++i) putf(data, 4 * i, raw_atten(i));
    return assemble(main_header(m), {{matnum(1, 1, 1, 0, 0), attn_subheader(r, a, planes), data}});
}

}  // namespace ecatio_raw
