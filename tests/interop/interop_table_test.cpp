// The standing interop table: every kind of file we meet or make, read by
// ecatio, nibabel, medcon and (images) dcm2niix. A cell that read before and
// stops reading fails the test; the table in expected_table.txt is the
// record of what read when it was last changed, and this test prints the
// table as it is now.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "interop/fixtures.h"

using namespace interop;
using ecatio_test::TempDir;

namespace {

// One reader's result for one kind of file. The verdict is a single word, as the expected table is
// split at blanks, while why is free text that is printed but never recorded.
struct Cell {
    std::string verdict, why;
};
using Table = std::map<std::pair<std::string, std::string>, Cell>;  // (kind, peer) -> cell

// The order must match the column titles in print_table. The names are also lookup keys, so they
// have to equal the ones the judge prints.
const char *const kPeers[] = {"ecatio", "nibabel", "medcon", "dcm2niix"};

std::string expected_path() { return std::string(ECATIO_TEST_SOURCE_DIR) + "/tests/interop/expected_table.txt"; }

// Reads three words a line and skips blank lines and those starting with #. A file that cannot be
// opened yields an empty table, and every cell of the run is then reported as not listed.
Table read_expected() {
    Table t;
    std::ifstream in(expected_path());
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream f(line);
        std::string kind, peer, verdict;
        f >> kind >> peer >> verdict;
        t[{kind, peer}] = {verdict, ""};
    }
    return t;
}

// A pair that nobody judged shows as a dash. The reasons follow in the table's key order, not in
// the order of kinds.
void print_table(const std::vector<std::string> &kinds, const Table &t) {
    std::ostringstream out;
    out << "| file kind | ecatio | nibabel | medcon | dcm2niix |\n|---|---|---|---|---|\n";
    for (const std::string &k : kinds) {
        out << "| " << k;
        for (const char *p : kPeers) {
            auto it = t.find({k, p});
            out << " | " << (it == t.end() ? "-" : it->second.verdict);
        }
        out << " |\n";
    }
    out << "\nwhy a cell does not read:\n";
    for (const auto &[key, cell] : t)
        if (cell.verdict != "reads" && !cell.why.empty())
            out << "  " << key.first << " / " << key.second << ": " << cell.why << "\n";
    std::cout << out.str() << std::flush;
}

// Builds or finds the files, copies many of them with the tool, describes each to the judge, and
// merges the judge's verdicts with this library's own. The result is printed before anything is
// compared, so a failing run still shows the whole table.
TEST(InteropTable, NoPeerStopsReadingAFileItRead) {
    ECATIO_REQUIRE_NIBABEL();
    TempDir dir;
    const char *keep = std::getenv("ECATIO_INTEROP_KEEP");  // a directory to keep the files in
    // An unset or empty variable means the temporary directory. Nothing in this test creates a
    // directory named by the variable.
    const std::string d = keep != nullptr && *keep != '\0' ? std::string(keep) : dir.path();
    std::vector<std::string> absent;  // sources that are not on this machine
    std::vector<Kind> kinds;
    auto add = [&](const std::string &name, const std::string &path, bool image = true) {
        kinds.push_back({name, path, image, std::string()});
    };
    // A file that is not there is noted by name and not failed at once. The list is needed at the
    // end, to excuse its expected rows and to report what was left out.
    auto source = [&](const std::string &name, const std::string &path) {
        if (path.empty() || !ecatio_test::file_exists(path)) {
            absent.push_back(name);
            return false;
        }
        add(name, path);
        return true;
    };
    // Works on the kind added last, so it must directly follow the add or source call of the same
    // name; the first assertion holds callers to that. A failed assertion leaves only this lambda,
    // and the test goes on without the copy.
    auto copy = [&](const std::string &name) {
        const Kind &k = kinds.back();
        ASSERT_EQ(k.name, name);
        // Peers tell sinograms from images by the name's ending too.
        const std::string to = d + "/" + name + "_copy" + (k.image ? ".v" : ".S");
        ASSERT_TRUE(ecat_copy(k.path, to)) << "ecat copy " << k.path;
        // The new entry is built from k before the vector grows, so the reference is not used
        // after a reallocation.
        kinds.push_back({name + "_copy", to, k.image, k.path});
    };

    if (source("tinypet", ecatio_test::tinypet_path())) copy("tinypet");
    if (source("pet2bids", ecatio_test::data_file("pet2bids_synthetic_16x16x16x4.v"))) copy("pet2bids");
    if (ecatio_test::have_medcon()) {
        if (source("medcon_ecat7", medcon_file(d, "ecat7", "medcon7", ".v"))) copy("medcon_ecat7");
        if (source("medcon_ecat6", medcon_file(d, "ecat6", "medcon6", ".img"))) copy("medcon_ecat6");
    } else {
        // Names only the originals; the prefix match further down covers their copies too.
        absent.push_back("medcon_ecat7");
        absent.push_back("medcon_ecat6");
    }
    ASSERT_TRUE(write_volumes(d + "/frames.v", 3, false, false));
    add("frames", d + "/frames.v");
    ASSERT_TRUE(write_volumes(d + "/float.v", 2, false, true));
    add("float", d + "/float.v");
    ASSERT_TRUE(write_volumes(d + "/gated.v", 2, true, false));
    add("gated", d + "/gated.v");
    copy("gated");
    ASSERT_TRUE(write_matrices(d + "/multibed.v", true));
    add("multibed", d + "/multibed.v");
    copy("multibed");
    ASSERT_TRUE(write_matrices(d + "/planes.v", false));
    add("planes", d + "/planes.v");
    copy("planes");
    ASSERT_TRUE(write_sinogram(d + "/sino16.S", false));
    add("sino16", d + "/sino16.S", false);
    copy("sino16");
    ASSERT_TRUE(write_sinogram(d + "/sinofloat.S", true));
    add("sinofloat", d + "/sinofloat.S", false);
    copy("sinofloat");

    Table now;
    std::ofstream manifest(d + "/manifest");
    for (const Kind &k : kinds) {
        const bool ours = describe(k, d, manifest);
        // This library's cell comes from describe and not from the judge, which gets to see only
        // what describe put in the manifest.
        now[{k.name, "ecatio"}] = {ours ? "reads" : "refuses", ours ? "" : "no volume or segment reads"};
    }
    // Must come before the judge runs: it is a separate process, and lines still in the stream's
    // buffer would not reach it.
    manifest.close();

    int status = 0;
    const std::string judged = ecatio_test::run_command(
        std::string(ecatio_test::peer_python()) + " " +
            shell_quote(std::string(ECATIO_TEST_SOURCE_DIR) + "/tests/interop/judge.py") + " " +
            shell_quote(d + "/manifest") + " " + shell_quote(d) + " 2>&1",
        &status);
    // The judge's error output is merged into its normal output, so a crash shows its reason in
    // this message.
    ASSERT_EQ(status, 0) << judged;
    std::istringstream lines(judged);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string kind, peer, verdict, why;
        // The first three words are kind, reader and verdict; the rest of the line, minus the
        // blank that separates it, is the reason and may contain blanks itself.
        f >> kind >> peer >> verdict;
        std::getline(f, why);
        if (!why.empty() && why[0] == ' ') why.erase(0, 1);
        now[{kind, peer}] = {verdict, why};
    }

    std::vector<std::string> names;
    for (const Kind &k : kinds) names.push_back(k.name);
    print_table(names, now);

    for (const auto &[key, cell] : now) {
        if (cell.verdict == "missing") {
            ECATIO_PEER_MISSING(cell.why);
        }
    }
    // ECATIO_INTEROP_RECORD=1 writes the table as it is now, for when a cell
    // has changed on purpose.
    const char *record = std::getenv("ECATIO_INTEROP_RECORD");
    // Recording comes before the expected table is read, so such a run is compared with what it
    // has just written. The file is replaced whole and holds only the kinds of this run; rows of
    // sources absent on this machine are not carried over.
    if (record != nullptr && std::string(record) == "1") {
        std::ofstream out(expected_path(), std::ios::trunc);
        out << "# file kind, reader, verdict: what read when the table was last recorded.\n"
               "# A cell that says reads must go on reading (tests/interop/interop_table_test.cpp).\n";
        for (const std::string &k : names)
            for (const char *p : kPeers) {
                // Pairs without a verdict are left out, so the expected table holds no placeholder
                // rows.
                auto it = now.find({k, p});
                if (it != now.end()) out << k << ' ' << p << ' ' << it->second.verdict << '\n';
            }
    }
    const Table expected = read_expected();
    // Every cell of this run must be listed, but only those recorded as reads are held to their
    // verdict. A cell recorded as anything else may change, even to reads, without failing.
    for (const auto &[key, cell] : now) {
        auto it = expected.find(key);
        if (it == expected.end())
            ADD_FAILURE() << key.first << " / " << key.second << " (" << cell.verdict
                          << ") is not in expected_table.txt";
        if (it != expected.end() && it->second.verdict == "reads") {
            EXPECT_EQ(cell.verdict, "reads") << key.first << " / " << key.second << " read before: " << cell.why;
        }
    }
    // The opposite direction: a listed cell that got no verdict fails too, or a kind dropped from
    // the test would go unnoticed.
    for (const auto &[key, cell] : expected) {
        if (now.count(key) != 0) continue;
        bool source_absent = false;
        // A match at position 0 means the kind begins with the absent name, so tinypet also
        // excuses tinypet_copy.
        for (const std::string &a : absent) source_absent = source_absent || key.first.rfind(a, 0) == 0;
        if (!source_absent) ADD_FAILURE() << key.first << " / " << key.second << " was not judged";
    }
    // Reported last, so the cells that could be judged have been compared by then.
    if (!absent.empty()) {
        std::string what = "source files not on this machine:";
        for (const std::string &a : absent) what += " " + a;
        ECATIO_PEER_MISSING(what);
    }
}

}  // namespace
