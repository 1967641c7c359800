// Words for the codes of ECAT headers, and header text as C++ strings.
#pragma once

#include <cstddef>
#include <string>

namespace ecat_tool {

// "PetVolume" for 7, ... ; "unknown" for codes the format does not define.
const char *file_type_name(int file_type);
// "16-bit integer, big-endian" for 6, ...
const char *data_type_name(int data_type);
// "Bq/cc" for 1, "ECAT counts/sec" for 0, ...
std::string calibration_units_name(int calibration_units);

// A fixed-width header field: up to width bytes, ending at the first NUL.
std::string field_text(const char *field, std::size_t width);
template <std::size_t N>
std::string field_text(const char (&field)[N]) {
    return field_text(field, N);
}
// Header text as UTF-8: its bytes are Latin-1 (the consoles' encoding), so
// a byte above 0x7f becomes the character of that number.
std::string latin1_to_utf8(const std::string &bytes);

// Seconds since 1970 (UTC) as "2010-11-18T23:56:55Z", or "" for 0.
std::string utc_date(unsigned int seconds);

}  // namespace ecat_tool
