// ecat to-nifti: image volumes as a 4D NIfTI-1 file and a JSON sidecar.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "atomic_output.h"
#include "cli.h"
#include "commands.h"
#include "ecat_names.h"
#include "exit_codes.h"
#include "file_survey.h"
#ifdef ECAT_TOOL_HAVE_NIFTI
#include "bids_sidecar.h"
#include "calibration.h"
#include "nifti_output.h"
#include "orientation.h"
#endif

namespace ecat_tool {

// Checks the command line, surveys the input and refuses existing outputs before the volumes are
// opened, so wrong arguments fail without any voxel being read. The unit, calibration and sidecar
// fields are then taken from the open record ahead of the first float read, since that read can
// change the unit they depend on. Volumes pass one at a time through read, calibrate and write,
// and the image and its JSON are committed as a pair after both have been written. Built without
// libniftiio, the command keeps its help text but can only throw.
const char to_nifti_help[] =
    "usage: ecat to-nifti IN OUT.nii[.gz] [--orientation patient|stored] [--bids]\n"
    "                     [--meta KEY=VALUE]... [--meta-file FILE.json] [--not-labels]\n"
    "                     [--force] [--threads N] [--level 1-12]\n"
    "\n"
    "Converts the volumes of an ECAT image file into one 4D NIfTI-1 image of\n"
    "32-bit floats: frames (or gates) in time order, voxel sizes in mm from the\n"
    "file, values as the library reads them (stored value times scale), times\n"
    "the calibration factor when the file holds ECAT counts with a factor other\n"
    "than 0 or 1 (then Bq/cc); a calibrated file is in Bq/cc already. Voxels stay\n"
    "in stored order; the qform and sform say where they lie. Beside it goes\n"
    "OUT.json with FrameTimesStart and FrameDuration in seconds, the unit and the\n"
    "header's DoseCalibrationFactor.\n"
    "\n"
    "Orientation (world axes: +x right, +y anterior, +z superior, in mm):\n"
    "  patient (default)  the anatomy lies where nibabel's reading of IN puts it:\n"
    "                     by patient_orientation, these stored axes run reversed,\n"
    "                       0 feet first prone             y, plane\n"
    "                       1 head first prone             x, y, plane\n"
    "                       2 feet first supine            y, plane\n"
    "                       3 head first supine            x, y, plane\n"
    "                       4 feet first decubitus right   y, plane\n"
    "                       5 head first decubitus right   x, y, plane\n"
    "                       6 feet first decubitus left    y, plane\n"
    "                       7 head first decubitus left    x, y, plane\n"
    "                       8, other codes, ECAT 6 files   none\n"
    "                     with the volume's centre at the first subheader's\n"
    "                     x_offset, y_offset, z_offset (numbers as stored).\n"
    "  stored             stored axes along +x, +y, +z, the centre at 0.\n"
    "\n"
    "  --bids               a BIDS PET sidecar: every field the headers hold\n"
    "                       (scanner, tracer, dose, times, corrections, recon),\n"
    "                       Units Bq/mL for calibrated files; required fields\n"
    "                       still missing are named in one warning\n"
    "  --meta KEY=VALUE     a sidecar field (VALUE read as JSON when it is JSON,\n"
    "                       else as text), over what the headers give; repeatable\n"
    "  --meta-file FILE     the fields of a JSON object, under any --meta\n"
    "  --not-labels         a file whose every scale is exactly 1.0 is a label map\n"
    "                       (unit Labels, stored numbers); read it as an image,\n"
    "                       calibrated by the rule above\n"
    "  --force              replace existing outputs (refused otherwise)\n"
    "  --threads N          threads compressing a .nii.gz (default: one per core;\n"
    "                       1 when many conversions run at once)\n"
    "  --level L            gzip level, 1 fastest to 12 smallest (default 3,\n"
    "                       about zlib -6's size)\n"
    "Outputs appear only when complete; a failure leaves earlier ones as they were.\n";

#ifndef ECAT_TOOL_HAVE_NIFTI

int run_to_nifti(const Arguments &) { throw ToolError("this ecat was built without libniftiio"); }

#else

namespace {

// 'scan.nii.gz' loses 7 characters and 'scan.nii' loses 4, so both map to 'scan.json'. No return
// follows the last line: the function relies on usage_error not coming back.
std::string sidecar_name(const std::string &out) {
    if (ends_with(out, ".nii.gz")) return out.substr(0, out.size() - 7) + ".json";
    if (ends_with(out, ".nii")) return out.substr(0, out.size() - 4) + ".json";
    usage_error("the NIfTI file must be named *.nii or *.nii.gz");
}

// path is where the bytes go while the output is still uncommitted; shown_as is the name the user
// asked for, so that a message never shows the working name.
void write_json(const std::string &path, const std::string &shown_as, const Json &j) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    // Any text still not UTF-8 (a --meta value, say) is replaced, not fatal.
    f << j.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
    // Closing pushes out what is still buffered, so the stream's state is tested only afterwards;
    // a disk that fills up on the last bytes would otherwise go unnoticed.
    f.close();
    if (!f) throw ToolError("cannot write '" + shown_as + "'");
}

}  // namespace

int run_to_nifti(const Arguments &argv) {
    // The first list names the options that take a value, the second the bare switches; an option
    // read further down must stand in the right one.
    const Args args(argv, {"--orientation", "--meta", "--meta-file", "--threads", "--level"},
                    {"--bids", "--force", "--not-labels"});
    args.expect_positionals(2, "IN and OUT.nii[.gz]");
    const std::string in = args.positional()[0], out = args.positional()[1];
    // The sidecar name, orientation, threads and level are all worked out before the input is
    // touched, so a mistyped option is reported even when the input could not be read.
    const std::string sidecar = sidecar_name(out);
    const OrientationRule rule = orientation_rule(args);
    // The default of 0 threads lies outside the accepted range 1 to 1024, so it can only mean that
    // the option was not given.
    const GzipSettings gzip{args.int_value("--threads", 0, 1, 1024),
                            args.int_value("--level", gzip_default_level, 1, gzip_max_level)};
    const FileSurvey s = survey_file(in);
    if (s.kind != FileKind::image)
        throw ToolError(
            "'" + in + "' is a " + file_type_name(s.mh.file_type) + " file; to-nifti converts image volumes",
            exit_unsupported);
    // Both names are checked, so a leftover sidecar alone is enough to stop the conversion unless
    // --force is given.
    refuse_existing({out, sidecar}, args.has("--force"));
    UeiPtr u = open_image(in);
    // A file can open and still hold no volume. Stopping here means the code below can count on at
    // least one frame.
    if (u->size.t < 1) throw ToolError("'" + in + "' holds no volume: " + why_no_volume(s));

    // The sidecar and the unit come first: the float reader renames a label
    // map's unit, and they tell the file's own.
    const bool not_labels = args.has("--not-labels");
    // One Calibration supplies the unit in the NIfTI header and is applied to every frame, which
    // keeps the label and the numbers in step.
    const Calibration cal = output_calibration(s.mh, *u, not_labels);
    const auto subheaders = volume_subheaders(s, *u);
    Json side = args.has("--bids") ? bids_sidecar(s, *u, subheaders, not_labels) : plain_sidecar(s, *u, not_labels);
    // Merged last, so that the user's fields replace those taken from the headers.
    merge_meta(side, args.values("--meta-file"), args.values("--meta"));

    // Points into subheaders, which must therefore outlive it. It is null when the first volume's
    // subheader could not be read, and volume_geometry then leaves the offsets at 0.
    const ecat_image_subheader *first = !subheaders.empty() && subheaders[0] ? &*subheaders[0] : nullptr;
    // A NIfTI file has one affine for all its frames, so the first volume's position stands for
    // the whole series.
    const NiftiGeometry g = nifti_geometry(*u, voxel_to_world(volume_geometry(s, *u, first), rule), cal.unit);

    // Neither output is committed until the end; an exception from any step in between leaves both
    // uncommitted.
    AtomicOutput nii_file(out), json_file(sidecar);
    NiftiWriter nifti(nii_file.path(), out, g, gzip);
    Progress progress("ecat to-nifti: frame", u->size.t);
    // v counts from 0 in time order, while progress and messages count from 1.
    for (int v = 0; v < u->size.t; ++v) {
        progress.step(v + 1);
        // The buffer belongs to this turn of the loop and is freed before the next volume is read,
        // so a long dynamic series does not pile up in memory.
        MallocPtr<float> vol(quiet([&] { return EcatReadVolume_FLOAT(u.get(), v); }));
        if (!vol) throw library_error("cannot read volume " + std::to_string(v + 1) + " of '" + in + "'");
        // The cast comes first so that the whole product is computed in size_t: 2048 x 2048 x 1024
        // is 4294967296, more than a 32-bit int can hold.
        calibrate(cal, vol.get(), static_cast<std::size_t>(u->size.x) * u->size.y * u->size.z);
        nifti.write_frame(vol.get());
    }
    // The image has to be finished and the sidecar written before the commit, which is the point
    // where both take their final names.
    nifti.finish();
    write_json(json_file.path(), sidecar, side);
    commit_together(nii_file, json_file);

    // Runs after the commit, so a missing field costs only a warning and the status stays 0. It
    // looks at the merged fields, so one supplied with --meta no longer counts as missing.
    if (args.has("--bids")) {
        const std::vector<std::string> missing = missing_bids_fields(side);
        if (!missing.empty()) {
            std::string list;
            // The separator goes in front of every name but the first: 'A', then 'A, B'.
            for (const std::string &m : missing) list += (list.empty() ? "" : ", ") + m;
            std::fprintf(stderr,
                         "ecat to-nifti: warning: the headers do not hold the required BIDS field%s %s "
                         "(give them with --meta KEY=VALUE or --meta-file)\n",
                         missing.size() == 1 ? "" : "s", list.c_str());
        }
    }
    return 0;
}

#endif

}  // namespace ecat_tool
