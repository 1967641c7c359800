#pragma once

#include <string>

#include "grey_picture.h"

namespace ecat_tool {

// Writes an 8-bit grey PNG; throws ToolError on failure.
void write_png(const std::string &path, const GreyPicture &pic);

}  // namespace ecat_tool
