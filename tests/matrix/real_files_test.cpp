// Files that nobody here wrote: the scanner file that nibabel ships, and
// ECAT 7 and ECAT 6 files that medcon makes from a NIfTI that nibabel writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ecatio.h"
#include "matrix/header_layout.h"
#include "matrix/vax_float.h"
#include "support/test_support.h"

using ecatio_test::TempDir;

namespace {

// Every field of the main header, the directory and every image subheader
// as nibabel reads them: "M|S name kind values..." and "D matnum strt end stat".
const char *kNibabelDump = R"PY(
import numpy as np
import nibabel.ecat as ecat

img = ecat.load(PATH)

def dump(prefix, rec):
    for name in rec.dtype.names:
        a = np.asarray(rec[name])
        if a.dtype.kind == 'S':
            print(prefix, name, 'T', a.item().hex() or '-')
        elif a.dtype.kind == 'f':
            print(prefix, name, 'F', ' '.join(float(x).hex() for x in a.ravel()))
        else:
            print(prefix, name, 'I', ' '.join(str(int(x)) for x in a.ravel()))

dump('M', img.header._structarr)
for row in img.get_mlist():
    print('D', ' '.join(str(int(x)) for x in row))
for sub in img.get_subheaders().subheaders:
    dump('S', sub)
)PY";

// One field of nibabel's dump. The values stay text until expect_record_matches parses them, so
// nothing is rounded on the way: kind "T" has one hex string (or "-" when empty), "F" has
// hexadecimal floats and "I" has decimal integers.
struct PeerField {
    std::string kind;
    std::vector<std::string> values;
};
using PeerRecord = std::map<std::string, PeerField>;

// What the script printed, sorted by line tag. A row of dir is matrix number, start block, end
// block and status, and dir and subs both keep nibabel's order, so the same index in both stands
// for the same matrix.
struct PeerDump {
    PeerRecord main;
    std::vector<std::vector<long long>> dir;
    std::vector<PeerRecord> subs;
};

// Puts the text between the quotes unchanged, so a path given here must hold no single quote or
// backslash: Python would end the literal early or read an escape.
std::string py_string(const std::string &s) { return "'" + s + "'"; }

// Puts the path in place of the word PATH, runs the script and sorts its output line by line. The
// replacement takes the first PATH in the script, so the word must not appear in it any earlier
// than the load call.
PeerDump nibabel_dump(const std::string &path) {
    std::string script = kNibabelDump;
    script.replace(script.find("PATH"), 4, py_string(path));
    int status = 0;
    std::istringstream in(ecatio_test::run_python(script, &status));
    PeerDump d;
    // A non-fatal check, because gtest's ASSERT macros return without a value and this function
    // returns one. After a failure the caller gets whatever was parsed, possibly an empty dump,
    // and has to test for that itself.
    EXPECT_EQ(status, 0) << "nibabel could not read " << path;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string tag;
        ls >> tag;
        if (tag == "D") {
            std::vector<long long> row;
            long long v;
            while (ls >> v) row.push_back(v);
            d.dir.push_back(row);
            continue;
        }
        PeerField f;
        std::string name, v;
        ls >> name >> f.kind;
        while (ls >> v) f.values.push_back(v);
        if (tag == "M") d.main[name] = f;
        if (tag == "S") {
            // Subheader lines carry no index, so data_type, the first field nibabel lists for an
            // image subheader, marks the start of the next one. If another field came first,
            // back() in the line below would be called on an empty vector.
            if (name == "data_type") d.subs.emplace_back();
            d.subs.back()[name] = f;
        }
    }
    return d;
}

// Where nibabel's names differ from the standard's.
std::string peer_name(const std::string &ours) {
    // Keys are the names in our layouts, values the names nibabel prints. A name without an entry
    // is passed through unchanged, so a field needs a row here just when the two spellings differ.
    static const std::map<std::string, std::string> alias = {{"original_file_name", "original_filename"},
                                                             {"calibration_units", "calibration_unitS"},
                                                             {"calibration_units_label", "calibration_units_type"},
                                                             {"processing_code", "corrections_applied"},
                                                             {"mt_1_4", "mt_4_1"},
                                                             {"mt_2_4", "mt_4_2"},
                                                             {"mt_3_4", "mt_4_3"},
                                                             {"fill_cti", "fill"},
                                                             {"fill_user", "fill2"}};
    auto it = alias.find(ours);
    return it == alias.end() ? ours : it->second;
}

// Gives bytes the form the script prints. numpy drops trailing zero bytes from a byte string, so
// they are dropped here too: 41 42 00 00 becomes "4142". A field of zeros becomes "-", as in the
// script, where an empty text would leave the line without a value to parse.
std::string hex_trimmed(const unsigned char *p, std::size_t n) {
    while (n > 0 && p[n - 1] == 0) --n;
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        // High half of the byte first and lower-case digits, as Python's hex() writes them: 0x4A
        // gives "4a".
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s.empty() ? "-" : s;
}

// Compare every row of one of our layouts with the peer's record of the same name.
void expect_record_matches(const ecatio::Layout &layout, const void *record, const PeerRecord &peer,
                           const std::string &what) {
    const auto *rec = static_cast<const unsigned char *>(record);
    for (std::size_t i = 0; i < layout.nfields; ++i) {
        const ecatio::FieldSpec &f = layout.fields[i];
        std::string name = peer_name(f.name);
        auto it = peer.find(name);
        if (it == peer.end()) {
            // Reports the missing name and goes on, so one unknown field does not hide differences
            // in the rows after it.
            ADD_FAILURE() << what << ": nibabel has no field " << name;
            continue;
        }
        const PeerField &p = it->second;
        const unsigned char *m = rec + f.member;
        // Bytes of one element in the record, not in the file: a member of 8 bytes with a count of
        // 4 has elements of 2 bytes.
        std::size_t width = f.member_size / static_cast<std::size_t>(f.count);
        if (p.kind == "T") {
            // nibabel keeps filler as bytes: compare the bytes the file holds.
            std::vector<unsigned char> raw(f.member_size);
            // The record holds numbers in host order while nibabel shows the file's big-endian
            // bytes, so the bytes of each element are turned round: with a width of 2, 34 12
            // becomes 12 34. This takes a little-endian host for granted. For Text the condition
            // is false at once and the loop does nothing.
            for (std::size_t k = 0; f.type != ecatio::FieldType::Text && k < f.member_size; k += width)
                for (std::size_t j = 0; j < width; ++j) raw[k + j] = m[k + width - 1 - j];
            if (f.type == ecatio::FieldType::Text) std::memcpy(raw.data(), m, f.member_size);
            EXPECT_EQ(hex_trimmed(raw.data(), raw.size()), p.values.at(0)) << what << " " << f.name;
            continue;
        }
        // Guards the indexing of p.values below. The fatal form leaves this function, so later
        // rows of this record go uncompared, but the calling test runs on.
        ASSERT_EQ(p.values.size(), static_cast<std::size_t>(f.count)) << what << " " << f.name;
        for (int k = 0; k < f.count; ++k) {
            const unsigned char *e = m + width * static_cast<std::size_t>(k);
            const std::string &pv = p.values[static_cast<std::size_t>(k)];
            if (p.kind == "F") {
                float ours;
                // Copied out as bytes because the record is addressed through an unsigned char
                // pointer. Widening a float to double is exact and the peer's hexadecimal text
                // parses without rounding, so the values can be compared for equality with no
                // tolerance.
                std::memcpy(&ours, e, 4);
                EXPECT_EQ(static_cast<double>(ours), std::strtod(pv.c_str(), nullptr)) << what << " " << f.name;
            } else {
                // Integers are compared as bit patterns, so it does not matter whether one side
                // takes a field as signed and the other as unsigned. A 16-bit -1 is 65535 here;
                // the peer's "-1" turns into 0xFFFFFFFF and the mask below cuts it to 65535 as
                // well.
                std::uint32_t ours = 0;
                if (width == 2) {
                    std::uint16_t s;
                    std::memcpy(&s, e, 2);
                    ours = s;
                } else {
                    std::memcpy(&ours, e, 4);
                }
                // Parsed as long long so that both negative numbers and unsigned values above
                // 2147483647 fit before the cast reduces them modulo 2^32.
                std::uint32_t theirs = static_cast<std::uint32_t>(std::strtoll(pv.c_str(), nullptr, 10));
                if (width == 2) theirs &= 0xFFFFu;
                EXPECT_EQ(ours, theirs) << what << " " << f.name << "[" << k << "]";
            }
        }
    }
}

}  // namespace

TEST(RealFiles, TinypetMatchesWhatNibabelReads) {
    ECATIO_REQUIRE_NIBABEL();
    std::string path = ecatio_test::tinypet_path();
    PeerDump peer = nibabel_dump(path);
    // nibabel_dump reports its failures without stopping, so the test has to stop here when there
    // is nothing to compare with.
    ASSERT_FALSE(peer.main.empty());

    ecat_matrix_file *mf = matrix_open(path.c_str(), 1, 0);
    ASSERT_NE(mf, nullptr) << "tinypet.v ends in the middle of its only matrix and must still open";
    expect_record_matches(ecatio::main_header_layout(), mf->mhptr, peer.main, "main header");

    // Equal counts are required before the walk below, which pairs node k of our list with row k
    // of nibabel's. This also makes the directory order part of what is tested.
    ASSERT_EQ(static_cast<std::size_t>(mf->dirlist->nmats), peer.dir.size());
    std::size_t k = 0;
    for (ecat_dir_node *n = mf->dirlist->first; n != nullptr; n = n->next, ++k) {
        SCOPED_TRACE(k);
        const std::vector<long long> &row = peer.dir.at(k);
        EXPECT_EQ(n->matnum, row.at(0));
        EXPECT_EQ(n->strtblk, row.at(1));
        EXPECT_EQ(n->endblk, row.at(2));
        EXPECT_EQ(n->matstat, row.at(3));
        ecat_image_subheader sh;
        ASSERT_EQ(mat_read_image_subheader(mf->fptr, mf->mhptr, n->strtblk, &sh), 0);
        // subs[k] is not range-checked, and the directory count compared above says nothing about
        // how many subheaders were parsed.
        ASSERT_LT(k, peer.subs.size());
        expect_record_matches(ecatio::image_subheader_layout(), &sh, peer.subs[k], "image subheader");
    }
    // The one matrix is frame 6 of an ungated, single-bed file.
    ecat_matrix_address a;
    mat_numdoc(mf->dirlist->first->matnum, &a);
    EXPECT_EQ(a.frame, 6);
    EXPECT_EQ(a.plane, 1);
    EXPECT_EQ(a.gate, 1);
    matrix_close(mf);
}

namespace {

// A 16-bit NIfTI of nx*ny*nz voxels and nt frames with distinct values
// (negative ones included), voxel sizes in mm.
const char *kWriteNifti = R"PY(
import numpy as np
import nibabel as nib
nx, ny, nz, nt = 5, 4, 3, 2
a = (np.arange(nx * ny * nz * nt).reshape((nx, ny, nz, nt), order='F') - 7).astype(np.int16)
img = nib.Nifti1Image(a, np.diag([2.0, 2.0, 3.0, 1.0]))
img.header.set_zooms((2.0, 2.0, 3.0, 1.0))
nib.save(img, PATH)
)PY";

// These must stay equal to nx, ny, nz and nt in the script above. nifti_value recomputes the
// script's array from them, so a change on one side alone makes the expected values wrong.
constexpr int kNx = 5, kNy = 4, kNz = 3, kNt = 2;

// Value of voxel (x, y, z) of frame t, as the NIfTI holds it.
short nifti_value(int x, int y, int z, int t) { return static_cast<short>(x + kNx * (y + kNy * (z + kNz * t)) - 7); }

// The plane in storage order, x running fastest. Plane 1 of frame 0 starts at 0 + 5 * (0 + 4 * 1)
// - 7 = 13 and ends at 4 + 5 * (3 + 4 * 1) - 7 = 32, which makes 20 consecutive values.
std::vector<short> nifti_plane(int z, int t) {
    std::vector<short> v;
    for (int y = 0; y < kNy; ++y)
        for (int x = 0; x < kNx; ++x) v.push_back(nifti_value(x, y, z, t));
    return v;
}

// Writes in.nii into dir and has medcon convert it there. The path returned is the name handed to
// medcon, without the extension medcon adds, so callers append ".v" or ".img" themselves.
std::string medcon_convert(const TempDir &dir, const char *format, const std::string &out_name) {
    std::string nii = dir.file("in.nii");
    std::string script = kWriteNifti;
    script.replace(script.find("PATH"), 4, py_string(nii));
    int status = 0;
    ecatio_test::run_python(script, &status);
    EXPECT_EQ(status, 0) << "nibabel could not write the NIfTI";
    // Changing into the directory first lets medcon take plain file names and put its output
    // beside the input. A conversion that fails shows up in the callers, as a file that is missing
    // or does not open.
    std::string cmd = "cd '" + dir.path() + "' && medcon -n -f in.nii -c " + format + " -o " + out_name +
                      " >/dev/null 2>&1";
    ecatio_test::run_command(cmd, &status);
    return dir.file(out_name);
}

// The 16-bit values of a matrix, in host order.
std::vector<short> matrix_values(ecat_matrix_file *mf, const ecat_dir_node *n, int count, int data_type) {
    // Rounds up to whole 512-byte blocks, the unit file_data_to_host is given: 60 values are 120
    // bytes and take (120 + 511) / 512 = 1 block, 257 values are 514 bytes and take 2.
    int nblks = (count * 2 + 511) / 512;
    std::vector<unsigned char> buf(static_cast<std::size_t>(nblks) * 512, 0);
    // Blocks are numbered from 1 and strtblk is the subheader's block, so multiplying without
    // subtracting 1 lands on the data just after it: for strtblk 3 the subheader is at byte 1024
    // and the data at 1536.
    EXPECT_EQ(fseeko(mf->fptr, static_cast<off_t>(n->strtblk) * 512, SEEK_SET), 0);
    // The last matrix of a file may end before its block does. A short read is accepted as long as
    // the wanted values are there, and the rest of the buffer keeps its zeros.
    EXPECT_GE(fread(buf.data(), 1, buf.size(), mf->fptr), static_cast<std::size_t>(count) * 2);
    EXPECT_EQ(file_data_to_host(buf.data(), nblks, data_type), 0);
    std::vector<short> v(static_cast<std::size_t>(count));
    std::memcpy(v.data(), buf.data(), v.size() * 2);
    return v;
}

// Takes its argument by value, so the caller's vector keeps its order.
std::vector<short> sorted(std::vector<short> v) {
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace

TEST(RealFiles, MedconEcat7VolumeHoldsWhatWasPutIn) {
    ECATIO_REQUIRE_NIBABEL();
    ECATIO_REQUIRE_MEDCON();
    TempDir dir;
    std::string path = medcon_convert(dir, "ecat7", "out7");
    path += ".v";
    ASSERT_TRUE(ecatio_test::file_exists(path)) << "medcon wrote no " << path;
    ecat_matrix_file *mf = matrix_open(path.c_str(), 1, 0);
    ASSERT_NE(mf, nullptr);
    // Built from exactly 7 characters, so the comparison does not depend on what follows them in
    // the field.
    EXPECT_EQ(std::string(mf->mhptr->magic_number, 7), "MATRIX7");
    EXPECT_EQ(mf->mhptr->num_planes, kNz);
    EXPECT_EQ(mf->mhptr->num_frames, kNt);
    // The NIfTI has 3 mm between planes and the header holds 0.3, so lengths are in cm here; the
    // pixel sizes further down follow the same rule, 2 mm becoming 0.2.
    EXPECT_FLOAT_EQ(mf->mhptr->plane_separation, 0.3f);
    // In this file a whole volume is one matrix, so there are as many matrices as frames, and the
    // loop below takes the list to be in frame order.
    ASSERT_EQ(mf->dirlist->nmats, kNt);
    int t = 0;
    for (ecat_dir_node *n = mf->dirlist->first; n != nullptr; n = n->next, ++t) {
        SCOPED_TRACE(t);
        ecat_matrix_address a;
        mat_numdoc(n->matnum, &a);
        EXPECT_EQ(a.frame, t + 1);
        EXPECT_EQ(a.plane, 1);
        ecat_image_subheader sh;
        ASSERT_EQ(mat_read_image_subheader(mf->fptr, mf->mhptr, n->strtblk, &sh), 0);
        EXPECT_EQ(sh.data_type, 6);
        EXPECT_EQ(sh.x_dimension, kNx);
        EXPECT_EQ(sh.y_dimension, kNy);
        EXPECT_EQ(sh.z_dimension, kNz);
        EXPECT_FLOAT_EQ(sh.x_pixel_size, 0.2f);
        EXPECT_FLOAT_EQ(sh.y_pixel_size, 0.2f);
        EXPECT_FLOAT_EQ(sh.z_pixel_size, 0.3f);
        // With a factor of 1 the stored integers are the NIfTI's own values, which is what allows
        // the plain comparison below.
        EXPECT_EQ(sh.scale_factor, 1.0f);
        // Depending on the NIfTI's orientation medcon may store rows and
        // planes of ECAT 7 in reverse order: each plane is compared as the set
        // of its values, and the planes in the NIfTI's order or reversed.
        std::vector<short> got = matrix_values(mf, n, kNx * kNy * kNz, sh.data_type);
        std::vector<std::vector<short>> planes, forward, reversed;
        for (int z = 0; z < kNz; ++z) {
            // Plane z is the run of 20 values from z * 20, so plane 1 covers elements 20 to 39.
            planes.push_back(
                sorted(std::vector<short>(got.begin() + z * kNx * kNy, got.begin() + (z + 1) * kNx * kNy)));
            forward.push_back(sorted(nifti_plane(z, t)));
            reversed.push_back(sorted(nifti_plane(kNz - 1 - z, t)));
        }
        // The three planes must all match in one direction; a mixture fails. As voxel values are
        // distinct over the whole NIfTI, a sorted plane cannot be mistaken for another plane or
        // for one of another frame.
        EXPECT_TRUE(planes == forward || planes == reversed) << "frame " << t + 1 << " holds other values";
    }
    matrix_close(mf);
}

TEST(RealFiles, MedconEcat6ImageHoldsWhatWasPutIn) {
    ECATIO_REQUIRE_NIBABEL();
    ECATIO_REQUIRE_MEDCON();
    TempDir dir;
    std::string path = medcon_convert(dir, "ecat6", "out6");
    path += ".img";
    ASSERT_TRUE(ecatio_test::file_exists(path)) << "medcon wrote no " << path;
    ecat_matrix_file *mf = matrix_open(path.c_str(), 1, 0);
    ASSERT_NE(mf, nullptr);
    EXPECT_EQ(mf->mhptr->sw_version, 6);
    EXPECT_EQ(mf->mhptr->file_type, 2);
    EXPECT_EQ(mf->mhptr->num_planes, kNz);
    EXPECT_EQ(mf->mhptr->num_frames, kNt);
    EXPECT_FLOAT_EQ(mf->mhptr->plane_separation, 0.3f);
    // Here each plane is a matrix of its own, 3 * 2 = 6 in all, where the ECAT 7 file has one for
    // each frame.
    ASSERT_EQ(mf->dirlist->nmats, kNz * kNt);
    // The same file that opened with 1 above has to be refused with 3.
    EXPECT_EQ(matrix_open(path.c_str(), 3, 0), nullptr);
    for (int t = 0; t < kNt; ++t) {
        for (int z = 0; z < kNz; ++z) {
            SCOPED_TRACE(testing::Message() << "frame " << t + 1 << " plane " << z + 1);
            ecat_dir_entry e;
            // Looked up by matrix number, with frame and plane counted from 1, so the test does
            // not depend on the order in which the directory lists the planes.
            ASSERT_EQ(matrix_find(mf, mat_numcod(t + 1, z + 1, 1, 0, 0), &e), 0);
            ecat_image_subheader sh;
            ASSERT_EQ(mat_read_image_subheader(mf->fptr, mf->mhptr, e.strtblk, &sh), 0);
            EXPECT_EQ(sh.data_type, 2);
            EXPECT_EQ(sh.x_dimension, kNx);
            EXPECT_EQ(sh.y_dimension, kNy);
            EXPECT_EQ(sh.z_dimension, 1);
            EXPECT_FLOAT_EQ(sh.x_pixel_size, 0.2f);
            EXPECT_FLOAT_EQ(sh.y_pixel_size, 0.2f);
            EXPECT_FLOAT_EQ(sh.z_pixel_size, 0.3f);
            EXPECT_EQ(sh.scale_factor, 1.0f);
            // matrix_values wants a list node while matrix_find fills an entry, so the entry is
            // copied into a node that belongs to no list.
            ecat_dir_node n{e.matnum, e.strtblk, e.endblk, e.matstat, nullptr};
            // ECAT 6 keeps the NIfTI's order.
            EXPECT_EQ(matrix_values(mf, &n, kNx * kNy, sh.data_type), nifti_plane(z, t));
        }
    }
    matrix_close(mf);
}

namespace {

// Bytes set aside for a decoded record whatever its layout. A record type that outgrows this needs
// a larger value, or the decoders would write past the buffer.
constexpr std::size_t kRecordRoom = 4096;
static_assert(sizeof(ecat_main_header) <= kRecordRoom && sizeof(ecat_scan3d_subheader) <= kRecordRoom,
              "every record fits the room the comparisons give it");

// A layout's rows decoded one element at a time, as the rows say: what the
// header codec, however it is arranged for speed, must give.
void decode_by_rows(const ecatio::Layout &layout, const unsigned char *file, unsigned char *rec) {
    for (std::size_t i = 0; i < layout.nfields; ++i) {
        const ecatio::FieldSpec &f = layout.fields[i];
        const unsigned char *src = file + f.offset;
        unsigned char *dst = rec + f.member;
        if (f.type == ecatio::FieldType::Text) {
            std::memcpy(dst, src, static_cast<std::size_t>(f.count));
            continue;
        }
        if (f.type == ecatio::FieldType::TextNum) {
            // The text in the file has no terminator, so it is copied into a string first; strtof
            // on the raw bytes could read on into the next field.
            const std::string text(reinterpret_cast<const char *>(src), static_cast<std::size_t>(f.count));
            char *end = nullptr;
            const float v = std::strtof(text.c_str(), &end);
            // When strtof consumes nothing the field counts as 0, so blanks or "e" give 0, while
            // "1.5e" gives 1.5 because the leading number is used.
            const float stored = end == text.c_str() ? 0.0f : v;
            std::memcpy(dst, &stored, 4);
            continue;
        }
        const std::size_t width = f.member_size / static_cast<std::size_t>(f.count);
        // The width in the file and the width in the record can differ, so src and dst advance by
        // separate steps.
        const std::size_t step = static_cast<std::size_t>(ecatio::file_width(f.type));
        for (int k = 0; k < f.count; ++k, src += step, dst += width) {
            // The bytes are gathered in both orders and the type picks one: 12 34 gives 0x1234 in
            // be and 0x3412 in le. Working with shifts keeps the result independent of the host's
            // byte order.
            std::uint32_t be = 0, le = 0;
            for (std::size_t j = 0; j < step; ++j) {
                be = be << 8 | src[j];
                le |= std::uint32_t(src[j]) << (8 * j);
            }
            std::int32_t v = 0;
            // A continue inside this switch goes to the next element of the for loop, since that
            // value is already stored. The cases that break leave their value in v to be stored in
            // the member's width below.
            switch (f.type) {
                case ecatio::FieldType::BeI16: {
                    const std::uint16_t h = static_cast<std::uint16_t>(be);
                    std::memcpy(dst, &h, 2);
                    continue;
                }
                case ecatio::FieldType::BeI32:
                // The bits of a float are moved as they are, never converted as a number, so
                // integers and floats share this line.
                case ecatio::FieldType::BeF32: std::memcpy(dst, &be, 4); continue;
                case ecatio::FieldType::VaxF32: {
                    const float x = ecatio::vax_to_float(src);
                    std::memcpy(dst, &x, 4);
                    continue;
                }
                // Narrowed to 16 bits before widening so that the sign carries over: FE FF gives
                // 0xFFFE, which is -2 and stays -2 in a 4-byte member.
                case ecatio::FieldType::LeI16: v = static_cast<std::int16_t>(le); break;
                case ecatio::FieldType::LeI32: v = static_cast<std::int32_t>(le); break;
                default: continue;
            }
            if (width == 2) {
                const std::int16_t h = static_cast<std::int16_t>(v);
                std::memcpy(dst, &h, 2);
            } else {
                std::memcpy(dst, &v, 4);
            }
        }
    }
}

// Every row's member of record as decode_by_rows gives it from file.
void expect_rows_decoded(const ecatio::Layout &layout, const unsigned char *file, const void *record,
                         const std::string &what) {
    std::vector<unsigned char> want(kRecordRoom, 0);
    decode_by_rows(layout, file, want.data());
    const auto *got = static_cast<const unsigned char *>(record);
    for (std::size_t i = 0; i < layout.nfields; ++i) {
        const ecatio::FieldSpec &f = layout.fields[i];
        // decode_by_rows writes count bytes of a Text row, so no more than those are compared;
        // bytes of the member beyond them are not part of the row.
        const std::size_t n = f.type == ecatio::FieldType::Text ? static_cast<std::size_t>(f.count) : f.member_size;
        // Compared as bytes because random input yields NaNs, which are unequal to themselves
        // under == even when the bits agree.
        EXPECT_EQ(std::memcmp(got + f.member, want.data() + f.member, n), 0) << what << " " << f.name;
    }
}

// Every image subheader of the file at path decoded from its block by
// mat_decode_image_subheader as mat_pread_image_subheader reads it, and as
// the rows, element by element, give it; the main header as the rows give it.
void expect_subheaders_decode_alike(const std::string &path) {
    const std::vector<unsigned char> file = ecatio_test::read_bytes(path);
    ecat_matrix_file *mf = matrix_open(path.c_str(), 1, 0);
    ASSERT_NE(mf, nullptr) << path;
    // An empty magic number marks the file as ECAT 6, and both the main header and the subheaders
    // are then checked against the ECAT 6 layouts.
    const bool ecat6 = mf->mhptr->magic_number[0] == '\0';
    expect_rows_decoded(ecat6 ? ecatio::ecat6_main_header_layout() : ecatio::main_header_layout(), file.data(),
                        mf->mhptr, "main header");
    int k = 0;
    for (ecat_dir_node *n = mf->dirlist->first; n != nullptr; n = n->next, ++k) {
        SCOPED_TRACE(testing::Message() << path << ", matrix " << k);
        ecat_image_subheader read, decoded;
        // The two records start from different fill bytes. A byte that either function leaves
        // unwritten would then differ, so the memcmp of the whole structs also proves that both
        // fill every byte.
        std::memset(&read, 0x11, sizeof read);
        std::memset(&decoded, 0x22, sizeof decoded);
        ASSERT_EQ(mat_pread_image_subheader(mf->fptr, mf->mhptr, n->strtblk, &read), 0);
        // Block numbers start at 1, so block 1 is at offset 0 of the file.
        const unsigned char *block = file.data() + static_cast<std::size_t>(n->strtblk - 1) * 512;
        ASSERT_EQ(mat_decode_image_subheader(mf->mhptr, block, &decoded), 0);
        EXPECT_EQ(std::memcmp(&read, &decoded, sizeof read), 0);
        expect_rows_decoded(ecat6 ? ecatio::ecat6_image_subheader_layout() : ecatio::image_subheader_layout(), block,
                            &decoded, "image subheader");
    }
    // Without this a file with an empty directory would pass with no subheader checked.
    EXPECT_GT(k, 0);
    ecat_image_subheader spare;
    // A null block or a null destination has to be answered with an error code.
    EXPECT_NE(mat_decode_image_subheader(mf->mhptr, nullptr, &spare), 0);
    EXPECT_NE(mat_decode_image_subheader(mf->mhptr, file.data(), nullptr), 0);
    matrix_close(mf);
}

}  // namespace

TEST(RealFiles, ImageSubheadersDecodeFromTheirBlocksAsRead) {
    const std::string pet2bids = ecatio_test::data_file("pet2bids_synthetic_16x16x16x4.v");
    // The inputs are ordered by what they need: this one needs neither tool, the next needs
    // nibabel, and the last two need medcon as well.
    expect_subheaders_decode_alike(pet2bids);
    ECATIO_REQUIRE_NIBABEL();
    const std::string tinypet = ecatio_test::tinypet_path();
    expect_subheaders_decode_alike(tinypet);
    ECATIO_REQUIRE_MEDCON();
    TempDir dir;
    expect_subheaders_decode_alike(medcon_convert(dir, "ecat6", "out6") + ".img");
    expect_subheaders_decode_alike(medcon_convert(dir, "ecat7", "out7") + ".v");
}

// Random header bytes, text numbers and every VAX exponent included: the
// codec decodes every layout as its rows say.
TEST(Headers, EveryLayoutDecodesAsItsRowsSay) {
    const ecatio::Layout *layouts[] = {&ecatio::main_header_layout(),       &ecatio::image_subheader_layout(),
                                       &ecatio::scan3d_subheader_layout(),  &ecatio::attn_subheader_layout(),
                                       &ecatio::ecat6_main_header_layout(), &ecatio::ecat6_image_subheader_layout()};
    // The fixed seed gives the same bytes on every run, so a failure can be repeated from the
    // round number in its message.
    std::mt19937 rng(13);
    const char digits[] = "0123456789.-+e ";
    for (const ecatio::Layout *layout : layouts) {
        for (int t = 0; t < 300; ++t) {
            std::vector<unsigned char> file(layout->bytes);
            // Odd rounds use arbitrary bytes, which reach unusual number patterns. Even rounds
            // draw from the 15 characters above, so that text numbers often parse; the - 1 leaves
            // out the array's terminating zero.
            for (auto &c : file) c = static_cast<unsigned char>(t % 2 ? rng() : digits[rng() % (sizeof digits - 1)]);
            std::vector<unsigned char> rec(kRecordRoom, 0);
            ecatio::decode_header(*layout, file.data(), rec.data());
            expect_rows_decoded(*layout, file.data(), rec.data(), "random header " + std::to_string(t));
        }
    }
}
