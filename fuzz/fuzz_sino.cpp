// EcatSinoOpen, then every segment of every matrix as 16-bit and as float,
// then EcatSinoClose.
#include "fuzz_input.h"
#include "hardening/drivers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const ecatio_fuzz::InputFile input("input.s");
    if (input.store(data, size)) ecatio_drivers::exercise_sino_file(input.path());
    return 0;
}
