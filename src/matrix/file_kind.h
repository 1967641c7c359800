// Telling ECAT 7 from ECAT 6, on the bytes of block 1 and on a main header
// record already read.
#pragma once

#include "ecatio.h"

namespace ecatio {

enum class FileKind { NotEcat, Ecat6, Ecat7 };

FileKind kind_of_main_block(const unsigned char *block1);

// An ECAT 6 header is presented without a magic number and keeps its own
// sw_version; any record with an ECAT 7 magic is ECAT 7.
bool is_ecat6_header(const ecat_main_header *mh);

// Decode block 1 of either kind into mh (zero-filled first).
void present_main_header(FileKind kind, const unsigned char *block1, ecat_main_header *mh);
void present_ecat6_image_subheader(const unsigned char *block, ecat_image_subheader *sh);

// Seconds since 1970-01-01 UTC of an ECAT 6 date, 0 when it is not a date
// after 1970.
unsigned int ecat6_scan_start(int day, int month, int year, int hour, int minute, int second);

}  // namespace ecatio
