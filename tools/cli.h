// What every subcommand of `ecat` shares: its arguments, its failures and
// its progress line.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace ecat_tool {

// A failure of a subcommand: main() prints it as one line on stderr.
// Usage faults exit with 2, everything else with 1 or the more precise
// status of exit_codes.h that the thrower names.
class ToolError : public std::runtime_error {
  public:
    explicit ToolError(const std::string &what, int status = 1) : std::runtime_error(what), status_(status) {}
    int status() const { return status_; }

  private:
    int status_;
};

[[noreturn]] void usage_error(const std::string &what);

// Command-line arguments of one subcommand: options with a value
// ("--frame 2", "--frame=2", "-o out.png"), flags ("--json") and positionals.
class Args {
  public:
    // valued: options that take a value; flags: options that do not.
    Args(const std::vector<std::string> &argv, const std::vector<std::string> &valued,
         const std::vector<std::string> &flags);

    bool has(const std::string &name) const;
    // Every value of a repeatable option, in the order given.
    std::vector<std::string> values(const std::string &name) const;
    // The value of an option, or fallback when it is absent.
    std::string value(const std::string &name, const std::string &fallback = "") const;
    // An integer option within [lo, hi].
    int int_value(const std::string &name, int fallback, int lo, int hi) const;
    const std::vector<std::string> &positional() const { return positional_; }
    // Exactly n positionals, or a usage error naming them.
    void expect_positionals(std::size_t n, const char *names) const;

  private:
    std::vector<std::pair<std::string, std::string>> options_;
    std::vector<std::string> positional_;
};

// The name with its last extension, or "" when it has none ("a.nii.gz" -> "gz").
std::string extension_of(const std::string &path);
bool ends_with(const std::string &s, const std::string &tail);

// True when both names lead to one existing file.
bool same_file(const std::string &a, const std::string &b);

// "k/n" on standard error while the work goes on, only when standard error is
// a terminal; the line is cleared when the work ends.
class Progress {
  public:
    Progress(std::string label, long total);
    ~Progress();
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;
    void step(long done);

  private:
    std::string label_;
    long total_;
    bool shown_;
};

}  // namespace ecat_tool
