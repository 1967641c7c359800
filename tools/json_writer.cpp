/*
 * Streams JSON to a stdio stream as the calls arrive, keeping only a stack with one flag per open
 * container. Each value or opening bracket first passes through key(), which reads the top flag to
 * place the comma, line break, indentation and name. Beginning a container pushes a flag and
 * ending it pops one, so the caller must pair the calls. The free functions turn strings, floats
 * and milliseconds into text.
 */
#include "json_writer.h"

#include <cmath>
#include <cstdlib>

namespace ecat_tool {

std::string json_quote(const std::string &s) {
    std::string q = "\"";
    // Unsigned, so that bytes from 0x80 up do not turn negative and land in the control-character
    // branch.
    for (unsigned char c : s) {
        switch (c) {
            case '"': q += "\\\""; break;
            case '\\': q += "\\\\"; break;
            case '\n': q += "\\n"; break;
            case '\r': q += "\\r"; break;
            case '\t': q += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    q += buf;
                } else if (c < 0x80) {
                    q += static_cast<char>(c);
                } else {
                    // The two-byte UTF-8 form of U+0080 to U+00FF: 0xe9 becomes 0xc3 0xa9.
                    q += static_cast<char>(0xc0 | (c >> 6));
                    q += static_cast<char>(0x80 | (c & 0x3f));
                }
        }
    }
    return q + "\"";
}

// Tries 6 to 9 digits until the text reads back equal: 16777216 fails at 6 and 7 digits and passes
// at 8.
std::string format_float(double v) {
    char buf[40];
    // Values come from 32-bit floats: 9 digits always read back exactly;
    // fewer suffice for most and read better.
    for (int digits = 6; digits <= 9; ++digits) {
        std::snprintf(buf, sizeof buf, "%.*g", digits, v);
        if (static_cast<float>(std::strtod(buf, nullptr)) == static_cast<float>(v)) break;
    }
    return buf;
}

void JsonWriter::newline() {
    std::fputc('\n', out_);
    for (std::size_t i = 0; i < first_.size(); ++i) std::fputs("  ", out_);
}

// A null name marks an array element or the top-level value; the latter has no container, hence no
// comma or line break.
void JsonWriter::key(const char *k) {
    if (!first_.empty()) {
        if (!first_.back()) std::fputc(',', out_);
        first_.back() = false;
        newline();
    }
    if (k != nullptr) std::fprintf(out_, "%s: ", json_quote(k).c_str());
}

JsonWriter &JsonWriter::begin_object(const char *k) {
    key(k);
    std::fputc('{', out_);
    first_.push_back(true);
    return *this;
}

JsonWriter &JsonWriter::close(char bracket) {
    const bool empty = first_.back();
    // Popped before newline(), so the bracket is indented like its parent; an empty container
    // stays on one line as {} or [].
    first_.pop_back();
    if (!empty) newline();
    std::fputc(bracket, out_);
    return *this;
}

JsonWriter &JsonWriter::end_object() { return close('}'); }

JsonWriter &JsonWriter::begin_array(const char *k) {
    key(k);
    std::fputc('[', out_);
    first_.push_back(true);
    return *this;
}

JsonWriter &JsonWriter::end_array() { return close(']'); }

JsonWriter &JsonWriter::string(const char *k, const std::string &v) {
    key(k);
    std::fputs(json_quote(v).c_str(), out_);
    return *this;
}

JsonWriter &JsonWriter::integer(const char *k, long long v) {
    key(k);
    std::fprintf(out_, "%lld", v);
    return *this;
}

JsonWriter &JsonWriter::number(const char *k, double v) {
    key(k);
    if (std::isfinite(v))
        std::fputs(format_float(v).c_str(), out_);
    else
        std::fputs("null", out_);
    return *this;
}

JsonWriter &JsonWriter::boolean(const char *k, bool v) {
    key(k);
    std::fputs(v ? "true" : "false", out_);
    return *this;
}

JsonWriter &JsonWriter::raw(const char *k, const std::string &text) {
    key(k);
    std::fputs(text.c_str(), out_);
    return *this;
}

JsonWriter &JsonWriter::null(const char *k) {
    key(k);
    std::fputs("null", out_);
    return *this;
}

void JsonWriter::finish() { std::fputc('\n', out_); }

std::string ms_as_seconds(long long ms) {
    const bool negative = ms < 0;
    // Negated as unsigned, because the smallest long long has no positive counterpart.
    const unsigned long long m = negative ? 0ull - static_cast<unsigned long long>(ms)
                                          : static_cast<unsigned long long>(ms);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s%llu.%03llu", negative ? "-" : "", m / 1000, m % 1000);
    // 1500 gives "1.500", then "1.5". For 300000 the zeros go only as far as the point, so "300"
    // keeps its own.
    std::string s = buf;
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s;
}

}  // namespace ecat_tool
