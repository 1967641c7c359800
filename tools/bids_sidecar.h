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

// FrameTimesStart, FrameDuration (s) and the record's unit, as the plain
// conversion writes them.
Json plain_sidecar(const uei &u);

// The BIDS PET sidecar from the headers; subheaders as volume_subheaders()
// gives them.
Json bids_sidecar(const FileSurvey &s, const uei &u,
                  const std::vector<std::optional<ecat_image_subheader>> &subheaders);

// Merges the user's fields over the sidecar: KEY=VALUE pairs (VALUE as JSON
// when it reads as JSON, else as text) after the objects of meta files, so
// the command line has the last word. Throws ToolError for a malformed one.
void merge_meta(Json &sidecar, const std::vector<std::string> &files, const std::vector<std::string> &pairs);

// The fields the BIDS validator requires of a PET sidecar that this one
// lacks, in the order the BIDS PET standard lists them.
std::vector<std::string> missing_bids_fields(const Json &sidecar);

}  // namespace ecat_tool
