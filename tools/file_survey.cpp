#include "file_survey.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli.h"

namespace ecat_tool {

FileSurvey survey_file(const std::string &path) {
    FileSurvey s;
    s.path = path;
    if (std::FILE *f = std::fopen(path.c_str(), "rb")) {
        std::fclose(f);
    } else {
        throw ToolError("cannot open '" + path + "': " + std::strerror(errno));
    }
    s.version = EcatVersion(path.c_str());
    if (s.version != 6 && s.version != 7)
        throw ToolError("'" + path + "' is not an ECAT 6 or ECAT 7 file");

    MatrixFilePtr mf(quiet([&] { return matrix_open(path.c_str(), 1, 0); }));
    if (!mf || mf->mhptr == nullptr || mf->dirlist == nullptr)
        throw ToolError(with_reason("cannot read the headers of '" + path + "'"));
    s.mh = *mf->mhptr;
    // The node count is bounded by nmats: a damaged list must not run away.
    const ecat_dir_node *node = mf->dirlist->first;
    for (int i = 0; node != nullptr && i < mf->dirlist->nmats; ++i, node = node->next) {
        DirectoryEntry d{};
        d.entry.matnum = node->matnum;
        d.entry.strtblk = node->strtblk;
        d.entry.endblk = node->endblk;
        d.entry.matstat = node->matstat;
        mat_numdoc(node->matnum, &d.address);
        s.directory.push_back(d);
    }
    switch (s.mh.file_type) {
    case 2:
    case 7:
    case 9: s.kind = FileKind::image; break;
    case 11:
    case 14: s.kind = FileKind::sinogram; break;
    default: s.kind = FileKind::other;
    }
    return s;
}

UeiPtr open_image(const std::string &path) {
    UeiPtr u(quiet([&] { return EcatOpen(path.c_str(), "r"); }));
    if (!u) throw ToolError(with_reason("cannot read '" + path + "' as image volumes"));
    return u;
}

UesiPtr open_sinogram(const std::string &path) {
    UesiPtr u(quiet([&] { return EcatSinoOpen(path.c_str(), "r"); }));
    if (!u) throw ToolError(with_reason("cannot read '" + path + "' as a 3D sinogram"));
    return u;
}

std::vector<SegmentInfo> segment_table(const short num_z_elements[64], int num_r_elements,
                                       int num_angles) {
    std::vector<SegmentInfo> t;
    const long long plane = static_cast<long long>(num_r_elements) * num_angles;
    for (int k = 0; k < 64 && num_z_elements[k] >= 1; ++k) {
        if (k == 0) {
            t.push_back({0, num_z_elements[0], plane * num_z_elements[0]});
        } else {
            // Both signs of a segment share the group's planes half and half.
            const int planes = num_z_elements[k] / 2;
            const long long values = plane * num_z_elements[k] / 2;
            t.push_back({k, planes, values});
            t.push_back({-k, planes, values});
        }
    }
    return t;
}

}  // namespace ecat_tool
