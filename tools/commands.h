// The subcommands of `ecat`. Each takes the arguments after its name and
// returns the exit status; failures are thrown as ToolError.
#pragma once

#include <string>
#include <vector>

namespace ecat_tool {

using Arguments = std::vector<std::string>;

struct Command {
    const char *name;
    const char *summary;
    const char *help;
    int (*run)(const Arguments &args);
};

int run_info(const Arguments &args);
int run_view(const Arguments &args);
int run_copy(const Arguments &args);
int run_to_nifti(const Arguments &args);
int run_bids(const Arguments &args);

extern const char info_help[];
extern const char view_help[];
extern const char copy_help[];
extern const char to_nifti_help[];
extern const char bids_help[];

}  // namespace ecat_tool
