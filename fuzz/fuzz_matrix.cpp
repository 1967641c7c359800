// matrix_open, then every subheader reader and every toolbox reader over the
// directory.
#include "fuzz_input.h"
#include "hardening/drivers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const ecatio_fuzz::InputFile input("input.v");
    if (input.store(data, size)) ecatio_drivers::exercise_matrix_file(input.path(), size);
    return 0;
}
