// One scan of `ecat bids`: the conversion `ecat to-nifti --bids` makes, the
// QC picture and curve, and the state that tells later runs it is done.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <zlib.h>

#include "atomic_output.h"
#include "bids_plan.h"
#include "bids_sidecar.h"
#include "calibration.h"
#include "cli.h"
#include "ecat_names.h"
#include "file_survey.h"
#include "json_writer.h"
#include "nifti_output.h"
#include "orientation.h"
#include "records.h"
#ifdef ECAT_TOOL_HAVE_CAIRO
#include "picture.h"
#endif

namespace ecat_tool {

namespace {

// Converts one planned scan into a compressed NIfTI file with a JSON sidecar, adds QC figures, and
// records the outcome in a state file. The task arrives as JSON text; its source is opened,
// calibrated and read volume by volume, and that single pass feeds the NIfTI writer, the activity
// curve and the choice of QC frame. Outputs are committed before a state with ok true is written,
// so that state never precedes them. An exception during the conversion becomes a state with ok
// false and a return of 1.
void write_json_file(const std::string &path, const Json &j) { write_file_atomically(path, j.dump(2) + "\n"); }

// Iterations and subsets named in the annotation, unless the user gave them.
void add_recon_parameters(Json &side) {
    // contains() has to come first: operator[] on a non-const Json would insert a null
    // ReconMethodName into the sidecar.
    if (!side.contains("ReconMethodName") || !side["ReconMethodName"].is_string()) return;
    int it = 0, sub = 0;
    if (!recon_parameters(side["ReconMethodName"].get<std::string>(), &it, &sub)) return;
    if (side.contains("ReconMethodParameterLabels")) return;
    side["ReconMethodParameterLabels"] = Json::array({"subsets", "iterations"});
    side["ReconMethodParameterUnits"] = Json::array({"none", "none"});
    // Values follow the order of the labels, subsets first: "OSEM3D 4i16s" gives it = 4 and sub =
    // 16, stored as [16, 4].
    side["ReconMethodParameterValues"] = Json::array({sub, it});
}

}  // namespace

int run_scan_task(const std::string &task_text, bool silent, int threads) {
    // With exceptions turned off, malformed text yields a discarded value, which the next test
    // turns into a usage error.
    const Json task = Json::parse(task_text, nullptr, false);
    // Without a state path no failure could be recorded, so it is required here; other missing
    // fields throw from at() inside the try and end up in the state.
    if (task.is_discarded() || !task.is_object() || !task.contains("state"))
        usage_error("--task wants the JSON of one task, as --plan-json prints them");
    const std::string shown = task.value("shown", ""), state = task.value("state", "");
    Json st = Json::object();
    st["task"] = task;
    // Declared outside the try so the handler can still name the temporary after unpacked has been
    // destroyed.
    std::string temp;
    try {
        const std::string dataset = task.at("dataset").get<std::string>();
        const std::string dir = task.at("dir").get<std::string>(), stem = task.at("stem").get<std::string>();
        std::string source = task.at("source").get<std::string>();
        std::unique_ptr<InflatedSource> unpacked;
        if (task.value("gzip", false)) {
            unpacked.reset(new InflatedSource(source));
            source = temp = unpacked->path();
        }
        const FileSurvey s = survey_file(source);
        if (s.kind != FileKind::image) throw ToolError("not an image file");
        UeiPtr u = open_image(source);
        if (u->size.t < 1) throw ToolError("it holds no volume: " + why_no_volume(s));

        // The unit comes first: the float reader renames a label map's.
        const bool not_labels = task.value("not_labels", false);
        const Calibration cal = output_calibration(s.mh, *u, not_labels);
        const auto subheaders = volume_subheaders(s, *u);
        Json side = bids_sidecar(s, *u, subheaders, not_labels);
        add_recon_parameters(side);
        const Json &meta = task.at("meta");
        // Merged last, so the task's values win over derived ones; a key's whole value is
        // replaced, nested objects included.
        for (auto it = meta.begin(); it != meta.end(); ++it) side[it.key()] = it.value();

        const ecat_image_subheader *first = !subheaders.empty() && subheaders[0] ? &*subheaders[0] : nullptr;
        const VoxelToWorld place = voxel_to_world(volume_geometry(s, *u, first), OrientationRule::patient);
        const NiftiGeometry g = nifti_geometry(*u, place, cal.unit);

        const std::string folder = dataset + "/" + dir;
        // Drops the four characters of "/pet": sub-01/ses-20200101/pet becomes
        // sub-01/ses-20200101.
        const std::string qc_folder = dataset + "/derivatives/ecatio-qc/" + dir.substr(0, dir.size() - 4);
        make_folders(folder);
        const std::string nii = folder + "/" + stem + ".nii.gz", sidecar = folder + "/" + stem + ".json";
        // Both stay uncommitted until the picture is done, so an unreadable volume or a failed
        // picture leaves neither committed.
        AtomicOutput nii_file(nii), json_file(sidecar);
        NiftiWriter nifti(nii_file.path(), nii, g, GzipSettings{threads, 0});
        const std::size_t n = static_cast<std::size_t>(u->size.x) * u->size.y * u->size.z;
        Json tac = Json::array();
        // The QC picture shows the frame with the most activity in it.
        std::vector<float> shown_frame;
        double best = -1;
        int best_v = 0;
        for (int v = 0; v < u->size.t; ++v) {
            MallocPtr<float> vol(quiet([&] { return EcatReadVolume_FLOAT(u.get(), v); }));
            if (!vol) throw ToolError(with_reason("cannot read volume " + std::to_string(v + 1)));
            // Calibrating before anything else uses the buffer gives the curve, the picture and
            // the NIfTI file the same values.
            calibrate(cal, vol.get(), n);
            double sum = 0;
            std::size_t finite = 0;
            // Non-finite voxels are left out of the mean but still written to the NIfTI file; a
            // volume with no finite voxel counts as 0.
            for (std::size_t i = 0; i < n; ++i)
                if (std::isfinite(vol.get()[i])) {
                    sum += vol.get()[i];
                    ++finite;
                }
            const double mean = finite ? sum / static_cast<double>(finite) : 0.0;
            tac.push_back(std::strtod(format_float(mean).c_str(), nullptr));
            // Mean times duration, so a long frame can beat a brighter short one: 5 over 60 gives
            // 300, 8 over 30 only 240.
            const double weight = mean * u->time.duration[u->sortlist[v]];
            // The first volume is taken whatever its weight, so shown_frame is never left empty;
            // on a tie the earlier volume stays.
            if (weight > best || v == 0) {
                best = weight;
                best_v = v;
                shown_frame.assign(vol.get(), vol.get() + n);
            }
            nifti.write_frame(vol.get());
        }
        nifti.finish();
        write_json_file(json_file.path(), side);

        Json qc = Json::object();
        qc["frames"] = u->size.t;
        qc["unit"] = cal.unit;
        qc["tac"] = tac;
        qc["picture_frame"] = best_v + 1;
#ifdef ECAT_TOOL_HAVE_CAIRO
        {
            make_folders(qc_folder);
            const std::string png = qc_folder + "/" + stem + "_view.png";
            AtomicOutput png_file(png);
            Picture pic;
            pic.unit = cal.unit;
            pic.window = window_of(shown_frame.data(), n);
            pic.heading = stem + ": volume " + std::to_string(best_v + 1) + " of " + std::to_string(u->size.t);
            pic.panels = orthogonal_slices(shown_frame.data(), u->size.x, u->size.y, u->size.z, u->voxelsize.x,
                                           u->voxelsize.y, u->voxelsize.z, pic.window, place);
            int w = 0, h = 0;
            write_picture(png_file.path(), png, pic, &w, &h);
            png_file.commit();
            qc["picture"] = dir.substr(0, dir.size() - 4) + "/" + stem + "_view.png";
            qc["picture_size"] = Json::array({w, h});
        }
#endif
        nii_file.commit();
        json_file.commit();
        st["ok"] = true;
        st["warnings"] = missing_bids_fields(side);
        st["qc"] = qc;
        make_folders(state.substr(0, state.find_last_of('/')));
        write_json_file(state, st);
        return 0;
    } catch (const std::exception &e) {
        st["ok"] = false;
        // Errors from a gzip source may name the temporary, which means nothing to the user; the
        // path as found takes its place.
        st["error"] = replaced(e.what(), temp, shown);
        // Writing the failure state can itself fail, for instance on a full disk; the task then
        // still returns 1 and reports the original error.
        try {
            make_folders(state.substr(0, state.find_last_of('/')));
            write_json_file(state, st);
        } catch (const std::exception &) {
        }
        if (!silent) std::fprintf(stderr, "ecat bids: %s: %s\n", shown.c_str(), st["error"].get<std::string>().c_str());
        return 1;
    }
}

}  // namespace ecat_tool
