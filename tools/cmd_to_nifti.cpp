// ecat to-nifti: image volumes as a 4D NIfTI-1 file and a BIDS-style sidecar.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "ecat_names.h"
#include "file_survey.h"
#include "json_writer.h"
#ifdef ECAT_TOOL_HAVE_NIFTI
#include "nifti_output.h"
#endif

namespace ecat_tool {

const char to_nifti_help[] =
    "usage: ecat to-nifti IN OUT.nii[.gz]\n"
    "\n"
    "Converts the volumes of an ECAT image file into one 4D NIfTI-1 image of\n"
    "32-bit floats: frames (or gates) in time order, voxel sizes in mm from the\n"
    "file, values as the library reads them, in the file's unit (Bq/cc for a\n"
    "calibrated file). Beside it goes OUT.json with FrameTimesStart and\n"
    "FrameDuration in seconds and the unit.\n";

#ifndef ECAT_TOOL_HAVE_NIFTI

int run_to_nifti(const Arguments &) { throw ToolError("this ecat was built without libniftiio"); }

#else

namespace {

std::string sidecar_name(const std::string &out) {
    if (ends_with(out, ".nii.gz")) return out.substr(0, out.size() - 7) + ".json";
    if (ends_with(out, ".nii")) return out.substr(0, out.size() - 4) + ".json";
    usage_error("the NIfTI file must be named *.nii or *.nii.gz");
}

void write_sidecar(const std::string &path, const std::vector<int> &start_ms, const std::vector<int> &dur_ms,
                   const std::string &unit) {
    std::FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr) throw ToolError("cannot create '" + path + "': " + std::strerror(errno));
    JsonWriter j(f);
    j.begin_object();
    j.begin_array("FrameTimesStart");
    for (int t : start_ms) j.raw(ms_as_seconds(t));
    j.end_array();
    j.begin_array("FrameDuration");
    for (int t : dur_ms) j.raw(ms_as_seconds(t));
    j.end_array();
    j.string("Units", unit);
    j.end_object();
    j.finish();
    if (std::ferror(f) | std::fclose(f)) throw ToolError("cannot write '" + path + "'");
}

}  // namespace

int run_to_nifti(const Arguments &argv) {
    const Args args(argv, {}, {});
    args.expect_positionals(2, "IN and OUT.nii[.gz]");
    const std::string in = args.positional()[0], out = args.positional()[1];
    const std::string sidecar = sidecar_name(out);
    const FileSurvey s = survey_file(in);
    if (s.kind != FileKind::image)
        throw ToolError("'" + in + "' is a " + file_type_name(s.mh.file_type) +
                        " file; to-nifti converts image volumes");
    UeiPtr u = open_image(in);
    if (u->size.t < 1) throw ToolError("'" + in + "' holds no volume");

    // The float reader renames a label map's unit; the sidecar tells the
    // file's own.
    const std::string unit = field_text(u->unit);
    std::vector<int> start, duration;
    for (int v = 0; v < u->size.t; ++v) {
        start.push_back(u->time.start[u->sortlist[v]]);
        duration.push_back(u->time.duration[u->sortlist[v]]);
    }
    bool equal = true;
    for (int d : duration) equal = equal && d == duration[0];

    NiftiGeometry g{u->size.x, u->size.y, u->size.z, u->size.t, u->voxelsize.x, u->voxelsize.y, u->voxelsize.z,
                    equal ? duration[0] / 1000.0f : 0.0f, start[0] / 1000.0f, "ecat to-nifti, unit " + unit};
    OutputGuard guard({out, sidecar});
    NiftiWriter nifti(out, g);
    Progress progress("ecat to-nifti: frame", u->size.t);
    for (int v = 0; v < u->size.t; ++v) {
        progress.step(v + 1);
        MallocPtr<float> vol(quiet([&] { return EcatReadVolume_FLOAT(u.get(), v); }));
        if (!vol) throw ToolError(with_reason("cannot read volume " + std::to_string(v + 1) + " of '" + in + "'"));
        nifti.write_frame(vol.get());
    }
    nifti.finish();
    write_sidecar(sidecar, start, duration, unit);
    guard.keep();
    return 0;
}

#endif

}  // namespace ecat_tool
