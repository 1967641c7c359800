// What the tool promises about its outputs: an existing file is replaced
// only with --force and only by a complete one; a failure leaves what was
// there and no temporary; a source without volumes is an error that says
// why; the one-line error quotes the library's error, not its warnings.
#include "tool_fixtures.h"

using namespace ecat_tool_test;

namespace {

std::string text_of(const std::string &path) {
    const auto b = ecatio_test::read_bytes(path);
    return std::string(b.begin(), b.end());
}

struct Command {
    const char *name;
    std::vector<std::string> (*args)(const std::string &in, const std::string &dir);
    std::vector<std::string> outputs;  // in dir
    bool built;
};

const std::vector<Command> &commands() {
    static const std::vector<Command> c = {
        {"copy",
         [](const std::string &in, const std::string &dir) {
             return std::vector<std::string>{"copy", in, dir + "/out.v"};
         },
         {"out.v"},
         true},
        {"to-nifti",
         [](const std::string &in, const std::string &dir) {
             return std::vector<std::string>{"to-nifti", in, dir + "/out.nii"};
         },
         {"out.nii", "out.json"},
         ECAT_TOOL_HAVE_NIFTI != 0},
        {"view",
         [](const std::string &in, const std::string &dir) {
             return std::vector<std::string>{"view", in, "-o", dir + "/out.png"};
         },
         {"out.png"},
         ECAT_TOOL_HAVE_CAIRO != 0},
    };
    return c;
}

}  // namespace

TEST(EcatOutputs, NeverDestroyedOnlyReplacedWhenAsked) {
    ecatio_test::TempDir tmp;
    const std::string good = tmp.file("labels.v"), shortened = tmp.file("short.v");
    write_label_fixture(good, 16, 16, 8);
    // The data end half-way: the file opens, the volume cannot be read.
    auto bytes = ecatio_test::read_bytes(good);
    bytes.resize(bytes.size() - 1024);
    ecatio_test::write_bytes(shortened, bytes);

    for (const Command &c : commands()) {
        SCOPED_TRACE(c.name);
        if (!c.built) continue;
        const std::string dir = tmp.file(std::string("dir-") + c.name);
        ecatio_test::run_command("mkdir " + shell_quote(dir));
        for (const std::string &o : c.outputs) ecatio_test::write_bytes(dir + "/" + o, {'o', 'l', 'd'});
        const auto unchanged = [&] {
            for (const std::string &o : c.outputs) EXPECT_TRUE(text_of(dir + "/" + o) == "old") << o;
            EXPECT_EQ(folder_names(dir).size(), c.outputs.size()) << "a temporary was left behind";
        };

        ToolRun r = run_ecat(c.args(good, dir));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("exists; give --force to replace it"), std::string::npos) << r.err;
        unchanged();

        std::vector<std::string> forced = c.args(shortened, dir);
        forced.push_back("--force");
        r = run_ecat(forced);
        EXPECT_EQ(r.status, 6);  // a damaged input
        EXPECT_EQ(count_lines(r.err), 1) << r.err;
        // The library warns that labels become floats before the read fails:
        // the read's own error is the reason.
        EXPECT_NE(r.err.find("(EcatReadVolime_S16 : Error reading"), std::string::npos) << r.err;
        unchanged();

        forced = c.args(good, dir);
        forced.push_back("--force");
        r = run_ecat(forced);
        EXPECT_EQ(r.status, 0) << r.err;
        for (const std::string &o : c.outputs) EXPECT_FALSE(text_of(dir + "/" + o) == "old") << o;
        EXPECT_EQ(folder_names(dir).size(), c.outputs.size());
    }
}

// A directory of matrices that make no volume (plane 0, as some writers
// number them) is a failure with the reason, and writes nothing.
TEST(EcatOutputs, SourceWithoutVolumesIsAnError) {
    ecatio_test::TempDir tmp;
    const std::string image = tmp.file("plane0.v");
    write_image_fixture(image, 4, 3, 2, {1});
    auto bytes = ecatio_test::read_bytes(image);
    const int matnum = mat_numcod(1, 0, 1, 0, 0);  // plane 0 of gate 1: no volume starts there
    for (int b = 0; b < 4; ++b) bytes[512 + 16 + b] = static_cast<unsigned char>(matnum >> (24 - 8 * b));
    ecatio_test::write_bytes(image, bytes);

    for (const Command &c : commands()) {
        SCOPED_TRACE(c.name);
        if (!c.built) continue;
        const std::string dir = tmp.file(std::string("dir-") + c.name);
        ecatio_test::run_command("mkdir " + shell_quote(dir));
        const ToolRun r = run_ecat(c.args(image, dir));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(count_lines(r.err), 1) << r.err;
        EXPECT_NE(r.err.find("holds no volume: 1 matrix, none with plane 1"), std::string::npos) << r.err;
        EXPECT_TRUE(folder_names(dir).empty());
    }
}
