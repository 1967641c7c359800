// Writing block 1.
#pragma once

#include <cstdio>

#include "ecatio.h"

namespace ecatio {

// An empty magic number becomes "MATRIX72" and a letter for the file's kind,
// so that every file written here is recognised as ECAT 7 when reopened.
void fill_default_magic(ecat_main_header *mh);

// Encode mh (with the default magic when its own is empty) into block 1.
bool write_main_header(std::FILE *f, const ecat_main_header *mh);

}  // namespace ecatio
