// Writes the seed corpus of the fuzz targets into the directory given: small
// valid files of every kind the readers take, written by the library itself.
//   fuzz_make_seeds <directory>
#include <cstdio>
#include <string>

#include "hardening/sample_files.h"

// Builds a few specs, passes them to the sample writers while filling a table of results, then
// walks that table to report failures. The exit status is 2 for a wrong argument count, 1 if a
// file failed and 0 otherwise.
int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    using namespace ecatio_samples;

    ImageSpec frames;
    ImageSpec gates;
    gates.gated = true;
    gates.t = 3;
    ImageSpec one;
    one.x = 3;
    one.y = 2;
    one.z = 1;
    one.t = 1;
    SinoSpec sino16;
    SinoSpec sino_float;
    sino_float.floats = true;
    sino_float.frames = 1;

    // Initialising this array does the writing, in list order, and a failed file doesn't stop the
    // later ones. Each name is used only in the message below, so keep it matching its path.
    struct Seed {
        const char *name;
        bool written;
    } seeds[] = {
        {"frames.v", write_image_file(dir + "/frames.v", frames)},
        {"gates.v", write_image_file(dir + "/gates.v", gates)},
        {"one.v", write_image_file(dir + "/one.v", one)},
        {"multibed.v", write_multibed_file(dir + "/multibed.v", 4, 3, 5, 0.9f, 0.3f)},
        {"planes.v", write_plane_file(dir + "/planes.v", 4, 3, 3)},
        {"sino16.s", write_sino_file(dir + "/sino16.s", sino16)},
        {"sinofloat.s", write_sino_file(dir + "/sinofloat.s", sino_float)},
        {"atten.a", write_atten_file(dir + "/atten.a")},
    };
    int failed = 0;
    for (const Seed &s : seeds) {
        if (!s.written) {
            std::fprintf(stderr, "fuzz_make_seeds: could not write %s/%s\n", dir.c_str(), s.name);
            ++failed;
        }
    }
    // Returning the count itself would make two failures look like the usage error, 2.
    return failed == 0 ? 0 : 1;
}
