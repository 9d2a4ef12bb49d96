#include "error_log.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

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

error_log::error_log(dos::services& dos, ask_hook ask, fatal_hook fatal)
    : dos_(dos),
      ask_(std::move(ask)),
      fatal_(std::move(fatal)),
      allocate_([](size_t bytes) { return std::malloc(bytes); }) {}

error_log::~error_log() {
    release_records();
}

void error_log::record_error(const std::string& text, int16_t kind) {
    if (byte_count_ >= log_limit_bytes) {
        dump_error_log(1);
        byte_count_ = 0;
    }
    record* r = nullptr;
    char* copy = nullptr;
    for (;;) {
        r = static_cast<record*>(allocate_(sizeof(record)));
        copy = r != nullptr ? static_cast<char*>(allocate_(text.size() + 1)) : nullptr;
        if (copy != nullptr) break;
        std::free(r);
        // With no record held, writing the log frees nothing: retrying could
        // never end.
        if (first_ == nullptr) {
            fatal_(no_memory_text);
            return;
        }
        dump_error_log(1);
        byte_count_ = 0;
    }
    byte_count_ += static_cast<uint32_t>(text.size()) + record_overhead_bytes;
    std::memcpy(copy, text.c_str(), text.size() + 1);
    r->text = copy;
    r->kind = kind;
    r->next = nullptr;
    if (last_ != nullptr)
        last_->next = r;
    else
        first_ = r;
    last_ = r;
    ++count_;
}

void error_log::dump_error_log(int too_many) {
    if (first_ == nullptr) return;
    const char* request = too_many == 1 ? too_many_request : end_request;
    for (;;) {
        if (ask_(request, 1) != 'Y') {
            fatal_(declined_text);
            return;
        }
        if (write_log()) {
            ask_(logged_text, 0);
            release_records();
            return;
        }
        ask_(log_failed_text, 0);
    }
}

// The file is created anew on every writing. What the stream holds back is
// written when it is closed, so a failed close is a failed writing too.
bool error_log::write_log() {
    const std::string host = dos_.host_path(log_path);
    // A: unchanged means the drive holds no files that could take the log.
    if (host == log_path) {
        const std::string mapping = dos_.describe_drive(1);
        writing_reports_.push_back(std::string("error log ") + log_path +
                                   " not written: drive A: is not a directory." +
                                   (mapping.empty() ? "" : " " + mapping));
        return false;
    }
    std::error_code ec;
    std::filesystem::path shown = std::filesystem::absolute(host, ec);
    if (ec) shown = host;
    auto failed = [&](int error) {
        writing_reports_.push_back("error log not written to " + shown.string() + ": " +
                                   std::strerror(error));
        return false;
    };
    errno = 0;
    std::FILE* file = std::fopen(host.c_str(), "wb");
    if (file == nullptr) return failed(errno);
    long written = write_text(file, log_explanation);
    for (const record* r = first_; r != nullptr && written >= 0; r = r->next) {
        const char* heading = r->kind == ERR_FILE ? file_heading : directory_heading;
        written = write_text(file, std::string(heading) + r->text + "\n");
    }
    const int write_error = written > 0 ? 0 : errno;
    errno = 0;
    const bool closed = std::fclose(file) == 0;
    const int close_error = errno;
    if (written <= 0) return failed(write_error != 0 ? write_error : EIO);
    if (!closed) return failed(close_error != 0 ? close_error : EIO);
    std::string report = "error log written to " + shown.string();
    if (std::find(written_paths_.begin(), written_paths_.end(), shown.string()) !=
        written_paths_.end())
        report += " (it replaces the log written there before in this run)";
    else
        written_paths_.push_back(shown.string());
    writing_reports_.push_back(report);
    return true;
}

std::vector<std::pair<std::string, int16_t>> error_log::held() const {
    std::vector<std::pair<std::string, int16_t>> out;
    for (const record* r = first_; r != nullptr; r = r->next) out.emplace_back(r->text, r->kind);
    return out;
}

void error_log::release_records() {
    for (record* r = first_; r != nullptr;) {
        record* next = r->next;
        std::free(r->text);
        std::free(r);
        r = next;
    }
    first_ = last_ = nullptr;
    count_ = 0;
}

}  // namespace backupset
