/*
 * Turns a list of sources into a plan for a BIDS dataset: which ECAT images become scans, under
 * which subject, session and run names, and with which metadata. make_plan drives the steps in a
 * fixed order, each filling in the same BidsPlan: find the files, read headers and hashes, mark
 * copies, settle participants, draft scans, name runs, merge metadata. Files are tied together by
 * index: a Seen points into plan.files, while copy_of and the drafts point into the vector of
 * Seen. Problems with the input as a whole are thrown as ToolError, while a single unreadable file
 * is only marked failed. Afterwards write_key stores newly given patient numbers, and up_to_date
 * and failed_before compare a scan's task with the state saved for it.
 */
#include "bids_plan.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "atomic_output.h"
#include "bids_sidecar.h"
#include "cli.h"
#include "ecat_names.h"
#include "file_survey.h"
#include "json_writer.h"
#include "records.h"

namespace ecat_tool {

namespace {

// Blanks go from both ends, but a carriage return only from the end. Text of nothing but blanks
// comes back empty from the first loop.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
    std::size_t a = 0;
    while (a < s.size() && (s[a] == ' ' || s[a] == '\t')) ++a;
    return s.substr(a);
}

// Works on the text alone, so symbolic links are not followed: "a/link/../b" becomes "a/b"
// wherever the link leads. Use real_path where the true location matters.
std::string absolute(const std::string &p) {
    std::string a = p;
    if (a.empty() || a[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) throw ToolError("cannot tell the current folder");
        a = std::string(cwd) + "/" + a;
    }
    // Lexically tidied: "a/./b/" -> "a/b".
    std::vector<std::string> parts;
    std::stringstream ss(a);
    std::string part;
    while (std::getline(ss, part, '/')) {
        if (part.empty() || part == ".") continue;
        // A ".." at the root has nothing to remove and is dropped, so "/../a" becomes "/a".
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    for (const auto &x : parts) out += "/" + x;
    return out.empty() ? "/" : out;
}

// The real location, for telling whether one path lies inside another.
std::string real_path(const std::string &p) {
    char buf[PATH_MAX];
    // realpath succeeds only when the whole path exists; otherwise the lines below resolve as much
    // of it as there is.
    if (realpath(p.c_str(), buf) != nullptr) return buf;
    // A dataset not made yet: its parent's real path and its own name.
    const std::string a = absolute(p);
    const std::size_t slash = a.find_last_of('/');
    // The recursion ends at a name directly below the root, which is returned as it stands.
    if (slash == 0 || slash == std::string::npos) return a;
    // Each level takes one name off the end and puts it back after resolving the rest. With only
    // /data existing, "/data/new/set" becomes the real path of /data followed by "/new/set".
    return real_path(a.substr(0, slash)) + a.substr(slash);
}

// Equal paths count as inside. The character after the shared prefix must be a slash, so "/data2"
// is not inside "/data"; the root already ends in its own slash and needs no such check. Both
// arguments should come from real_path, or links would mislead the comparison.
bool inside(const std::string &inner, const std::string &outer) {
    return inner == outer || (inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
                              (outer == "/" || inner[outer.size()] == '/'));
}

// FNV-1a, with the multiplication wrapping at 64 bits. The running value is passed in and
// returned, so hashing a file block by block gives the same result as hashing it in one piece.
std::uint64_t fnv(std::uint64_t h, const unsigned char *p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

// How much of a file's content goes into its head hash. hash_plain and InflatedSource must share
// this limit, or a plain file and its compressed copy would not fall into one group in
// find_copies.
constexpr std::size_t head_bytes = 64 * 1024;

// With whole false, reading stops once the head is covered, which keeps the first look at large
// files cheap; full is then not a hash of the whole content. A file that cannot be opened gives a
// default ContentHash.
ContentHash hash_plain(const std::string &path, bool whole) {
    ContentHash h;
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return h;
    std::vector<unsigned char> buf(1 << 16);
    std::size_t n, seen = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) {
        // The minimum keeps the head exact when reads come back short: after 60000 bytes, only
        // 5536 of the next block still count.
        if (seen < head_bytes) h.head = fnv(h.head, buf.data(), std::min(n, head_bytes - seen));
        seen += n;
        // Leaves before the block is added to full, so full must not be compared for such a file
        // until find_copies has computed it again with whole set.
        if (!whole && seen >= head_bytes) break;
        h.full = fnv(h.full, buf.data(), n);
    }
    std::fclose(f);
    struct stat st;
    // Taken from the file system and not from the bytes read, so the size is right even when
    // reading stopped at the head.
    if (stat(path.c_str(), &st) == 0) h.size = st.st_size;
    return h;
}

// Decides by the first two bytes and not by the file's name. A file that is unreadable or shorter
// than two bytes counts as not compressed.
bool gzip_magic(const std::string &path) {
    unsigned char m[2] = {0, 0};
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    const std::size_t n = std::fread(m, 1, 2, f);
    std::fclose(f);
    return n == 2 && m[0] == 0x1f && m[1] == 0x8b;
}

std::string date_label(unsigned int t) {
    const std::string d = utc_date(t);  // 2010-11-18T23:56:55Z
    if (d.size() < 10) return "nodate";
    // Picks year, month and day around the dashes: "2010-11-18T23:56:55Z" gives "20101118", the
    // same form mapping_date produces.
    return d.substr(0, 4) + d.substr(5, 2) + d.substr(8, 2);
}

// The header is simply row 0. Rows keep the number of cells they have in the file, which may be
// fewer than the header's, so callers read them through cell().
std::vector<std::vector<std::string>> read_tsv(const std::string &path, const char *what) {
    std::ifstream in(path);
    if (!in) throw ToolError(std::string("cannot read the ") + what + " '" + path + "'");
    std::vector<std::vector<std::string>> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A line holding only tabs and spaces is skipped as well, not turned into a row of empty
        // cells.
        if (trimmed(line).empty()) continue;
        std::vector<std::string> cells;
        std::size_t pos = 0;
        for (;;) {
            const std::size_t tab = line.find('\t', pos);
            // The loop ends only after a piece with no tab behind it, so a trailing tab yields an
            // empty last cell: "a" and a tab give two cells.
            cells.push_back(trimmed(line.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos)));
            if (tab == std::string::npos) break;
            pos = tab + 1;
        }
        rows.push_back(cells);
    }
    if (rows.empty()) throw ToolError(std::string("the ") + what + " '" + path + "' is empty");
    return rows;
}

// The first column of that name wins. The -1 for a missing column may be handed straight to
// cell(), which answers with empty text, so optional columns need no check of their own.
int column(const std::vector<std::string> &header, const std::string &name) {
    for (std::size_t i = 0; i < header.size(); ++i)
        if (header[i] == name) return static_cast<int>(i);
    return -1;
}

std::string cell(const std::vector<std::string> &row, int c) {
    return c >= 0 && static_cast<std::size_t>(c) < row.size() ? row[static_cast<std::size_t>(c)] : std::string();
}

// Text without the prefix passes unchanged, so "sub-01" and "01" both give "01".
std::string without_prefix(const std::string &s, const std::string &prefix) {
    return s.compare(0, prefix.size(), prefix) == 0 ? s.substr(prefix.size()) : s;
}

// A date as the mapping gives it (2020-01-31 or 20200131) as a session label's date.
std::string mapping_date(const std::string &d) {
    // Everything but digits is dropped and exactly eight must remain: "2020-01-31" gives
    // "20200131", while "2020-1-31" leaves seven and is refused with empty text.
    std::string digits;
    for (char c : d)
        if (c >= '0' && c <= '9') digits += c;
    return digits.size() == 8 ? digits : std::string();
}

// What the planner learns of one ECAT file from its headers.
struct Headers {
    FileSurvey s;
    // An empty string means the header gave nothing usable.
    std::string patient, tracer, sex, age, weight;
    // The patient's id and name, whole and in pieces, handed on as the private_words of files and
    // scans.
    std::vector<std::string> words;
    // Both stay 0 for a file that is not an image.
    int frames = 0, proc = 0;
};

// Header text as one cell of a TSV line: no tabs or line ends in it.
std::string one_cell(std::string s) {
    // Without this, a tab or line end in a patient's header field would break the row that
    // write_key makes of it, and the key could not be read back.
    for (char &c : s)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return trimmed(s);
}

// The tracer a scan's names carry: the radiopharmaceutical, else the
// isotope. Writers fill a field they know nothing of with a word such as
// "Unknown" or "unknown" (medcon and PET2BIDS do): such a word is no name,
// and taken as one it split one archive's unnamed scans into labels that
// differ only in case.
std::string named_tracer(const ecat_main_header &mh) {
    // Compares in lower case but returns the text in its own case. A filler word comes back empty,
    // just like an empty field, so the caller has one test for both.
    auto known = [](std::string text) {
        text = trimmed(text);
        std::string lower;
        for (unsigned char c : text) lower += static_cast<char>(std::tolower(c));
        for (const char *none : {"unknown", "none", "n/a", "na", "-", "?"})
            if (lower == none) return std::string();
        return text;
    };
    std::string tracer = known(field_text(mh.radiopharmaceutical));
    if (tracer.empty()) tracer = known(field_text(mh.isotope_name));
    // One fixed spelling, so all scans without a usable name share the same tracer label.
    return tracer.empty() ? std::string("unknown") : tracer;
}

// The path must lead to uncompressed data; read_ecat_headers inflates a gzip file first. Throws
// for an image without volumes, and the caller then marks the file as failed.
Headers read_headers(const std::string &path) {
    Headers h;
    h.s = survey_file(path);
    const ecat_main_header &mh = h.s.mh;
    // As UTF-8, the text of a --participants table and of the key file.
    h.patient = one_cell(latin1_to_utf8(field_text(mh.patient_id)));
    // The name stands in only when there is no id. The resulting text identifies the patient
    // throughout: it is the key of people, of first_scan and of the mapped sessions.
    if (h.patient.empty()) h.patient = one_cell(latin1_to_utf8(field_text(mh.patient_name)));
    // Words short enough to occur by chance in a path are left alone.
    const std::string id = one_cell(latin1_to_utf8(field_text(mh.patient_id)));
    const std::string name = one_cell(latin1_to_utf8(field_text(mh.patient_name)));
    for (const std::string &w : {id, name})
        if (w.size() >= 3) h.words.push_back(w);
    std::string part;
    // The added "^" closes the last part, which would otherwise never be pushed. "Doe^Jane" gives
    // "Doe" and "Jane" besides the whole name; a part such as "J" is too short to be kept.
    for (char ch : name + "^") {
        if (ch == '^' || ch == ' ' || ch == ',' || ch == '_') {
            if (part.size() >= 3) h.words.push_back(part);
            part.clear();
        } else {
            part += ch;
        }
    }
    h.tracer = named_tracer(mh);
    if (mh.patient_sex == 'M' || mh.patient_sex == 'm') h.sex = "M";
    if (mh.patient_sex == 'F' || mh.patient_sex == 'f') h.sex = "F";
    // isnormal turns away NaN, infinity, zero and denormal values. Anything outside the range
    // leaves the field empty instead of carrying an implausible number into the dataset; the
    // weight below is treated alike.
    if (std::isnormal(mh.patient_age) && mh.patient_age > 0 && mh.patient_age < 150)
        h.age = format_float(mh.patient_age);
    if (std::isnormal(mh.patient_weight) && mh.patient_weight > 0 && mh.patient_weight < 1000)
        h.weight = format_float(mh.patient_weight);
    if (h.s.kind == FileKind::image) {
        UeiPtr u = open_image(path);
        if (u->size.t < 1) throw ToolError("'" + path + "' holds no volume: " + why_no_volume(h.s));
        h.frames = u->size.t;
        // A negative code is set to 0 because its sign bits would otherwise pass the bit test for
        // "ac" in make_plan.
        h.proc = u->proc_code > 0 ? u->proc_code : 0;
    }
    return h;
}

// Used only for files the survey did not class as images. A type without a case here falls under
// "other".
const char *listed_kind(int file_type) {
    switch (file_type) {
        case 1:
        case 11:
        case 12:
        case 14: return "sinogram";
        case 3: return "attenuation";
        case 4:
        case 13: return "normalisation";
        default: return "other";
    }
}

// Collects the files below one source at a time, depth first. A regular file is entered as a
// candidate scan; what cannot be used is entered with a reason, so that nothing found is dropped
// silently.
struct Walker {
    // Device and inode identify a folder whatever path or link led to it, which also ends the
    // recursion when links form a loop.
    std::set<std::pair<dev_t, ino_t>> folders;
    // Borrowed, not owned: it must point to the list before walk is called.
    std::vector<FoundFile> *out;
    std::string dataset_real;

    // top is true only for a SOURCE itself. A missing source ends the planning, while a broken
    // entry further down is just recorded.
    void walk(const std::string &shown, bool top) {
        struct stat st;
        // stat follows links, so a linked file or folder is treated as what it points to.
        if (stat(shown.c_str(), &st) != 0) {
            if (top) throw ToolError("the source '" + shown + "' does not exist");
            FoundFile f;
            f.shown = shown;
            f.path = absolute(shown);
            // lstat looks at the link itself: if it succeeds where stat failed, the entry is there
            // but its target cannot be reached.
            f.reason = lstat(shown.c_str(), &st) == 0 ? "a link that leads nowhere" : std::strerror(errno);
            out->push_back(f);
            return;
        }
        if (S_ISDIR(st.st_mode)) {
            // A folder reached twice (a link back up the tree) is walked once.
            if (!folders.insert({st.st_dev, st.st_ino}).second) return;
            DIR *d = opendir(shown.c_str());
            if (d == nullptr) throw ToolError("cannot read the folder '" + shown + "': " + std::strerror(errno));
            // The names are gathered and the folder closed before going deeper, so a deep tree
            // does not hold one open handle per level.
            std::vector<std::string> names;
            while (dirent *e = readdir(d)) {
                const std::string n = e->d_name;
                if (n != "." && n != "..") names.push_back(n);
            }
            closedir(d);
            // readdir gives no particular order. Sorting makes the order of finds repeatable, and
            // with it the choice of which of several identical files counts as the first.
            std::sort(names.begin(), names.end());
            for (const auto &n : names) walk(shown + (ends_with(shown, "/") ? "" : "/") + n, false);
            return;
        }
        FoundFile f;
        f.shown = shown;
        f.path = absolute(shown);
        if (!S_ISREG(st.st_mode)) {
            f.reason = "not a regular file";
            out->push_back(f);
            return;
        }
        f.size = st.st_size;
        f.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
        f.how = Found::scan;  // decided later
        out->push_back(f);
    }
};

}  // namespace

// Inflates a gzip file into a temporary that can be read like a plain one. If a hash is given, it
// is built from the inflated bytes in the same pass, which lets find_copies match a compressed
// file with its plain twin.
InflatedSource::InflatedSource(const std::string &path, ContentHash *hash) {
    const char *tmp = std::getenv("TMPDIR");
    std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/.ecat-bids-XXXXXX";
    // mkostemp writes the chosen name over the X's, so it needs the string's own buffer. O_CLOEXEC
    // keeps the descriptor from passing to programs started later.
    fd_ = mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) throw ToolError(std::string("cannot make a temporary file: ") + std::strerror(errno));
    // Unlinked at once and read through /proc, the temporary is gone with
    // the process however it ends, even by SIGKILL.
    path_ = "/proc/self/fd/" + std::to_string(fd_);
    // Where /proc is not available the file has to keep its name; named_ is then set and tells the
    // destructor to remove it.
    if (path_exists(path_))
        unlink(name.c_str());
    else
        named_ = path_ = name;
    gzFile in = gzopen(path.c_str(), "rb");
    if (in == nullptr) throw ToolError("cannot open '" + path + "': " + std::strerror(errno));
    std::vector<unsigned char> buf(1 << 16);
    int n;
    std::size_t seen = 0;
    bool ok = true;
    // gzread returns 0 at the end and a negative number for damaged data, so n is looked at again
    // after the loop.
    while ((n = gzread(in, buf.data(), static_cast<unsigned>(buf.size()))) > 0) {
        const std::size_t k = static_cast<std::size_t>(n);
        if (hash != nullptr) {
            if (seen < head_bytes) hash->head = fnv(hash->head, buf.data(), std::min(k, head_bytes - seen));
            hash->full = fnv(hash->full, buf.data(), k);
            hash->size += n;
        }
        seen += k;
        // write may take fewer bytes than offered, so the rest is offered again. Once a write
        // fails, ok stays false and no later block is written.
        for (std::size_t done = 0; ok && done < k;) {
            const ssize_t w = write(fd_, buf.data() + done, k - done);
            ok = w > 0;
            done += ok ? static_cast<std::size_t>(w) : 0;
        }
    }
    int err = 0;
    // The error text belongs to the open stream and has to be copied before gzclose frees it.
    const std::string why = n < 0 ? gzerror(in, &err) : "";
    gzclose(in);
    if (n < 0) throw ToolError("'" + path + "' is a damaged gzip file (" + why + ")");
    if (!ok) throw ToolError("cannot write a temporary for '" + path + "': " + std::strerror(errno));
}

InflatedSource::~InflatedSource() {
    // For the unlinked temporary, closing the descriptor is what frees its space. path() is
    // therefore good only as long as this object lives.
    if (fd_ >= 0) close(fd_);
    if (!named_.empty()) unlink(named_.c_str());
}

const std::string &InflatedSource::path() const { return path_; }

// Keeps ASCII letters and digits whatever the locale: "FDG-18" becomes "FDG18", and text without
// any gives an empty label. Comparing a text with its own result is how read_participants checks a
// label.
std::string bids_label(const std::string &text) {
    std::string out;
    for (unsigned char c : text)
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) out += static_cast<char>(c);
    return out;
}

// Tries both forms at every start of a word and returns the first match. The two outputs are
// written only when the result is true.
bool recon_parameters(const std::string &annotation, int *iterations, int *subsets) {
    // "4i16s", "4i 16s", "i4s16": a count with its letter on either side.
    for (std::size_t i = 0; i < annotation.size(); ++i) {
        int it = -1, sub = -1;
        std::size_t j = i;
        auto number = [&](std::size_t &k) {
            int v = 0, digits = 0;
            // At most six digits are taken, which keeps the value below one million and away from
            // overflow. A longer number then fails, since a digit follows where a letter is
            // expected.
            while (k < annotation.size() && annotation[k] >= '0' && annotation[k] <= '9' && digits < 6) {
                v = v * 10 + (annotation[k] - '0');
                ++k;
                ++digits;
            }
            return digits ? v : -1;
        };
        auto skip_space = [&](std::size_t &k) {
            while (k < annotation.size() && annotation[k] == ' ') ++k;
        };
        // A match may not start inside a word or number, or "x4i16s" would be read from its "4".
        const bool boundary = i == 0 || !std::isalnum(static_cast<unsigned char>(annotation[i - 1]));
        if (!boundary) continue;
        // count-letter form
        std::size_t k = j;
        int a = number(k);
        // For "4i 16s": a is 4, the "i" is stepped over, the space skipped, b is 16 and the "s"
        // confirms it as the subsets.
        if (a >= 0 && k < annotation.size() && (annotation[k] == 'i' || annotation[k] == 'I')) {
            it = a;
            ++k;
            skip_space(k);
            int b = number(k);
            if (b >= 0 && k < annotation.size() && (annotation[k] == 's' || annotation[k] == 'S')) sub = b;
        }
        // A missing number is -1 and a zero count makes no sense, so both are turned down here and
        // the other form is tried from the same position.
        if (it > 0 && sub > 0) {
            *iterations = it;
            *subsets = sub;
            return true;
        }
        // letter-count form
        k = j;
        // For "i4s16": after the "i", a is 4, and after the "s", b is 16. A space is allowed
        // before the "s" but not between a letter and its number.
        if (k < annotation.size() && (annotation[k] == 'i' || annotation[k] == 'I')) {
            ++k;
            a = number(k);
            skip_space(k);
            if (a > 0 && k < annotation.size() && (annotation[k] == 's' || annotation[k] == 'S')) {
                ++k;
                const int b = number(k);
                if (b > 0) {
                    *iterations = a;
                    *subsets = b;
                    return true;
                }
            }
        }
    }
    return false;
}

// Matches without regard to case. Every hit becomes three stars whatever its length, so the length
// of the word does not show either.
std::string masked(std::string text, const std::vector<std::string> &words) {
    // Works byte by byte and keeps the length, so a position found in the lowered copy is also
    // valid in the text itself.
    auto lower = [](std::string s) {
        for (char &ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return s;
    };
    for (const std::string &w : words) {
        if (w.empty()) continue;
        const std::string lw = lower(w);
        // The text is lowered again after each hit because the replacement may have shifted what
        // follows; adding 3 moves past the stars just written.
        for (std::size_t at = lower(text).find(lw); at != std::string::npos; at = lower(text).find(lw, at + 3))
            text.replace(at, w.size(), "***");
    }
    return text;
}

std::string replaced(std::string text, const std::string &what, const std::string &with) {
    // Empty text would be found at every position, so it is refused here.
    if (what.empty()) return text;
    // The search goes on behind the inserted text. Otherwise a replacement that contains the
    // searched text would be replaced again without end.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

bool path_exists(const std::string &path) {
    struct stat st;
    // lstat, so a link counts as existing even if its target is gone: the name is taken either
    // way.
    return lstat(path.c_str(), &st) == 0;
}

// Creates every missing level in turn. One that exists already, or that another process makes at
// the same moment, is accepted through EEXIST.
void make_folders(const std::string &path) {
    std::string sofar;
    std::stringstream ss(path);
    std::string part;
    if (!path.empty() && path[0] == '/') sofar = "";
    bool first = true;
    while (std::getline(ss, part, '/')) {
        // An absolute path starts with a slash, so its first part is empty and stands for the
        // root.
        if (first && part.empty()) {
            first = false;
            continue;
        }
        first = false;
        if (part.empty()) continue;
        // The very first part of a relative path gets no slash: "a/b" makes "a", then "a/b", while
        // "/a/b" makes "/a", then "/a/b".
        sofar += (sofar.empty() && path[0] != '/' ? "" : "/") + part;
        if (mkdir(sofar.c_str(), 0777) != 0 && errno != EEXIST)
            throw ToolError("cannot create the folder '" + sofar + "': " + std::strerror(errno));
    }
}

// A file that cannot be opened reads the same as an empty one. The callers rely on this to treat a
// missing key or state as nothing recorded yet.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string();
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The content goes to the path AtomicOutput hands out, and commit is reached only when every byte
// was written, so a failure throws before it.
void write_file_atomically(const std::string &path, const std::string &content) {
    AtomicOutput out(path);
    std::FILE *f = std::fopen(out.path().c_str(), "wb");
    if (f == nullptr) throw ToolError("cannot write '" + path + "': " + std::strerror(errno));
    const bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
    // fclose comes first in the test so that the file is closed even after a failed write. It also
    // flushes the buffer, so a full disk may show up only here.
    if (std::fclose(f) != 0 || !ok) throw ToolError("cannot write '" + path + "'");
    out.commit();
}

// The key lies beside the dataset folder and not in it: "/data/set" has "/data/set.key.tsv". It
// links patients to their labels, so it stays out when the dataset is passed on.
std::string key_path(const BidsPlan &plan) { return plan.dataset + ".key.tsv"; }

void write_key(const BidsPlan &plan) {
    // Set when make_plan gave out a new number, which it does only without a mapping. The file is
    // rewritten whole, so plan.participants must then hold everyone from the old key too.
    if (!plan.key_changed) return;
    std::string text = "patient_id\tparticipant_id\n";
    for (const Participant &p : plan.participants) text += p.patient + "\tsub-" + p.label + "\n";
    write_file_atomically(key_path(plan), text);
}

namespace {

// The dataset checked against the SOURCEs, and every file below them.
void find_files(const BidsOptions &o, BidsPlan &plan) {
    if (o.sources.empty()) usage_error("give at least one SOURCE");
    if (o.dataset.empty()) usage_error("give the dataset folder (-o DATASET)");
    plan.dataset = absolute(o.dataset);
    struct stat st;
    if (stat(plan.dataset.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        throw ToolError("the dataset '" + o.dataset + "' is a file, not a folder");
    // Both sides are compared by their real location, so a link cannot hide that one contains the
    // other.
    const std::string dataset_real = real_path(plan.dataset);
    for (const std::string &src : o.sources) {
        if (src.empty()) throw ToolError("a SOURCE is empty");
        if (stat(src.c_str(), &st) != 0) throw ToolError("the source '" + src + "' does not exist");
        // Otherwise the walk would come across the dataset's own files as input.
        if (inside(dataset_real, real_path(src)))
            throw ToolError("the dataset '" + o.dataset + "' lies inside the source '" + src + "'");
        // Applies only to folders: a single file inside the dataset is accepted as a source.
        if (S_ISDIR(st.st_mode) && inside(real_path(src), dataset_real))
            throw ToolError("the source '" + src + "' lies inside the dataset '" + o.dataset + "'");
    }

    Walker w;
    w.out = &plan.files;
    for (const std::string &src : o.sources) {
        // Marks where this source's finds begin, so the check below is not satisfied by files of
        // an earlier source.
        const std::size_t before = plan.files.size();
        w.walk(src, true);
        bool any = false;
        for (std::size_t i = before; i < plan.files.size(); ++i) any = any || plan.files[i].how == Found::scan;
        if (!any) throw ToolError("the source '" + src + "' holds no file");
    }
}

// An ECAT file found, with its headers and the hash of its bytes.
struct Seen {
    Headers h;
    ContentHash hash;
    // Index into plan.files, through which later steps write back what became of the file.
    std::size_t file;
};

// Headers of every ECAT file, and what each file is.
std::vector<Seen> read_ecat_headers(BidsPlan &plan) {
    // Holds only the files whose headers were read in full. Those that are not ECAT or that failed
    // remain in plan.files with a reason.
    std::vector<Seen> ecat;
    for (std::size_t i = 0; i < plan.files.size(); ++i) {
        FoundFile &f = plan.files[i];
        if (f.how != Found::scan) {
            f.how = Found::skipped;
            continue;
        }
        // Declared outside the try block because the message is rewritten after an exception has
        // been caught.
        std::string temp;
        try {
            Seen seen;
            seen.file = i;
            // Lives only to the end of the try block, so everything that needs the inflated data
            // has to be read within it.
            std::unique_ptr<InflatedSource> inflated;
            std::string readable = f.shown;
            if (gzip_magic(f.path)) {
                f.gzip = true;
                inflated.reset(new InflatedSource(f.path, &seen.hash));
                readable = temp = inflated->path();
            }
            const int version = EcatVersion(readable.c_str());
            if (version != 6 && version != 7) {
                f.how = Found::skipped;
                f.reason = f.gzip ? "compressed, but not an ECAT file inside" : "not an ECAT file";
                continue;
            }
            f.version = version;
            seen.h = read_headers(readable);
            // For a plain file the head is enough at this stage; a compressed one was hashed in
            // full while it was inflated.
            if (!f.gzip) seen.hash = hash_plain(f.path, false);
            ecat.push_back(seen);
        } catch (const ToolError &e) {
            // One bad file does not stop the planning. Exceptions other than ToolError do pass
            // through.
            f.how = Found::failed;
            f.reason = e.what();
        }
        // Errors raised while reading a compressed file name the temporary, which means nothing to
        // the user, so the path they gave is put in its place.
        if (!temp.empty()) f.reason = replaced(f.reason, temp, f.shown);
    }
    return ecat;
}

// The same bytes twice: one scan, the later finds named as its copies
// (copy_of[k], the one found first, or -1).
std::vector<int> find_copies(const BidsPlan &plan, std::vector<Seen> &ecat) {
    // Equal size and equal head make two files candidates for being copies. Only such groups have
    // their plain files read in full, which spares the rest a complete read.
    std::map<std::pair<long long, std::uint64_t>, std::vector<std::size_t>> by_head;
    for (std::size_t k = 0; k < ecat.size(); ++k) by_head[{ecat[k].hash.size, ecat[k].hash.head}].push_back(k);
    std::vector<int> copy_of(ecat.size(), -1);
    for (auto &group : by_head) {
        if (group.second.size() < 2) continue;
        // Compressed files already carry their full hash from being inflated.
        for (std::size_t k : group.second)
            if (!plan.files[ecat[k].file].gzip)
                ecat[k].hash.full = hash_plain(plan.files[ecat[k].file].path, true).full;
        for (std::size_t a = 0; a < group.second.size(); ++a)
            for (std::size_t b = 0; b < a; ++b) {
                const std::size_t ka = group.second[a], kb = group.second[b];
                // Only a file that is no copy itself can be the original, so chains do not arise:
                // three equal files 0, 1 and 2 give -1, 0 and 0.
                if (copy_of[kb] < 0 && ecat[ka].hash.full == ecat[kb].hash.full) {
                    copy_of[ka] = static_cast<int>(kb);
                    break;
                }
            }
    }
    return copy_of;
}

// Participants: the user's mapping (with its sessions, (patient, date) ->
// label), or the numbers kept in the key.
void read_participants(const BidsOptions &o, BidsPlan &plan, std::map<std::string, Participant> &people,
                       std::map<std::pair<std::string, std::string>, std::string> &mapped_sessions) {
    if (!o.participants.empty()) {
        const auto rows = read_tsv(o.participants, "participants mapping");
        const auto &head = rows[0];
        const int pid = column(head, "patient_id"), lab = column(head, "participant_id");
        const int sid = column(head, "session_id"), date = column(head, "scan_date");
        for (const char *need : {"patient_id", "participant_id"})
            if (column(head, need) < 0)
                throw ToolError("the participants mapping '" + o.participants + "' has no column " + need);
        // Sessions are looked up by patient and date, so a session label without a date could not
        // be matched to any scan.
        if (sid >= 0 && date < 0)
            throw ToolError("the participants mapping '" + o.participants +
                            "' has a column session_id but no column scan_date");
        // Columns the planner does not use itself are passed on by name, and their values are kept
        // in each participant's extra in the same order.
        for (std::size_t c = 0; c < head.size(); ++c)
            if (static_cast<int>(c) != pid && static_cast<int>(c) != lab && static_cast<int>(c) != sid &&
                static_cast<int>(c) != date)
                plan.extra_columns.push_back(head[c]);
        // Together with the lookup in people below, this keeps patients and labels one to one. A
        // patient may still fill several rows, one for each session.
        std::map<std::string, std::string> owner;  // label -> patient
        for (std::size_t r = 1; r < rows.size(); ++r) {
            const std::string patient = cell(rows[r], pid);
            const std::string label = without_prefix(cell(rows[r], lab), "sub-");
            const std::string where = "'" + o.participants + "' line " + std::to_string(r + 1);
            if (label.empty() || bids_label(label) != label)
                throw ToolError("the participant_id '" + cell(rows[r], lab) + "' in " + where +
                                " is not a label of letters and digits");
            auto it = owner.find(label);
            if (it != owner.end() && it->second != patient)
                throw ToolError("the participant_id 'sub-" + label + "' is given twice, in " + where);
            owner[label] = patient;
            auto known = people.find(patient);
            if (known != people.end() && known->second.label != label)
                throw ToolError("the patient in " + where + " is mapped to two participant_ids");
            Participant &p = people[patient];
            // Label and extra values come from a patient's first row; further rows only add
            // sessions.
            if (p.label.empty()) {
                p.patient = patient;
                p.label = label;
                for (std::size_t c = 0; c < head.size(); ++c)
                    if (static_cast<int>(c) != pid && static_cast<int>(c) != lab && static_cast<int>(c) != sid &&
                        static_cast<int>(c) != date)
                        p.extra.emplace_back(head[c], cell(rows[r], static_cast<int>(c)));
            }
            if (sid >= 0 && !cell(rows[r], sid).empty()) {
                // Reduced to eight digits, so it meets the label date_label makes from the scan's
                // start time.
                const std::string d = mapping_date(cell(rows[r], date));
                const std::string s = without_prefix(cell(rows[r], sid), "ses-");
                if (d.empty()) throw ToolError("the scan_date in " + where + " is not a date like 2020-01-31");
                if (bids_label(s) != s || s.empty())
                    throw ToolError("the session_id in " + where + " is not a label of letters and digits");
                mapped_sessions[{patient, d}] = s;
            }
        }
    } else {
        const std::string key = read_file(key_path(plan));
        // With no key yet, people stays empty and every patient is numbered as new.
        if (!key.empty()) {
            const auto rows = read_tsv(key_path(plan), "key");
            const int pid = column(rows[0], "patient_id"), lab = column(rows[0], "participant_id");
            if (pid < 0 || lab < 0) throw ToolError("the key '" + key_path(plan) + "' has lost its columns");
            for (std::size_t r = 1; r < rows.size(); ++r) {
                Participant &p = people[cell(rows[r], pid)];
                p.patient = cell(rows[r], pid);
                p.label = without_prefix(cell(rows[r], lab), "sub-");
            }
        }
    }
}

// Runs where scans would share a name, in order of scan start; two sources
// that would still share one are refused.
void name_runs(BidsPlan &plan) {
    // Holds pointers into plan.scans, so it may be filled only after the sort, and the vector must
    // not change while it is in use.
    std::map<std::string, PlannedScan *> by_stem;
    // The name without its run. Scans with equal results here are the ones that need run numbers.
    auto base_of = [](const PlannedScan &s) {
        return "sub-" + s.sub + "_ses-" + s.ses + (s.trc.empty() ? "" : "_trc-" + s.trc) + "_rec-" + s.rec;
    };
    std::sort(plan.scans.begin(), plan.scans.end(), [&](const PlannedScan &a, const PlannedScan &b) {
        // Grouping by name comes first, then the start time, which sets the run order. The shown
        // path settles equal times, so the numbering does not depend on the order of finds.
        const std::string ka = base_of(a), kb = base_of(b);
        if (ka != kb) return ka < kb;
        if (a.scan_start != b.scan_start) return a.scan_start < b.scan_start;
        return a.shown < b.shown;
    });
    for (std::size_t i = 0; i < plan.scans.size();) {
        std::size_t j = i;
        while (j < plan.scans.size() && base_of(plan.scans[j]) == base_of(plan.scans[i])) ++j;
        for (std::size_t k = i; k < j; ++k) {
            PlannedScan &s = plan.scans[k];
            // A scan alone under its name gets 0, which leaves the run part out; three that share
            // a name get 1, 2 and 3.
            s.run = j - i > 1 ? static_cast<int>(k - i + 1) : 0;
            s.stem = base_of(s) + (s.run ? "_run-" + std::to_string(s.run) : "") + "_pet";
            s.dir = "sub-" + s.sub + "/ses-" + s.ses + "/pet";
        }
        i = j;
    }
    for (PlannedScan &s : plan.scans) {
        // Checked on the complete names, because the state file and the outputs are both found
        // through them.
        auto it = by_stem.find(s.dir + "/" + s.stem);
        if (it != by_stem.end())
            throw ToolError("'" + it->second->shown + "' and '" + s.shown + "' would both become " + s.stem +
                            ".nii.gz; nothing was written");
        by_stem[s.dir + "/" + s.stem] = &s;
    }
}

// Dataset-wide fields, then per-scan rows of the table.
void add_meta(const BidsOptions &o, BidsPlan &plan) {
    Json dataset_meta = Json::object();
    merge_meta(dataset_meta, o.meta_files, o.meta);
    // Every scan starts from its own copy of the dataset-wide fields, so a cell of the table below
    // replaces the field of the same name for that scan alone.
    for (PlannedScan &s : plan.scans) s.meta = dataset_meta;
    if (!o.scan_meta.empty()) {
        const auto rows = read_tsv(o.scan_meta, "scan table");
        const auto &head = rows[0];
        const int src = column(head, "source"), pid = column(head, "participant_id");
        const int sid = column(head, "session_id"), trc = column(head, "tracer");
        // With none of these columns nothing would narrow a row down, and each row would apply to
        // every scan.
        if (src < 0 && pid < 0 && sid < 0 && trc < 0)
            throw ToolError("the scan table '" + o.scan_meta +
                            "' has none of the columns source, participant_id, session_id, tracer");
        // A row applies to all scans that fit its filled selector cells; an empty selector fits
        // any. Rows are taken from top to bottom, so a later one wins for the same field.
        for (std::size_t r = 1; r < rows.size(); ++r) {
            bool used = false;
            for (PlannedScan &s : plan.scans) {
                const std::string vs = cell(rows[r], src), vp = cell(rows[r], pid), vss = cell(rows[r], sid),
                                  vt = cell(rows[r], trc);
                // The source may be given as shown, as the absolute path or as its tail. The added
                // slash makes the tail start at a whole name: "a/x.v" fits "/data/a/x.v" but not
                // "/data/ba/x.v".
                if (!vs.empty() && vs != s.shown && vs != s.source && !ends_with(s.source, "/" + vs)) continue;
                if (!vp.empty() && without_prefix(vp, "sub-") != s.sub) continue;
                if (!vss.empty() && without_prefix(vss, "ses-") != s.ses) continue;
                // Compared as a label, because s.trc was reduced the same way: "FDG-18" in the
                // table fits a scan labelled "FDG18".
                if (!vt.empty() && bids_label(vt) != s.trc) continue;
                used = true;
                for (std::size_t c = 0; c < head.size(); ++c) {
                    const int ci = static_cast<int>(c);
                    if (ci == src || ci == pid || ci == sid || ci == trc) continue;
                    const std::string v = cell(rows[r], ci);
                    if (v.empty()) continue;
                    // A cell is read as JSON where possible: 12.5 becomes a number, true a boolean
                    // and [1,2] a list. Parsing is told not to throw, so ordinary text is kept as
                    // a string.
                    Json j = Json::parse(v, nullptr, false);
                    s.meta[head[c]] = j.is_discarded() ? Json(v) : j;
                }
            }
            // A row that fits nothing is most likely mistyped, and ignoring it would lose its
            // metadata unnoticed.
            if (!used)
                throw ToolError("line " + std::to_string(r + 1) + " of the scan table '" + o.scan_meta +
                                "' matches no scan");
        }
    }
}

}  // namespace

BidsPlan make_plan(const BidsOptions &o) {
    BidsPlan plan;
    plan.options = o;
    find_files(o, plan);

    std::vector<Seen> ecat = read_ecat_headers(plan);
    const std::vector<int> copy_of = find_copies(plan, ecat);

    std::map<std::string, Participant> people;
    std::map<std::pair<std::string, std::string>, std::string> mapped_sessions;  // (patient, date) -> label
    const bool mapped = !o.participants.empty();
    read_participants(o, plan, people, mapped_sessions);

    // Scans, and the files that are listed beside them.
    struct Draft {
        // Index into ecat.
        std::size_t seen;
        unsigned int start;
    };
    std::vector<Draft> drafts;
    std::map<std::string, unsigned int> first_scan;
    for (std::size_t k = 0; k < ecat.size(); ++k) {
        FoundFile &f = plan.files[ecat[k].file];
        // A copy gets no draft, so it brings neither a scan nor a participant of its own; it only
        // names the file it repeats.
        if (copy_of[k] >= 0) {
            f.how = Found::copy;
            f.reason = plan.files[ecat[static_cast<std::size_t>(copy_of[k])].file].shown;
            f.private_words = ecat[k].h.words;
            continue;
        }
        const Headers &h = ecat[k].h;
        const unsigned int start = h.s.mh.scan_start_time;
        // Numbers follow the first image; other files only name a patient.
        auto fs = first_scan.find(h.patient);
        // UINT_MAX stands for no usable date. It sorts such patients behind all dated ones and
        // gives way as soon as an image with a start time turns up.
        const unsigned int rank = h.s.kind == FileKind::image && start != 0 ? start : UINT_MAX;
        if (fs == first_scan.end() || rank < fs->second) first_scan[h.patient] = rank;
        if (h.s.kind != FileKind::image) {
            f.how = Found::listed;
            f.kind = listed_kind(h.s.mh.file_type);
            f.reason = std::string("a ") + f.kind + " file (" + file_type_name(h.s.mh.file_type) +
                       "), not a BIDS PET image";
        } else {
            f.how = Found::scan;
        }
        // Files that are not images are drafted too, since they also need a subject and session
        // label.
        drafts.push_back({k, start});
    }
    if (mapped) {
        // A patient missing from the mapping ends the planning; no label is made up next to the
        // user's own.
        for (const auto &d : drafts) {
            const Headers &h = ecat[d.seen].h;
            if (people.find(h.patient) == people.end())
                throw ToolError("the patient of '" + plan.files[ecat[d.seen].file].shown +
                                "' is not in the participants mapping '" + o.participants + "'");
        }
    } else {
        // New patients numbered after those in the key, by first scan date.
        int next = 1;
        // Continues after the highest number in use: labels "01" and "07" make the next one 8. A
        // label that does not begin with a number counts as 0 and has no effect.
        for (const auto &p : people) next = std::max(next, std::atoi(p.second.label.c_str()) + 1);
        std::vector<std::pair<unsigned int, std::string>> fresh;
        for (const auto &fs : first_scan)
            if (people.find(fs.first) == people.end()) fresh.push_back({fs.second, fs.first});
        // Sorted by first scan, then by the patient's text, so the same files always give the same
        // numbers.
        std::sort(fresh.begin(), fresh.end());
        for (const auto &n : fresh) {
            char label[16];
            // Padded to two digits, so 8 becomes "08"; from 100 on the label simply grows longer.
            std::snprintf(label, sizeof label, "%02d", next++);
            people[n.second] = Participant{n.second, label, 0, {}};
            plan.key_changed = true;
        }
    }
    for (auto &p : people) {
        auto fs = first_scan.find(p.first);
        // Turns the UINT_MAX marker back into 0, which also stands for a patient in the key or
        // mapping who has no file here.
        p.second.first_scan = fs == first_scan.end() || fs->second == UINT_MAX ? 0 : fs->second;
    }

    // copy_of turned around: for each original, the files that repeat it.
    std::vector<std::vector<std::size_t>> copies(ecat.size());
    for (std::size_t k = 0; k < ecat.size(); ++k)
        if (copy_of[k] >= 0) copies[static_cast<std::size_t>(copy_of[k])].push_back(k);
    for (const auto &d : drafts) {
        const Headers &h = ecat[d.seen].h;
        FoundFile &f = plan.files[ecat[d.seen].file];
        // Every drafted patient is in people by now, either checked against the mapping or
        // numbered above, so this does not create an empty entry.
        const std::string sub = people[h.patient].label;
        const std::string date = date_label(d.start);
        auto ms = mapped_sessions.find({h.patient, date});
        // Without a mapped session the date itself is the label, for example "20101118".
        const std::string ses = ms != mapped_sessions.end() ? ms->second : date;
        f.sub = sub;
        f.private_words = h.words;
        f.ses = ses;
        // Listed files needed only the labels set above; what follows is for images.
        if (f.how != Found::scan) continue;
        PlannedScan s;
        s.source = f.path;
        s.shown = f.shown;
        s.gzip = f.gzip;
        s.patient = h.patient;
        s.private_words = h.words;
        s.sub = sub;
        s.ses = ses;
        s.trc = bids_label(h.tracer);
        // Either of the two bits is enough: a code of 2 or 4 gives "ac", while 1 or 0 gives "nac".
        const bool ac = (h.proc & 6) != 0;
        s.rec = std::string(ac ? "ac" : "nac") + (h.frames > 1 ? "dyn" : "stat");
        s.scan_start = d.start;
        s.frames = h.frames;
        s.size = f.size;
        s.mtime_ns = f.mtime_ns;
        s.sex = h.sex;
        s.age = h.age;
        s.weight = h.weight;
        for (std::size_t k : copies[d.seen]) s.copies.push_back(plan.files[ecat[k].file].shown);
        plan.scans.push_back(s);
    }

    // The names have to be final before the check for existing outputs below, which builds its
    // paths from dir and stem.
    name_runs(plan);
    add_meta(o, plan);

    // Without a mapping everyone in the key is kept, even with no file in this run, because
    // write_key rewrites the key from this list. With a mapping only patients met here are taken
    // over.
    for (auto &p : people)
        if (first_scan.count(p.first) || !mapped) plan.participants.push_back(p.second);
    std::sort(plan.participants.begin(), plan.participants.end(),
              [](const Participant &a, const Participant &b) { return a.label < b.label; });

    // Files in the way that no earlier run of ours made.
    for (const PlannedScan &s : plan.scans) {
        const std::string nii = plan.dataset + "/" + s.dir + "/" + s.stem + ".nii.gz";
        // An image with a state file beside it comes from an earlier run and may be replaced; one
        // without is left alone unless force is given.
        if (!o.force && path_exists(nii) && !path_exists(state_path(plan, s)))
            throw ToolError("'" + nii + "' exists and was not made by ecat bids; give --force to replace it");
    }
    return plan;
}

// Holds what the stored state is compared against, so a changed size, time, name or metadata value
// makes the scan due again. A field added here for every scan would do the same to all states
// already stored.
Json scan_task(const BidsPlan &plan, const PlannedScan &s) {
    Json t = Json::object();
    t["source"] = s.source;
    t["shown"] = s.shown;
    t["gzip"] = s.gzip;
    t["size"] = s.size;
    t["mtime_ns"] = s.mtime_ns;
    t["dataset"] = plan.dataset;
    t["dir"] = s.dir;
    t["stem"] = s.stem;
    t["meta"] = s.meta;
    // Only when given, so that tasks (and states) of earlier runs stay valid.
    if (plan.options.not_labels) t["not_labels"] = true;
    t["state"] = state_path(plan, s);
    return t;
}

// The stem alone is enough for a file name: it carries subject, session and run, and name_runs
// refuses duplicates.
std::string state_path(const BidsPlan &plan, const PlannedScan &s) {
    return plan.dataset + "/.ecatio/state/" + s.stem + ".json";
}

bool failed_before(const BidsPlan &plan, const PlannedScan &s) {
    // A missing state reads as empty text, which parses to a discarded value and not an object, so
    // the answer is then false.
    const Json st = Json::parse(read_file(state_path(plan, s)), nullptr, false);
    // The stored task must equal the present one: a failure counts only while source and metadata
    // are unchanged, and any difference gives the scan a fresh try.
    return st.is_object() && st.contains("ok") && st["ok"] == false && st.contains("task") &&
           st["task"] == scan_task(plan, s);
}

bool up_to_date(const BidsPlan &plan, const PlannedScan &s) {
    const std::string text = read_file(state_path(plan, s));
    if (text.empty()) return false;
    const Json st = Json::parse(text, nullptr, false);
    // Only a state that records success counts; a damaged one is treated like none at all.
    if (st.is_discarded() || !st.is_object() || !st.value("ok", false)) return false;
    if (!st.contains("task") || st["task"] != scan_task(plan, s)) return false;
    const std::string base = plan.dataset + "/" + s.dir + "/" + s.stem;
    // The state alone is not enough: if the image or its sidecar has been removed since, the scan
    // is due again.
    return path_exists(base + ".nii.gz") && path_exists(base + ".json");
}

}  // namespace ecat_tool
