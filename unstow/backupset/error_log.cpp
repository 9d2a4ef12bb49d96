#include "error_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>

#include "fatal.h"

namespace backupset {

namespace {

// Writes text as a text file stores it on DOS: every new line becomes carriage
// return and line feed. Returns the characters written, or -1 on failure.
long write_text(std::FILE* file, const std::string& text) {
    long written = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        const size_t piece = (end == std::string::npos ? text.size() : end) - start;
        if (piece > 0 && std::fwrite(text.data() + start, 1, piece, file) != piece) return -1;
        written += static_cast<long>(piece);
        if (end == std::string::npos) break;
        if (std::fwrite("\r\n", 1, 2, file) != 2) return -1;
        written += 2;
        start = end + 1;
    }
    return written;
}

}  // namespace

error_log::error_log(log_sink& sink, restore_ui& ui) : sink_(sink), ui_(ui) {}

void error_log::record_error(const std::string& text, int16_t kind) {
    if (byte_count_ >= log_limit_bytes) {
        dump_error_log(1);
        byte_count_ = 0;
    }
    for (;;) {
        try {
            hold_record(text, kind);
            break;
        } catch (const std::bad_alloc&) {
            // With no record held, writing the log frees nothing: retrying
            // could never end.
            if (records_.empty()) fatal::raise(no_memory_text);
            dump_error_log(1);
            byte_count_ = 0;
        }
    }
    byte_count_ += static_cast<uint32_t>(text.size()) + record_overhead_bytes;
}

void error_log::hold_record(const std::string& text, int16_t kind) {
    records_.emplace_back(text, kind);
}

void error_log::dump_error_log(int too_many) {
    if (records_.empty()) return;
    const question request = too_many == 1 ? question::log_too_many : question::log_at_end;
    for (;;) {
        if (ui_.ask(request, too_many == 1 ? too_many_request : end_request) != answer::yes)
            fatal::raise(declined_text);
        if (write_log()) {
            ui_.ask(question::log_written, logged_text);
            records_.clear();
            return;
        }
        ui_.ask(question::log_failed, log_failed_text);
        if (unattended_) {
            records_.clear();
            return;
        }
    }
}

void error_log::write_without_question(const std::string& note) {
    if ((!records_.empty() || !note.empty()) && write_log(note)) records_.clear();
}

void error_log::record_without_question(const std::string& text, int16_t kind) {
    records_.emplace_back(text, kind);
    byte_count_ += static_cast<uint32_t>(text.size()) + record_overhead_bytes;
}

// What the stream holds back is written when it is closed, so a failed close
// is a failed writing too.
bool error_log::write_log(const std::string& note) {
    std::string why_not;
    const std::string host = sink_.log_file(why_not);
    if (host.empty()) {
        writing_reports_.push_back(std::string("error log ") + log_path +
                                   " not written: " + why_not);
        ++failed_writings_;
        return false;
    }
    std::error_code ec;
    std::filesystem::path shown = std::filesystem::absolute(host, ec);
    if (ec) shown = host;
    auto failed = [&](int error) {
        writing_reports_.push_back("error log not written to " + shown.string() + ": " +
                                   std::strerror(error));
        ++failed_writings_;
        return false;
    };
    // Opened without blocking, so that a FIFO or a device there cannot hold
    // the program; anything but a regular file is no place for the log. It
    // is emptied only once it is known to be a regular file.
    struct stat st {};
    auto not_regular = [&] {
        if (S_ISDIR(st.st_mode)) return failed(EISDIR);
        writing_reports_.push_back("error log not written to " + shown.string() +
                                   ": it is not a regular file");
        ++failed_writings_;
        return false;
    };
    if (::stat(host.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return not_regular();
    errno = 0;
    const int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return failed(errno);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return not_regular();
    }
    const bool first = std::find(written_paths_.begin(), written_paths_.end(), shown.string()) ==
                       written_paths_.end();
    // Where this writing begins: the start of a file that is new in the run,
    // else the end of what the earlier writings left.
    const off_t start = first ? 0 : ::lseek(fd, 0, SEEK_END);
    if (start < 0 || (first && ::ftruncate(fd, 0) != 0)) {
        const int error = errno;
        ::close(fd);
        return failed(error);
    }
    std::FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) {
        const int error = errno;
        ::close(fd);
        return failed(error);
    }
    long written = start == 0 ? write_text(file, log_explanation) : 1;
    for (const auto& [text, kind] : records_) {
        if (written < 0) break;
        const char* heading = kind == err_file ? file_heading : directory_heading;
        written = write_text(file, std::string(heading) + text + "\n");
    }
    if (written > 0 && !note.empty()) written = write_text(file, note);
    const int write_error = written > 0 ? 0 : errno;
    errno = 0;
    const bool closed = std::fclose(file) == 0;
    const int close_error = errno;
    if (written <= 0 || !closed) {
        // Nothing of a failed writing stays, so that the next one writes its
        // records once; should this fail too, the writing has failed all the same.
        [[maybe_unused]] const int undone = ::truncate(host.c_str(), start);
        if (written <= 0) return failed(write_error != 0 ? write_error : EIO);
        return failed(close_error != 0 ? close_error : EIO);
    }
    if (first) written_paths_.push_back(shown.string());
    writing_reports_.push_back("error log written to " + shown.string());
    return true;
}

}  // namespace backupset
