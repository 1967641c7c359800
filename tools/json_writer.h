// A small streaming JSON writer: objects, arrays, strings, numbers. Commas
// and indentation are its business, so callers only say what comes next.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace ecat_tool {

class JsonWriter {
  public:
    explicit JsonWriter(std::FILE *out) : out_(out) {}

    JsonWriter &begin_object(const char *key = nullptr);
    JsonWriter &end_object();
    JsonWriter &begin_array(const char *key = nullptr);
    JsonWriter &end_array();

    JsonWriter &string(const char *key, const std::string &v);
    JsonWriter &integer(const char *key, long long v);
    // Non-finite values have no JSON form and are written as null.
    JsonWriter &number(const char *key, double v);
    JsonWriter &boolean(const char *key, bool v);
    JsonWriter &null(const char *key);
    // A number already in JSON form.
    JsonWriter &raw(const char *key, const std::string &text);

    // Array elements.
    JsonWriter &string(const std::string &v) { return string(nullptr, v); }
    JsonWriter &integer(long long v) { return integer(nullptr, v); }
    JsonWriter &number(double v) { return number(nullptr, v); }
    JsonWriter &raw(const std::string &text) { return raw(nullptr, text); }

    // Ends the document with a line end.
    void finish();

  private:
    void key(const char *k);
    void newline();
    JsonWriter &close(char bracket);

    std::FILE *out_;
    std::vector<bool> first_;  // per open container: nothing written yet
};

// Text as a JSON string literal. Bytes above 0x7f are taken as Latin-1, the
// encoding of old scanner consoles, so the output stays valid UTF-8.
std::string json_quote(const std::string &s);

// Shortest text that reads back as the same 32-bit float.
std::string format_float(double v);

// Milliseconds as exact decimal seconds: 1500016 -> "1500.016", 300000 -> "300".
std::string ms_as_seconds(long long ms);

}  // namespace ecat_tool
