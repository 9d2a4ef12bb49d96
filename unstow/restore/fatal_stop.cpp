#include <cstdlib>

#include "restore.h"

namespace restore {

// The first fatal stop closes the screen and makes what was written so far
// consistent on disk. A fatal stop raised inside that flush does not flush
// again: it ends the program with the first text.
void program::fatal_stop(const std::string& text) {
    if (!stopping_) {
        stopping_ = true;
        fatal_text_ = text;
        screen_.show_now();
        kit_.shutdown_windows(1);
        if (volume_) {
            volume_->close_open_file_for_stop();
            volume_->volume_flush();
        }
    }
    unlock_volume();
    std::fprintf(io_.out, "Restore failed.\n\n%s\n", fatal_text_.c_str());
    std::fflush(io_.out);
    print_end_notes();
    io_.end(exit_failure);
    std::abort();  // io_.end does not return
}

fatal::handler program::fatal_handler() {
    return fatal::handler([this](const std::string& text) { fatal_stop(text); });
}

}  // namespace restore
