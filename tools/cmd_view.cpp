// ecat view: a quick-look PNG.
#include <cstdio>
#include <string>

#include "atomic_output.h"
#include "calibration.h"
#include "cli.h"
#include "commands.h"
#include "ecat_names.h"
#include "exit_codes.h"
#include "file_survey.h"
#include "json_writer.h"
#ifdef ECAT_TOOL_HAVE_CAIRO
#include "picture.h"
#endif

namespace ecat_tool {

// Draws one picture from an ECAT file and prints a line that describes it. run_view surveys the
// file and lets its kind choose between a volume cut into three slices and a sinogram segment laid
// out as a mosaic. Both paths return a Picture holding window, unit, heading and panels, so
// writing the PNG and reporting its size are shared. Image values go through the same calibration
// and geometry helpers as the NIfTI conversion, which keeps numbers, unit and anatomical letters
// in agreement with it. Built without cairo, the command can only throw.
const char view_help[] =
    "usage: ecat view FILE [--frame N | --frame-number F] [--segment S]\n"
    "                 [--orientation patient|stored] [--not-labels] -o OUT.png\n"
    "                 [--force]\n"
    "\n"
    "Writes a grey-scale quick-look picture (black is the smallest value, white\n"
    "the largest) with a colour bar, its numbers and the unit at the right\n"
    "(values and unit as 'ecat to-nifti' writes them).\n"
    "  images:       three slices through the middle of one volume, side by side:\n"
    "                transverse (x across, y down), coronal (x across, planes\n"
    "                down) and sagittal (y across, planes down), in stored order,\n"
    "                each with its title and, at its edges, the letters R/L, A/P,\n"
    "                S/I of the way the anatomy lies in `ecat to-nifti`'s output\n"
    "                for the same --orientation (see 'ecat to-nifti --help');\n"
    "                planes are stretched by voxel size so that the picture is\n"
    "                not distorted.\n"
    "  3D sinograms: the planes of one segment as a mosaic, bins across, angles\n"
    "                down.\n"
    "Panels less than 256 pixels tall are enlarged by a whole factor (at most 8).\n"
    "\n"
    "  --frame N          images: the N-th volume in time order, from 1, as\n"
    "                     'ecat info' numbers them; sinograms: frame number N\n"
    "                     (default 1)\n"
    "  --frame-number F   images: the volume of frame (or gate) number F\n"
    "  --segment S        sinograms: the signed segment 0, 1, -1, ... (default 0)\n"
    "  --orientation      images: 'patient' (default) or 'stored', for the letters\n"
    "  --not-labels       images: a file whose every scale is exactly 1.0 is a\n"
    "                     label map (unit Labels); show it as an image, as\n"
    "                     'ecat to-nifti --not-labels' converts it\n"
    "  -o, --output       the PNG to write\n"
    "  --force            replace an existing PNG (refused otherwise)\n";

#ifndef ECAT_TOOL_HAVE_CAIRO

int run_view(const Arguments &) { throw ToolError("this ecat was built without cairo"); }

#else

namespace {

// The value of --output serves as the default for -o, so -o wins when both are given. An empty
// result means that neither named a file.
std::string output_of(const Args &args) {
    std::string out = args.value("-o", args.value("--output"));
    if (out.empty()) usage_error("no output picture given (-o OUT.png)");
    return out;
}

// The record's volume (from 0) that --frame or --frame-number asks for.
int chosen_volume(const Args &args, const uei &u, const std::string &path) {
    // The two options count differently, by position in time and by the number stored in the file,
    // so giving both is refused instead of ranking them.
    if (args.has("--frame") && args.has("--frame-number")) usage_error("give --frame or --frame-number, not both");
    if (args.has("--frame-number")) {
        // Frame numbers are looked up and need not be contiguous or in time order. sortlist turns
        // a time position into an index of rawlist: with rawlist 3, 1, 2 and sortlist 1, 2, 0,
        // number 3 is found at v = 2, the third volume in time.
        const int f = args.int_value("--frame-number", 1, 0, 1 << 20);
        for (int v = 0; v < u.size.t; ++v)
            if (u.rawlist[u.sortlist[v]] == f) return v;
        usage_error(std::string(u.gated ? "gate" : "frame") + " number " + std::to_string(f) + " is not in '" + path +
                    "'");
    }
    // The range given here only bounds the text; the real limit is the volume count, tested next.
    // As the caller has made sure of at least one volume, the default of 1 gives index 0.
    const int n = args.int_value("--frame", 1, 1, 1 << 20);
    if (n > u.size.t)
        usage_error("--frame " + std::to_string(n) + " is past the last volume (" + std::to_string(u.size.t) + ")");
    return n - 1;
}

// Besides the picture it fills what, the description for the printed line, and axes, one letter
// for each stored axis.
Picture image_picture(const FileSurvey &s, const Args &args, std::string *what, std::string *axes) {
    const OrientationRule rule = orientation_rule(args);
    UeiPtr u = open_image(s.path);
    if (u->size.t < 1) throw ToolError("'" + s.path + "' holds no volume: " + why_no_volume(s));
    // Chosen before any voxel is read, so a wrong frame fails at once.
    const int v = chosen_volume(args, *u, s.path);
    Picture pic;
    // Before the read, which renames a label map's unit.
    const Calibration cal = output_calibration(s.mh, *u, args.has("--not-labels"));
    pic.unit = cal.unit;
    // The file's own frame or gate number, which can differ from the position v + 1; the heading
    // shows both.
    const int number = u->rawlist[u->sortlist[v]];
    const auto subheaders = volume_subheaders(s, *u);
    // The first volume's subheader is used whichever volume is shown, because the converted file
    // has a single affine built from it and the letters must match that file.
    const ecat_image_subheader *first = !subheaders.empty() && subheaders[0] ? &*subheaders[0] : nullptr;
    const VoxelToWorld m = voxel_to_world(volume_geometry(s, *u, first), rule);

    MallocPtr<float> vol(quiet([&] { return EcatReadVolume_FLOAT(u.get(), v); }));
    if (!vol) throw library_error("cannot read volume " + std::to_string(v + 1) + " of '" + s.path + "'");
    // Widened before multiplying, so that a large volume does not overflow int.
    const std::size_t n = static_cast<std::size_t>(u->size.x) * u->size.y * u->size.z;
    // Calibrated before the window is taken; in the other order the colour bar would show
    // uncalibrated numbers beside the calibrated unit.
    calibrate(cal, vol.get(), n);
    // The window covers the whole volume and not just the three slices, so the panels share one
    // grey scale, and the brightest voxel may lie outside all of them.
    pic.window = window_of(vol.get(), n);
    const std::string which = std::string(u->gated ? "gate " : "frame ") + std::to_string(number);
    *what = "volume " + std::to_string(v + 1) + " of " + std::to_string(u->size.t) + " (" + which + "), unit " +
            pic.unit;
    *axes = {axis_letter(m, 0, true), axis_letter(m, 1, true), axis_letter(m, 2, true)};
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so a bare name is kept
    // whole; '/data/a.v' becomes 'a.v'.
    const std::string base = s.path.substr(s.path.find_last_of('/') + 1);
    pic.heading = base + ": volume " + std::to_string(v + 1) + " of " + std::to_string(u->size.t) + ", " + which +
                  (rule == OrientationRule::stored ? ", stored orientation" : "");
    pic.panels = orthogonal_slices(vol.get(), u->size.x, u->size.y, u->size.z, u->voxelsize.x, u->voxelsize.y,
                                   u->voxelsize.z, pic.window, m);
    return pic;
}

// Options that make sense only for images are refused by name, so that they are not silently
// ignored.
Picture sinogram_picture(const FileSurvey &s, const Args &args, std::string *what) {
    if (args.has("--frame-number")) usage_error("--frame-number is for images; --frame N names a sinogram's frame");
    if (args.has("--not-labels")) usage_error("--not-labels is for images");
    // Unlike for images, this number goes to the library as the frame number itself and not as a
    // position in time order.
    const int frame = args.int_value("--frame", 1, 1, 1 << 20);
    // The limits follow from the 64 groups a header can list: group 0 is segment 0, and groups 1
    // to 63 give one segment of each sign.
    const int segment = args.int_value("--segment", 0, -63, 63);
    UesiPtr u = open_sinogram(s.path);
    const std::vector<SegmentInfo> table = segment_table(u->num_z_elements, u->num_r_elements, u->num_angles);
    // Points into table, which has to stay alive and unchanged while seg is in use.
    const SegmentInfo *seg = nullptr;
    for (const SegmentInfo &si : table)
        if (si.segment == segment) seg = &si;
    // A group of a single plane still gets its two table rows, each with 0 planes after halving,
    // so a row that exists can be empty. The count in the message includes both signs: three
    // groups make 5 segments.
    if (seg == nullptr || seg->planes < 1)
        usage_error("segment " + std::to_string(segment) + " is not in '" + s.path + "' (" +
                    std::to_string(table.size()) + " segments)");
    const std::size_t n = static_cast<std::size_t>(seg->values);
    MallocPtr<float> data;
    // Type 14 is read as floats directly. The other sinogram type is read as 16-bit integers and
    // widened one by one, so that the windowing and mosaic code needs only floats.
    if (s.mh.file_type == 14) {
        data.reset(quiet([&] { return EcatSinoRead_FLOAT(u.get(), segment, 0, 1, frame); }));
    } else {
        MallocPtr<short> raw(quiet([&] { return EcatSinoRead_S16(u.get(), segment, 0, 1, frame); }));
        if (raw) {
            // Taken from calloc because the pointer's owner frees it in the C way, like the
            // buffers the library returns. calloc reports failure by null, hence the explicit
            // bad_alloc.
            data.reset(static_cast<float *>(std::calloc(n, sizeof(float))));
            if (!data) throw std::bad_alloc();
            for (std::size_t i = 0; i < n; ++i) data.get()[i] = raw.get()[i];
        }
    }
    // Covers both branches: when the 16-bit read fails, data was never filled and is still null.
    if (!data)
        throw library_error("cannot read segment " + std::to_string(segment) + " of frame " + std::to_string(frame) +
                            " of '" + s.path + "'");
    Picture pic;
    pic.window = window_of(data.get(), n);
    pic.unit = "counts";
    *what = "segment " + std::to_string(segment) + " of frame " + std::to_string(frame) + ", " +
            std::to_string(seg->planes) + " planes";
    const std::string base = s.path.substr(s.path.find_last_of('/') + 1);
    pic.heading = base + ": " + *what;
    pic.panels.push_back(
        sinogram_mosaic(data.get(), u->num_r_elements, u->num_angles, seg->planes, u->storage_order, pic.window));
    return pic;
}

}  // namespace

// Control reaches the PNG only once the picture is complete in memory; a failure before that ends
// the command by exception.
int run_view(const Arguments &argv) {
    const Args args(argv, {"--frame", "--frame-number", "--segment", "--orientation", "-o", "--output"},
                    {"--force", "--not-labels"});
    args.expect_positionals(1, "one FILE");
    const std::string out = output_of(args);
    // Tested before the input is surveyed, so a forgotten --force shows up without waiting for a
    // read.
    refuse_existing({out}, args.has("--force"));
    const FileSurvey s = survey_file(args.positional()[0]);

    std::string what, axes;
    Picture pic;
    if (s.kind == FileKind::image) {
        if (args.has("--segment")) usage_error("--segment is for sinograms");
        pic = image_picture(s, args, &what, &axes);
    } else if (s.kind == FileKind::sinogram) {
        // axes is not passed and stays empty, which later drops the part about voxel axes from the
        // printed line.
        pic = sinogram_picture(s, args, &what);
    } else {
        throw ToolError(
            "'" + s.path + "' is a " + file_type_name(s.mh.file_type) + " file; view shows images and 3D sinograms",
            exit_unsupported);
    }
    // Created only after the picture has been built, so an unreadable input never gets as far as
    // starting an output.
    AtomicOutput file(out);
    int width = 0, height = 0;
    // Reports the pixel size back through width and height, which depend on how the panels were
    // enlarged and laid out.
    write_picture(file.path(), out, pic, &width, &height);
    file.commit();
    std::printf("%s: %d x %d pixels, %s, black %s to white %s%s\n", out.c_str(), width, height, what.c_str(),
                format_float(pic.window.lo).c_str(), format_float(pic.window.hi).c_str(),
                axes.empty() ? "" : (", voxel axes towards " + axes).c_str());
    return 0;
}

#endif

}  // namespace ecat_tool
