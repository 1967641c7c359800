// Each fuzz input becomes a file, since every reader takes a file name. One
// file per process, in a directory of its own that goes away at exit.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace ecatio_fuzz {

class InputFile {
  public:
    explicit InputFile(const char *name) {
        const char *tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ecatio-fuzz-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        dir_ = tmpl;
        path_ = dir_ + "/" + name;
    }
    ~InputFile() {
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }

    // False when the input could not be stored (then there is nothing to run).
    bool store(const std::uint8_t *data, std::size_t size) const {
        std::FILE *f = std::fopen(path_.c_str(), "wb");
        if (f == nullptr) return false;
        bool ok = std::fwrite(data, 1, size, f) == size;
        return std::fclose(f) == 0 && ok;
    }
    const char *path() const { return path_.c_str(); }

  private:
    std::string dir_;
    std::string path_;
};

}  // namespace ecatio_fuzz
