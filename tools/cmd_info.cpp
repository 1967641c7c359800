// ecat info: what a user asks first of a file.
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "calibration.h"
#include "cli.h"
#include "commands.h"
#include "ecat_names.h"
#include "file_survey.h"
#include "json_writer.h"
#include "orientation.h"

namespace ecat_tool {

// Describes one ECAT file as aligned text or as a single JSON document. The entry point surveys
// the file, copies what the image or sinogram library record holds into a plain struct, and passes
// the survey with at most one such struct to one of two printers. The structs own their data,
// since the library record is released before printing starts. A file whose volumes or sinogram
// cannot be opened still gets its header and directory described, with the error text in place of
// the missing section. Both printers walk the same sections in the same order, so a change to one
// usually needs its counterpart in the other.
const char info_help[] =
    "usage: ecat info FILE [--json] [--not-labels]\n"
    "\n"
    "Describes an ECAT file: version and file type, the main header essentials\n"
    "(scanner, isotope, radiopharmaceutical, calibration, scan start in UTC,\n"
    "dosage and dose start, patient_orientation decoded), the directory with\n"
    "every matrix number decoded into frame, plane, gate, data and bed (entries\n"
    "that end past the end of the file are flagged), and then\n"
    "  for images: size in voxels, voxel size in mm, unit, processing, the recon\n"
    "              annotation and the volumes in time order, numbered from 1 as\n"
    "              'ecat view --frame' counts them, with frame (or gate)\n"
    "              number, start, duration, scale and decay correction factor;\n"
    "  for 3D sinograms: the geometry of the first matrix, the segment table and\n"
    "              the counts and times of every matrix, numbered from 1;\n"
    "  for attenuation files: the geometry of the first matrix.\n"
    "\n"
    "  --json         the same as one JSON document on standard output\n"
    "  --not-labels   images: a file whose every scale is exactly 1.0 is a label\n"
    "                 map (unit Labels); state the unit as 'ecat to-nifti\n"
    "                 --not-labels' converts it, as an image\n";

namespace {

// Filled by position in gather_image, so the order of these members must match the braces there.
// The number is the frame or gate number from the record and need not equal volume: if the
// earliest volume is frame 3, its row has volume 1 and number 3. Times are in milliseconds.
struct VolumeRow {
    int volume, number, start_ms, duration_ms;  // volume counts from 1, as view --frame does
    float scale;
    // Empty when no subheader was found for the volume; the text then shows "?" and the JSON null,
    // which keeps it apart from a stored factor of 0.
    std::optional<float> decay_factor;
};

// While readable is false only error has meaning, and the remaining members keep their defaults.
// Printers must test readable first.
struct ImageInfo {
    bool readable = false;
    std::string error;
    int sx = 0, sy = 0, sz = 0, st = 0;
    float vx = 0, vy = 0, vz = 0;
    std::string unit, data_kind, proc_names, recon;
    // The factor as the library record gives it. The one applied on conversion is
    // output.multiplier; the JSON reports both, because they may differ.
    float calibration_factor = 0;
    Calibration output;  // the unit of converted values
    bool gated = false;
    int type = 0, proc_code = 0;
    std::vector<VolumeRow> volumes;
};

// Follows the same rule as ImageInfo: readable decides whether error or the other members count.
struct SinoInfo {
    bool readable = false;
    std::string error;
    uesi geometry{};  // header copy and geometry; the list pointers are cleared
    std::vector<SegmentInfo> segments;
    std::vector<scan3DSub> matrices;
};

// Copies everything the printers need out of the library record, which is freed when u goes out of
// scope. The not_labels flag affects nothing here but the output calibration.
ImageInfo gather_image(const FileSurvey &s, bool not_labels) {
    ImageInfo info;
    UeiPtr u;
    try {
        // Only the opening is guarded. A ToolError here becomes text in the report, while an
        // exception from the later steps leaves the function and ends the command.
        u = open_image(s.path);
    } catch (const ToolError &e) {
        info.error = e.what();
        return info;
    }
    info.readable = true;
    info.sx = u->size.x;
    info.sy = u->size.y;
    info.sz = u->size.z;
    info.st = u->size.t;
    info.vx = u->voxelsize.x;
    info.vy = u->voxelsize.y;
    info.vz = u->voxelsize.z;
    info.unit = field_text(u->unit);
    // Works out unit and multiplier for converted values from the main header, the record and the
    // flag. The unit both printers show comes from this result.
    info.output = output_calibration(s.mh, *u, not_labels);
    info.data_kind = field_text(u->data_kind);
    // The pointer may be null, and building a std::string from null is undefined, hence the test.
    // The loop below drops trailing blanks, so a name of blanks alone ends up empty and prints as
    // "(none)".
    info.proc_names = u->proc_names ? u->proc_names : "";
    while (!info.proc_names.empty() && info.proc_names.back() == ' ') info.proc_names.pop_back();
    info.calibration_factor = u->calibration_factor;
    info.gated = u->gated != 0;
    info.type = u->type;
    info.proc_code = u->proc_code;
    // Indexed by volume in time order, like v below, and not by the record's storage slot. An
    // element can be empty, so it is tested before use.
    const auto subheaders = volume_subheaders(s, *u);
    for (int v = 0; v < u->size.t; ++v) {
        // sortlist turns a position in time order into the slot that rawlist, the time arrays and
        // scale are indexed by. With a sortlist of 2, 0, 1 the first row reads slot 2 and is
        // numbered volume 1. Using v directly on those arrays would mix up volumes stored out of
        // order.
        const int at = u->sortlist[v];
        info.volumes.push_back({v + 1, u->rawlist[at], u->time.start[at], u->time.duration[at], u->scale[at], {}});
        if (subheaders[v]) info.volumes.back().decay_factor = subheaders[v]->decay_corr_fctr;
    }
    // The annotation of the first volume in time order stands for the whole file. The emptiness
    // test must come first, as a file without volumes has no element 0.
    if (!subheaders.empty() && subheaders[0]) info.recon = field_text(subheaders[0]->annotation);
    while (!info.recon.empty() && info.recon.back() == ' ') info.recon.pop_back();
    return info;
}

// The sinogram counterpart of gather_image: a failed opening is recorded in the result, and all
// else is copied before the record is released.
SinoInfo gather_sinogram(const std::string &path) {
    SinoInfo info;
    UesiPtr u;
    try {
        u = open_sinogram(path);
    } catch (const ToolError &e) {
        info.error = e.what();
        return info;
    }
    info.readable = true;
    // A plain struct assignment also copies the pointers, which would dangle once u is released.
    // The name and both list ends are therefore cleared straight after.
    info.geometry = *u;
    info.geometry.fname = nullptr;
    info.geometry.scan3DSub_first = info.geometry.scan3DSub_last = nullptr;
    info.segments = segment_table(u->num_z_elements, u->num_r_elements, u->num_angles);
    // Nodes are copied in list order, and that order gives the matrix numbers in the text table.
    // Each copy's next pointer is cleared because it still refers to a node owned by u.
    for (const scan3DSub *n = u->scan3DSub_first; n != nullptr; n = n->next) {
        info.matrices.push_back(*n);
        info.matrices.back().next = nullptr;
    }
    return info;
}

// The plane counts sit in a table of 64 entries that ends at the first value below 1. Entries of
// 47, 42, 0, 42 give 47 and 42; what follows the zero is ignored. The index is tested before the
// read, so a full table is not overrun.
std::vector<short> used_planes(const uesi &g) {
    std::vector<short> z;
    for (int k = 0; k < 64 && g.num_z_elements[k] >= 1; ++k) z.push_back(g.num_z_elements[k]);
    return z;
}

// ---- text ----------------------------------------------------------------

std::string quoted_or_none(const std::string &s) { return s.empty() ? "(none)" : s; }

// ECAT 6 headers have no orientation field.
std::string orientation_text(const FileSurvey &s) {
    // The caller gets a phrase in place of a number, since a value printed here for another
    // version would look like a real orientation. The JSON writes null in the same case.
    if (s.version != 7) return "(not held by ECAT 6 headers)";
    return std::to_string(s.mh.patient_orientation) + " " + orientation_name(s.mh.patient_orientation);
}

// A null img or sino means that the file is of another kind and the section is left out. A
// non-null one that is not readable prints its error instead.
void print_text(const FileSurvey &s, const ImageInfo *img, const SinoInfo *sino) {
    const ecat_main_header &mh = s.mh;
    std::printf("file          %s\n", s.path.c_str());
    std::printf("format        ECAT %d (sw_version %d), file type %d %s\n", s.version, mh.sw_version, mh.file_type,
                file_type_name(mh.file_type));
    // The temporary strings behind c_str() live until the end of the full printf call, so they may
    // be passed straight in. Keeping such a pointer for a later statement would leave it dangling.
    std::printf("scanner       system type %d, serial number %s\n", mh.system_type,
                quoted_or_none(field_text(mh.serial_number)).c_str());
    std::printf("isotope       %s, half-life %s s\n", quoted_or_none(field_text(mh.isotope_name)).c_str(),
                format_float(mh.isotope_halflife).c_str());
    std::printf("tracer        %s\n", quoted_or_none(field_text(mh.radiopharmaceutical)).c_str());
    // Kept in a named string because it is both tested and printed. An empty result means that
    // there is no date to show.
    const std::string dose_date = utc_date(mh.dose_start_time);
    std::printf("dose          dosage %s, dose start %s\n", format_float(mh.dosage).c_str(),
                dose_date.empty() ? "(not set)" : dose_date.c_str());
    std::printf("orientation   %s\n", orientation_text(s).c_str());
    std::printf("calibration   %s (units code %d), factor %s\n", calibration_units_name(mh.calibration_units).c_str(),
                mh.calibration_units, format_float(mh.ecat_calibration_factor).c_str());
    const std::string date = utc_date(mh.scan_start_time);
    std::printf("scan start    %s\n", date.empty() ? "(not set)" : date.c_str());
    std::printf("acquisition   %d planes, %d frames, %d gates, %d bed positions, plane separation %s cm\n",
                mh.num_planes, mh.num_frames, mh.num_gates, mh.num_bed_pos, format_float(mh.plane_separation).c_str());

    // The word is completed by its ending: one entry gives "1 matrix", while none or several give
    // "matrices".
    std::printf("\ndirectory     %zu matri%s\n", s.directory.size(), s.directory.size() == 1 ? "x" : "ces");
    if (!s.directory.empty())
        std::printf("  %10s %5s %5s %4s %4s %3s %9s %9s %7s\n", "matnum", "frame", "plane", "gate", "data", "bed",
                    "strtblk", "endblk", "blocks");
    // Both block numbers belong to the matrix, hence the + 1: blocks 3 to 10 make 8. One operand
    // is widened before the subtraction, so extreme numbers in a damaged directory cannot overflow
    // int.
    for (const DirectoryEntry &d : s.directory)
        std::printf("  %10d %5d %5d %4d %4d %3d %9d %9d %7lld%s\n", d.entry.matnum, d.address.frame, d.address.plane,
                    d.address.gate, d.address.data, d.address.bed, d.entry.strtblk, d.entry.endblk,
                    static_cast<long long>(d.entry.endblk) - d.entry.strtblk + 1,
                    ends_past_file(s, d) ? "  ends past the end of the file" : "");
    // The attenuation subheader comes with the survey itself, so this section needs no gathering
    // step and does not depend on img or sino.
    if (s.attenuation) {
        const ecat_attn_subheader &a = *s.attenuation;
        std::string z;
        // Same end rule as used_planes, written out because the table belongs to a different
        // struct. The separator is added only once z holds something, which avoids a leading
        // blank.
        for (int k = 0; k < 64 && a.z_elements[k] >= 1; ++k)
            z += (z.empty() ? "" : " ") + std::to_string(a.z_elements[k]);
        std::printf("\nattenuation   %d bins x %d angles, planes %s, type %d, storage order %d, span %d\n",
                    a.num_r_elements, a.num_angles, z.empty() ? "(none)" : z.c_str(), a.attenuation_type,
                    a.storage_order, a.span);
        std::printf("resolution    x %s, y %s, z %s, w %s cm; scale factor %s\n", format_float(a.x_resolution).c_str(),
                    format_float(a.y_resolution).c_str(), format_float(a.z_resolution).c_str(),
                    format_float(a.w_resolution).c_str(), format_float(a.scale_factor).c_str());
    }

    if (img != nullptr) {
        std::printf("\n");
        if (!img->readable) {
            std::printf("volumes       not readable: %s\n", img->error.c_str());
        } else {
            // The last number counts gates or frames depending on the file, with an "s" unless it
            // is exactly 1, as in "1 frame" or "6 gates".
            std::printf("volumes       %d x %d x %d voxels, %s x %s x %s mm, %d %s%s\n", img->sx, img->sy, img->sz,
                        format_float(img->vx).c_str(), format_float(img->vy).c_str(), format_float(img->vz).c_str(),
                        img->st, img->gated ? "gate" : "frame", img->st == 1 ? "" : "s");
            // This is the unit values have after conversion, followed by the calibration's own
            // explanation of how it was arrived at.
            std::printf("unit          %s (%s)\n", img->output.unit.c_str(), img->output.explained().c_str());
            std::printf("kind          %s, type %d\n", img->data_kind.c_str(), img->type);
            std::printf("processing    %s (code %d)\n", quoted_or_none(img->proc_names).c_str(), img->proc_code);
            std::printf("recon         %s\n", quoted_or_none(img->recon).c_str());
            if (!img->volumes.empty())
                std::printf("  %6s %6s %12s %12s %14s %12s\n", "volume", img->gated ? "gate" : "frame", "start (s)",
                            "duration (s)", "scale", "decay corr.");
            // Rows are already in time order from gather_image. Their millisecond times are turned
            // into seconds here, whereas the JSON keeps milliseconds.
            for (const VolumeRow &r : img->volumes)
                std::printf("  %6d %6d %12s %12s %14s %12s\n", r.volume, r.number, ms_as_seconds(r.start_ms).c_str(),
                            ms_as_seconds(r.duration_ms).c_str(), format_float(r.scale).c_str(),
                            r.decay_factor ? format_float(*r.decay_factor).c_str() : "?");
        }
    }
    if (sino != nullptr) {
        std::printf("\n");
        if (!sino->readable) {
            std::printf("sinogram      not readable: %s\n", sino->error.c_str());
            // Returning early is possible because this is the last section. Anything printed after
            // the sinogram block would be skipped for an unreadable sinogram.
            return;
        }
        const uesi &g = sino->geometry;
        std::printf("sinogram      %d bins x %d angles, %s\n", g.num_r_elements, g.num_angles,
                    field_text(g.file_type).c_str());
        std::string z;
        for (short n : used_planes(g)) z += (z.empty() ? "" : " ") + std::to_string(n);
        std::printf("planes        %s\n", z.empty() ? "(none)" : z.c_str());
        // Storage order 0 is named view mode, and every other value falls under sinogram mode. The
        // raw number is printed beside the name, so an unusual value remains visible.
        std::printf("geometry      ring difference %d, axial compression %d, storage order %d (%s)\n",
                    g.ring_difference, g.axial_compression, g.storage_order,
                    g.storage_order == 0 ? "view mode" : "sinogram mode");
        std::printf("resolution    x %s, v %s, z %s, w %s cm\n", format_float(g.x_resolution).c_str(),
                    format_float(g.v_resolution).c_str(), format_float(g.z_resolution).c_str(),
                    format_float(g.w_resolution).c_str());
        std::printf("segments      %zu\n", sino->segments.size());
        if (!sino->segments.empty()) std::printf("  %7s %7s %12s\n", "segment", "planes", "values");
        // The plus flag gives segment numbers an explicit sign, so opposite segments read as +1
        // and -1; segment 0 appears as +0.
        for (const SegmentInfo &si : sino->segments)
            std::printf("  %+7d %7d %12lld\n", si.segment, si.planes, si.values);
        std::printf("matrices      %zu\n", sino->matrices.size());
        if (!sino->matrices.empty())
            std::printf("  %5s %12s %12s %12s %12s %12s\n", "matrix", "start (s)", "duration (s)", "prompts", "delayed",
                        "net trues");
        // The number shown is the position in the gathered list plus one, not the matnum of the
        // directory table above.
        for (std::size_t i = 0; i < sino->matrices.size(); ++i) {
            const scan3DSub &m = sino->matrices[i];
            std::printf("  %5zu %12s %12s %12d %12d %12d\n", i + 1, ms_as_seconds(m.frame_start_time).c_str(),
                        ms_as_seconds(m.frame_duration).c_str(), m.prompts, m.delayed, m.net_trues);
        }
    }
}

// ---- JSON ----------------------------------------------------------------

void print_json(const FileSurvey &s, const ImageInfo *img, const SinoInfo *sino) {
    const ecat_main_header &mh = s.mh;
    // Writes to standard output as the calls come, so each begin_ needs its matching end_ in the
    // right order. Inside an object the first argument is the key; inside an array values are
    // passed without one.
    JsonWriter j(stdout);
    j.begin_object();
    j.string("file", s.path);
    j.integer("ecat_version", s.version);
    j.integer("file_type", mh.file_type);
    j.string("file_type_name", file_type_name(mh.file_type));

    j.begin_object("main_header");
    j.string("magic_number", field_text(mh.magic_number));
    j.string("original_file_name", field_text(mh.original_file_name));
    j.integer("sw_version", mh.sw_version);
    j.integer("system_type", mh.system_type);
    j.string("serial_number", field_text(mh.serial_number));
    j.string("isotope_name", field_text(mh.isotope_name));
    j.number("isotope_halflife_s", mh.isotope_halflife);
    j.string("radiopharmaceutical", field_text(mh.radiopharmaceutical));
    j.integer("calibration_units", mh.calibration_units);
    j.string("calibration_units_name", calibration_units_name(mh.calibration_units));
    j.number("ecat_calibration_factor", mh.ecat_calibration_factor);
    j.number("dosage", mh.dosage);
    j.integer("dose_start_time", mh.dose_start_time);
    // The stored integer is written in any case. The readable date beside it becomes null when the
    // conversion yields nothing, so the key is present either way.
    const std::string dose_date = utc_date(mh.dose_start_time);
    if (dose_date.empty())
        j.null("dose_start_utc");
    else
        j.string("dose_start_utc", dose_date);
    // For other versions patient_orientation is null and patient_orientation_name is left out
    // altogether, so a reader of the JSON must not count on the second key.
    if (s.version == 7) {
        j.integer("patient_orientation", mh.patient_orientation);
        j.string("patient_orientation_name", orientation_name(mh.patient_orientation));
    } else {
        j.null("patient_orientation");
    }
    j.integer("scan_start_time", mh.scan_start_time);
    const std::string date = utc_date(mh.scan_start_time);
    if (date.empty())
        j.null("scan_start_utc");
    else
        j.string("scan_start_utc", date);
    j.string("study_type", field_text(mh.study_type));
    j.integer("num_planes", mh.num_planes);
    j.integer("num_frames", mh.num_frames);
    j.integer("num_gates", mh.num_gates);
    j.integer("num_bed_pos", mh.num_bed_pos);
    j.number("plane_separation_cm", mh.plane_separation);
    j.number("bin_size_cm", mh.bin_size);
    j.end_object();

    j.begin_array("directory");
    for (const DirectoryEntry &d : s.directory) {
        j.begin_object();
        j.integer("matnum", d.entry.matnum);
        j.integer("frame", d.address.frame);
        j.integer("plane", d.address.plane);
        j.integer("gate", d.address.gate);
        j.integer("data", d.address.data);
        j.integer("bed", d.address.bed);
        j.integer("strtblk", d.entry.strtblk);
        j.integer("endblk", d.entry.endblk);
        // The inclusive count of the text table, widened before subtracting for the same reason.
        j.integer("blocks", static_cast<long long>(d.entry.endblk) - d.entry.strtblk + 1);
        j.integer("matstat", d.entry.matstat);
        j.boolean("ends_past_file", ends_past_file(s, d));
        j.end_object();
    }
    j.end_array();
    // The key is absent, not null, when the survey holds no attenuation subheader.
    if (s.attenuation) {
        const ecat_attn_subheader &a = *s.attenuation;
        j.begin_object("attenuation");
        j.integer("num_r_elements", a.num_r_elements);
        j.integer("num_angles", a.num_angles);
        j.begin_array("z_elements");
        // Stops at the first entry below 1, so the array can be empty but never holds a zero.
        for (int k = 0; k < 64 && a.z_elements[k] >= 1; ++k) j.integer(a.z_elements[k]);
        j.end_array();
        j.integer("attenuation_type", a.attenuation_type);
        j.integer("storage_order", a.storage_order);
        j.integer("span", a.span);
        j.number("scale_factor", a.scale_factor);
        j.begin_object("resolution_cm");
        // The writer's calls return something that can be chained, which lets related values share
        // a line; the order of the calls is the order in the output.
        j.number("x", a.x_resolution).number("y", a.y_resolution);
        j.number("z", a.z_resolution).number("w", a.w_resolution);
        j.end_object();
        j.end_object();
    }

    // An image file yields either image_error or an image object, never both. The document stays
    // well formed after a failed opening, so readers should look for the error key.
    if (img != nullptr) {
        if (!img->readable) {
            j.string("image_error", img->error);
        } else {
            j.begin_object("image");
            j.begin_array("size");
            j.integer(img->sx).integer(img->sy).integer(img->sz).integer(img->st);
            j.end_array();
            j.begin_array("voxel_size_mm");
            j.number(img->vx).number(img->vy).number(img->vz);
            j.end_array();
            j.string("unit", img->output.unit);
            j.number("calibration_factor", img->calibration_factor);
            // The multiplier that belongs to the unit above. Taking calibration_factor for it
            // would be wrong wherever the two differ.
            j.number("applied_calibration_factor", img->output.multiplier);
            j.boolean("gated", img->gated);
            j.integer("type", img->type);
            j.string("data_kind", img->data_kind);
            j.integer("processing_code", img->proc_code);
            j.string("processing", img->proc_names);
            j.string("recon", img->recon);
            j.begin_array("volumes");
            for (const VolumeRow &r : img->volumes) {
                j.begin_object();
                j.integer("volume", r.volume);
                // The key itself changes with the file: rows of a gated image carry "gate" and
                // others "frame".
                j.integer(img->gated ? "gate" : "frame", r.number);
                j.integer("start_ms", r.start_ms);
                j.integer("duration_ms", r.duration_ms);
                j.number("scale", r.scale);
                // A missing factor is written as null, so every row has the same set of keys apart
                // from the gate or frame name.
                if (r.decay_factor)
                    j.number("decay_corr_fctr", *r.decay_factor);
                else
                    j.null("decay_corr_fctr");
                j.end_object();
            }
            j.end_array();
            j.end_object();
        }
    }
    // Same pattern as for images: sinogram_error takes the place of the sinogram object.
    if (sino != nullptr) {
        if (!sino->readable) {
            j.string("sinogram_error", sino->error);
        } else {
            const uesi &g = sino->geometry;
            j.begin_object("sinogram");
            j.string("file_type", field_text(g.file_type));
            j.integer("num_r_elements", g.num_r_elements);
            j.integer("num_angles", g.num_angles);
            j.begin_array("num_z_elements");
            for (short n : used_planes(g)) j.integer(n);
            j.end_array();
            j.integer("ring_difference", g.ring_difference);
            j.integer("axial_compression", g.axial_compression);
            j.integer("storage_order", g.storage_order);
            j.integer("corrections_applied", g.corrections_applied);
            j.begin_object("resolution_cm");
            j.number("x", g.x_resolution).number("v", g.v_resolution);
            j.number("z", g.z_resolution).number("w", g.w_resolution);
            j.end_object();
            j.begin_array("segments");
            for (const SegmentInfo &si : sino->segments) {
                j.begin_object();
                j.integer("segment", si.segment);
                j.integer("planes", si.planes);
                j.integer("values", si.values);
                j.end_object();
            }
            j.end_array();
            j.begin_array("matrices");
            // No matrix number is written; the position in the array carries it, so element 0 is
            // matrix 1 of the text table. Times stay in milliseconds, as the key names say.
            for (const scan3DSub &m : sino->matrices) {
                j.begin_object();
                j.integer("frame_start_ms", m.frame_start_time);
                j.integer("frame_duration_ms", m.frame_duration);
                j.integer("gate_duration_ms", m.gate_duration);
                j.integer("prompts", m.prompts);
                j.integer("delayed", m.delayed);
                j.integer("multiples", m.multiples);
                j.integer("net_trues", m.net_trues);
                j.integer("total_coin_rate", m.total_coin_rate);
                j.integer("scan_min", m.scan_min);
                j.integer("scan_max", m.scan_max);
                j.number("tot_avg_cor", m.tot_avg_cor);
                j.number("tot_avg_uncor", m.tot_avg_uncor);
                j.number("loss_correction_fctr", m.loss_correction_fctr);
                j.end_object();
            }
            j.end_array();
            j.end_object();
        }
    }
    j.end_object();
    // Comes after the outermost object is closed, as the last call on the writer.
    j.finish();
}

}  // namespace

// Errors from the arguments or the survey are not caught here and end the command before anything
// is printed. An image or sinogram that fails to open is part of the report instead and does not
// change the exit status.
int run_info(const Arguments &argv) {
    const Args args(argv, {}, {"--json", "--not-labels"});
    args.expect_positionals(1, "one FILE");
    const FileSurvey s = survey_file(args.positional()[0]);

    // Everything is gathered first, with the library's own messages held
    // aside, and printed afterwards in one go.
    ImageInfo img;
    SinoInfo sino;
    // --not-labels is accepted for any file but reaches only this call, so it has no effect on
    // other kinds.
    if (s.kind == FileKind::image) img = gather_image(s, args.has("--not-labels"));
    if (s.kind == FileKind::sinogram) sino = gather_sinogram(s.path);
    // For a kind that is neither image nor sinogram both pointers stay null, and the output is
    // limited to header, directory and any attenuation data. They point at locals that outlive the
    // printing.
    const ImageInfo *ip = s.kind == FileKind::image ? &img : nullptr;
    const SinoInfo *sp = s.kind == FileKind::sinogram ? &sino : nullptr;
    if (args.has("--json"))
        print_json(s, ip, sp);
    else
        print_text(s, ip, sp);
    // Standard output is usually buffered, so a full disk or closed pipe may show up only at this
    // flush. Its failure gives exit status 1 instead of reporting success for output cut short.
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace ecat_tool
