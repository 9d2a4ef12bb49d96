/*
 * Serves the error log of a command that has no screen: the sink supplies the file to write to,
 * and log_records answers the questions. Before a write is approved, new records are printed to
 * err_ and kept as JSON. Once the write is reported done or failed, the position in the held
 * records restarts at zero.
 */
#include "log_records.h"

#include <unistd.h>

#include <cstdlib>

#include "json.h"
#include "set_text.h"

namespace dvstool {

file_log_sink::file_log_sink(std::string file) : file_(std::move(file)) {
    if (!file_.empty()) return;
    const char* dir = std::getenv("TMPDIR");
    std::string scratch =
        std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/dvstool-log-XXXXXX";
    // mkstemp fills in the XXXXXX in place, so scratch then holds the real name.
    const int fd = ::mkstemp(scratch.data());
    if (fd < 0) return;
    ::close(fd);
    // scratch_ is set only for a file made here, so the destructor never removes one the caller
    // named. If mkstemp fails, both stay empty and log_file gives the reason.
    file_ = scratch_ = scratch;
}

file_log_sink::~file_log_sink() {
    if (!scratch_.empty()) ::unlink(scratch_.c_str());
}

std::string file_log_sink::log_file(std::string& why_not) {
    if (file_.empty()) why_not = "no scratch file could be made.";
    return file_;
}

backupset::answer log_records::answer(backupset::question q, const backupset::error_log& log) {
    using backupset::question;
    switch (q) {
        case question::log_too_many:
        case question::log_at_end:
            print(log);
            return backupset::answer::yes;
        case question::log_written:
        case question::log_failed:
            // Written or not, the records are released.
            released();
            return backupset::answer::no;
        case question::extent_incomplete:
        case question::next_cartridge:
            return backupset::answer::yes;
        case question::aborted:
        case question::wrong_cartridge:
        case question::done:
            break;
    }
    return backupset::answer::no;
}

void log_records::print(const backupset::error_log& log) {
    const auto& held = log.held();
    // printed_ outlives the call, so a repeat names only what was added: with 3 named and 5 held,
    // indexes 3 and 4 are printed.
    for (; printed_ < held.size(); ++printed_) {
        const auto& [text, kind] = held[printed_];
        const bool file = kind == backupset::err_file;
        (file ? damaged_files_ : lost_directories_) += 1;
        std::fprintf(err_, "%s%s\n", file ? backupset::file_heading : backupset::directory_heading,
                     set_text_utf8(text).c_str());
        named_.push_back({text, file});
        json_records_.push_back(json_object()
                                    .text("kind", file ? "damaged file" : "lost directory")
                                    .text("path", set_text_utf8(text))
                                    .str());
    }
}

}  // namespace dvstool
