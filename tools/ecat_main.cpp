// `ecat`: everyday work with ECAT files from the shell.
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "cli.h"
#include "commands.h"
#include "ecatio.h"
#include "exit_codes.h"
#include "library_messages.h"

using namespace ecat_tool;

namespace {

// Hands the command line to the subcommand named by its first argument. This one table drives the
// command list, 'ecat help COMMAND' and the dispatch in main, so a new row makes a command appear
// in all three. Commands report failure by throwing, and main alone turns exceptions into a
// message on stderr and an exit status.
const Command commands[] = {
    {"info", "describe a file: headers, directory, volumes or sinogram geometry", info_help, run_info},
    {"view", "write a quick-look PNG of a volume or a sinogram segment", view_help, run_view},
    {"copy", "copy an image file volume by volume, a sinogram segment by segment", copy_help, run_copy},
    {"to-nifti", "convert image volumes to a 4D NIfTI-1 file with a JSON sidecar", to_nifti_help, run_to_nifti},
    {"bids", "convert an archive of ECAT files into one BIDS dataset", bids_help, run_bids},
};

// The stream is a parameter because the same text is an answer on stdout when asked for, and an
// error on stderr when no command was given.
void print_overview(std::FILE *out) {
    std::fprintf(out,
                 "usage: ecat COMMAND [ARGS]\n"
                 "\n"
                 "Everyday work with ECAT 7 (and ECAT 6 image) PET files.\n"
                 "\n"
                 "commands:\n");
    // Names are padded to 9 characters, one more than 'to-nifti'; a longer name would push its
    // summary out of the column.
    for (const Command &c : commands) std::fprintf(out, "  %-9s %s\n", c.name, c.summary);
    std::fprintf(out,
                 "\n"
                 "'ecat COMMAND --help' describes one command. 'ecat --version' prints the version.\n"
                 "\n"
                 "%s",
                 exit_codes_help());
}

// Looks no further than '--', so a file that is really called '--help' can still be named after
// it.
bool wants_help(const Arguments &args) {
    for (const auto &a : args) {
        if (a == "--") return false;
        if (a == "--help" || a == "-h") return true;
    }
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        print_overview(stderr);
        return exit_usage;
    }
    const std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        // 'ecat help view' prints the same text as 'ecat view --help'; words after the command
        // name are ignored.
        if (argc >= 3) {
            for (const Command &c : commands)
                if (argv[2] == std::string(c.name)) {
                    std::fputs(c.help, stdout);
                    return 0;
                }
            std::fprintf(stderr, "ecat: unknown command '%s' (see 'ecat --help')\n", argv[2]);
            return exit_usage;
        }
        print_overview(stdout);
        return 0;
    }
    if (name == "--version") {
        // The header's version, which the build gave the library too; a
        // library swapped in since says its own.
        if (std::strcmp(EcatLibraryVersion(), ECATIO_VERSION) == 0)
            std::printf("ecat %s\n", ECATIO_VERSION);
        else
            std::printf("ecat %s (libecatio %s)\n", ECATIO_VERSION, EcatLibraryVersion());
        return 0;
    }
    for (const Command &c : commands) {
        if (name != c.name) continue;
        // Comes before the command runs, so that it is in effect from the command's first library
        // call.
        take_library_messages();
        // Drops the program and command names; with argc equal to 2 the range is empty.
        const Arguments args(argv + 2, argv + argc);
        // Decided before the command parses anything, so help is shown even beside arguments it
        // would reject.
        if (wants_help(args)) {
            std::fputs(c.help, stdout);
            return 0;
        }
        try {
            return c.run(args);
        } catch (const ToolError &e) {
            // Flushed first so that output already printed comes before the error when both
            // streams go to the same place.
            std::fflush(stdout);
            if (e.status() == exit_usage)
                std::fprintf(stderr, "ecat %s: %s (see 'ecat %s --help')\n", c.name, e.what(), c.name);
            else
                std::fprintf(stderr, "ecat %s: %s\n", c.name, e.what());
            return e.status();
        } catch (const std::bad_alloc &) {
            // bad_alloc is itself a std::exception, so its handler must stand above the general
            // one to be reached.
            std::fflush(stdout);
            std::fprintf(stderr, "ecat %s: out of memory\n", c.name);
            return exit_failure;
        } catch (const std::exception &e) {
            std::fflush(stdout);
            std::fprintf(stderr, "ecat %s: %s\n", c.name, e.what());
            return exit_failure;
        }
    }
    // Reached only when no row matched, since a matching row returns on every path.
    std::fprintf(stderr, "ecat: unknown command '%s' (see 'ecat --help')\n", name.c_str());
    return exit_usage;
}
