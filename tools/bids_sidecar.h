// The JSON sidecar of a converted PET image: frame times always, and with
// BIDS every PET field the ECAT headers hold, in BIDS units.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ecatio.h"
#include "file_survey.h"

namespace ecat_tool {

using Json = nlohmann::ordered_json;

// FrameTimesStart, FrameDuration (s), the unit of the converted values and
// the main header's calibration factor (DoseCalibrationFactor), as the plain
// conversion writes them. not_labels reads a label map as an image (see
// calibration.h); make the sidecar before the first float read.
Json plain_sidecar(const FileSurvey &s, const uei &u, bool not_labels = false);

// The BIDS PET sidecar from the headers; subheaders as volume_subheaders()
// gives them.
Json bids_sidecar(const FileSurvey &s, const uei &u, const std::vector<std::optional<ecat_image_subheader>> &subheaders,
                  bool not_labels = false);

// Merges the user's fields over the sidecar: KEY=VALUE pairs (VALUE as JSON
// when it reads as JSON, else as text) after the objects of meta files, so
// the command line has the last word. Throws ToolError for a malformed one.
void merge_meta(Json &sidecar, const std::vector<std::string> &files, const std::vector<std::string> &pairs);

// The fields the BIDS validator requires of a PET sidecar that this one
// lacks, in the order the BIDS PET standard lists them.
std::vector<std::string> missing_bids_fields(const Json &sidecar);

}  // namespace ecat_tool
