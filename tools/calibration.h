// The one rule for the unit of converted values, shared by every output that
// states one (to-nifti's values and sidecars, info, view's colour bar).
//
// The reader gives stored value times scale. A file whose main header says
// it is calibrated (units code 1) holds Bq/cc already; its factor is the one
// the scanner applied and is not applied again. A file of ECAT counts (code
// 0) with a factor other than 0 or 1 is calibrated on output: values times
// the factor, in Bq/cc. A factor of 0 or 1 calibrates nothing, and other
// codes say nothing we can convert: their values stay as read. A label map
// (every matrix scaled by exactly 1.0) keeps its stored numbers, unless the
// caller asks for it to be read as an image.
#pragma once

#include <cstddef>
#include <string>

#include "ecatio.h"

namespace ecat_tool {

struct Calibration {
    std::string unit;         // "Bq/cc", "ECAT counts/sec", "Labels" or "Unknown"
    double multiplier = 1.0;  // applied to the reader's values on output
    float factor = 0.0f;      // the main header's ecat_calibration_factor
    // BIDS knows Bq/mL; anything else is arbitrary to it.
    std::string bids_unit() const { return unit == "Bq/cc" ? "Bq/mL" : "arbitrary"; }
    // How the values relate to the stored ones, for people.
    std::string explained() const;
};

Calibration calibration_rule(int calibration_units, float factor, bool labels);

// The rule for an open image; not_labels reads a label map as an image.
// Call it before the first float read, which renames a label map's unit.
Calibration output_calibration(const ecat_main_header &mh, const uei &u, bool not_labels);

// Multiplies n values by c.multiplier (nothing when it is 1).
void calibrate(const Calibration &c, float *values, std::size_t n);

}  // namespace ecat_tool
