// Small builders shared by the matrix layer's tests.
#pragma once

#include <cstring>

#include "ecatio.h"

namespace matrix_fixtures {

inline ecat_main_header volume_main_header() {
    ecat_main_header mh;
    std::memset(&mh, 0, sizeof mh);
    mh.sw_version = 72;
    mh.file_type = 7;
    return mh;
}

}  // namespace matrix_fixtures
