/*
 * Builds the JSON sidecar of a converted image from its ECAT headers, and reports which BIDS
 * fields it still lacks. plain_sidecar() supplies frame times, unit and calibration factor;
 * bids_sidecar() reuses that result and adds scanner, tracer, dose, correction and reconstruction
 * fields. Text that is empty and numbers that are unusable leave their field out, so a missing key
 * means the header did not say. merge_meta() lays the user's fields over the result, and
 * missing_bids_fields() should see the sidecar after that merge, or it reports fields the user has
 * supplied.
 */
#include "bids_sidecar.h"

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "calibration.h"
#include "cli.h"
#include "ecat_names.h"
#include "json_writer.h"

namespace ecat_tool {

namespace {

// A header float as the shortest decimal that reads back as the same float.
double decimal(float v) { return std::strtod(format_float(v).c_str(), nullptr); }

double seconds(long long ms) { return std::strtod(ms_as_seconds(ms).c_str(), nullptr); }

// Header text, trimmed, as UTF-8.
std::string trimmed(std::string s) {
    // Converting before trimming is harmless: space and tab are single bytes in UTF-8 too, so the
    // loops cannot cut a multi-byte character.
    s = latin1_to_utf8(s);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
    // A text of blanks alone is already empty here, so the next loop stops at once and substr(0)
    // gives an empty string.
    std::size_t a = 0;
    while (a < s.size() && (s[a] == ' ' || s[a] == '\t')) ++a;
    return s.substr(a);
}

// Models by their ECAT system type; the format is CTI's, later Siemens'.
const char *model_name(int system_type) {
    switch (system_type) {
        case 328: return "HRRT";
        case 921: return "ECAT EXACT";
        case 922: return "ECAT EXACT 47";
        case 925: return "ECAT ART";
        case 931: return "ECAT 931";
        case 951: return "ECAT 951";
        case 953: return "ECAT 953B";
        case 961: return "ECAT EXACT HR";
        case 962: return "ECAT EXACT HR+";
        default: return nullptr;
    }
}

// "HH:MM:SS" (UTC) of seconds since 1970.
std::string clock_time(unsigned int t) {
    const std::string date = utc_date(t);  // 2010-11-18T23:56:55Z
    // The time starts at index 11, after ten date characters and the T, so the date above gives
    // 23:56:55. The length test keeps substr() from throwing on a shorter text.
    return date.size() >= 19 ? date.substr(11, 8) : std::string();
}

}  // namespace

Json plain_sidecar(const FileSurvey &s, const uei &u, bool not_labels) {
    Json j = Json::object();
    Json start = Json::array(), duration = Json::array();
    // Frames go out in the order of sortlist, which maps output position v to the index used in
    // the time arrays. Start and duration must use the same mapping, or a duration would land
    // beside another frame's start.
    for (int v = 0; v < u.size.t; ++v) {
        start.push_back(seconds(u.time.start[u.sortlist[v]]));
        duration.push_back(seconds(u.time.duration[u.sortlist[v]]));
    }
    j["FrameTimesStart"] = start;
    j["FrameDuration"] = duration;
    const Calibration c = output_calibration(s.mh, u, not_labels);
    j["Units"] = c.unit;
    // The factor is stated whether or not the values were multiplied by it. Zero and non-finite
    // factors are left out; JSON has no NaN or infinity. decimal() keeps 0.1f from showing as
    // 0.10000000149011612, which plain widening to double would give.
    if (std::isfinite(c.factor) && c.factor != 0.0f) j["DoseCalibrationFactor"] = decimal(c.factor);
    return j;
}

Json bids_sidecar(const FileSurvey &s, const uei &u, const std::vector<std::optional<ecat_image_subheader>> &subheaders,
                  bool not_labels) {
    const ecat_main_header &mh = s.mh;
    // Json keeps keys in insertion order, so the order of the assignments below is the order of
    // the fields in the written sidecar.
    Json j = Json::object();
    if (mh.system_type > 0) {
        j["Manufacturer"] = "Siemens";
        const char *model = model_name(mh.system_type);
        // A positive type that model_name() does not know still gets a name holding its number,
        // such as "ECAT system type 930".
        j["ManufacturersModelName"] = model ? std::string(model) : "ECAT system type " + std::to_string(mh.system_type);
    }
    const Calibration c = output_calibration(mh, u, not_labels);
    j["Units"] = c.bids_unit();
    const std::string tracer = trimmed(field_text(mh.radiopharmaceutical));
    if (!tracer.empty()) j["TracerName"] = tracer;
    const std::string nuclide = trimmed(field_text(mh.isotope_name));
    if (!nuclide.empty()) j["TracerRadionuclide"] = nuclide;
    // The header keeps the dose in mCi; BIDS counts in MBq.
    if (std::isfinite(mh.dosage) && mh.dosage > 0) {
        // One mCi is 37 MBq, so a dose of 10 becomes 370. The product goes through text, as in
        // decimal(), to keep float rounding digits out of the JSON.
        j["InjectedRadioactivity"] = std::strtod(format_float(mh.dosage * 37.0f).c_str(), nullptr);
        j["InjectedRadioactivityUnits"] = "MBq";
    }
    // Time zero is the scan start: frame times in the headers count from it.
    if (mh.scan_start_time != 0) {
        j["TimeZero"] = clock_time(mh.scan_start_time);
        j["ScanStart"] = 0;
        // Seconds relative to the scan start, negative when the injection came first: dose at 1000
        // and scan at 4600 give -3600. Both times are widened before subtracting so that an
        // unsigned difference cannot wrap.
        if (mh.dose_start_time != 0)
            j["InjectionStart"] = static_cast<long long>(mh.dose_start_time) -
                                  static_cast<long long>(mh.scan_start_time);
    }
    const Json plain = plain_sidecar(s, u, not_labels);
    j["FrameTimesStart"] = plain["FrameTimesStart"];
    j["FrameDuration"] = plain["FrameDuration"];
    // plain is const, and reading a missing key of a const Json is undefined, hence the contains()
    // test. The two frame arrays need none because plain_sidecar() sets them on every call.
    if (plain.contains("DoseCalibrationFactor")) j["DoseCalibrationFactor"] = plain["DoseCalibrationFactor"];

    // Corrections are read as single bits of this code. A negative code counts as none, since -1
    // would otherwise have every bit set. For example 650 = 512 + 128 + 8 + 2 reads as decay
    // corrected, 3D scatter corrected and measured attenuation.
    const int proc = u.proc_code > 0 ? u.proc_code : 0;
    const bool decay_corrected = (proc & (1 << 9)) != 0;
    j["ImageDecayCorrected"] = decay_corrected;
    // Consoles correct to the scan start, which is TimeZero here. Images that
    // are not corrected state 0 as well, as PET2BIDS does: the field is
    // required either way, and ImageDecayCorrected false says what it means.
    j["ImageDecayCorrectionTime"] = 0;
    Json factors = Json::array();
    for (const auto &sh : subheaders)
        if (sh) factors.push_back(decimal(sh->decay_corr_fctr));
    // Written only when every entry had a subheader. With one of three missing, the two remaining
    // factors would no longer line up with their volumes, so the field is dropped whole.
    if (!subheaders.empty() && factors.size() == subheaders.size()) j["DecayCorrectionFactor"] = factors;
    // When both bits are set, measured wins over calculated; likewise 3D wins over 2D for scatter
    // below.
    j["AttenuationCorrection"] = (proc & 2) ? "measured" : (proc & 4) ? "calculated" : "none";
    j["ScatterCorrectionMethod"] = (proc & (1 << 7))   ? "3D scatter correction"
                                   : (proc & (1 << 6)) ? "2D scatter correction"
                                                       : "none";
    // Points into the caller's vector, or is null when there are no entries or the first has no
    // subheader; the reconstruction fields are then left out.
    const ecat_image_subheader *first = !subheaders.empty() && subheaders[0] ? &*subheaders[0] : nullptr;
    if (first != nullptr) {
        const std::string recon = trimmed(field_text(first->annotation));
        if (!recon.empty()) j["ReconMethodName"] = recon;
        // The meaning of the other filter codes varies between consoles.
        if (first->filter_code == 0) j["ReconFilterType"] = "none";
    }
    const std::string facility = trimmed(field_text(mh.facility_name));
    if (!facility.empty()) j["InstitutionName"] = facility;
    return j;
}

// Later sources replace earlier ones key by key, and a nested object is replaced whole, not
// merged. A throw part way leaves the fields merged so far in sidecar.
void merge_meta(Json &sidecar, const std::vector<std::string> &files, const std::vector<std::string> &pairs) {
    for (const std::string &f : files) {
        std::ifstream in(f);
        if (!in) throw ToolError("cannot read the meta file '" + f + "'");
        // With exceptions turned off, a syntax error comes back as a discarded value, which the
        // test below turns into a ToolError naming the file.
        const Json extra = Json::parse(in, nullptr, false);
        if (extra.is_discarded() || !extra.is_object())
            throw ToolError("the meta file '" + f + "' is not a JSON object");
        for (auto it = extra.begin(); it != extra.end(); ++it) sidecar[it.key()] = it.value();
    }
    for (const std::string &p : pairs) {
        // Only the first equals sign splits, so "A=b=c" sets A to "b=c". An empty key is refused,
        // an empty value is not.
        const std::size_t eq = p.find('=');
        if (eq == std::string::npos || eq == 0) usage_error("--meta wants KEY=VALUE, not '" + p + "'");
        const std::string value = p.substr(eq + 1);
        // "InjectedMass=1.2" stores the number 1.2, while "ModeOfAdministration=bolus" is no valid
        // JSON and stays text. Digits meant as text need JSON quotes within VALUE.
        Json v = Json::parse(value, nullptr, false);
        sidecar[p.substr(0, eq)] = v.is_discarded() ? Json(value) : v;
    }
}

// Tests for keys, not contents, so a field set to null counts as present. Some of these, such as
// ModeOfAdministration and InjectedMass, are not set by bids_sidecar() and have to come through
// merge_meta().
std::vector<std::string> missing_bids_fields(const Json &sidecar) {
    static const char *const required[] = {"Manufacturer",
                                           "ManufacturersModelName",
                                           "Units",
                                           "TracerName",
                                           "TracerRadionuclide",
                                           "ModeOfAdministration",
                                           "InjectedRadioactivity",
                                           "InjectedRadioactivityUnits",
                                           "InjectedMass",
                                           "InjectedMassUnits",
                                           "SpecificRadioactivity",
                                           "SpecificRadioactivityUnits",
                                           "TimeZero",
                                           "ScanStart",
                                           "InjectionStart",
                                           "FrameTimesStart",
                                           "FrameDuration",
                                           "AcquisitionMode",
                                           "ImageDecayCorrected",
                                           "ImageDecayCorrectionTime",
                                           "ReconMethodName",
                                           "ReconMethodParameterLabels",
                                           "ReconFilterType",
                                           "AttenuationCorrection"};
    std::vector<std::string> missing;
    for (const char *k : required)
        if (!sidecar.contains(k)) missing.push_back(k);
    // Fields that others call for.
    if (sidecar.contains("ReconFilterType") && sidecar["ReconFilterType"] != "none" &&
        !sidecar.contains("ReconFilterSize"))
        missing.push_back("ReconFilterSize");
    // Labels alone are not enough: once they are present, units and values are demanded as well.
    if (sidecar.contains("ReconMethodParameterLabels"))
        for (const char *k : {"ReconMethodParameterUnits", "ReconMethodParameterValues"})
            if (!sidecar.contains(k)) missing.push_back(k);
    return missing;
}

}  // namespace ecat_tool
