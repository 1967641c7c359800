// The files of a BIDS dataset around its scans, the QC pages, and the
// source copies under sourcedata/, made from the plan and what the tasks
// recorded.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <dirent.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "bids_plan.h"
#include "cli.h"
#include "ecat_names.h"
#include "json_writer.h"

namespace ecat_tool {

namespace {

// Written into both dataset_description.json files, that of the dataset and that of the QC
// derivative.
constexpr const char *bids_version = "1.8.0";

// Rewritten only when the content changes, so a run with nothing to do
// touches nothing.
void put_file(const std::string &path, const std::string &content) {
    // The path needs a folder part: with no slash in it, the call below would be handed the file
    // name itself as a folder to make.
    if (path_exists(path) && read_file(path) == content) return;
    make_folders(path.substr(0, path.find_last_of('/')));
    write_file_atomically(path, content);
}

// Keeps the first 19 characters, the length of a time such as 2020-01-31T12:34:56, and drops what
// follows. A shorter text is no full time and becomes n/a.
std::string acq_time(unsigned int t) {
    const std::string d = utc_date(t);
    return d.size() >= 19 ? d.substr(0, 19) : "n/a";
}

// BIDS tables mark a missing value with n/a; an empty cell would not do.
std::string or_na(const std::string &s) { return s.empty() ? "n/a" : s; }

// Text as UTF-8: kept when it is UTF-8 already, else read as Latin-1, the
// encoding of old scanner consoles.
std::string utf8(const std::string &s) {
    bool valid = true;
    for (std::size_t i = 0; i < s.size() && valid;) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The top bits of a lead byte tell how many bytes follow it: 0xxxxxxx none, 110xxxxx one,
        // 1110xxxx two, 11110xxx three. The 9 marks a byte that cannot start a character, such as
        // a stray continuation byte.
        const std::size_t more = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
        // The length check has to come before the loop, which reads up to s[i + more]. A character
        // cut off at the end of the text makes the whole text count as Latin-1.
        valid = more < 9 && i + more < s.size();
        for (std::size_t k = 1; valid && k <= more; ++k) valid = (static_cast<unsigned char>(s[i + k]) >> 6) == 2;
        i += more + 1;
    }
    if (valid) return s;
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // Latin-1 codes equal the first 256 Unicode code points, so two bytes are enough from
            // 0x80 on: 0xE9 becomes 0xC3 0xA9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Escapes text for element content and for attributes in double quotes, which is how the pages
// write them; single quotes stay as they are. Apply it once per text, since a second pass would
// turn &amp; into &amp;amp;.
std::string html(const std::string &s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return utf8(out);
}

// Four significant digits keep a tenth of a pixel for coordinates in the few hundreds. Large
// values come out as 1.235e+04, which SVG also reads as a number.
std::string number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.4g", v);
    return buf;
}

// Round steps for an axis from 0 (or lo) to hi.
double nice_step(double span) {
    // Written as !(span > 0) so that NaN is caught along with zero and negative spans; the
    // logarithm below needs a positive finite value.
    if (!(span > 0) || !std::isfinite(span)) return 1;
    // Aims at about five steps and rounds up to 1, 2, 5 or 10 times a power of ten. A span of 42
    // gives raw 8.4 and p 1, so the step is 10; a span of 1.5 gives raw 0.3 and p 0.1, so the step
    // is 0.5.
    const double raw = span / 5;
    const double p = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (raw <= m * p) return m * p;
    // raw lies below 10 * p by the way p is made, so this is reached only through rounding in the
    // logarithm or the power.
    return 10 * p;
}

// The time-activity curve of the whole field of view: one point per frame at
// its middle, a bar over its length.
std::string tac_svg(const std::vector<double> &start, const std::vector<double> &duration,
                    const std::vector<double> &mean, const std::string &unit) {
    const double W = 372, H = 220, left = 76, right = 12, top = 12, bottom = 44;
    // The lists come from different files, so the shortest one decides how many frames are drawn;
    // with none, the result is a pair of empty axes.
    const std::size_t n = std::min({start.size(), duration.size(), mean.size()});
    // lo and hi start at 0, which keeps zero on the value axis even when the means are far above
    // it.
    double t_end = 0, lo = 0, hi = 0;
    for (std::size_t i = 0; i < n; ++i) {
        t_end = std::max(t_end, (start[i] + duration[i]) / 60);
        lo = std::min(lo, mean[i]);
        hi = std::max(hi, mean[i]);
    }
    // Without frames, or with means that are all 0, the ranges would be empty and X and Y would
    // divide by zero, so both get a length of 1.
    if (!(t_end > 0)) t_end = 1;
    if (!(hi > lo)) hi = lo + 1;
    const double ystep = nice_step(hi - lo), xstep = nice_step(t_end);
    // The value axis is widened to whole steps: means from 0 to 42 have a step of 10 and an axis
    // from 0 to 50. The step is taken first, from the unrounded range.
    lo = std::floor(lo / ystep) * ystep;
    hi = std::ceil(hi / ystep) * ystep;
    const double pw = W - left - right, ph = H - top - bottom;
    auto X = [&](double minutes) { return left + minutes / t_end * pw; };
    // SVG counts y downward, so hi maps to the top of the plot and lo to its bottom.
    auto Y = [&](double v) { return top + (hi - v) / (hi - lo) * ph; };
    std::string s = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(W) + "\" height=\"" + number(H) +
                    "\" role=\"img\" aria-label=\"time-activity curve\">";
    s += "<rect x=\"" + number(left) + "\" y=\"" + number(top) + "\" width=\"" + number(pw) + "\" height=\"" +
         number(ph) + "\" fill=\"#fff\" stroke=\"#000\"/>";
    // v gathers rounding error as steps are added. The half step of slack keeps the tick at hi,
    // and is too small to let in another one above it.
    for (double v = lo; v <= hi + ystep / 2; v += ystep) {
        s += "<line x1=\"" + number(left - 4) + "\" x2=\"" + number(left) + "\" y1=\"" + number(Y(v)) + "\" y2=\"" +
             number(Y(v)) + "\" stroke=\"#000\"/>";
        s += "<text x=\"" + number(left - 6) + "\" y=\"" + number(Y(v) + 4) +
             "\" font-size=\"11\" text-anchor=\"end\">" + number(v) + "</text>";
    }
    // The time axis ends at t_end and not at a whole step, so the slack is just a hundredth: for
    // 90 minutes the step is 20 and the ticks stop at 80, where a larger slack could put one
    // outside the frame.
    for (double t = 0; t <= t_end + xstep / 100; t += xstep) {
        s += "<line x1=\"" + number(X(t)) + "\" x2=\"" + number(X(t)) + "\" y1=\"" + number(top + ph) + "\" y2=\"" +
             number(top + ph + 4) + "\" stroke=\"#000\"/>";
        s += "<text x=\"" + number(X(t)) + "\" y=\"" + number(top + ph + 16) +
             "\" font-size=\"11\" text-anchor=\"middle\">" + number(t) + "</text>";
    }
    s += "<text x=\"" + number(left + pw / 2) + "\" y=\"" + number(H - 6) +
         "\" font-size=\"12\" text-anchor=\"middle\">time from scan start (min)</text>";
    s += "<text transform=\"translate(14 " + number(top + ph / 2) +
         ") rotate(-90)\" font-size=\"12\" text-anchor=\"middle\">mean over the field of view (" + html(unit) +
         ")</text>";
    std::string points;
    for (std::size_t i = 0; i < n; ++i) {
        // Frame times are in seconds and the axis in minutes. The pale bar spans the frame, and
        // the curve passes through its middle.
        const double a = X(start[i] / 60), b = X((start[i] + duration[i]) / 60), y = Y(mean[i]);
        s += "<line x1=\"" + number(a) + "\" x2=\"" + number(b) + "\" y1=\"" + number(y) + "\" y2=\"" + number(y) +
             "\" stroke=\"#9bb\" stroke-width=\"3\"/>";
        points += number((a + b) / 2) + "," + number(y) + " ";
    }
    s += "<polyline points=\"" + points + "\" fill=\"none\" stroke=\"#036\" stroke-width=\"1.5\"/>";
    // Drawn in a loop of their own after the polyline, because SVG paints later elements on top;
    // the title of a circle is the text shown when the pointer rests on it.
    for (std::size_t i = 0; i < n; ++i) {
        const double a = X(start[i] / 60), b = X((start[i] + duration[i]) / 60);
        s += "<circle cx=\"" + number((a + b) / 2) + "\" cy=\"" + number(Y(mean[i])) +
             "\" r=\"2.5\" fill=\"#036\"><title>frame " + std::to_string(i + 1) + ": " + number(start[i]) + " s + " +
             number(duration[i]) + " s, " + number(mean[i]) + " " + html(unit) + "</title></circle>";
    }
    return s + "</svg>";
}

// An entry that is not a number becomes 0 instead of being left out, so that index i still means
// frame i in the other lists. A missing key gives an empty list.
std::vector<double> numbers_of(const Json &j, const char *key) {
    std::vector<double> v;
    if (j.contains(key) && j[key].is_array())
        for (const auto &x : j[key]) v.push_back(x.is_number() ? x.get<double>() : 0.0);
    return v;
}

// Describes either the dataset itself or the QC derivative. A name given in the options goes to
// the dataset only; the derivative has a fixed one.
std::string description(const BidsPlan &plan, bool derivative) {
    Json d = Json::object();
    d["Name"] = derivative ? "ecatio quality control" : plan.options.name.empty() ? "PET archive" : plan.options.name;
    d["BIDSVersion"] = bids_version;
    d["DatasetType"] = derivative ? "derivative" : "raw";
    Json by = Json::object();
    by["Name"] = "ecatio";
    by["Version"] = ECAT_TOOL_VERSION;
    by["Description"] = derivative ? "ecat bids: a picture and a time-activity curve of every scan"
                                   : "ecat bids: ECAT files converted to NIfTI with BIDS PET sidecars";
    d["GeneratedBy"] = Json::array({by});
    return d.dump(2) + "\n";
}

// Patient fields of a main header, blanked in source copies.
void blank_patient_fields(std::string &bytes, int version) {
    // A field as its first byte and its length, counted from the start of the uncompressed file:
    // {166, 16} covers bytes 166 to 181.
    struct Field {
        std::size_t at, width;
    };
    static const Field v7[] = {{166, 16}, {182, 32}, {228, 4}, {232, 32}, {264, 32}};
    static const Field v6[] = {{174, 16}, {190, 32}, {254, 32}, {286, 32}};
    const Field *f = version == 6 ? v6 : v7;
    // The row counts of the two tables above; they must change together with them. Any version
    // other than 6 takes the v7 table.
    const std::size_t n = version == 6 ? 4 : 5;
    // The bytes are overwritten with zeros and not cut out, so the rest of the file keeps its
    // offsets. A field that does not fit into the file is passed over, which keeps replace from
    // growing a short file.
    for (std::size_t i = 0; i < n; ++i)
        if (f[i].at + f[i].width <= bytes.size()) bytes.replace(f[i].at, f[i].width, f[i].width, '\0');
}

std::string source_bytes(const std::string &path, bool gzip) {
    if (!gzip) return read_file(path);
    // The inflated file is read while this object still exists, as its path belongs to it.
    InflatedSource in(path);
    return read_file(in.path());
}

void copy_source(const std::string &from, bool gzip, int version, const std::string &to) {
    struct stat a, b;
    // A copy at least as new as its source is kept. Only the times are compared, not the content,
    // so a change to the fields blanked below does not renew copies that are already there.
    if (stat(to.c_str(), &b) == 0 && stat(from.c_str(), &a) == 0 && b.st_mtime >= a.st_mtime) return;
    // The offsets of the patient fields hold for uncompressed bytes, so a gzip source is inflated
    // first and its copy stays uncompressed; plain_extension leaves .gz out of the name for the
    // same reason. Blanking happens in memory, before anything is written.
    std::string bytes = source_bytes(from, gzip);
    blank_patient_fields(bytes, version);
    make_folders(to.substr(0, to.find_last_of('/')));
    write_file_atomically(to, bytes);
}

std::string plain_extension(const std::string &path) {
    std::string p = path;
    if (ends_with(p, ".gz")) p.resize(p.size() - 3);
    const std::string e = extension_of(p);
    // The extension is kept when bids_label has nothing to change in it. With no extension, or one
    // that it would alter, the copy gets .v: scan.v.gz and a bare scan both end up as .v.
    return e.empty() || bids_label(e) != e ? ".v" : "." + e;
}

// Scans an earlier run made under names the plan no longer gives (a second
// scan on the day makes the first run-1): their files go, so that no scan
// is in the dataset twice. Only what a state of ours names is removed.
void remove_stale_scans(const BidsPlan &plan) {
    const std::string folder = plan.dataset + "/.ecatio/state";
    std::set<std::string> planned;
    for (const PlannedScan &s : plan.scans) planned.insert(s.stem + ".json");
    // There is no state folder before the first conversion, and then nothing can be stale.
    DIR *d = opendir(folder.c_str());
    if (d == nullptr) return;
    std::vector<std::string> stale;
    while (dirent *e = readdir(d)) {
        const std::string n = e->d_name;
        // Names are gathered first and removed after closedir, so the folder does not change while
        // it is being read. Hidden names are left out, and so is a bare .json.
        if (n.size() > 5 && ends_with(n, ".json") && n[0] != '.' && !planned.count(n)) stale.push_back(n);
    }
    closedir(d);
    for (const std::string &n : stale) {
        // Parsed without exceptions: a damaged state yields no object and is passed over, so its
        // files stay.
        const Json st = Json::parse(read_file(folder + "/" + n), nullptr, false);
        if (!st.is_object() || !st.contains("task") || !st["task"].is_object()) continue;
        const std::string dir = st["task"].value("dir", ""), stem = st["task"].value("stem", "");
        // The state must name the scan it is filed under. One whose stem differs from its own file
        // name could point at files of another scan, so it is ignored.
        if (dir.empty() || stem.empty() || stem + ".json" != n) continue;
        const std::string base = plan.dataset + "/" + dir + "/" + stem;
        // Drops the last four characters of the folder, its /pet part, as the pictures lie
        // directly in the session folder of the derivative.
        const std::string qc = plan.dataset + "/derivatives/ecatio-qc/" + dir.substr(0, dir.size() - 4);
        for (const std::string &f : {base + ".nii.gz", base + ".json", qc + "/" + stem + "_view.png"})
            unlink(f.c_str());
        // The state goes after the files it names. If the run stops in between, the state is still
        // there and the next run finds the rest.
        unlink((folder + "/" + n).c_str());
        // Folders left empty go too (rmdir keeps any that are not).
        for (std::string f : {plan.dataset + "/" + dir, qc}) {
            while (f.size() > plan.dataset.size() && rmdir(f.c_str()) == 0) f = f.substr(0, f.find_last_of('/'));
        }
    }
}

// participants.tsv and its sidecar: only those with a scan in the dataset.
void write_participants(const BidsPlan &plan, const std::set<std::string> &subjects) {
    const std::string &ds = plan.dataset;
    std::string ptsv = "participant_id\tsex\tage\tweight";
    for (const auto &c : plan.extra_columns) ptsv += "\t" + c;
    ptsv += "\n";
    for (const Participant &p : plan.participants) {
        // subjects holds those with at least one converted scan, so a participant whose scans
        // failed gets no row.
        if (!subjects.count(p.label)) continue;
        std::string sex, age, weight;
        for (const PlannedScan &s : plan.scans)
            if (s.sub == p.label) {
                // The first scan that has a value supplies it, each field on its own, so sex may
                // come from one scan and weight from another. Scans that failed to convert are
                // searched too.
                if (sex.empty()) sex = s.sex;
                if (age.empty()) age = s.age;
                if (weight.empty()) weight = s.weight;
            }
        ptsv += "sub-" + p.label + "\t" + or_na(sex) + "\t" + or_na(age) + "\t" + or_na(weight);
        // The columns follow the order of the header line. A participant without an entry gets
        // n/a, and of several entries for one column the last counts.
        for (const auto &c : plan.extra_columns) {
            std::string v;
            for (const auto &e : p.extra)
                if (e.first == c) v = e.second;
            ptsv += "\t" + or_na(v);
        }
        ptsv += "\n";
    }
    put_file(ds + "/participants.tsv", ptsv);
    // The sidecar explains the columns of the table, so a new column needs an entry here as well
    // as in the header line.
    Json pj = Json::object();
    pj["sex"] = {{"Description", "sex of the participant, from the ECAT header"},
                 {"Levels", {{"M", "male"}, {"F", "female"}}}};
    pj["age"] = {{"Description", "age at the first scan, from the ECAT header"}, {"Units", "year"}};
    pj["weight"] = {{"Description", "body weight, from the ECAT header"}, {"Units", "kg"}};
    for (const auto &c : plan.extra_columns) pj[c] = {{"Description", c + ", from the participants mapping"}};
    put_file(ds + "/participants.json", pj.dump(2) + "\n");
}

// --sourcedata: every scan's source and every listed file, in the
// subject/session folders of sourcedata/.
void copy_sourcedata(const BidsPlan &plan) {
    const std::string &ds = plan.dataset;
    // Listed files have no stem of their own, so they are numbered per subject, session and kind
    // from 1 on, in the order of the plan. That order therefore decides which file gets which
    // number.
    std::map<std::string, int> counts;
    for (const FoundFile &f : plan.files) {
        if (f.how != Found::listed && f.how != Found::scan) continue;
        const std::string folder = ds + "/sourcedata/sub-" + f.sub + "/ses-" + f.ses + "/";
        if (f.how == Found::scan) {
            // Matched by source path and not stopped at the first hit, so a source behind several
            // planned scans is copied once under each of their names.
            for (const PlannedScan &s : plan.scans)
                if (s.source == f.path)
                    copy_source(f.path, f.gzip, f.version,
                                folder + s.stem.substr(0, s.stem.size() - 4) + plain_extension(f.path));
        } else {
            const std::string base = "sub-" + f.sub + "_ses-" + f.ses + "_" + f.kind;
            const int k = ++counts[base];
            copy_source(f.path, f.gzip, f.version, folder + base + "-" + std::to_string(k) + plain_extension(f.path));
        }
    }
}

// The QC pages: a row per scan with its facts, picture and curve, then
// the sources that failed and the files not converted.
void write_qc_pages(const BidsPlan &plan, const std::vector<Json> &states, const BidsOutcome &out) {
    // states runs parallel to plan.scans, one entry per scan, null where no usable state was read.
    // The counts in out must be final by now, as the page opens with them.
    const std::string &ds = plan.dataset;
    const std::string qc = ds + "/derivatives/ecatio-qc";
    put_file(qc + "/dataset_description.json", description(plan, true));
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>ecat bids: quality "
        "control</title>\n<link rel=\"icon\" href=\"data:,\">\n<style>\nbody{font-family:sans-serif;margin:1.5em}"
        "table{border-collapse:collapse}td,th{border:1px solid #bbb;padding:4px 6px;vertical-align:top;"
        "text-align:left}th{background:#eef}.warn{color:#a50;font-size:85%;max-width:28em}.fail{color:#b00}"
        ".name{font-family:monospace;font-size:90%}.figures td{border-top:none}.figures img{max-width:760px;"
        "height:auto;vertical-align:top;margin-right:12px}.figures svg{vertical-align:top}\n</style>\n"
        "</head>\n<body>\n<h1>Quality control</h1>\n<p>" +
        std::to_string(out.converted_ok) + " scans converted, " + std::to_string(out.failed) +
        " failed. The picture shows three planes through the middle of the frame with the most activity; the curve "
        "is the mean over the whole field of view, frame by frame.</p>\n"
        "<table>\n<tr><th>source</th><th>BIDS name</th><th>frames</th><th>duration</th><th>tracer</th>"
        "<th>injected dose</th><th>warnings</th></tr>\n";
    for (std::size_t i = 0; i < plan.scans.size(); ++i) {
        const PlannedScan &s = plan.scans[i];
        // A scan that is not up to date has no row here; write_dataset_files has put it among the
        // failures, which get their own table.
        if (!up_to_date(plan, s)) continue;
        const Json side = Json::parse(read_file(ds + "/" + s.dir + "/" + s.stem + ".json"), nullptr, false);
        const Json &st = states[i];
        const Json q = st.contains("qc") ? st["qc"] : Json::object();
        // The frame times come from the sidecar and the means from the state. If the sidecar
        // cannot be parsed, both time lists are empty and the row still appears, with empty axes.
        const auto start = numbers_of(side, "FrameTimesStart"), duration = numbers_of(side, "FrameDuration");
        const auto mean = numbers_of(q, "tac");
        double total = 0;
        // From the start of the first frame to the end of the last, gaps included: starts 0 and 60
        // with durations 60 and 120 give 180 s. It relies on the sidecar having both lists.
        if (!start.empty()) total = start.back() + duration.back() - start.front();
        std::string dose = "n/a";
        if (side.is_object() && side.contains("InjectedRadioactivity") && side["InjectedRadioactivity"].is_number())
            dose = number(side["InjectedRadioactivity"].get<double>()) + " " +
                   side.value("InjectedRadioactivityUnits", std::string());
        std::string warnings;
        if (st.contains("warnings") && !st["warnings"].empty()) {
            warnings = "missing BIDS fields: ";
            bool first = true;
            for (const auto &w : st["warnings"]) {
                warnings += (first ? "" : ", ") + w.get<std::string>();
                first = false;
            }
        }
        // Private words are masked in the plain text before html() escapes it, because a word with
        // an & in it would no longer match its escaped form.
        std::string source = html(masked(s.shown, s.private_words));
        for (const auto &c : s.copies) source += "<br>(copy: " + html(masked(c, s.private_words)) + ")";
        // The figures of a scan go in a second row under its facts, as wide as the table.
        page += "<tbody><tr><td>" + source + "</td><td class=\"name\">" + html(s.dir) + "/<br>" + html(s.stem) +
                ".nii.gz</td><td>" + std::to_string(q.value("frames", s.frames)) + "</td><td>" + number(total) +
                " s</td><td>" + html(side.is_object() ? side.value("TracerName", std::string("n/a")) : "n/a") +
                "</td><td>" + html(dose) + "</td><td class=\"warn\">" + html(warnings) +
                "</td></tr>\n<tr class=\"figures\">"
                "<td colspan=\"7\">";
        // The path is used as it stands in the state, and the size lets the browser reserve the
        // space before the picture loads.
        if (q.contains("picture")) {
            const auto size = q.value("picture_size", Json::array({0, 0}));
            page += "<img src=\"" + html(q["picture"].get<std::string>()) + "\" width=\"" +
                    std::to_string(size[0].get<int>()) + "\" height=\"" + std::to_string(size[1].get<int>()) +
                    "\" alt=\"three planes of " + html(s.stem) + "\">";
        }
        page += tac_svg(start, duration, mean, q.value("unit", std::string())) + "</td></tr></tbody>\n";
    }
    page += "</table>\n";
    if (!out.failures.empty()) {
        page += "<h2>Failed</h2>\n<table>\n<tr><th>source</th><th>reason</th></tr>\n";
        for (std::size_t i = 0; i < out.failures.size(); ++i) {
            // failure_words has one entry per failure in the same order, so whatever adds to
            // failures must add to it as well.
            const auto &words = out.failure_words[i];
            page += "<tr><td>" + html(masked(out.failures[i].first, words)) + "</td><td class=\"fail\">" +
                    html(masked(out.failures[i].second, words)) + "</td></tr>\n";
        }
        page += "</table>\n";
    }
    // Collected before the heading is written, so that a run with nothing to report has no empty
    // table. Failed sources are absent here because the table above already has them.
    std::string others;
    for (const FoundFile &f : plan.files)
        if (f.how == Found::listed || f.how == Found::skipped || f.how == Found::copy)
            others += "<tr><td>" + html(masked(f.shown, f.private_words)) + "</td><td>" +
                      html(masked(f.how == Found::copy ? "the same bytes as " + f.reason : f.reason, f.private_words)) +
                      "</td></tr>\n";
    if (!others.empty())
        page += "<h2>Not converted</h2>\n<table>\n<tr><th>file</th><th>why</th></tr>\n" + others + "</table>\n";
    page += "</body>\n</html>\n";
    put_file(qc + "/index.html", page);
}

}  // namespace

// Runs after the conversions and judges them by what they left on disk. Stale scans go first, then
// the scans are counted and grouped, and the tables, source copies and QC pages are written from
// that tally. The counts and the reasons for failures are returned to the caller.
BidsOutcome write_dataset_files(const BidsPlan &plan) {
    BidsOutcome out;
    const std::string &ds = plan.dataset;
    make_folders(ds);
    remove_stale_scans(plan);
    std::vector<Json> states(plan.scans.size());
    std::set<std::string> subjects;
    std::map<std::string, std::map<std::string, unsigned int>> sessions;  // sub -> ses -> first start
    std::map<std::string, std::vector<const PlannedScan *>> scans_of;     // sub/ses -> scans
    for (std::size_t i = 0; i < plan.scans.size(); ++i) {
        const PlannedScan &s = plan.scans[i];
        const Json st = Json::parse(read_file(state_path(plan, s)), nullptr, false);
        // An unreadable state leaves a null entry, so the index still matches plan.scans and the
        // scan falls back to the general reason below.
        if (!st.is_discarded() && st.is_object()) states[i] = st;
        if (up_to_date(plan, s)) {
            ++out.converted_ok;
            subjects.insert(s.sub);
            auto &first = sessions[s.sub][s.ses];
            // A new map entry starts at 0, which stands for no time yet; after that the earliest
            // start wins. Scans at 500 and 300 leave 300 as the time of the session.
            first = first == 0 ? s.scan_start : std::min(first, s.scan_start);
            scans_of["sub-" + s.sub + "/ses-" + s.ses].push_back(&s);
        } else {
            ++out.failed;
            // A task that failed in an orderly way recorded its error. Without one it must have
            // ended before it could write anything down, and the text says so.
            const std::string why = states[i].is_object() && states[i].contains("error")
                                        ? states[i]["error"].get<std::string>()
                                        : "not converted: the conversion stopped (interrupted, or it crashed)";
            // The source is kept unmasked here; its private words travel beside it and are applied
            // when the page is written.
            out.failures.emplace_back(s.shown, why);
            out.failure_words.push_back(s.private_words);
        }
    }
    for (const FoundFile &f : plan.files)
        if (f.how == Found::failed) {
            // Sources that already failed while the plan was made count as failures too, though
            // they never became a planned scan.
            ++out.failed;
            out.failures.emplace_back(f.shown, f.reason);
            out.failure_words.push_back(f.private_words);
        }

    put_file(ds + "/dataset_description.json", description(plan, false));
    std::string readme = (plan.options.name.empty() ? std::string("PET archive") : plan.options.name) + "\n\n";
    readme += "PET scans converted from ECAT files by ecatio's `ecat bids` (version " ECAT_TOOL_VERSION "): " +
              std::to_string(out.converted_ok) + " scans of " + std::to_string(subjects.size()) +
              " participants.\nEach scan is a 4D NIfTI-1 image of 32-bit floats with a BIDS PET sidecar made from "
              "the ECAT headers.\nParticipant labels do not carry names or patient IDs. Quality control pages: "
              "derivatives/ecatio-qc/index.html.\n";
    put_file(ds + "/README", readme);

    write_participants(plan, subjects);

    for (const auto &sub : sessions) {
        std::string t = "session_id\tacq_time\n";
        // The maps are sorted by label, so an unchanged dataset yields the same text on the next
        // run and put_file leaves the file alone.
        for (const auto &ses : sub.second) t += "ses-" + ses.first + "\t" + acq_time(ses.second) + "\n";
        put_file(ds + "/sub-" + sub.first + "/sub-" + sub.first + "_sessions.tsv", t);
    }
    for (const auto &group : scans_of) {
        // The group key is made of subject and session, so the first scan can stand for the whole
        // group when the file is named.
        const PlannedScan &any = *group.second.front();
        std::string t = "filename\tacq_time\n";
        // File names are relative to the session folder the table lies in, hence the leading pet/.
        for (const PlannedScan *s : group.second) t += "pet/" + s->stem + ".nii.gz\t" + acq_time(s->scan_start) + "\n";
        put_file(ds + "/" + group.first + "/sub-" + any.sub + "_ses-" + any.ses + "_scans.tsv", t);
    }
    // The state folder is ours, not part of the BIDS layout.
    put_file(ds + "/.bidsignore", ".ecatio/\n");

    if (plan.options.sourcedata) copy_sourcedata(plan);

    write_qc_pages(plan, states, out);
    return out;
}

}  // namespace ecat_tool
