// The exit statuses of `ecat`, one list for every subcommand. `ecat --help`
// and the manual page (docs/ecat.1) print the same list; a script may rely on
// the numbers, so they never change meaning and new ones go at the end.
#pragma once

#include "ecatio.h"

namespace ecat_tool {

enum ExitCode : int {
    exit_ok = 0,
    exit_failure = 1,      // a failure the codes below do not name (an output not written, memory, ...)
    exit_usage = 2,        // the command line is wrong
    exit_partial = 3,      // a command on several files: some succeeded, some failed
    exit_cannot_open = 4,  // a file could not be opened or created (absent, no permission)
    exit_not_ecat = 5,     // an input is not an ECAT 6 or ECAT 7 file
    exit_damaged = 6,      // an input is damaged: cut short, or its headers contradict themselves
    exit_unsupported = 7,  // an input is an ECAT file of a kind the command does not handle
};

// The status for a failure of the library, from its code.
inline int exit_code_for(ecat_error_code code) {
    switch (code) {
        case ECAT_ERROR_OPEN: return exit_cannot_open;
        case ECAT_ERROR_NOT_ECAT: return exit_not_ecat;
        case ECAT_ERROR_DAMAGED: return exit_damaged;
        case ECAT_ERROR_UNSUPPORTED: return exit_unsupported;
        default: return exit_failure;
    }
}

// What each status means, for the help text and the manual page.
inline const char *exit_codes_help() {
    return "exit status:\n"
           "  0  success\n"
           "  1  failure not named below (an output not written, memory ran out, ...)\n"
           "  2  wrong command line\n"
           "  3  a command on several files: some succeeded, some failed\n"
           "  4  a file could not be opened or created\n"
           "  5  an input is not an ECAT 6 or ECAT 7 file\n"
           "  6  an input is damaged (cut short, or its headers contradict themselves)\n"
           "  7  an input is an ECAT file of a kind the command does not handle\n";
}

}  // namespace ecat_tool
