// Outputs that never destroy anything: each is written under a temporary
// name in its own folder and renamed into place only when it is complete, so
// a failure (or an interrupt) leaves any earlier file as it was and no
// temporary behind.
#pragma once

#include <csignal>
#include <string>
#include <vector>

namespace ecat_tool {

class AtomicOutput {
  public:
    // Reserves the temporary (hidden, same folder, same extension as
    // final_path, which libraries choose their format by); throws ToolError.
    explicit AtomicOutput(std::string final_path);
    ~AtomicOutput();
    AtomicOutput(const AtomicOutput &) = delete;
    AtomicOutput &operator=(const AtomicOutput &) = delete;

    // The name to write to.
    const std::string &path() const { return temp_; }
    const std::string &final_path() const { return final_; }
    // Puts the finished file in place; throws ToolError.
    void commit();

  private:
    friend void commit_together(AtomicOutput &, AtomicOutput &);
    std::string final_, temp_;
    int slot_ = -1;
    bool committed_ = false;
};

// Puts two finished files in place as a pair (a NIfTI file and its sidecar):
// when the second cannot be put in place, the first is taken back, so a
// failure leaves the earlier pair (or, where there was none, no file), never
// a new file beside an old one; throws ToolError.
void commit_together(AtomicOutput &first, AtomicOutput &second);

// Refuses outputs that exist already unless force is set.
void refuse_existing(const std::vector<std::string> &outputs, bool force);

// Removes every temporary not yet renamed; safe in a signal handler.
void remove_temporary_outputs() noexcept;

// The signals after which the temporaries are removed before the process
// ends as the signal would have ended it.
constexpr int kEndingSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGPIPE,   SIGALRM,
                                  SIGUSR1, SIGUSR2, SIGXFSZ, SIGXCPU, SIGVTALRM, SIGPROF};

}  // namespace ecat_tool
