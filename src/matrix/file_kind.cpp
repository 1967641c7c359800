/*
 * Tells the two formats apart by the bytes of block 1 and decodes either into the same main header
 * record. The kind found by kind_of_main_block selects the layout in present_main_header. For ECAT
 * 6 the scan start is then computed from six separate date words.
 */
#include "matrix/file_kind.h"

#include <cstdint>
#include <cstring>

#include "common/byte_order.h"
#include "common/ecat_version_probe.h"
#include "matrix/header_layout.h"

namespace ecatio {

namespace {

// Comparisons leave out the terminating null, so only these seven characters must match and
// whatever follows them is ignored.
constexpr char kEcat7Magic[] = "MATRIX7";

// Days from 1970-01-01 to a civil date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
    // January and February count as the end of the previous year, which puts the leap day last.
    y -= m <= 2;
    std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    std::int64_t yoe = y - era * 400;
    std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468
    // gives 0.
    return era * 146097 + doe - 719468;
}

}  // namespace

FileKind kind_of_main_block(const unsigned char *block1) {
    if (std::memcmp(block1, kEcat7Magic, sizeof kEcat7Magic - 1) == 0) return FileKind::Ecat7;
    if (is_ecat6_version(static_cast<std::int16_t>(load_le16(block1 + 48)))) return FileKind::Ecat6;
    return FileKind::NotEcat;
}

bool is_ecat6_header(const ecat_main_header *mh) {
    if (std::memcmp(mh->magic_number, kEcat7Magic, sizeof kEcat7Magic - 1) == 0) return false;
    return mh->magic_number[0] == '\0' && is_ecat6_version(mh->sw_version);
}

unsigned int ecat6_scan_start(int day, int month, int year, int hour, int minute, int second) {
    // Two-digit years belong to the 1900s: 97 becomes 1997.
    if (year >= 0 && year < 100) year += 1900;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        second < 0 || second > 60)
        return 0;
    std::int64_t t = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    // The result must fit 32 unsigned bits; times before 1970 give 0 as well.
    if (t < 0 || t > 0xFFFFFFFFll) return 0;
    return static_cast<unsigned int>(t);
}

void present_main_header(FileKind kind, const unsigned char *block1, ecat_main_header *mh) {
    std::memset(mh, 0, sizeof *mh);
    if (kind == FileKind::Ecat7) {
        decode_header(main_header_layout(), block1, mh);
        return;
    }
    decode_header(ecat6_main_header_layout(), block1, mh);
    int date[6];
    // Day, month, year, hour, minute and second are consecutive 16-bit words, so the year (i = 2)
    // is at byte 70.
    for (int i = 0; i < 6; ++i) date[i] = static_cast<std::int16_t>(load_le16(block1 + 66 + 2 * i));
    mh->scan_start_time = ecat6_scan_start(date[0], date[1], date[2], date[3], date[4], date[5]);
}

void present_ecat6_image_subheader(const unsigned char *block, ecat_image_subheader *sh) {
    std::memset(sh, 0, sizeof *sh);
    decode_header(ecat6_image_subheader_layout(), block, sh);
    sh->z_dimension = 1;
}

}  // namespace ecatio
