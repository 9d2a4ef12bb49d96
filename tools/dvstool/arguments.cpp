/*
 * Shared command-line handling: reports usage errors, turns operands into ordered extents and
 * decides whether a progress bar is shown.
 */
#include "arguments.h"

#include <unistd.h>

#include "set_folder.h"

namespace dvstool {

int usage_error(std::FILE* err, const char* command, const std::string& text, const char* usage) {
    std::fprintf(err, "dvstool %s: %s\n\n%s", command, text.c_str(), usage);
    return 2;
}

bool set_extents(const char* command, const std::vector<std::string>& operands,
                 extent_list& extents, std::FILE* err) {
    std::vector<std::string> paths;
    std::vector<std::string> problems;
    // Ordering is tried only if every folder could be expanded; both steps add to one problem
    // list.
    if (expand_set_folders(operands, paths, problems) && order_extents(paths, extents, problems))
        return true;
    for (const std::string& p : problems) std::fprintf(err, "dvstool %s: %s\n", command, p.c_str());
    return false;
}

bool show_progress(verbosity v, std::FILE* out, std::FILE* err) {
    if (v == verbosity::quiet || ::isatty(::fileno(err)) == 0) return false;
    // Verbose lines sent to a file or pipe leave the bar undisturbed.
    return v != verbosity::verbose || ::isatty(::fileno(out)) == 0;
}

}  // namespace dvstool
