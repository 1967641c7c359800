/*
 * Parses a subcommand's arguments and provides small path helpers and a progress line. The Args
 * constructor sorts everything into options and positionals once, refusing unknown options at that
 * point; the lookups then search the stored list. Bad input is reported through usage_error(),
 * whose ToolError carries status 2.
 */
#include "cli.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace ecat_tool {

void usage_error(const std::string &what) { throw ToolError(what, 2); }

namespace {

bool listed(const std::vector<std::string> &names, const std::string &n) {
    return std::find(names.begin(), names.end(), n) != names.end();
}

}  // namespace

// A valued option takes the next argument unseen, even one that starts with a dash: "--frame -1"
// gives the value "-1".
Args::Args(const std::vector<std::string> &argv, const std::vector<std::string> &valued,
           const std::vector<std::string> &flags) {
    bool only_positionals = false;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string &a = argv[i];
        // A lone "-" is too short to be an option and counts as positional, as does everything
        // after "--".
        if (only_positionals || a.size() < 2 || a[0] != '-') {
            positional_.push_back(a);
            continue;
        }
        if (a == "--") {
            only_positionals = true;
            continue;
        }
        std::string name = a, val;
        bool inline_value = false;
        const std::size_t eq = a.find('=');
        // Only long options split at an equals sign; "-o=x" is looked up whole and refused unless
        // a list holds that very name.
        if (a.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            name = a.substr(0, eq);
            val = a.substr(eq + 1);
            inline_value = true;
        }
        if (listed(flags, name)) {
            if (inline_value) usage_error("option '" + name + "' takes no value");
            options_.emplace_back(name, "");
        } else if (listed(valued, name)) {
            if (!inline_value) {
                if (i + 1 >= argv.size()) usage_error("option '" + name + "' needs a value");
                val = argv[++i];
            }
            options_.emplace_back(name, val);
        } else {
            usage_error("unknown option '" + a + "'");
        }
    }
}

bool Args::has(const std::string &name) const {
    for (const auto &o : options_)
        if (o.first == name) return true;
    return false;
}

std::vector<std::string> Args::values(const std::string &name) const {
    std::vector<std::string> v;
    for (const auto &o : options_)
        if (o.first == name) v.push_back(o.second);
    return v;
}

std::string Args::value(const std::string &name, const std::string &fallback) const {
    // The last one given wins, as with most Unix tools.
    std::string v = fallback;
    for (const auto &o : options_)
        if (o.first == name) v = o.second;
    return v;
}

// The fallback is returned without a range check; only a value the user gave is held to [lo, hi].
int Args::int_value(const std::string &name, int fallback, int lo, int hi) const {
    if (!has(name)) return fallback;
    const std::string v = value(name);
    errno = 0;
    char *end = nullptr;
    const long n = std::strtol(v.c_str(), &end, 10);
    // strtol() stops at the first character it cannot use, so "4x" fails on *end, and a number too
    // large for long fails on errno. The range test comes before the cast to int.
    if (v.empty() || *end != '\0' || errno != 0 || n < lo || n > hi)
        usage_error("option '" + name + "' wants a whole number from " + std::to_string(lo) + " to " +
                    std::to_string(hi) + ", not '" + v + "'");
    return static_cast<int>(n);
}

void Args::expect_positionals(std::size_t n, const char *names) const {
    if (positional_.size() != n)
        usage_error(std::string("expected ") + names + ", got " + std::to_string(positional_.size()) + " argument" +
                    (positional_.size() == 1 ? "" : "s"));
}

std::string extension_of(const std::string &path) {
    const std::size_t slash = path.find_last_of('/');
    const std::size_t dot = path.find_last_of('.');
    // A dot before the last slash belongs to a folder, so "scans.d/file" has no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    return path.substr(dot + 1);
}

bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool same_file(const std::string &a, const std::string &b) {
    struct stat sa, sb;
    // Device and inode together identify a file, so links and differing spellings of a path match.
    // A name that cannot be examined makes the answer false.
    if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Nothing is shown for a single step or when standard error is redirected; step() and the
// destructor then print nothing.
Progress::Progress(std::string label, long total)
    : label_(std::move(label)), total_(total), shown_(total > 1 && isatty(STDERR_FILENO) == 1) {}

Progress::~Progress() {
    if (shown_) {
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
    }
}

void Progress::step(long done) {
    if (!shown_) return;
    std::fprintf(stderr, "\r%s %ld/%ld", label_.c_str(), done, total_);
    std::fflush(stderr);
}

}  // namespace ecat_tool
