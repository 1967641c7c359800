// Matrix numbers and the byte-order helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ecatio.h"
#include "matrix/matrix_number.h"

// Given in both forms because the hex shows the fields: 0x01000000 + 0x00010000 + 1 = 16842753.
TEST(MatrixNumbers, FirstVolumeMatrixIsTheDocumentedNumber) {
    EXPECT_EQ(mat_numcod(1, 1, 1, 0, 0), 16842753);
    EXPECT_EQ(mat_numcod(1, 1, 1, 0, 0), 0x01010001);
}

TEST(MatrixNumbers, DecodeInvertsEncodeOverTheFullRanges) {
    // The largest values, 511, 1023, 63, 7 and 15, need 9, 10, 6, 3 and 4 bits, which together use
    // all 32. Planes 255 and 256 and data 3 and 4 sit on either side of the point where one more
    // bit is needed.
    const ecat_matrix_address cases[] = {
        {1, 1, 1, 0, 0},    {511, 1, 1, 0, 0}, {1, 255, 1, 0, 0}, {1, 256, 1, 0, 0},
        {3, 1023, 2, 1, 0}, {1, 1, 63, 0, 0},  {1, 1, 1, 3, 0},   {1, 1, 1, 4, 0},
        {2, 300, 5, 7, 15}, {9, 47, 1, 0, 7},  {0, 0, 0, 0, 0},   {511, 1023, 63, 7, 15},
    };
    for (const ecat_matrix_address &a : cases) {
        int m = mat_numcod(a.frame, a.plane, a.gate, a.data, a.bed);
        ecat_matrix_address back;
        // Filling with 0xFF means a field that mat_numdoc leaves unset cannot pass as a correct
        // zero.
        std::memset(&back, 0xFF, sizeof back);
        ASSERT_EQ(mat_numdoc(m, &back), 0);
        EXPECT_EQ(back.frame, a.frame) << m;
        EXPECT_EQ(back.plane, a.plane) << m;
        EXPECT_EQ(back.gate, a.gate) << m;
        EXPECT_EQ(back.data, a.data) << m;
        EXPECT_EQ(back.bed, a.bed) << m;
    }
    // Distinct addresses, distinct numbers: plane 256 must not fold onto plane 0.
    EXPECT_NE(mat_numcod(1, 256, 1, 0, 0), mat_numcod(1, 0, 1, 0, 0));
    // Data type 4 needs a third bit. If only two were kept, it would become 0.
    EXPECT_NE(mat_numcod(1, 1, 1, 4, 0), mat_numcod(1, 1, 1, 0, 0));
}

TEST(MatrixNumbers, Ecat6NumbersAreReencoded) {
    // ECAT 6: frame in bits 0-11, bed 12-15, plane 16-23, gate 24-29, data 30-31.
    auto ecat6 = [](unsigned frame, unsigned plane, unsigned gate, unsigned data, unsigned bed) {
        // Built in unsigned arithmetic because data 2 or 3 shifted by 30 reaches the top bit.
        // Frame 3, plane 17, gate 1, bed 2 gives 0x01112003.
        return static_cast<int>(frame | (bed << 12) | (plane << 16) | (gate << 24) | (data << 30));
    };
    EXPECT_EQ(ecatio::ecat6_matnum_to_ecat7(ecat6(3, 17, 1, 0, 2)), mat_numcod(3, 17, 1, 0, 2));
    EXPECT_EQ(ecatio::ecat6_matnum_to_ecat7(ecat6(1, 255, 63, 3, 15)), mat_numcod(1, 255, 63, 3, 15));
}

TEST(ByteOrder, BufferValuesAreBigEndianAndAdvance) {
    unsigned char buf[12] = {0};
    int pos = 0;
    bufWrite_s(static_cast<short>(-2), buf, &pos);
    // The float starts at offset 2, so the helpers must cope with a position that is not a
    // multiple of 4.
    bufWrite_f(1.0f, buf, &pos);
    bufWrite_s(0x1234, buf, &pos);
    EXPECT_EQ(pos, 8);
    const unsigned char want[8] = {0xFF, 0xFE, 0x3F, 0x80, 0x00, 0x00, 0x12, 0x34};
    EXPECT_EQ(std::memcmp(buf, want, 8), 0);
    pos = 0;
    short s = 0;
    float f = 0;
    bufRead_s(&s, buf, &pos);
    bufRead_f(&f, buf, &pos);
    EXPECT_EQ(s, -2);
    EXPECT_EQ(f, 1.0f);
    // Only the first short and the float are read back: 2 + 4 = 6.
    EXPECT_EQ(pos, 6);
}

TEST(ByteOrder, FileDataToHostByType) {
    // Two blocks of 512 bytes: the second argument of file_data_to_host counts blocks.
    std::vector<unsigned char> b(1024, 0);
    // 16-bit big-endian, 16-bit little-endian, 32-bit float, 32-bit int, VAX float.
    b[0] = 0x01;
    b[1] = 0x02;  // type 6 -> 0x0102; type 2 -> 0x0201
    b[1020] = 0x3F;
    b[1021] = 0x80;
    b[1022] = 0;
    b[1023] = 0;  // type 5 -> 1.0 in the last value

    // The conversion works in place, so each type starts from a fresh copy of b.
    std::vector<unsigned char> t = b;
    ASSERT_EQ(file_data_to_host(t.data(), 2, 6), 0);
    short s;
    std::memcpy(&s, t.data(), 2);
    EXPECT_EQ(s, 0x0102);
    ASSERT_EQ(file_data_to_host(t.data(), 2, 6), 0);
    EXPECT_EQ(t, b) << "16-bit conversion is its own inverse";

    t = b;
    ASSERT_EQ(file_data_to_host(t.data(), 2, 2), 0);
    std::memcpy(&s, t.data(), 2);
    EXPECT_EQ(s, 0x0201);

    t = b;
    ASSERT_EQ(file_data_to_host(t.data(), 2, 5), 0);
    float f;
    // The value sits in the last four bytes of the second block, so stopping after one block would
    // be noticed.
    std::memcpy(&f, t.data() + 1020, 4);
    EXPECT_EQ(f, 1.0f);

    t = b;
    ASSERT_EQ(file_data_to_host(t.data(), 2, 7), 0);
    int i;
    std::memcpy(&i, t.data() + 1020, 4);
    // The same four bytes as for the float, now taken as an integer.
    EXPECT_EQ(i, 0x3F800000);

    t.assign(512, 0);
    t[0] = 0x80;
    // VAX stores the 16-bit word 0x4080 low byte first. Its exponent is 129, less 128 is 1, and
    // the fraction is 0.5, so the value is 0.5 * 2 = 1.0.
    t[1] = 0x40;  // VAX 1.0
    ASSERT_EQ(file_data_to_host(t.data(), 1, 4), 0);
    std::memcpy(&f, t.data(), 4);
    EXPECT_EQ(f, 1.0f);

    EXPECT_NE(file_data_to_host(t.data(), 1, 0), 0);
    EXPECT_NE(file_data_to_host(t.data(), 1, 8), 0);
    EXPECT_NE(file_data_to_host(t.data(), -1, 6), 0);
    // Zero blocks is valid and leaves nothing to convert, unlike the negative count above.
    EXPECT_EQ(file_data_to_host(t.data(), 0, 6), 0);
}
