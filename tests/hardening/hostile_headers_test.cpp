// Files whose headers lie: each row damages one field of a small valid file
// and says how the readers must take it. Every failure must be a plain
// failure value with a message, never a read outside a buffer, a leak or a
// hang (run under ASan/UBSan in CI, with an alarm against loops).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "ecatio.h"
#include "hardening/raw_ecat.h"
#include "support/test_support.h"

namespace {

using namespace ecatio_raw;
using ecatio_test::TempDir;

// A kind selects both the file that is built and the readers that are run on it. Volume and
// ImageMatrix start from the same two-frame file: the first is read through EcatOpen and
// EcatReadVolume_FLOAT, the second matrix by matrix through Read_Image_Ecat7. A new kind needs a
// branch in base_file, expected_units and exercise alike, because the row's verdict compares what
// the three of them agree on.
enum class Kind { Volume, Planes, MultiBed, Sino, SinoTwoFrames, Atten, ImageMatrix };

// Builds the undamaged file in memory; a row's damage is applied to it before anything reaches the
// disk. The shapes must stay in step with the literal sizes in expected_units, or the rows without
// damage fail first.
File base_file(Kind k) {
    switch (k) {
        case Kind::Volume: return volume_file();
        case Kind::Planes: return plane_file();
        case Kind::MultiBed: return multibed_file();
        case Kind::Sino: return sino_file();
        // The shape is spelled out here because a second frame is wanted: 5 bins, 4 angles and the
        // plane list of base_planes, as expected_units assumes.
        case Kind::SinoTwoFrames: return sino_file(5, 4, {3, 4, 2}, 2);
        case Kind::Atten: return atten_file();
        case Kind::ImageMatrix: return volume_file();
    }
    // Reached only by a value that is not one of the enumerators.
    return File();
}

// What a reader of the undamaged file gets: physical values per unit (a
// volume, or a segment of a frame).
struct Unit {
    // The values are in the order in which the reader returns them, so they are compared index by
    // index. Doubles hold the 16-bit samples exactly and add no rounding of their own.
    std::vector<double> values;
};

// Planes per group. Group 0 is segment 0 alone with 3 planes; a later group is shared equally by
// its positive and negative segment, so 4 means 2 planes for segment 1 and 2 for segment -1.
// Entries after the first must therefore be even.
const std::vector<short> base_planes = {3, 4, 2};
// Segments in the order in which their data follow each other in a frame. The position in this
// list is also the unit's index within the frame, and segment 0 must stay first:
// Expect::FirstIntact looks at unit 0, the one that survives when the file is cut further on.
const std::vector<int> base_segments = {0, 1, -1, 2, -2};

// Counts values, not bytes, from the start of the frame's data to the segment: whole groups before
// it, then half of its own group for a negative segment. With 5 x 4 values a plane and planes 3,
// 4, 2, segment -1 starts at 20 * 3 + 20 * 4 / 2 = 100 and segment -2 at 60 + 80 + 20 = 160. The
// absolute segment number must be an index of the plane list.
std::size_t segment_offset_values(int r, int a, const std::vector<short> &planes, int seg) {
    const std::size_t plane = static_cast<std::size_t>(r) * a;
    const std::size_t k = static_cast<std::size_t>(std::abs(seg));
    std::size_t off = 0;
    for (std::size_t i = 0; i < k; ++i) off += plane * planes[i];
    if (seg < 0) off += plane * planes[k] / 2;
    return off;
}

// Segment 0 owns its whole group and any other segment half of one: 60 values for segment 0, 40
// for 1 and -1, 20 for 2 and -2 with the base shape. The five add up to the 180 values of a frame.
std::size_t segment_count_values(int r, int a, const std::vector<short> &planes, int seg) {
    const std::size_t n = static_cast<std::size_t>(r) * a * planes[static_cast<std::size_t>(std::abs(seg))];
    return seg == 0 ? n : n / 2;
}

// Rebuilds from the generator functions what a correct reader returns, without calling the
// library, so a reader cannot vouch for itself. The order of the units is a contract with
// exercise, which turns a unit's index back into a frame, a segment or a matrix. The number of
// units is also what the test measures the failures against.
std::vector<Unit> expected_units(Kind k) {
    std::vector<Unit> units;
    switch (k) {
        case Kind::Volume:
        case Kind::ImageMatrix:
            // One unit per frame, 120 values each, with the frame number as the second argument of
            // raw_value so that a reader that returns the wrong frame is told apart from one that
            // returns the right one.
            for (int f = 1; f <= 2; ++f) {
                Unit u;
                for (std::size_t i = 0; i < 6 * 5 * 4; ++i) u.values.push_back(raw_value(i, f) * image_scale);
                units.push_back(u);
            }
            break;
        // Three matrices of one plane each form a single volume, hence one unit of 90 values. The
        // index restarts at 0 for each plane because each plane is a matrix of its own. With only
        // one unit, a single damaged plane makes the whole read count as failed.
        case Kind::Planes: {
            Unit u;
            for (int p = 1; p <= 3; ++p)
                for (std::size_t i = 0; i < 6 * 5; ++i) u.values.push_back(raw_value(i, p) * image_scale);
            units.push_back(u);
            break;
        }
        case Kind::MultiBed: {
            // Two beds of P = 5 planes overlapping by O = 2: planes 3 and 4 of the
            // volume cross-fade from bed 0 to bed 1.
            const int P = 5, O = 2, plane = 4 * 3;
            Unit u;
            // The sum starts from zeros because both beds add to the shared planes. The volume has
            // 5 + 3 = 8 planes of 12 values, 96 in all.
            u.values.assign(static_cast<std::size_t>(P + (P - O)) * plane, 0.0);
            for (int bed = 0; bed <= 1; ++bed) {
                for (int j = 0; j < P; ++j) {
                    // Outside the overlap a plane comes from one bed and keeps its full weight.
                    // Inside it the two weights add up to 1: volume plane 3 takes 2/3 of bed 0's
                    // plane 3 and 1/3 of bed 1's plane 0, and plane 4 takes 1/3 and 2/3.
                    double w = 1.0;
                    if (bed == 1 && j < O)
                        w = (j + 1.0) / (O + 1);
                    else if (bed == 0 && j >= P - O)
                        w = (P - j) / (O + 1.0);
                    // Bed 1 begins P - O = 3 planes after bed 0, so its plane 0 lands on volume
                    // plane 3 and its last plane on volume plane 7.
                    const int z = bed * (P - O) + j;
                    for (int i = 0; i < plane; ++i)
                        u.values[static_cast<std::size_t>(z * plane + i)] += w *
                                                                             raw_value(static_cast<std::size_t>(
                                                                                           j * plane + i),
                                                                                       10 + bed) *
                                                                             image_scale;
                }
            }
            units.push_back(u);
            break;
        }
        case Kind::Sino:
        case Kind::SinoTwoFrames:
            // Frames are the outer loop and segments the inner one, so unit 7 of a two-frame file
            // is frame 2, segment -1. The sinogram loop in exercise undoes exactly this numbering.
            // No scale is applied to the values, since they are compared with what
            // EcatSinoRead_S16 returns.
            for (int f = 1; f <= (k == Kind::Sino ? 1 : 2); ++f) {
                for (int seg : base_segments) {
                    Unit u;
                    const std::size_t off = segment_offset_values(5, 4, base_planes, seg);
                    for (std::size_t i = 0; i < segment_count_values(5, 4, base_planes, seg); ++i)
                        u.values.push_back(raw_value(off + i, 20 + f));
                    units.push_back(u);
                }
            }
            break;
        case Kind::Atten:
            // One matrix holds all five segments, so the units differ only by segment. The offset
            // keeps counting through the frame, which makes a reader that seeks to the wrong
            // segment return other values.
            for (int seg : base_segments) {
                Unit u;
                const std::size_t off = segment_offset_values(5, 4, base_planes, seg);
                for (std::size_t i = 0; i < segment_count_values(5, 4, base_planes, seg); ++i)
                    u.values.push_back(raw_atten(off + i));
                units.push_back(u);
            }
            break;
    }
    return units;
}

// What one run over a file came to. If the open fails, opened is false and the counts stay 0;
// otherwise each unit is counted once, so intact, failed and wrong add up to the number of units.
struct Outcome {
    bool opened = false;
    int intact = 0, failed = 0, wrong = 0;
    // One entry per unit, in the order of expected_units. The counts alone could not tell that the
    // surviving unit was the first one.
    std::vector<bool> unit_intact;
    std::string output;  // what the open and the reads printed
};

// 16-bit results carry a requantisation error of up to one step.
template <typename T>
bool matches(const T *got, const Unit &want, double step) {
    // Reads as many values as the unit expects and has no length for the other side, so the array
    // must hold at least that many. The 1e-6 on top of the step absorbs rounding when the step is
    // 0.
    for (std::size_t i = 0; i < want.values.size(); ++i)
        if (std::fabs(static_cast<double>(got[i]) - want.values[i]) > step + 1e-6) return false;
    return true;
}

// The step of a 16-bit scale whose largest code, 32767, stands for the unit's largest magnitude: a
// peak of 3.2767 gives a step of 0.0001. A unit of zeros gives 0, which leaves only the small
// slack in matches.
double quantum(const Unit &u) {
    double m = 0;
    for (double v : u.values) m = std::max(m, std::fabs(v));
    return m / 32767.0;
}

// Keeps apart a reader that reports failure and one that reports success with other values than
// were written. The first is an allowed answer to a damaged file; the second lands in wrong, which
// no row tolerates.
void tally(Outcome &o, bool read, bool ok) {
    if (!read) {
        ++o.failed;
    } else if (ok) {
        ++o.intact;
    } else {
        ++o.wrong;
    }
    o.unit_intact.push_back(read && ok);
}

// Opens the file with the readers of its kind, asks for each unit an undamaged file would have,
// and closes it again. The loops run over the expected units and not over what the damaged header
// claims, so a header that hides a frame still leaves a request that must be answered. file_bytes
// is the size after the damage and matters only to the toolbox readers.
Outcome exercise(Kind kind, const std::string &path, std::size_t file_bytes) {
    Outcome o;
    const std::vector<Unit> units = expected_units(kind);
    switch (kind) {
        case Kind::Volume:
        case Kind::Planes:
        case Kind::MultiBed: {
            uei *u = nullptr;
            o.output = ecatio_test::capture_stdout([&] { u = EcatOpen(path.c_str(), "r"); });
            // Returning here keeps what the open printed, which is the text the OpenFails rows are
            // matched against.
            if (u == nullptr) return o;
            o.opened = true;
            for (std::size_t v = 0; v < units.size(); ++v) {
                float *f = nullptr;
                o.output += ecatio_test::capture_stdout([&] { f = EcatReadVolume_FLOAT(u, static_cast<int>(v)); });
                // A reader that follows a damaged dimension can return a smaller block than the
                // unit. The dimensions must therefore agree before the values are compared, and
                // the cast comes first so that the product is formed in std::size_t.
                const bool size_ok = v < static_cast<std::size_t>(u->size.t) &&
                                     static_cast<std::size_t>(u->size.x) * u->size.y * u->size.z ==
                                         units[v].values.size();
                // The order of the conditions matters: the null test and the size test stop the
                // evaluation before matches touches the array.
                tally(o, f != nullptr, f != nullptr && size_ok && matches(f, units[v], quantum(units[v])));
                // The caller owns each returned volume. On a failed read the pointer is null,
                // which free accepts.
                std::free(f);
            }
            // What the close prints is dropped, so that output holds the text of the open and the
            // reads alone.
            ecatio_test::capture_stdout([&] { EcatClose(u); });
            return o;
        }
        case Kind::Sino:
        case Kind::SinoTwoFrames: {
            uesi *u = nullptr;
            // What goes to stderr during the open is captured and dropped; only the text on stdout
            // joins the output that a row's message is searched in.
            o.output = ecatio_test::capture_stdout(
                [&] { ecatio_test::capture_stderr([&] { u = EcatSinoOpen(path.c_str(), "r"); }); });
            if (u == nullptr) return o;
            o.opened = true;
            for (std::size_t i = 0; i < units.size(); ++i) {
                // Turns the unit index back into frame and segment: with five segments a frame,
                // unit 7 gives frame 1 + 7 / 5 = 2 and position 7 % 5 = 2, which is segment -1.
                const int frame = 1 + static_cast<int>(i / base_segments.size());
                const int seg = base_segments[i % base_segments.size()];
                short *s = nullptr;
                o.output += ecatio_test::capture_stdout([&] { s = EcatSinoRead_S16(u, seg, 0, 1, frame); });
                // The step is 0 because these samples are expected back as stored, without the
                // requantisation that the volume readers are allowed.
                tally(o, s != nullptr, s != nullptr && matches(s, units[i], 0.0));
                std::free(s);
            }
            ecatio_test::capture_stdout([&] { EcatSinoClose(u); });
            return o;
        }
        case Kind::Atten:
        case Kind::ImageMatrix: {
            ecat_matrix_file *m = nullptr;
            o.output = ecatio_test::capture_stdout([&] { m = matrix_open(path.c_str(), 1, 0); });
            if (m == nullptr) return o;
            o.opened = true;
            // The readers trust the caller's array; it holds every value the file
            // could possibly supply, and not one more.
            std::vector<float> out(file_bytes / 2 + 1);
            // The same array serves every unit and is not cleared in between, so after a failed
            // read it can still hold values of an earlier unit. The returned count decides first
            // whether they are looked at.
            for (std::size_t i = 0; i < units.size(); ++i) {
                // Starts as a failure, in line with the readers' convention that a negative result
                // is an error and any other the number of values stored.
                int n = -1;
                if (kind == Kind::Atten) {
                    ecat_attn_subheader ah{};
                    // A fresh subheader for each call, so nothing read for one unit can help the
                    // next. The matrix is the same for the five segments.
                    o.output += ecatio_test::capture_stdout(
                        [&] { n = Read_Atten_Ecat7(m, &ah, out.data(), mat_numcod(1, 1, 1, 0, 0), base_segments[i]); });
                } else {
                    ecat_image_subheader ih{};
                    o.output += ecatio_test::capture_stdout([&] {
                        // One matrix per frame: unit 0 is frame 1 and unit 1 is frame 2.
                        n = Read_Image_Ecat7(m, &ih, out.data(), mat_numcod(static_cast<int>(i) + 1, 1, 1, 0, 0));
                    });
                }
                // A result that is not negative but differs from the unit's size is a wrong
                // answer, not a failure. The count is compared before the values.
                const bool ok = n == static_cast<int>(units[i].values.size()) && matches(out.data(), units[i], 0.0);
                tally(o, n >= 0, ok);
            }
            matrix_close(m);
            return o;
        }
    }
    return o;
}

// How a row's file must be taken. A failed read is a null pointer or a negative count, depending
// on the reader. Values that come back altered satisfy none of these, since the test checks for
// them separately.
enum class Expect {
    Intact,       // opens and every unit reads back as written
    OpenFails,    // the open returns null
    ReadsFail,    // opens, every read fails
    Fails,        // the open fails, or it opens and every read fails
    FirstIntact,  // opens, the first unit reads back, every other read fails
};

// Null is the marker here, so it has to be tested for before the message is used as text.
constexpr const char *kAnyMessage = nullptr;  // a failure must print something
// Recognised by its address and not by its characters: a row must name this constant, because an
// equal literal written out in the row need not be the same pointer.
constexpr const char *kSilent = "\x01";       // nothing may be printed

struct Case {
    const char *name;
    Kind kind;
    // Changes the file in memory. It gets the whole File, so it can find headers and directory
    // entries through strtblk, header_of and dir_entry instead of fixed offsets.
    std::function<void(File &)> damage;
    Expect expect;
    // An ordinary text may be any part of the output. An empty one asks for no check at all, which
    // leaves the row to its expectation.
    const char *message;  // printed text that must appear, or one of the two markers
};

// Damage helpers.
auto image_field16(std::size_t field, int value) {
    // The arguments are captured by value because the function runs long after the helper has
    // returned. All matrices get the same value, so the frames or planes still agree with each
    // other and the value itself is what the reader has to judge.
    return [=](File &f) {
        for (std::size_t i = 0; i < f.strtblk.size(); ++i)
            put16(f.bytes, f.header_of(static_cast<int>(i)) + field, value);
    };
}
auto image_float(std::size_t field, float value) {
    return [=](File &f) {
        for (std::size_t i = 0; i < f.strtblk.size(); ++i)
            putf(f.bytes, f.header_of(static_cast<int>(i)) + field, value);
    };
}
// Damages a single matrix, counted from 0: 1 is the second frame of a volume file and 2 the third
// plane of a plane file. The others stay sound, which shows whether a reader looks beyond the
// first header.
auto image_float_of(int matrix, std::size_t field, float value) {
    return [=](File &f) { putf(f.bytes, f.header_of(matrix) + field, value); };
}
// The main header is at the start of the file, so the field's offset is already its position in
// the bytes.
auto main_field16(std::size_t field, int value) {
    return [=](File &f) { put16(f.bytes, field, value); };
}
auto main_float(std::size_t field, float value) {
    return [=](File &f) { putf(f.bytes, field, value); };
}
// Moves a matrix's directory entry to start at `value`, its end moving along
// unless the start is not a block at all.
auto strtblk_of(int matrix, int value) {
    return [=](File &f) {
        // In a directory entry the start block is at byte 4 and the end block at byte 8. Both are
        // read before the start is overwritten, since the length is needed below.
        const int start = get32(f.bytes, f.dir_entry(matrix) + 4), end = get32(f.bytes, f.dir_entry(matrix) + 8);
        put32(f.bytes, f.dir_entry(matrix) + 4, value);
        // Keeps the matrix's length, so that only its place is wrong: blocks 4 to 6 moved to
        // 100000 become 100000 to 100002. For a value below 1 the old end stays.
        if (value >= 1) put32(f.bytes, f.dir_entry(matrix) + 8, value + (end - start));
    };
}
auto cut_at(std::function<std::size_t(const File &)> where) {
    // The position is worked out from the file as it is when the damage runs, so a cut can be
    // given relative to a header or to data.
    return [=](File &f) { f.bytes.resize(where(f)); };
}
// A second directory block, appended at the end, that the first one chains
// to and whose own link leads back to itself or elsewhere, never to block 2.
auto directory_link(int target_from_end) {
    return [=](File &f) {
        // Blocks are numbered from 1 and a partly filled last block counts as a whole one. With
        // blocks of 512 bytes, a file of 5000 bytes fills 10 blocks and the new one is 11.
        const int own = static_cast<int>((f.bytes.size() + block_bytes - 1) / block_bytes) + 1;
        // Fills up the last block with zeros and adds the new one in the same step.
        f.bytes.resize(block_offset(own) + block_bytes, 0);
        const std::size_t at = block_offset(own);
        // An empty directory block: 31 free slots, the link to the next block, block 2 as the
        // previous one, and no entries in use. Having no entries, it adds no matrix to the file,
        // and only the links matter.
        put32(f.bytes, at + 0, 31);
        put32(f.bytes, at + 4, own + target_from_end);
        put32(f.bytes, at + 8, 2);
        put32(f.bytes, at + 12, 0);
        // Block 2 begins block_bytes into the file and its link is at byte 4. This write replaces
        // the link and puts the new block into the chain; callers also read it back to learn the
        // new block's number.
        put32(f.bytes, block_bytes + 4, own);
    };
}
// The plane list is a row of 16-bit entries, so num_z_elements + 2 addresses group 1 and
// num_z_elements + 4 group 2.
auto sino_field16(std::size_t field, int value) {
    return [=](File &f) {
        for (std::size_t i = 0; i < f.strtblk.size(); ++i)
            put16(f.bytes, f.header_of(static_cast<int>(i)) + field, value);
    };
}
// The steps run in the order given, each on the result of the one before, so a later step wins
// where two write the same field.
auto all_of(std::vector<std::function<void(File &)>> steps) {
    return [=](File &f) {
        for (auto &s : steps) s(f);
    };
}
// The first byte after the matrix's subheader, which the rows take as one block for images and
// attenuation and two for sinograms. The sinogram row that keeps 150 bytes from here holds segment
// 0, 60 values of 2 bytes, and ends 30 bytes into segment 1.
std::size_t data_start(const File &f, int matrix, int header_blocks) {
    return f.header_of(matrix) + header_blocks * block_bytes;
}

// The messages are compared as printed, so the spacing and spelling must follow the library's.
// They stop before the numbers and names that differ from row to row.
const char *const overlap_msg = "EcatREadVolume_S16  : !!! Error : number of plane overlap = ";
const char *const impossible_msg = "EcatOpen : impossible volume size ";

// Each row is a name, a kind, its damage, the expected outcome and the text to look for. The names
// become test names, so two of them must still differ once case_name has replaced their
// punctuation.
std::vector<Case> cases() {
    // The rows at the 32-bit limit separate two overflows. 32767 x 32767 x 2 is 2147352578 values,
    // which still fits a signed 32-bit count, while the same volume at 2 bytes a value does not.
    // With 32767 planes the count of values itself is too large.
    return {
        // Undamaged files: the yardstick for every other row.
        {"volume file as written", Kind::Volume, [](File &) {}, Expect::Intact, ""},
        {"plane-per-matrix file as written", Kind::Planes, [](File &) {}, Expect::Intact, ""},
        {"two-bed file as written", Kind::MultiBed, [](File &) {}, Expect::Intact, ""},
        {"sinogram as written", Kind::SinoTwoFrames, [](File &) {}, Expect::Intact, ""},
        {"attenuation as written", Kind::Atten, [](File &) {}, Expect::Intact, ""},
        {"image matrices as written", Kind::ImageMatrix, [](File &) {}, Expect::Intact, ""},

        // Image dimensions.
        // Every reader sizes memory by them, so the open refuses a volume
        // the file cannot hold.
        {"x_dimension 0", Kind::Volume, image_field16(ih::x_dimension, 0), Expect::OpenFails, "is damaged: its planes"},
        {"x_dimension negative", Kind::Volume, image_field16(ih::x_dimension, -6), Expect::OpenFails,
         "is damaged: its planes"},
        {"z_dimension 0", Kind::Volume, image_field16(ih::z_dimension, 0), Expect::OpenFails, impossible_msg},
        {"z_dimension negative", Kind::Volume, image_field16(ih::z_dimension, -4), Expect::OpenFails, impossible_msg},
        {"voxel count beyond 32 bits", Kind::Volume,
         all_of({image_field16(ih::x_dimension, 32767), image_field16(ih::y_dimension, 32767),
                 image_field16(ih::z_dimension, 32767)}),
         Expect::OpenFails, impossible_msg},
        {"byte count beyond 32 bits", Kind::Volume,
         all_of({image_field16(ih::x_dimension, 32767), image_field16(ih::y_dimension, 32767),
                 image_field16(ih::z_dimension, 2)}),
         Expect::OpenFails, impossible_msg},
        {"a volume larger than the file", Kind::Volume,
         all_of({image_field16(ih::x_dimension, 300), image_field16(ih::y_dimension, 300)}), Expect::OpenFails,
         impossible_msg},
        {"toolbox image reader, voxel count beyond 32 bits", Kind::ImageMatrix,
         all_of({image_field16(ih::x_dimension, 32767), image_field16(ih::y_dimension, 32767),
                 image_field16(ih::z_dimension, 32767)}),
         Expect::Fails, kAnyMessage},
        {"toolbox image reader, negative dimension", Kind::ImageMatrix, image_field16(ih::y_dimension, -5),
         Expect::Fails, kAnyMessage},

        // Floats that hold no number: a damaged header, refused by name.
        {"scale_factor NaN", Kind::Volume, image_float(ih::scale_factor, NAN), Expect::OpenFails,
         "EcatOpen : damaged header: scale_factor of matrix "},
        {"second frame's scale_factor infinite", Kind::Volume, image_float_of(1, ih::scale_factor, INFINITY),
         Expect::OpenFails, "EcatOpen : damaged header: scale_factor of matrix "},
        {"x_pixel_size NaN", Kind::Volume, image_float(ih::x_pixel_size, NAN), Expect::OpenFails,
         "EcatOpen : damaged header: x_pixel_size of matrix "},
        {"y_pixel_size minus infinity", Kind::Volume, image_float(ih::y_pixel_size, -INFINITY), Expect::OpenFails,
         "EcatOpen : damaged header: y_pixel_size of matrix "},
        {"second frame's z_pixel_size NaN", Kind::Volume, image_float_of(1, ih::z_pixel_size, NAN), Expect::OpenFails,
         "EcatOpen : damaged header: z_pixel_size of matrix "},
        {"a later plane's scale_factor NaN", Kind::Planes, image_float_of(2, ih::scale_factor, NAN), Expect::ReadsFail,
         "EcatReadVolume_S16 : damaged header: scale_factor of matrix "},
        {"plane_separation NaN", Kind::MultiBed, main_float(mh::plane_separation, NAN), Expect::OpenFails,
         "EcatOpen : damaged header: plane_separation in "},
        {"plane_separation infinite in a one-bed file", Kind::Volume, main_float(mh::plane_separation, INFINITY),
         Expect::OpenFails, "EcatOpen : damaged header: plane_separation in "},
        {"bed position NaN", Kind::MultiBed, main_float(mh::bed_position, NAN), Expect::OpenFails,
         "EcatOpen : damaged header: bed_position[0] in "},
        {"calibration factor NaN where the unit is Bq/cc", Kind::Volume,
         all_of({main_field16(mh::calibration_units, 1), main_float(mh::ecat_calibration_factor, NAN)}),
         Expect::OpenFails, "EcatOpen : damaged header: ecat_calibration_factor in "},
        {"toolbox image reader, scale_factor NaN", Kind::ImageMatrix, image_float(ih::scale_factor, NAN),
         Expect::ReadsFail, " Read_Image_Ecat7> !!! Error: scale_factor of matrix "},
        {"sinogram scale_factor NaN", Kind::Sino,
         [](File &f) { putf(f.bytes, f.header_of(0) + sh::scale_factor, NAN); }, Expect::ReadsFail,
         " Read_Scan3D_Ecat7> !!! Error: scale_factor of matrix "},
        {"attenuation scale_factor infinite", Kind::Atten,
         [](File &f) { putf(f.bytes, f.header_of(0) + ah::scale_factor, INFINITY); }, Expect::ReadsFail,
         " Read_Attn_Ecat7> !!! Error: scale_factor of matrix "},

        // Planes and beds.
        {"num_bed_pos negative reads as one bed", Kind::Volume, main_field16(mh::num_bed_pos, -3), Expect::Intact, ""},
        {"num_bed_pos huge on a one-bed file", Kind::Volume, main_field16(mh::num_bed_pos, 32767), Expect::Intact, ""},
        {"plane_separation 0 in a two-bed file", Kind::MultiBed, main_float(mh::plane_separation, 0.0f),
         Expect::OpenFails, overlap_msg},
        {"plane_separation negative: overlap above the plane count", Kind::MultiBed,
         main_float(mh::plane_separation, -0.3f), Expect::OpenFails, overlap_msg},
        {"num_planes negative in a two-bed file", Kind::MultiBed, main_field16(mh::num_planes, -5), Expect::OpenFails,
         overlap_msg},
        {"num_planes huge in a two-bed file", Kind::MultiBed, main_field16(mh::num_planes, 32767), Expect::OpenFails,
         impossible_msg},
        {"a later plane of other dimensions", Kind::Planes,
         [](File &f) {
             // The third plane becomes 5 x 6 while the others are 6 x 5. Both have 30 voxels, so a
             // comparison of sizes alone would accept it; the reader has to compare the dimensions
             // themselves.
             put16(f.bytes, f.header_of(2) + ih::x_dimension, 5);
             put16(f.bytes, f.header_of(2) + ih::y_dimension, 6);
         },
         Expect::ReadsFail, "EcatReadVolume_S16 : image size uncoherent in "},
        {"num_planes negative in a plane-per-matrix file", Kind::Planes, main_field16(mh::num_planes, -3),
         Expect::Fails, kAnyMessage},
        {"num_planes huge in a plane-per-matrix file", Kind::Planes, main_field16(mh::num_planes, 32767),
         Expect::OpenFails, impossible_msg},

        // Where the matrices are said to be.
        {"strtblk beyond the end of the file", Kind::Volume, strtblk_of(0, 100000), Expect::OpenFails,
         "EcatOpen : can not read PetVolume subheader "},
        {"second matrix's strtblk beyond the end", Kind::Volume, strtblk_of(1, 100000), Expect::OpenFails,
         "EcatOpen : can not read PetVolume subheader "},
        {"strtblk inside the directory", Kind::Volume, strtblk_of(0, 2), Expect::OpenFails,
         "EcatOpen : unsuported data type for matrix "},
        {"strtblk on the main header", Kind::Volume, strtblk_of(0, 1), Expect::OpenFails,
         "EcatOpen : unsuported data type for matrix "},
        // A matrix that starts before block 1 makes the directory unreadable:
        // the file does not open, and the matrix layer says which matrix.
        {"strtblk 0", Kind::Volume, strtblk_of(0, 0), Expect::OpenFails,
         " starts before block 1 or ends before it starts\n"},
        {"strtblk negative", Kind::Volume, strtblk_of(0, -7), Expect::OpenFails,
         " starts before block 1 or ends before it starts\n"},
        {"toolbox image reader, strtblk negative", Kind::ImageMatrix, strtblk_of(1, -7), Expect::OpenFails, ""},
        {"toolbox image reader, strtblk beyond the end", Kind::ImageMatrix, strtblk_of(1, 100000), Expect::FirstIntact,
         " Read_Image_Ecat7> !!! Error: can not read "},
        {"sinogram strtblk beyond the end", Kind::Sino, strtblk_of(0, 100000), Expect::OpenFails,
         "EcatSinoOpen : Can't access first sub header of "},
        {"sinogram strtblk inside the directory", Kind::Sino, strtblk_of(0, 2), Expect::Fails, kAnyMessage},

        // The directory chain: a ring that does not close at block 2, leaves
        // the file or counts more than 31 slots is no directory, and the file
        // is refused as a whole, in one line that tells it from a file that
        // is not ECAT.
        {"directory block that links to itself", Kind::Volume, directory_link(0), Expect::OpenFails,
         ", the directory loops\n"},
        {"directory blocks in a loop without block 2", Kind::Volume,
         [](File &f) {
             directory_link(1)(f);  // own -> own + 1
             // The helper returns nothing, so the number of the block it added is read back from
             // block 2's link.
             const int own = get32(f.bytes, block_bytes + 4);
             // The block that the first added block already links to has to exist, otherwise the
             // row would test a link past the end of the file instead of a loop.
             f.bytes.resize(block_offset(own + 1) + block_bytes, 0);
             const std::size_t at = block_offset(own + 1);
             put32(f.bytes, at + 0, 31);
             // The walk now goes from 2 to own, to own + 1 and back to own. It never meets block 2
             // again, so a walk that stops only there would not end.
             put32(f.bytes, at + 4, own);  // own + 1 -> own
             put32(f.bytes, at + 8, own);
         },
         Expect::OpenFails, ", the directory loops\n"},
        {"directory link past the end of the file", Kind::Volume,
         [](File &f) { put32(f.bytes, block_bytes + 4, 1000000); }, Expect::OpenFails,
         " is damaged: directory block 2 links to block 1000000, past the end of the file\n"},
        {"directory link negative", Kind::Volume, [](File &f) { put32(f.bytes, block_bytes + 4, -3); },
         Expect::OpenFails, " is damaged: directory block 2 links to block -3, inside the main header\n"},
        {"directory count above 31", Kind::Volume, [](File &f) { put32(f.bytes, block_bytes + 12, 5000); },
         Expect::OpenFails, " is damaged: directory block 2 counts 5000 entries (0 to 31 fit a block)\n"},
        {"sinogram directory that links to itself", Kind::Sino, directory_link(0), Expect::OpenFails,
         "EcatSinoOpen : Can't access main header of "},
        {"directory chained through a second block", Kind::Volume,
         [](File &f) {
             directory_link(0)(f);
             // After this the ring is 2, own, 2. The added block holds no entries, so both frames
             // are still found through block 2 and must read back intact.
             const int own = get32(f.bytes, block_bytes + 4);
             put32(f.bytes, block_offset(own) + 4, 2);  // and back to block 2: a sound ring
         },
         Expect::Intact, ""},

        // Files cut short.
        {"cut inside the main header", Kind::Volume, cut_at([](const File &) { return std::size_t(300); }),
         Expect::OpenFails, " is damaged: 300 bytes, shorter than a main header\n"},
        {"cut inside the directory", Kind::Volume, cut_at([](const File &) { return std::size_t(700); }),
         Expect::OpenFails, " holds a main header but no directory\n"},
        {"cut inside the first subheader", Kind::Volume, cut_at([](const File &f) { return f.header_of(0) + 100; }),
         Expect::Fails, kAnyMessage},
        {"cut inside the data of the last frame", Kind::Volume,
         cut_at([](const File &f) { return data_start(f, 1, 1) + 50; }), Expect::FirstIntact,
         "EcatReadVolime_S16 : Error reading "},
        {"cut inside the data of a plane", Kind::Planes, cut_at([](const File &f) { return data_start(f, 2, 1) + 10; }),
         Expect::ReadsFail, "EcatReadVolime_S16 : Error reading "},
        {"cut inside the data of bed 1", Kind::MultiBed, cut_at([](const File &f) { return data_start(f, 1, 1) + 10; }),
         Expect::ReadsFail, "EcatReadVolime_S16 : Error reading "},
        {"sinogram cut inside the subheader", Kind::Sino, cut_at([](const File &f) { return f.header_of(0) + 600; }),
         Expect::Fails, kAnyMessage},
        {"sinogram cut after segment 0", Kind::Sino, cut_at([](const File &f) { return data_start(f, 0, 2) + 150; }),
         Expect::FirstIntact, " Read_Scan3D_Ecat7> !!! Error: can not read matrix "},
        {"attenuation cut after segment 0", Kind::Atten,
         cut_at([](const File &f) { return data_start(f, 0, 1) + 300; }), Expect::FirstIntact,
         " Read_Attn_Ecat7> !!! Error: can not read matrix "},

        // Sinogram geometry and plane list.
        {"num_r_elements 0", Kind::Sino, sino_field16(sh::num_r_elements, 0), Expect::ReadsFail, kAnyMessage},
        {"num_r_elements negative", Kind::Sino, sino_field16(sh::num_r_elements, -5), Expect::ReadsFail, kAnyMessage},
        {"num_angles negative with num_r_elements negative", Kind::Sino,
         all_of({sino_field16(sh::num_r_elements, -5), sino_field16(sh::num_angles, -4)}), Expect::ReadsFail,
         kAnyMessage},
        // (The plane lists stop after group 0 where the other groups would
        // only ask for more gigabytes.)
        {"segment value count beyond 32 bits", Kind::Sino,
         all_of({sino_field16(sh::num_r_elements, 32767), sino_field16(sh::num_angles, 32767),
                 sino_field16(sh::num_z_elements, 32767), sino_field16(sh::num_z_elements + 2, 0)}),
         Expect::ReadsFail, kAnyMessage},
        {"segment byte count beyond 32 bits", Kind::Sino,
         all_of({sino_field16(sh::num_r_elements, 32767), sino_field16(sh::num_angles, 32767),
                 sino_field16(sh::num_z_elements, 2), sino_field16(sh::num_z_elements + 2, 0)}),
         Expect::ReadsFail, kAnyMessage},
        {"plane list empty", Kind::Sino, sino_field16(sh::num_z_elements, 0), Expect::ReadsFail, kAnyMessage},
        {"plane list negative", Kind::Sino, sino_field16(sh::num_z_elements, -3), Expect::ReadsFail, kAnyMessage},
        {"plane list entry huge", Kind::Sino, sino_field16(sh::num_z_elements + 2, 32767), Expect::FirstIntact,
         kAnyMessage},
        {"offset of a late segment beyond 32 bits", Kind::Sino,
         all_of({sino_field16(sh::num_r_elements, 32767), sino_field16(sh::num_angles, 32767),
                 sino_field16(sh::num_z_elements + 2, 32766), sino_field16(sh::num_z_elements + 4, 32766)}),
         Expect::ReadsFail, kAnyMessage},
        {"sinogram data type of a float file", Kind::Sino, sino_field16(sh::data_type, 5), Expect::ReadsFail,
         " Read_Scan3D_Ecat7> !!! Error: data type of matrix "},
        {"attenuation plane list entry huge", Kind::Atten,
         [](File &f) { put16(f.bytes, f.header_of(0) + ah::z_elements + 2, 32767); }, Expect::FirstIntact, kAnyMessage},
        {"attenuation value count beyond 32 bits", Kind::Atten,
         [](File &f) {
             // One plane of 32767 x 32767 values still fits a signed 32-bit count; 32767 such
             // planes do not. The 0 in the second entry ends the plane list after group 0.
             put16(f.bytes, f.header_of(0) + ah::num_r_elements, 32767);
             put16(f.bytes, f.header_of(0) + ah::num_angles, 32767);
             put16(f.bytes, f.header_of(0) + ah::z_elements, 32767);
             put16(f.bytes, f.header_of(0) + ah::z_elements + 2, 0);
         },
         Expect::ReadsFail, kAnyMessage},
    };
}

// The text attached to a failed check. It carries the counts and the library's own output, so a
// failing row can be understood without running it again.
std::string describe(const Outcome &o) {
    return std::string(o.opened ? "opened" : "did not open") + ", intact " + std::to_string(o.intact) + ", failed " +
           std::to_string(o.failed) + ", wrong " + std::to_string(o.wrong) + "\noutput:\n" + o.output;
}

// GoogleTest finds this function by the type of its argument, so it has to stay in the same
// namespace as Case. Without it a failing row would be shown as the raw bytes of the struct.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class HostileHeaders : public testing::TestWithParam<Case> {};

// Builds the row's file, damages it, writes it out, runs the readers of its kind and judges the
// outcome in three steps: no altered values, the expected pattern of successes and failures, and
// the printed text. The checks do not stop the test, so one run reports all that is off.
TEST_P(HostileHeaders, FailCleanlyOrReadIntact) {
    const Case &c = GetParam();
    TempDir dir;
    File f = base_file(c.kind);
    c.damage(f);
    const std::string path = dir.file("hostile.v");
    ecatio_test::write_bytes(path, f.bytes);

    alarm(60);  // a directory walk that never ends fails the test instead of hanging it
    const Outcome o = exercise(c.kind, path, f.bytes.size());
    // Cancels the pending alarm, which would otherwise go off during a later test and end the
    // whole program.
    alarm(0);

    const int units = static_cast<int>(expected_units(c.kind).size());
    // Holds for each row whatever its expectation: a reader may refuse a damaged file but must not
    // pass off other values as a success.
    EXPECT_EQ(o.wrong, 0) << describe(o);
    switch (c.expect) {
        case Expect::Intact: EXPECT_TRUE(o.opened && o.intact == units) << describe(o); break;
        case Expect::OpenFails: EXPECT_FALSE(o.opened) << describe(o); break;
        case Expect::ReadsFail: EXPECT_TRUE(o.opened && o.failed == units) << describe(o); break;
        case Expect::Fails: EXPECT_TRUE(!o.opened || o.failed == units) << describe(o); break;
        // Unit 0 must be intact and the number of failures must account for all the rest: 4 of 5
        // for a one-frame sinogram, 1 of 2 for a volume file. The test for an empty list comes
        // before the access to its first entry.
        case Expect::FirstIntact:
            EXPECT_TRUE(o.opened && !o.unit_intact.empty() && o.unit_intact[0] && o.failed == units - 1) << describe(o);
            break;
    }
    // The two markers are compared as pointers and come first, because the last branch reads the
    // message's first character and one marker is null.
    if (c.message == kSilent) {
        EXPECT_EQ(o.output, "");
    } else if (c.message == kAnyMessage) {
        EXPECT_FALSE(o.output.empty()) << "a failure must say why";
    } else if (*c.message != '\0') {
        EXPECT_NE(o.output.find(c.message), std::string::npos) << describe(o);
    }
}

// GoogleTest accepts only letters, digits and underscores in a parameter's name, so anything else
// becomes an underscore: "strtblk 0" turns into strtblk_0.
std::string case_name(const testing::TestParamInfo<Case> &info) {
    std::string s;
    // The cast is needed because isalnum is undefined for negative values, which a plain char can
    // have.
    for (const char *p = info.param.name; *p; ++p) s += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return s;
}

// Turns each row into a test of its own, Table/HostileHeaders.FailCleanlyOrReadIntact/ followed by
// the row's name, so that a single row can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Table, HostileHeaders, testing::ValuesIn(cases()), case_name);

}  // namespace
