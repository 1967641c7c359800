// The update paths on a mutated file: open for update, rewrite the first
// matrices, append one, and the same through the volume and sinogram records
// (tests/hardening/update_drivers.h). A file that opened and no longer does,
// or that grew beyond what the writes explain, is a failure like a crash.
#include <cstdio>
#include <cstdlib>

#include "fuzz_input.h"
#include "hardening/update_drivers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const ecatio_fuzz::InputFile input("input.v");
    if (!input.store(data, size)) return 0;
    const std::string broken = ecatio_drivers::exercise_update(input.path());
    if (!broken.empty()) {
        std::fprintf(stderr, "fuzz_update: %s\n", broken.c_str());
        std::abort();
    }
    return 0;
}
