// ecat view: a quick-look PNG.
#include <cstdio>
#include <string>

#include "cli.h"
#include "commands.h"
#include "ecat_names.h"
#include "file_survey.h"
#include "grey_picture.h"
#include "json_writer.h"
#ifdef ECAT_TOOL_HAVE_PNG
#include "png_output.h"
#endif

namespace ecat_tool {

const char view_help[] =
    "usage: ecat view FILE [--frame N] [--segment S] -o OUT.png\n"
    "\n"
    "Writes a grey-scale quick-look picture with a colour bar at the right\n"
    "(black is the smallest value, white the largest).\n"
    "  images:       three slices through the middle of one volume, side by side:\n"
    "                transverse, coronal, sagittal; planes are stretched by voxel\n"
    "                size so that the picture is not distorted.\n"
    "  3D sinograms: the planes of one segment as a mosaic, bins across, angles\n"
    "                down.\n"
    "Pictures less than 256 pixels tall are enlarged by a whole factor (at most 8).\n"
    "\n"
    "  --frame N     images: the N-th volume in frame (or gate) order, from 1;\n"
    "                sinograms: frame number N of the matrix (default 1)\n"
    "  --segment S   sinograms: the signed segment number 0, 1, -1, ... (default 0)\n"
    "  -o, --output  the PNG to write\n";

#ifndef ECAT_TOOL_HAVE_PNG

int run_view(const Arguments &) { throw ToolError("this ecat was built without libpng"); }

#else

namespace {

std::string output_of(const Args &args) {
    std::string out = args.value("-o", args.value("--output"));
    if (out.empty()) usage_error("no output picture given (-o OUT.png)");
    return out;
}

GreyPicture image_picture(const FileSurvey &s, int frame, Window *w, std::string *what) {
    UeiPtr u = open_image(s.path);
    if (u->size.t < 1) throw ToolError("'" + s.path + "' holds no volume");
    if (frame > u->size.t)
        usage_error("--frame " + std::to_string(frame) + " is past the last volume (" +
                    std::to_string(u->size.t) + ")");
    const std::string unit = field_text(u->unit);
    MallocPtr<float> vol(quiet([&] { return EcatReadVolume_FLOAT(u.get(), frame - 1); }));
    if (!vol) throw ToolError(with_reason("cannot read volume " + std::to_string(frame) + " of '" + s.path + "'"));
    const std::size_t n = static_cast<std::size_t>(u->size.x) * u->size.y * u->size.z;
    *w = window_of(vol.get(), n);
    *what = "volume " + std::to_string(frame) + " of " + std::to_string(u->size.t) + ", unit " + unit;
    return orthogonal_slices(vol.get(), u->size.x, u->size.y, u->size.z, u->voxelsize.x, u->voxelsize.y,
                             u->voxelsize.z, *w);
}

GreyPicture sinogram_picture(const FileSurvey &s, int frame, int segment, Window *w, std::string *what) {
    UesiPtr u = open_sinogram(s.path);
    const std::vector<SegmentInfo> table = segment_table(u->num_z_elements, u->num_r_elements, u->num_angles);
    const SegmentInfo *seg = nullptr;
    for (const SegmentInfo &si : table)
        if (si.segment == segment) seg = &si;
    if (seg == nullptr || seg->planes < 1)
        usage_error("segment " + std::to_string(segment) + " is not in '" + s.path + "' (" +
                    std::to_string(table.size()) + " segments)");
    const std::size_t n = static_cast<std::size_t>(seg->values);
    MallocPtr<float> data;
    if (s.mh.file_type == 14) {
        data.reset(quiet([&] { return EcatSinoRead_FLOAT(u.get(), segment, 0, 1, frame); }));
    } else {
        MallocPtr<short> raw(quiet([&] { return EcatSinoRead_S16(u.get(), segment, 0, 1, frame); }));
        if (raw) {
            data.reset(static_cast<float *>(std::calloc(n, sizeof(float))));
            if (!data) throw std::bad_alloc();
            for (std::size_t i = 0; i < n; ++i) data.get()[i] = raw.get()[i];
        }
    }
    if (!data)
        throw ToolError(with_reason("cannot read segment " + std::to_string(segment) + " of frame " +
                                    std::to_string(frame) + " of '" + s.path + "'"));
    *w = window_of(data.get(), n);
    *what = "segment " + std::to_string(segment) + " of frame " + std::to_string(frame) + ", " +
            std::to_string(seg->planes) + " planes";
    return sinogram_mosaic(data.get(), u->num_r_elements, u->num_angles, seg->planes, u->storage_order, *w);
}

}  // namespace

int run_view(const Arguments &argv) {
    const Args args(argv, {"--frame", "--segment", "-o", "--output"}, {});
    args.expect_positionals(1, "one FILE");
    const std::string out = output_of(args);
    const int frame = args.int_value("--frame", 1, 1, 1 << 20);
    const int segment = args.int_value("--segment", 0, -63, 63);
    const FileSurvey s = survey_file(args.positional()[0]);

    Window w;
    std::string what;
    GreyPicture pic;
    if (s.kind == FileKind::image) {
        if (args.has("--segment")) usage_error("--segment is for sinograms");
        pic = image_picture(s, frame, &w, &what);
    } else if (s.kind == FileKind::sinogram) {
        pic = sinogram_picture(s, frame, segment, &w, &what);
    } else {
        throw ToolError("'" + s.path + "' is a " + file_type_name(s.mh.file_type) +
                        " file; view shows images and 3D sinograms");
    }
    pic = zoomed(pic, zoom_for(pic.height));
    write_png(out, pic);
    std::printf("%s: %d x %d pixels, %s, black %s to white %s\n", out.c_str(), pic.width, pic.height,
                what.c_str(), format_float(w.lo).c_str(), format_float(w.hi).c_str());
    return 0;
}

#endif

}  // namespace ecat_tool
