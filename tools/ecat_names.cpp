/*
 * Turns numeric header codes into words and raw header bytes into C++ strings. The functions share
 * no state. Codes outside the known ones get a fallback text instead of an error, so a damaged
 * header can still be described.
 */
#include "ecat_names.h"

#include <cstring>
#include <ctime>

namespace ecat_tool {

// The code is the index into the table, so the order of the names matters and a new one may only
// go at the end. With 15 names, -1 and 15 both fall back to 'unknown'.
const char *file_type_name(int file_type) {
    static const char *const names[] = {"unknown",        "Sinogram",      "PetImage",       "AttenCor",
                                        "Normalization",  "PolarMap",      "ByteVolume",     "PetVolume",
                                        "ByteProjection", "PetProjection", "ByteImage",      "Short3dSinogram",
                                        "Byte3dSinogram", "Norm3d",        "Float3dSinogram"};
    if (file_type < 0 || file_type >= static_cast<int>(sizeof names / sizeof names[0])) return "unknown";
    return names[file_type];
}

const char *data_type_name(int data_type) {
    switch (data_type) {
        case 1: return "byte";
        case 2: return "16-bit integer, little-endian";
        case 3: return "32-bit integer, little-endian";
        case 4: return "VAX float";
        case 5: return "32-bit float, big-endian";
        case 6: return "16-bit integer, big-endian";
        case 7: return "32-bit integer, big-endian";
        default: return "unknown";
    }
}

std::string calibration_units_name(int calibration_units) {
    switch (calibration_units) {
        case 0: return "ECAT counts/sec";
        case 1: return "Bq/cc";
        case 1001: return "Labels";
        default: return "code " + std::to_string(calibration_units);
    }
}

// A field that fills its whole width has no NUL, so the search is bounded by width: four bytes
// 'PET' plus NUL give 3 characters, 'PETX' gives all 4.
std::string field_text(const char *field, std::size_t width) {
    const void *nul = std::memchr(field, '\0', width);
    const std::size_t n = nul ? static_cast<std::size_t>(static_cast<const char *>(nul) - field) : width;
    return std::string(field, n);
}

std::string latin1_to_utf8(const std::string &bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out += c;
        } else {
            // Two bytes carry the upper 2 and lower 6 bits: 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 |
            // 0x29 = 0xA9, the UTF-8 form of e with an acute accent.
            out += static_cast<char>(0xC0 | (b >> 6));
            out += static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    return out;
}

std::string utc_date(unsigned int seconds) {
    if (seconds == 0) return std::string();
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // The reentrant form writes into the local tm and not into storage shared with other callers.
    if (gmtime_r(&t, &tm) == nullptr) return std::string();
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

}  // namespace ecat_tool
