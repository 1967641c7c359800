// Names of the processing steps recorded in an image subheader's
// processing_code, one per bit.
#pragma once

#include "common/owned.h"

namespace ecatio {

// Entry i names bit i; bits 12 to 15 have no name.
extern const char *const applied_proc[16];

// "Name " for every bit 0..15 set in code, in ascending bit order, in a new
// calloc'ed string; null when code is 0 or negative (or on allocation failure).
CPtr<char> processing_names(int code);

}  // namespace ecatio
