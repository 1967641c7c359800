// EcatOpen, then every volume as 16-bit and as float, then EcatClose.
#include "fuzz_input.h"
#include "hardening/drivers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const ecatio_fuzz::InputFile input("input.v");
    if (input.store(data, size)) ecatio_drivers::exercise_image_file(input.path());
    return 0;
}
