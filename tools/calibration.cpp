/*
 * Decides the unit of converted values and whether they still need multiplying.
 * output_calibration() takes code, factor and label mark from an open image and hands them to
 * calibration_rule(); calibrate() later applies the multiplier found there, and explained() puts
 * it into words.
 */
#include "calibration.h"

#include <cmath>
#include <cstring>

#include "json_writer.h"

namespace ecat_tool {

namespace {

// Negative, zero and non-finite factors are refused, and 1 would change nothing.
bool usable(float factor) { return std::isfinite(factor) && factor > 0.0f && factor != 1.0f; }

}  // namespace

// With a factor of 2.5, code 0 gives Bq/cc and multiplier 2.5, while code 1 gives Bq/cc and leaves
// the multiplier at 1. Labels are tested first and override both.
Calibration calibration_rule(int calibration_units, float factor, bool labels) {
    Calibration c;
    c.factor = factor;
    if (labels) {
        c.unit = "Labels";
    } else if (calibration_units == 1 && std::isfinite(factor) && factor != 0.0f) {
        c.unit = "Bq/cc";  // calibrated by the scanner: stored x scale is Bq/cc
    } else if (calibration_units == 0 && usable(factor)) {
        c.unit = "Bq/cc";
        c.multiplier = factor;
    } else if (calibration_units == 0) {
        c.unit = "ECAT counts/sec";
    } else {
        c.unit = "Unknown";
    }
    return c;
}

Calibration output_calibration(const ecat_main_header &mh, const uei &u, bool not_labels) {
    const bool labels = std::strncmp(u.unit, "Labels", sizeof u.unit) == 0;
    return calibration_rule(mh.calibration_units, mh.ecat_calibration_factor, labels && !not_labels);
}

std::string Calibration::explained() const {
    if (multiplier != 1.0) return "stored x scale x calibration factor " + format_float(multiplier);
    std::string why = unit == "Labels" ? "stored values" : "stored x scale";
    if (std::isfinite(factor) && factor != 0.0f && factor != 1.0f)
        why += std::string("; calibration factor ") + format_float(factor) +
               (unit == "Bq/cc" ? " already applied" : " not applied");
    return why;
}

void calibrate(const Calibration &c, float *values, std::size_t n) {
    if (c.multiplier == 1.0) return;
    for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<float>(values[i] * c.multiplier);
}

}  // namespace ecat_tool
