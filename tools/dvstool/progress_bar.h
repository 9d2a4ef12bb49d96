// A one-line progress bar, redrawn in place on a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace dvstool {

class progress_bar {
  public:
    progress_bar(std::FILE* stream, int64_t total_bytes);
    ~progress_bar();
    progress_bar(const progress_bar&) = delete;
    progress_bar& operator=(const progress_bar&) = delete;

    void update(int64_t done_bytes);
    // Ends the line; the destructor does it too.
    void finish();

  private:
    std::FILE* stream_;
    int64_t total_;
    int shown_ = -1;  // percentage last drawn
    bool finished_ = false;
};

// The progress of a restore on a terminal, one line redrawn in place at most
// ten times a second: the part of the set read, the files begun, the bytes
// written, their rate and the time left (from the part of the set read in the
// time so far).
class restore_progress {
  public:
    using clock = std::chrono::steady_clock;

    // set_bytes_read: how much of the set_bytes the walk has passed; asked
    // only when the line is drawn.
    restore_progress(std::FILE* stream, int64_t set_bytes, std::function<int64_t()> set_bytes_read);
    ~restore_progress();
    restore_progress(const restore_progress&) = delete;
    restore_progress& operator=(const restore_progress&) = delete;

    void update(int64_t files, int64_t bytes_written);
    // Draws the last state and ends the line; the destructor does it too.
    void finish();

    // The line for these figures, seconds after the start.
    static std::string line(int64_t files, int64_t bytes_written, int64_t set_bytes_read,
                            int64_t set_bytes, double seconds);

  private:
    void draw(clock::time_point now);

    std::FILE* stream_;
    int64_t set_bytes_;
    std::function<int64_t()> set_bytes_read_;
    clock::time_point start_;
    clock::time_point drawn_{};
    int64_t files_ = 0;
    int64_t bytes_ = 0;
    bool finished_ = false;
};

}  // namespace dvstool
