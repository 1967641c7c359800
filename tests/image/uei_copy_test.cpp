// EcatUeiCopy: what a derived record inherits.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "image/image_fixture.h"
#include "support/test_support.h"

using namespace image_fixture;
using ecatio_test::capture_stdout;

namespace {

// A read-style record built by hand: everything the copy looks at is set.
uei *sample_record(int t) {
    // calloc leaves each field not set below at zero or null, so a record made with t = 0 keeps
    // its five array pointers null.
    uei *u = static_cast<uei *>(std::calloc(1, sizeof(uei)));
    u->fname = strdup("source.v");
    std::strcpy(u->mode, "r");
    u->size = {4, 5, 6, t};
    u->voxelsize = {2.0f, 2.5f, 3.0f, 1.0f};
    u->gated = 1;
    u->type = 7;
    std::strcpy(u->source_fname, "source.v");
    std::strcpy(u->radiopharmaceutical, "FDG");
    u->isotope_halflife = 6586.2f;
    u->calibration_factor = 3.5f;
    std::strcpy(u->unit, "Bq/cc");
    u->calibrated = 1;
    u->proc_code = 3;
    u->proc_names = strdup("Norm Atten_Meas ");
    std::strcpy(u->data_kind, "IMAGE");
    u->scan_start_time = 42;
    // Zero volumes must skip the allocations, since calloc of zero elements may still return a
    // non-null pointer.
    if (t > 0) {
        u->scale = static_cast<float *>(std::calloc(t, sizeof(float)));
        u->time.start = static_cast<int *>(std::calloc(t, sizeof(int)));
        u->time.duration = static_cast<int *>(std::calloc(t, sizeof(int)));
        u->rawlist = static_cast<int *>(std::calloc(t, sizeof(int)));
        u->sortlist = static_cast<int *>(std::calloc(t, sizeof(int)));
        // The arrays follow different patterns so that a copy which swaps two of them shows. For t
        // = 3 the scales are 0.5, 1.0, 1.5, the starts 0, 100, 200, rawlist is 3, 2, 1 and
        // sortlist 2, 1, 0.
        for (int i = 0; i < t; ++i) {
            u->scale[i] = 0.5f * (i + 1);
            u->time.start[i] = 100 * i;
            u->time.duration[i] = 10 + i;
            u->rawlist[i] = t - i;
            u->sortlist[i] = t - 1 - i;
        }
    }
    return u;
}

// Deleter that closes the record and swallows what EcatClose prints. Flushing first keeps text
// already buffered out of the capture. GoogleTest allows one stdout capture at a time, so a Record
// must not go out of scope while another such capture is running.
struct Released {
    void operator()(uei *u) const {
        std::fflush(stdout);
        testing::internal::CaptureStdout();
        EcatClose(u);
        testing::internal::GetCapturedStdout();
    }
};
using Record = std::unique_ptr<uei, Released>;

// Sets the name and mode only, so anything else found in the record after a copy came from the
// source.
Record blank_write_record() {
    uei *u = static_cast<uei *>(std::calloc(1, sizeof(uei)));
    u->fname = strdup("target.v");
    std::strcpy(u->mode, "r");  // released without touching a file
    return Record(u);
}

TEST(EcatUeiCopy, CopiesTheDescriptionIntoIndependentArrays) {
    Record src(sample_record(3));
    Record dst = blank_write_record();
    int rc = 0;
    std::string out = capture_stdout([&] { rc = EcatUeiCopy(src.get(), dst.get()); });
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(out, "ecat uei copy\n");
    EXPECT_EQ(dst->size.x, 4);
    EXPECT_EQ(dst->size.t, 3);
    EXPECT_EQ(dst->voxelsize.y, 2.5f);
    EXPECT_EQ(dst->gated, 1);
    EXPECT_STREQ(dst->source_fname, "source.v");
    EXPECT_STREQ(dst->radiopharmaceutical, "FDG");
    EXPECT_STREQ(dst->unit, "Bq/cc");
    EXPECT_EQ(dst->calibration_factor, 3.5f);
    EXPECT_EQ(dst->isotope_halflife, 6586.2f);
    EXPECT_EQ(dst->calibrated, 1);
    EXPECT_EQ(dst->proc_code, 3);
    ASSERT_NE(dst->proc_names, nullptr);
    // A different pointer with equal text means the string was duplicated, not shared between the
    // two records.
    EXPECT_NE(dst->proc_names, src->proc_names);
    EXPECT_STREQ(dst->proc_names, "Norm Atten_Meas ");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(dst->scale[i], src->scale[i]);
        EXPECT_EQ(dst->time.start[i], src->time.start[i]);
        EXPECT_EQ(dst->time.duration[i], src->time.duration[i]);
        EXPECT_EQ(dst->rawlist[i], src->rawlist[i]);
        EXPECT_EQ(dst->sortlist[i], src->sortlist[i]);
    }
    // Writes through the destination and reads the source back: scale[0] must still be 0.5 * (0 +
    // 1) = 0.5 and rawlist[1] must still be 3 - 1 = 2.
    dst->scale[0] = 99.0f;
    dst->rawlist[1] = 99;
    EXPECT_EQ(src->scale[0], 0.5f);
    EXPECT_EQ(src->rawlist[1], 2);
    // The destination keeps what names and opens it.
    EXPECT_STREQ(dst->fname, "target.v");
    // The source holds type 7, "IMAGE" and 42 here, so the zero and empty values show that these
    // fields are not copied.
    EXPECT_EQ(dst->type, 0);
    EXPECT_STREQ(dst->data_kind, "");
    EXPECT_EQ(dst->scan_start_time, 0);

    // A second copy replaces the arrays it made first (the sanitizer build
    // catches a leak here).
    capture_stdout([&] { EcatUeiCopy(src.get(), dst.get()); });
    // The 99 stored above is gone, because the second copy took the source's 0.5 again.
    EXPECT_EQ(dst->scale[0], 0.5f);
}

TEST(EcatUeiCopy, EmptyAndUnprocessedSources) {
    Record src(sample_record(0));
    // proc_names keeps its text while the code is cleared. The null expected in the destination
    // shows that the code, not the string, decides whether the names are copied.
    src->proc_code = 0;
    Record dst = blank_write_record();
    capture_stdout([&] { EXPECT_EQ(EcatUeiCopy(src.get(), dst.get()), 1); });
    EXPECT_EQ(dst->size.t, 0);
    EXPECT_EQ(dst->rawlist, nullptr);
    EXPECT_EQ(dst->sortlist, nullptr);
    EXPECT_EQ(dst->scale, nullptr);
    EXPECT_EQ(dst->proc_code, 0);
    EXPECT_EQ(dst->proc_names, nullptr);
}

TEST(EcatUeiCopy, LongTextIsCutToItsField) {
    Record src(sample_record(1));
    std::memset(src->source_fname, 'a', sizeof src->source_fname);  // no terminator at all
    std::memset(src->radiopharmaceutical, 'b', sizeof src->radiopharmaceutical);
    std::memset(src->unit, 'c', sizeof src->unit);
    Record dst = blank_write_record();
    capture_stdout([&] { EcatUeiCopy(src.get(), dst.get()); });
    // std::string stops at the first zero byte, so a length of 199 proves both the cut and the
    // terminator after it.
    EXPECT_EQ(std::string(dst->source_fname), std::string(199, 'a'));
    EXPECT_EQ(std::string(dst->radiopharmaceutical), std::string(199, 'b'));
    EXPECT_EQ(std::string(dst->unit), std::string(127, 'c'));
}

}  // namespace
