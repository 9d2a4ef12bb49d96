// A one-line progress bar, redrawn in place on a terminal.
#pragma once

#include <cstdint>
#include <cstdio>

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

}  // namespace dvstool
