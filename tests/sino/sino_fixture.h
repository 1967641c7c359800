// Hand-built ECAT 7 sinogram files for the sinogram tests: the bytes are laid
// out here from the published field offsets, not by the library, so a reader
// fault cannot hide behind a matching writer fault.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ecatio.h"
#include "support/test_support.h"

namespace sino_test {

// Zero-filled byte image of a file, with stores at absolute byte offsets, most significant byte
// first. The size is set once by the constructor and the stores do not check bounds, so the buffer
// must be sized for its last field before anything is put into it.
class Bytes {
  public:
    explicit Bytes(std::size_t n) : b_(n, 0) {}
    // Keeps the low 16 bits, so negative values come out in two's complement: 962 (0x03C2) is
    // stored as 03 C2 and -1 as ff ff.
    void i16(std::size_t off, int v) {
        b_[off] = static_cast<unsigned char>((v >> 8) & 0xff);
        b_[off + 1] = static_cast<unsigned char>(v & 0xff);
    }
    // The 64-bit parameter lets signed and unsigned 32-bit fields share this store. The cast
    // reduces modulo 2^32, so 3000000000 keeps its bits and -1 becomes four ff bytes.
    void i32(std::size_t off, std::int64_t v) {
        auto u = static_cast<std::uint32_t>(v);
        for (int i = 0; i < 4; ++i) b_[off + i] = static_cast<unsigned char>(u >> (24 - 8 * i));
    }
    // Copies the bit pattern with memcpy, which avoids an aliased read, and hands it to i32 so
    // that floats get the same byte order as integers.
    void f32(std::size_t off, float f) {
        std::uint32_t u;
        std::memcpy(&u, &f, 4);
        i32(off, u);
    }
    // Stops at the terminator or at the field width, whichever comes first. A text that fills the
    // field gets no terminator, and a shorter one is padded by the zeros already in the buffer.
    void text(std::size_t off, const char *s, std::size_t width) {
        for (std::size_t i = 0; i < width && s[i] != '\0'; ++i) b_[off + i] = static_cast<unsigned char>(s[i]);
    }
    std::vector<unsigned char> &raw() { return b_; }

  private:
    std::vector<unsigned char> b_;
};

// Main header fields the sinogram family looks at, at their ECAT 7 offsets.
inline void put_main_header(Bytes &b, const ecat_main_header &h) {
    // A test may leave the magic number and the software version unset; the defaults put in here
    // then keep the file recognizable as version 72.
    b.text(0, h.magic_number[0] ? h.magic_number : "MATRIX72", 14);
    b.text(14, h.original_file_name, 32);
    b.i16(46, h.sw_version ? h.sw_version : 72);
    b.i16(48, h.system_type);
    b.i16(50, h.file_type);
    b.text(52, h.serial_number, 10);
    b.i32(62, h.scan_start_time);
    b.text(66, h.isotope_name, 8);
    b.f32(74, h.isotope_halflife);
    b.text(78, h.radiopharmaceutical, 32);
    b.f32(110, h.gantry_tilt);
    b.f32(118, h.bed_elevation);
    b.f32(130, h.distance_scanned);
    b.f32(134, h.transaxial_fov);
    b.i16(138, h.angular_compression);
    b.i16(140, h.coin_samp_mode);
    b.i16(142, h.axial_samp_mode);
    b.f32(144, h.ecat_calibration_factor);
    b.i16(148, h.calibration_units);
    b.text(154, h.study_type, 12);
    b.text(182, h.patient_name, 32);
    b.i16(328, h.acquisition_type);
    b.i16(330, h.patient_orientation);
    b.i16(352, h.num_planes);
    b.i16(354, h.num_frames);
    b.i16(356, h.num_gates);
    b.i16(358, h.num_bed_pos);
    b.f32(360, h.init_bed_position);
    // Fifteen 4-byte floats fill bytes 364 to 423, so the next field starts at 424.
    for (int i = 0; i < 15; ++i) b.f32(364 + 4 * i, h.bed_position[i]);
    b.f32(424, h.plane_separation);
    b.i16(428, h.lwr_sctr_thres);
    b.i16(430, h.lwr_true_thres);
    b.i16(432, h.upr_true_thres);
    b.i16(444, h.acquisition_mode);
    b.f32(446, h.bin_size);
    b.f32(450, h.branching_fraction);
    b.i32(454, h.dose_start_time);
    b.f32(458, h.dosage);
    b.f32(462, h.well_counter_corr_factor);
    b.i16(498, h.septa_state);
}

inline void put_scan3d_subheader(Bytes &b, std::size_t at, const ecat_scan3d_subheader &s) {
    b.i16(at + 0, s.data_type);
    b.i16(at + 2, s.num_dimensions);
    b.i16(at + 4, s.num_r_elements);
    b.i16(at + 6, s.num_angles);
    b.i16(at + 8, s.corrections_applied);
    // The 64 two-byte entries take up bytes 10 to 137 of the subheader, right up to
    // ring_difference at 138. Entries past the planes in use are written too.
    for (int i = 0; i < 64; ++i) b.i16(at + 10 + 2 * i, s.num_z_elements[i]);
    b.i16(at + 138, s.ring_difference);
    b.i16(at + 140, s.storage_order);
    b.i16(at + 142, s.axial_compression);
    b.f32(at + 144, s.x_resolution);
    b.f32(at + 148, s.v_resolution);
    b.f32(at + 152, s.z_resolution);
    b.f32(at + 156, s.w_resolution);
    b.i32(at + 172, s.gate_duration);
    b.i32(at + 176, s.r_wave_offset);
    b.i32(at + 180, s.num_accepted_beats);
    b.f32(at + 184, s.scale_factor);
    b.i16(at + 188, s.scan_min);
    b.i16(at + 190, s.scan_max);
    b.i32(at + 192, s.prompts);
    b.i32(at + 196, s.delayed);
    b.i32(at + 200, s.multiples);
    b.i32(at + 204, s.net_trues);
    b.f32(at + 208, s.tot_avg_cor);
    b.f32(at + 212, s.tot_avg_uncor);
    b.i32(at + 216, s.total_coin_rate);
    b.i32(at + 220, s.frame_start_time);
    b.i32(at + 224, s.frame_duration);
    b.f32(at + 228, s.loss_correction_fctr);
    // The singles begin at the second subheader block and fill it: 128 floats of 4 bytes are 512
    // bytes, which is why a matrix needs two blocks before its data.
    for (int i = 0; i < 128; ++i) b.f32(at + 512 + 4 * i, s.uncor_singles[i]);
}

// One matrix of a fixture: its address, subheader and every value of the
// matrix in storage order (16-bit values for data type 6, floats otherwise).
struct Matrix {
    int frame = 1, gate = 1, bed = 0;
    ecat_scan3d_subheader sh{};
    // May stay empty, which gives a matrix with a subheader and no data blocks.
    std::vector<double> values;
};

// Packs an address into one directory word. Plane and data are split, with their upper bits placed
// between frame and bed. Example: frame 3, plane 1, gate 1, data 0, bed 2 gives 0x01012003.
inline int ecat7_matnum(int frame, int plane, int gate, int data, int bed) {
    return (frame & 0x1ff) | ((plane & 0x300) << 1) | ((data & 0x4) << 9) | ((bed & 0xf) << 12) |
           ((plane & 0xff) << 16) | ((gate & 0x3f) << 24) | ((data & 0x3) << 30);
}

// Block 1 main header, block 2 the directory, then each matrix: two subheader
// blocks followed by its data, rounded up to whole blocks.
inline void write_sinogram_file(const std::string &path, const ecat_main_header &mh, const std::vector<Matrix> &mats,
                                std::size_t cut_at = 0) {
    // Counts the blocks laid out so far, starting with the main header and the directory. The
    // whole layout is worked out first because Bytes cannot grow while it is being filled.
    std::size_t blocks = 2;
    std::vector<int> start;
    std::vector<int> end;
    for (const Matrix &m : mats) {
        const std::size_t e = m.sh.data_type == 6 ? 2 : 4;
        // Rounds up to whole blocks: 132 16-bit values are 264 bytes and take one block, while no
        // values take none.
        const std::size_t data_blocks = (m.values.size() * e + 511) / 512;
        start.push_back(static_cast<int>(blocks + 1));
        // The end block is inclusive. A first matrix with one data block runs from block 3 to
        // block 5, and the next one starts at block 6.
        end.push_back(static_cast<int>(blocks + 2 + data_blocks));
        blocks += 2 + data_blocks;
    }
    Bytes b(blocks * 512);
    put_main_header(b, mh);
    const std::size_t dir = 512;
    // Directory head: free entries, next directory block, previous block, used entries. The next
    // block is 2, this block itself, so the list closes on one block. That block has room for 31
    // entries of 16 bytes after the head, which limits how many matrices a fixture may have.
    b.i32(dir + 0, 31 - static_cast<int>(mats.size()));
    b.i32(dir + 4, 2);
    b.i32(dir + 8, 0);
    b.i32(dir + 12, static_cast<int>(mats.size()));
    for (std::size_t i = 0; i < mats.size(); ++i) {
        const Matrix &m = mats[i];
        const std::size_t at = dir + 16 * (i + 1);
        b.i32(at, ecat7_matnum(m.frame, 1, m.gate, 0, m.bed));
        b.i32(at + 4, start[i]);
        b.i32(at + 8, end[i]);
        b.i32(at + 12, 1);
        // Block numbers count from 1, so block 3 begins at byte 1024.
        const std::size_t sub = (static_cast<std::size_t>(start[i]) - 1) * 512;
        put_scan3d_subheader(b, sub, m.sh);
        std::size_t p = sub + 1024;
        for (double v : m.values) {
            if (m.sh.data_type == 6) {
                b.i16(p, static_cast<int>(v));
                p += 2;
            } else {
                b.f32(p, static_cast<float>(v));
                p += 4;
            }
        }
    }
    // The cut comes after the layout, so the directory still points at the blocks that are gone.
    // Zero means no cut.
    if (cut_at != 0) b.raw().resize(cut_at);
    ecatio_test::write_bytes(path, b.raw());
}

// Fields not set here are zero, apart from the magic number and version that put_main_header fills
// in when the file is written.
inline ecat_main_header sinogram_main_header(short file_type, short frames = 1, short gates = 1, short beds = 0) {
    ecat_main_header mh{};
    mh.file_type = file_type;
    mh.num_frames = frames;
    mh.num_gates = gates;
    mh.num_bed_pos = beds;
    return mh;
}

// Geometry R x A with the given plane list (the rest of the 64 entries 0).
inline ecat_scan3d_subheader geometry(short r, short a, std::initializer_list<short> planes, short data_type = 6) {
    ecat_scan3d_subheader sh{};
    sh.data_type = data_type;
    sh.num_dimensions = 4;
    sh.num_r_elements = r;
    sh.num_angles = a;
    int i = 0;
    // The list may have at most 64 entries, the size of the array it is copied into.
    for (short p : planes) sh.num_z_elements[i++] = p;
    sh.scale_factor = 1.0f;
    return sh;
}

// Number of values in the matrix, adding up planes as far as the first entry below 1. For R 3, A 4
// and planes [5, 6] that is 11 * 12 = 132. Entries behind a zero do not count, even if they are
// set.
inline std::size_t total_values(const ecat_scan3d_subheader &sh) {
    std::size_t planes = 0;
    for (int k = 0; k < 64 && sh.num_z_elements[k] >= 1; ++k) planes += sh.num_z_elements[k];
    return planes * sh.num_r_elements * sh.num_angles;
}

// A matrix whose value i is base + i (kept inside 16 bits).
inline Matrix ramp_matrix(const ecat_scan3d_subheader &sh, int frame, int gate, int bed, int base) {
    Matrix m;
    m.frame = frame;
    m.gate = gate;
    m.bed = bed;
    m.sh = sh;
    const std::size_t n = total_values(sh);
    // The wrap at 30000 keeps long ramps below the largest short, 32767, so that writing them as
    // 16-bit values loses nothing.
    for (std::size_t i = 0; i < n; ++i) m.values.push_back(static_cast<double>((base + static_cast<int>(i)) % 30000));
    return m;
}

// A record naming a file, as the readers need it (only fname is used).
struct RecordNaming {
    // Owned, along with its fname. Both are freed in the destructor, which is why copying is
    // deleted: a copy would free them twice.
    uesi *u;
    explicit RecordNaming(const std::string &path) {
        u = static_cast<uesi *>(std::calloc(1, sizeof(uesi)));
        // The extra byte stays zero from calloc and terminates the name, since the copy below
        // leaves the terminator out.
        u->fname = static_cast<char *>(std::calloc(path.size() + 1, 1));
        std::memcpy(u->fname, path.c_str(), path.size());
    }
    ~RecordNaming() {
        std::free(u->fname);
        std::free(u);
    }
    RecordNaming(const RecordNaming &) = delete;
    RecordNaming &operator=(const RecordNaming &) = delete;
};

}  // namespace sino_test
