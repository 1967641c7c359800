// .nii.gz outputs, compressed on several threads: every gzip reader takes
// them and finds the bytes of the .nii output; a failure part way leaves
// nothing behind.
#include "tool_fixtures.h"

#if ECAT_TOOL_HAVE_NIFTI
#include <fcntl.h>
#include <nifti1_io.h>
#include <unistd.h>

#include "cli.h"
#include "nifti_output_gzip.h"
#endif

using namespace ecat_tool_test;

namespace {

std::string q(const std::string &s) { return shell_quote(s); }

// A study of float voxels that compress as a scan's do, only partly: noise
// in a body, zeros around it.
void write_study(const std::string &path, int nx, int ny, int nz, int frames) {
    uei *u = EcatOpen(path.c_str(), "w");
    ASSERT_NE(u, nullptr);
    u->size = {nx, ny, nz, frames};
    u->voxelsize = {2.0f, 2.0f, 3.0f, 1.0f};
    u->rawlist = static_cast<int *>(std::calloc(frames, sizeof(int)));
    u->sortlist = static_cast<int *>(std::calloc(frames, sizeof(int)));
    u->scale = static_cast<float *>(std::calloc(frames, sizeof(float)));
    u->time.start = static_cast<int *>(std::calloc(frames, sizeof(int)));
    u->time.duration = static_cast<int *>(std::calloc(frames, sizeof(int)));
    std::strcpy(u->unit, "ECAT counts/sec");
    u->calibration_factor = 1.0f;
    for (int f = 0; f < frames; ++f) {
        u->rawlist[f] = f + 1;
        u->sortlist[f] = f;
        u->time.start[f] = f * 60000;
        u->time.duration[f] = 60000;
    }
    std::vector<float> data(static_cast<std::size_t>(nx) * ny * nz);
    std::uint32_t h = 12345;
    for (int f = 0; f < frames; ++f) {
        for (std::size_t i = 0; i < data.size(); ++i) {
            h = h * 1664525u + 1013904223u;
            const int x = static_cast<int>(i % nx), y = static_cast<int>(i / nx % ny);
            const bool body = 4 * (x - nx / 2) * (x - nx / 2) + 4 * (y - ny / 2) * (y - ny / 2) < nx * ny;
            data[i] = body ? static_cast<float>(f + 1) * 100.0f + static_cast<float>(h >> 22) * 0.37f : 0.0f;
        }
        ASSERT_EQ(EcatWriteVolume_FLOAT(u, data.data(), f), 1);
    }
    ASSERT_EQ(EcatClose(u), 1);
}

struct Study {
    const char *name;
    int nx, ny, nz, frames;
};

// Every output of the table is compared with the .nii of its study.
const Study studies[] = {
    {"one-frame", 96, 96, 60, 1},    // 2.2 MB: a chunk and a bit
    {"many-frame", 32, 32, 16, 40},  // frames far smaller than a chunk
    {"uneven", 61, 59, 37, 5},       // 2.7 MB, no size a power of two
};

}  // namespace

#if ECAT_TOOL_HAVE_NIFTI

// What the NIfTI library's own reader (zlib underneath) makes of the file:
// "" when its header and voxels are those of the .nii file.
std::string nifti_library_reads(const std::string &gz, const std::string &nii) {
    nifti_image *a = nifti_image_read(gz.c_str(), 1);
    nifti_image *b = nifti_image_read(nii.c_str(), 1);
    std::string why;
    if (a == nullptr || b == nullptr)
        why = "nifti_image_read failed";
    else if (a->nvox != b->nvox || a->nbyper != b->nbyper || a->nt != b->nt)
        why = "other dimensions";
    else if (std::memcmp(a->data, b->data, a->nvox * a->nbyper) != 0)
        why = "other voxels";
    nifti_image_free(a);
    nifti_image_free(b);
    return why;
}

TEST(EcatNiftiGzip, EveryReaderFindsTheNiiBytes) {
    ECATIO_REQUIRE_NIBABEL();
    ecatio_test::TempDir tmp;
    std::vector<std::string> pairs;  // .nii.gz, .nii
    for (const Study &s : studies) {
        const std::string ecat = tmp.file(std::string(s.name) + ".v"), nii = tmp.file(std::string(s.name) + ".nii");
        write_study(ecat, s.nx, s.ny, s.nz, s.frames);
        ASSERT_EQ(run_ecat({"to-nifti", ecat, nii}).status, 0);
        for (const char *threads : {"1", "2", "15"})
            for (const char *level : {"", "1", "12"}) {
                const std::string gz = tmp.file(std::string(s.name) + "-t" + threads + "-l" + level + ".nii.gz");
                std::vector<std::string> args = {"to-nifti", ecat, gz, "--threads", threads};
                if (*level != '\0') args.insert(args.end(), {"--level", level});
                const ToolRun r = run_ecat(args);
                ASSERT_EQ(r.status, 0) << gz << ": " << r.err;
                SCOPED_TRACE(gz);
                int status = 0;
                // gzip checks each member's CRC-32 and length; zlib's gunzip
                // must give the .nii byte for byte.
                ecatio_test::run_command("gzip -t " + q(gz) + " && gunzip -c " + q(gz) + " | cmp -s - " + q(nii),
                                         &status);
                EXPECT_EQ(status, 0);
                EXPECT_EQ(nifti_library_reads(gz, nii), "");
                // Chunks are cut at the same places on any number of threads.
                const std::string one = tmp.file(std::string(s.name) + "-t1-l" + level + ".nii.gz");
                EXPECT_EQ(ecatio_test::read_bytes(gz), ecatio_test::read_bytes(one));
                pairs.push_back(gz);
                pairs.push_back(nii);
            }
    }
    // Python's gzip module and nibabel, for all of them in one run.
    std::string list;
    for (const std::string &p : pairs) list += "'" + p + "',";
    int status = 0;
    const std::string out = ecatio_test::run_python(
        "import gzip, numpy as np, nibabel as nib\n"
        "p = [" +
            list +
            "]\n"
            "for gz, nii in zip(p[::2], p[1::2]):\n"
            "    raw = open(nii, 'rb').read()\n"
            "    assert gzip.open(gz).read() == raw, gz\n"
            "    a, b = nib.load(gz), nib.load(nii)\n"
            "    assert np.array_equal(np.asanyarray(a.dataobj), np.asanyarray(b.dataobj)), gz\n"
            "    assert a.header.binaryblock == b.header.binaryblock, gz\n"
            "print('ok')\n",
        &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "ok\n");
}

TEST(EcatNiftiGzip, ARealFileAsWell) {
    ECAT_TOOL_TINYPET(tinypet);
    ecatio_test::TempDir tmp;
    const std::string nii = tmp.file("tiny.nii"), gz = tmp.file("tiny-gz.nii.gz");
    ASSERT_EQ(run_ecat({"to-nifti", tinypet, nii}).status, 0);
    ASSERT_EQ(run_ecat({"to-nifti", tinypet, gz, "--threads", "15"}).status, 0);
    int status = 0;
    ecatio_test::run_command("gzip -t " + q(gz) + " && gunzip -c " + q(gz) + " | cmp -s - " + q(nii), &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(nifti_library_reads(gz, nii), "");
}

// A disk that fills part way (here a limit on the file size): the tool says
// so, and neither the output nor a temporary is left.
TEST(EcatNiftiGzip, AFullDiskLeavesNoOutput) {
    ecatio_test::TempDir tmp;
    const std::string ecat = tmp.file("big.v"), out_dir = tmp.file("out");
    write_study(ecat, 128, 128, 40, 4);
    ASSERT_EQ(ecatio_test::run_command("mkdir " + q(out_dir) + " && echo ok"), "ok\n");
    for (const char *threads : {"1", "4"}) {
        SCOPED_TRACE(threads);
        int status = 0;
        // 64 kB of file at most; the signal is ignored so that write() fails.
        const std::string err = ecatio_test::run_command("ulimit -f 64; trap '' XFSZ; " + q(ECAT_TOOL_PATH) +
                                                             " to-nifti " + q(ecat) + " " + q(out_dir + "/x.nii.gz") +
                                                             " --threads " + threads + " --level 12 2>&1 >/dev/null",
                                                         &status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_NE(err.find("cannot write to '" + out_dir + "/x.nii.gz'"), std::string::npos) << err;
        EXPECT_TRUE(folder_names(out_dir).empty() || folder_names(out_dir) == std::vector<std::string>{""});
    }
}

namespace {

// A stream into a file, its chunk `fail_at` failing on its thread.
std::string stream_failing_at(std::size_t fail_at, int threads, std::size_t bytes) {
    ecatio_test::TempDir tmp;
    const std::string path = tmp.file("s.gz");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return "no file";
    std::string what;
    try {
        ecat_tool::ParallelGzip gz(fd, "s.gz", {threads, 1}, bytes, [fail_at](std::size_t chunk) {
            if (chunk == fail_at) throw std::runtime_error("the thread broke");
        });
        const std::vector<unsigned char> block(300000, 7);
        for (std::size_t done = 0; done < bytes; done += block.size())
            gz.write(block.data(), std::min(block.size(), bytes - done));
        gz.finish();
        what = "finished";
    } catch (const ecat_tool::ToolError &e) {
        what = e.what();
    }
    ::close(fd);
    return what;
}

}  // namespace

// A compressing thread that fails mid-stream fails the stream (whose file
// the caller then removes, as for any other failure), with any number of
// threads, and never hangs.
TEST(EcatNiftiGzip, AFailingThreadFailsTheStream) {
    const std::size_t chunk = ecat_tool::gzip_chunk_bytes;
    for (int threads : {1, 2, 15}) {
        SCOPED_TRACE(threads);
        for (std::size_t fail_at : {std::size_t{0}, std::size_t{3}, std::size_t{9}})
            EXPECT_EQ(stream_failing_at(fail_at, threads, 10 * chunk - 5), "cannot compress 's.gz': the thread broke");
        EXPECT_EQ(stream_failing_at(10, threads, 10 * chunk - 5), "finished");
    }
}

// Streams of every length around the chunk size, the empty one too, written
// in pieces that straddle the chunks, come back whole.
TEST(EcatNiftiGzip, StreamLengthsAroundAChunk) {
    const std::size_t chunk = ecat_tool::gzip_chunk_bytes;
    ecatio_test::TempDir tmp;
    for (std::size_t length : {std::size_t{0}, std::size_t{1}, chunk - 1, chunk, chunk + 1, 3 * chunk})
        for (int threads : {1, 3}) {
            SCOPED_TRACE(std::to_string(length) + " bytes, " + std::to_string(threads) + " threads");
            std::vector<unsigned char> data(length);
            std::uint32_t h = 7;
            for (unsigned char &b : data) b = static_cast<unsigned char>((h = h * 1664525u + 1013904223u) >> 28);
            const std::string raw = tmp.file("raw"), gz = tmp.file("s.gz");
            ecatio_test::write_bytes(raw, data);
            const int fd = ::open(gz.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ASSERT_GE(fd, 0);
            {
                ecat_tool::ParallelGzip stream(fd, "s.gz", {threads, 1});
                for (std::size_t done = 0; done < length; done += 300001)
                    stream.write(data.data() + done, std::min<std::size_t>(300001, length - done));
                stream.finish();
            }
            ::close(fd);
            int status = 0;
            ecatio_test::run_command("gzip -t " + q(gz) + " && gunzip -c " + q(gz) + " | cmp -s - " + q(raw), &status);
            EXPECT_EQ(status, 0);
        }
}

TEST(EcatNiftiGzip, ThreadsAndLevelAreChecked) {
    ecatio_test::TempDir tmp;
    const std::string ecat = tmp.file("a.v");
    write_image_fixture(ecat, 4, 4, 2, {1});
    for (const char *bad : {"--threads=0", "--level=0", "--level=13", "--threads=x"}) {
        const ToolRun r = run_ecat({"to-nifti", ecat, tmp.file("a.nii.gz"), bad});
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_FALSE(ecatio_test::file_exists(tmp.file("a.nii.gz")));
    }
}

#endif
