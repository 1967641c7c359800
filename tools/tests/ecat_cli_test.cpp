// The command line itself: help, usage faults and failures as one line.
#include "tool_fixtures.h"

#include <cstdio>
#include <sstream>

using namespace ecat_tool_test;

TEST(EcatCli, EverySubcommandHasHelp) {
    for (const char *cmd : {"info", "view", "copy", "to-nifti"}) {
        SCOPED_TRACE(cmd);
        const ToolRun r = run_ecat({cmd, "--help"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind(std::string("usage: ecat ") + cmd, 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(run_ecat({"help", cmd}).out, r.out);
    }
    const ToolRun overview = run_ecat({"--help"});
    EXPECT_EQ(overview.status, 0);
    EXPECT_NE(overview.out.find("to-nifti"), std::string::npos);
    EXPECT_NE(overview.out.find("exit status:\n  0  success\n"), std::string::npos) << overview.out;
    EXPECT_EQ(run_ecat({}).status, 2);
}

// Every failure: nothing on stdout, exactly one line on stderr that names
// the subcommand, and the exit status the table gives (2 for usage faults,
// 4 to 7 for what is wrong with a file, 1 for the rest).
TEST(EcatCli, FailuresAreOneLineWithStatus) {
    ecatio_test::TempDir tmp;
    const std::string image = tmp.file("img.v");
    write_image_fixture(image, 4, 3, 2, {1, 2});
    const std::string sino = tmp.file("sino.s");
    write_sinogram_fixture(sino, 1);
    ecatio_test::write_bytes(tmp.file("junk.v"), std::vector<unsigned char>(1024, 'x'));
    auto cut = ecatio_test::read_bytes(image);
    cut.resize(1024);  // the main header and the directory, no matrix
    ecatio_test::write_bytes(tmp.file("cut.v"), cut);

    struct Case {
        std::vector<std::string> args;
        int status;
        const char *says;
    };
    const std::vector<Case> cases = {
        {{"frobnicate"}, 2, "ecat: unknown command 'frobnicate'"},
        {{"info"}, 2, "ecat info: expected one FILE"},
        {{"info", image, "--colour"}, 2, "unknown option '--colour'"},
        {{"info", tmp.file("missing.v")}, 4, "cannot open"},
        {{"info", tmp.file("junk.v")}, 5, "is not an ECAT 6 or ECAT 7 file"},
        {{"copy", tmp.file("cut.v"), tmp.file("out.v")}, 6, "can not read PetVolume subheader"},
        {{"view", image}, 2, "no output picture given"},
        {{"view", image, "--frame", "3", "-o", tmp.file("x.png")}, 2, "past the last volume"},
        {{"view", image, "--frame", "zero", "-o", tmp.file("x.png")}, 2, "wants a whole number"},
        {{"view", sino, "--segment", "3", "-o", tmp.file("x.png")}, 2, "segment 3 is not in"},
        {{"copy", image, tmp.file("out.img")}, 2, "must be named *.v or *.p"},
        {{"copy", image, image}, 2, "the same file"},
        {{"copy", image, tmp.file("no-such-dir/out.v")}, 4, "cannot create"},
        {{"to-nifti", image, tmp.file("out.img")}, 2, "must be named *.nii or *.nii.gz"},
        {{"to-nifti", sino, tmp.file("out.nii")}, 7, "to-nifti converts image volumes"},
        {{"to-nifti", image, tmp.file("out.nii"), "--orientation", "sideways"}, 2, "is 'patient' or 'stored'"},
        {{"to-nifti", image, tmp.file("out.nii"), "--meta", "Units"}, 2, "--meta wants KEY=VALUE"},
        {{"to-nifti", image, tmp.file("out.nii"), "--meta-file", tmp.file("junk.v")}, 1, "is not a JSON object"},
        {{"view", image, "--frame", "1", "--frame-number", "1", "-o", tmp.file("x.png")}, 2, "not both"},
    };
    for (const Case &c : cases) {
        std::string joined;
        for (const auto &a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        const ToolRun r = run_ecat(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(count_lines(r.err), 1) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.rfind("ecat", 0), 0u) << r.err;
    }
    EXPECT_FALSE(ecatio_test::file_exists(tmp.file("out.img")));
    EXPECT_FALSE(ecatio_test::file_exists(tmp.file("out.nii")));
}

// A file the library refuses: the reason it gave is quoted on the one line.
TEST(EcatCli, LibraryReasonIsQuoted) {
    ecatio_test::TempDir tmp;
    const std::string image = tmp.file("img.v");
    write_image_fixture(image, 4, 3, 2, {1});
    ecat_matrix_file *mf = matrix_open(image.c_str(), 1, 0);
    ASSERT_NE(mf, nullptr);
    const int strtblk = mf->dirlist->first->strtblk;
    matrix_close(mf);
    // data_type 4 (VAX float), which the image opener does not take.
    auto bytes = ecatio_test::read_bytes(image);
    bytes[static_cast<std::size_t>(strtblk - 1) * 512 + 1] = 4;
    ecatio_test::write_bytes(tmp.file("float.v"), bytes);

    const ToolRun c = run_ecat({"copy", tmp.file("float.v"), tmp.file("copy.v")});
    EXPECT_EQ(c.status, 7);  // the library's code: an ECAT file of a kind it does not read
    EXPECT_EQ(count_lines(c.err), 1) << c.err;
    EXPECT_NE(c.err.find("(EcatOpen : unsuported data type"), std::string::npos) << c.err;
    EXPECT_FALSE(ecatio_test::file_exists(tmp.file("copy.v")));

    // info still describes what it can, and says why there are no volumes.
    const ToolRun i = run_ecat({"info", tmp.file("float.v")});
    EXPECT_EQ(i.status, 0);
    EXPECT_NE(i.out.find("volumes       not readable: "), std::string::npos) << i.out;
}

// One version everywhere: the build's, the header's, the library's and the tool's.
TEST(EcatCli, VersionIsTheLibrarys) {
    const ToolRun r = run_ecat({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("ecat ") + ECATIO_PROJECT_VERSION + "\n");
    EXPECT_STREQ(ECATIO_VERSION, ECATIO_PROJECT_VERSION);
    EXPECT_STREQ(EcatLibraryVersion(), ECATIO_VERSION);
}

// The manual page lists the statuses that --help lists, carries the version,
// and (where groff is installed) formats without a warning.
TEST(EcatCli, ManualPageAgreesWithHelp) {
    const std::string man_path = std::string(ECATIO_TEST_SOURCE_DIR) + "/docs/ecat.1";
    const auto bytes = ecatio_test::read_bytes(man_path);
    const std::string page(bytes.begin(), bytes.end());
    EXPECT_NE(page.find(std::string("\"ecatio ") + ECATIO_PROJECT_VERSION + "\""), std::string::npos);
    const std::string statuses = page.substr(page.find(".SH EXIT STATUS"));

    const std::string help = run_ecat({"--help"}).out;
    std::size_t at = help.find("exit status:\n");
    ASSERT_NE(at, std::string::npos);
    int listed = 0;
    std::istringstream lines(help.substr(at));
    for (std::string line; std::getline(lines, line);) {
        int n;
        if (std::sscanf(line.c_str(), " %d ", &n) != 1) continue;
        EXPECT_NE(statuses.find(".B " + std::to_string(n) + "\n"), std::string::npos) << n;
        ++listed;
    }
    EXPECT_EQ(listed, 8);
    int groff = 0;
    ecatio_test::run_command("command -v groff", &groff);
    if (groff == 0) {
        EXPECT_EQ(ecatio_test::run_command("groff -man -ww -z " + man_path + " 2>&1"), "");
    }
}
