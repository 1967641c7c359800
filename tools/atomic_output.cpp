#include "atomic_output.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli.h"
#include "exit_codes.h"
#include "library_messages.h"

namespace ecat_tool {

namespace {

// Temporaries in progress, in storage a signal handler can read.
constexpr int max_temporaries = 8;
char temporaries[max_temporaries][4096];
volatile std::sig_atomic_t in_use[max_temporaries];

std::string kept_suffix(const std::string &path) {
    // extension_of() would give only "gz" here, and the temporary would lose the ".nii" part.
    if (ends_with(path, ".nii.gz")) return ".nii.gz";
    const std::string ext = extension_of(path);
    return ext.empty() ? "" : "." + ext;
}

}  // namespace

AtomicOutput::AtomicOutput(std::string final_path) : final_(std::move(final_path)) {
    const std::size_t slash = final_.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "" : final_.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? final_ : final_.substr(slash + 1);
    const std::string suffix = kept_suffix(base);
    std::string name = dir + "." + base.substr(0, base.size() - suffix.size()) + ".XXXXXX" + suffix;
    // An interrupt between creating the temporary and noting it down would
    // leave it behind: the signals that remove temporaries wait until then.
    sigset_t interrupts, before;
    sigemptyset(&interrupts);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&interrupts, sig);
    pthread_sigmask(SIG_BLOCK, &interrupts, &before);
    const int fd = mkstemps(name.data(), static_cast<int>(suffix.size()));
    if (fd < 0) {
        const int e = errno;
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        throw ToolError("cannot create '" + final_ + "': " + std::strerror(e), exit_cannot_open);
    }
    // mkstemps makes the file private; the result gets what a plain create gives.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    close(fd);
    temp_ = name;
    for (int i = 0; i < max_temporaries; ++i)
        if (!in_use[i] && temp_.size() < sizeof temporaries[i]) {
            std::memcpy(temporaries[i], temp_.c_str(), temp_.size() + 1);
            in_use[i] = 1;
            slot_ = i;
            break;
        }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    name_in_reasons(final_, temp_);
}

AtomicOutput::~AtomicOutput() {
    if (!committed_) std::remove(temp_.c_str());
    if (slot_ >= 0) in_use[slot_] = 0;
}

void AtomicOutput::commit() {
    if (std::rename(temp_.c_str(), final_.c_str()) != 0)
        throw ToolError("cannot put '" + final_ + "' in place: " + std::strerror(errno));
    committed_ = true;
    if (slot_ >= 0) in_use[slot_] = 0;
}

void commit_together(AtomicOutput &first, AtomicOutput &second) {
    // The earlier first file is kept under a second name until the pair is
    // in place; where the file system has no hard links it cannot be kept,
    // and the pair is put in place one file after the other.
    const std::string kept = first.temp_ + ".earlier";
    struct stat st;
    const bool earlier = lstat(first.final_.c_str(), &st) == 0;
    const bool backed_up = earlier && link(first.final_.c_str(), kept.c_str()) == 0;
    try {
        first.commit();
    } catch (const ToolError &) {
        if (backed_up) std::remove(kept.c_str());
        throw;
    }
    try {
        second.commit();
    } catch (const ToolError &) {
        const int saved = errno;
        if (backed_up)
            std::rename(kept.c_str(), first.final_.c_str());
        else if (!earlier)
            std::remove(first.final_.c_str());
        errno = saved;
        throw;
    }
    if (backed_up) std::remove(kept.c_str());
}

void refuse_existing(const std::vector<std::string> &outputs, bool force) {
    if (force) return;
    for (const std::string &p : outputs) {
        struct stat st;
        // lstat does not follow links, so a dangling symbolic link also counts as existing.
        if (lstat(p.c_str(), &st) == 0) throw ToolError("'" + p + "' exists; give --force to replace it");
    }
}

void remove_temporary_outputs() noexcept {
    for (int i = 0; i < max_temporaries; ++i)
        if (in_use[i]) {
            unlink(temporaries[i]);
            in_use[i] = 0;
        }
}

}  // namespace ecat_tool
