// Creating files, entering matrices and reading the directory back.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "ecatio.h"
#include "matrix_fixtures.h"
#include "support/test_support.h"

using ecatio_test::TempDir;
using namespace matrix_fixtures;

TEST(MatrixFile, CreateEnterReopenFindsEveryMatrix) {
    TempDir dir;
    std::string path = dir.file("vol.v");
    ecat_main_header mh = volume_main_header();
    ecat_matrix_file *mf = matrix_create(path.c_str(), 2, &mh);
    ASSERT_NE(mf, nullptr);
    EXPECT_EQ(std::string(mf->mhptr->magic_number, 9), "MATRIX72v");

    ecat_image_subheader sh;
    std::memset(&sh, 0, sizeof sh);
    sh.data_type = 6;
    sh.x_dimension = 4;
    sh.scale_factor = 0.5f;
    std::vector<int> strt;
    for (int frame = 1; frame <= 2; ++frame) {
        int matnum = mat_numcod(frame, 1, 1, 0, 0);
        int s = mat_enter(mf->fptr, mf->mhptr, matnum, 3);
        ASSERT_GT(s, 2);
        strt.push_back(s);
        ecat_dir_entry e{matnum, s, s + 3, 1};
        ASSERT_EQ(insert_mdir(e, mf->dirlist), 0);
        sh.frame_start_time = frame * 1000;
        ASSERT_EQ(mat_write_image_subheader(mf->fptr, mf->mhptr, s, &sh), 0);
    }
    EXPECT_EQ(strt[1], strt[0] + 4);
    ASSERT_EQ(mh_update(mf), 0);
    EXPECT_EQ(mf->mhptr->num_frames, 2);
    EXPECT_EQ(mf->mhptr->num_gates, 0);  // gate 1 only: still ungated
    ASSERT_EQ(matrix_close(mf), 0);

    mf = matrix_open(path.c_str(), 1, 0);
    ASSERT_NE(mf, nullptr);
    EXPECT_EQ(mf->dirlist->nmats, 2);
    EXPECT_EQ(mf->mhptr->num_frames, 2);
    EXPECT_EQ(mf->mhptr->sw_version, 72);
    ecat_dir_entry e;
    ASSERT_EQ(matrix_find(mf, mat_numcod(2, 1, 1, 0, 0), &e), 0);
    EXPECT_EQ(e.strtblk, strt[1]);
    EXPECT_EQ(e.endblk, strt[1] + 3);
    EXPECT_EQ(e.matstat, 1);
    EXPECT_EQ(matrix_find(mf, mat_numcod(3, 1, 1, 0, 0), &e), -1);
    ecat_image_subheader back;
    ASSERT_EQ(mat_read_image_subheader(mf->fptr, mf->mhptr, strt[1], &back), 0);
    EXPECT_EQ(back.frame_start_time, 2000);
    EXPECT_EQ(back.scale_factor, 0.5f);
    EXPECT_EQ(back.x_dimension, 4);
    matrix_close(mf);
}
