// ecat copy: a new file with the same content, written through the library.
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "atomic_output.h"
#include "cli.h"
#include "commands.h"
#include "ecat_names.h"
#include "exit_codes.h"
#include "file_survey.h"

namespace ecat_tool {

const char copy_help[] =
    "usage: ecat copy IN OUT [--force]\n"
    "\n"
    "Copies an ECAT file through the library, the way a program that changes\n"
    "data would write it.\n"
    "  images:       volume by volume into a new PetVolume file; OUT must end in\n"
    "                .v (or .p for a projection). Stored 16-bit values and their\n"
    "                scale factors are kept as they are; headers are taken from IN.\n"
    "  3D sinograms: segment by segment, every matrix of the directory, into a\n"
    "                new sinogram file of the same type.\n"
    "OUT is written under a temporary name beside it and appears only when the\n"
    "copy is complete; a failed copy leaves an earlier OUT as it was.\n"
    "\n"
    "  --force   replace an existing OUT (refused otherwise)\n";

namespace {

// The record functions write the main header fields they know of; every
// other field of the source is put back here. What the copy itself decides
// stays as the writers set it: the version that wrote it, the file type and
// the plane count, the magic number and calibration of a copied ECAT 6 file,
// and the frame, gate and bed counts, which mh_update makes true to the
// copy's directory again.
void restore_main_header(const FileSurvey &s, const std::string &written_path, const std::string &out) {
    MatrixFilePtr mf(quiet([&] { return matrix_open(written_path.c_str(), 3, 0); }));
    if (!mf) throw library_error("cannot reopen '" + out + "'");
    const ecat_main_header &written = *mf->mhptr;
    ecat_main_header mh = s.mh;
    mh.sw_version = written.sw_version;
    mh.file_type = written.file_type;
    mh.num_planes = written.num_planes;
    if (s.version != 7) {
        // An ECAT 6 header has no magic number, and a calibration factor of
        // 0 there means none was applied, which ECAT 7 readers would
        // multiply by.
        std::memcpy(mh.magic_number, written.magic_number, sizeof mh.magic_number);
        mh.calibration_units = written.calibration_units;
        mh.ecat_calibration_factor = written.ecat_calibration_factor;
    }
    *mf->mhptr = mh;
    // The close is where the header leaves the stream for the file.
    if (quiet([&] { return mh_update(mf.get()); }) != 0 || matrix_close(mf.release()) != 0)
        throw library_error("cannot write the main header of '" + out + "'");
}

void copy_image(const FileSurvey &s, const std::string &out) {
    const std::string ext = extension_of(out);
    if (ext != "v" && ext != "p") usage_error("the copy of an image must be named *.v or *.p");
    UeiPtr src = open_image(s.path);
    if (src->size.t < 1) throw ToolError("'" + s.path + "' holds no volume: " + why_no_volume(s));
    AtomicOutput file(out);
    UeiPtr dst(quiet([&] { return EcatOpen(file.path().c_str(), "w"); }));
    if (!dst) throw library_error("cannot create '" + out + "'");
    quiet([&] { EcatUeiCopy(src.get(), dst.get()); });
    if (dst->scale == nullptr || dst->sortlist == nullptr) throw library_error("cannot describe '" + out + "'");

    Progress progress("ecat copy: volume", src->size.t);
    for (int v = 0; v < src->size.t; ++v) {
        progress.step(v + 1);
        MallocPtr<short> vol(quiet([&] { return EcatReadVolume_S16(src.get(), v); }));
        if (!vol) throw library_error("cannot read volume " + std::to_string(v + 1) + " of '" + s.path + "'");
        // The reader leaves the scale of what it returned in the source
        // record; the writer takes it from the destination's.
        dst->scale[dst->sortlist[v]] = src->scale[src->sortlist[v]];
        if (!quiet([&] { return EcatWriteVolume_S16(dst.get(), vol.get(), v); }))
            throw library_error("cannot write volume " + std::to_string(v + 1) + " to '" + out + "'");
    }
    if (!quiet([&] { return EcatClose(dst.release()); })) throw library_error("cannot finish '" + out + "'");
    restore_main_header(s, file.path(), out);
    file.commit();
}

// Where the sinogram writer looks for the node of a matrix, counted from 0:
// the largest of frame, gate and bed wins, in that order of preference.
int node_position(int bed, int gate0, int frame0) {
    if (bed < frame0) return frame0;
    if (bed < gate0) return gate0;
    return bed;
}

void copy_sinogram(const FileSurvey &s, const std::string &out) {
    UesiPtr src = open_sinogram(s.path);
    const std::vector<SegmentInfo> segments = segment_table(src->num_z_elements, src->num_r_elements, src->num_angles);
    if (s.directory.empty()) throw ToolError("'" + s.path + "' holds no matrix");
    if (segments.empty())
        throw ToolError("'" + s.path + "' holds no segment: its geometry lists no plane (num_z_elements)");
    AtomicOutput file(out);
    UesiPtr dst(quiet([&] { return EcatSinoOpen(file.path().c_str(), "w"); }));
    if (!dst) throw library_error("cannot create '" + out + "'");

    // The new record takes the source's header copy and geometry whole; it
    // keeps its own name, mode and list.
    char *fname = dst->fname;
    char mode[sizeof dst->mode];
    std::memcpy(mode, dst->mode, sizeof mode);
    *dst = *src;
    dst->fname = fname;
    std::memcpy(dst->mode, mode, sizeof mode);
    dst->scan3DSub_first = dst->scan3DSub_last = nullptr;

    std::vector<const scan3DSub *> nodes;
    for (const scan3DSub *n = src->scan3DSub_first; n != nullptr; n = n->next) nodes.push_back(n);
    if (nodes.size() != s.directory.size()) throw ToolError("'" + s.path + "' changed while it was read");

    // The writer finds a matrix's counts and times in the node at the
    // position its address gives, so the new list is laid out by position.
    std::map<int, const scan3DSub *> by_position;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const ecat_matrix_address &a = s.directory[i].address;
        const int p = node_position(a.bed, a.gate - 1, a.frame - 1);
        if (p < 0 || !by_position.emplace(p, nodes[i]).second)
            throw ToolError("matrices of '" + s.path + "' cannot be told apart by frame, gate and bed");
    }
    const int length = by_position.empty() ? 0 : by_position.rbegin()->first + 1;
    for (int p = 0; p < length; ++p) {
        auto *node = static_cast<scan3DSub *>(std::calloc(1, sizeof(scan3DSub)));
        if (!node) throw std::bad_alloc();
        const auto it = by_position.find(p);
        if (it != by_position.end()) *node = *it->second;
        node->next = nullptr;
        if (dst->scan3DSub_last)
            dst->scan3DSub_last->next = node;
        else
            dst->scan3DSub_first = node;
        dst->scan3DSub_last = node;
    }

    const bool floats = s.mh.file_type == 14;
    Progress progress("ecat copy: segment", static_cast<long>(segments.size() * s.directory.size()));
    long done = 0;
    for (const DirectoryEntry &d : s.directory) {
        const ecat_matrix_address &a = d.address;
        for (const SegmentInfo &seg : segments) {
            progress.step(++done);
            if (seg.values == 0) continue;
            const std::string which = "segment " + std::to_string(seg.segment) + " of matrix " +
                                      std::to_string(d.entry.matnum);
            int written;
            if (floats) {
                MallocPtr<float> data(
                    quiet([&] { return EcatSinoRead_FLOAT(src.get(), seg.segment, a.bed, a.gate, a.frame); }));
                if (!data) throw library_error("cannot read " + which + " of '" + s.path + "'");
                written = quiet([&] {
                    return EcatWriteSino_FLOAT(dst.get(), data.get(), seg.segment, a.bed, a.gate - 1, a.frame - 1);
                });
            } else {
                MallocPtr<short> data(
                    quiet([&] { return EcatSinoRead_S16(src.get(), seg.segment, a.bed, a.gate, a.frame); }));
                if (!data) throw library_error("cannot read " + which + " of '" + s.path + "'");
                written = quiet([&] {
                    return EcatWriteSino_S16(dst.get(), data.get(), seg.segment, a.bed, a.gate - 1, a.frame - 1);
                });
            }
            if (!written) throw library_error("cannot write " + which + " to '" + out + "'");
        }
    }
    dst.reset();
    restore_main_header(s, file.path(), out);
    file.commit();
}

}  // namespace

int run_copy(const Arguments &argv) {
    const Args args(argv, {}, {"--force"});
    args.expect_positionals(2, "IN and OUT");
    const std::string in = args.positional()[0], out = args.positional()[1];
    const FileSurvey s = survey_file(in);
    if (same_file(in, out)) usage_error("IN and OUT are the same file");
    refuse_existing({out}, args.has("--force"));
    if (s.kind == FileKind::image)
        copy_image(s, out);
    else if (s.kind == FileKind::sinogram)
        copy_sinogram(s, out);
    else
        throw ToolError(
            "'" + in + "' is a " + file_type_name(s.mh.file_type) + " file; copy handles images and 3D sinograms",
            exit_unsupported);
    return 0;
}

}  // namespace ecat_tool
