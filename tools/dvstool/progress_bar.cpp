#include "progress_bar.h"

#include <algorithm>

namespace dvstool {

namespace {
constexpr int bar_width = 40;
constexpr double mib = 1024.0 * 1024.0;
}  // namespace

progress_bar::progress_bar(std::FILE* stream, int64_t total_bytes)
    : stream_(stream), total_(std::max<int64_t>(total_bytes, 1)) {
    update(0);
}

progress_bar::~progress_bar() {
    finish();
}

void progress_bar::update(int64_t done_bytes) {
    if (finished_) return;
    const int percent = static_cast<int>(std::clamp<int64_t>(done_bytes * 100 / total_, 0, 100));
    if (percent == shown_) return;
    shown_ = percent;
    char bar[bar_width + 1];
    const int filled = percent * bar_width / 100;
    for (int i = 0; i < bar_width; ++i) bar[i] = i < filled ? '#' : '.';
    bar[bar_width] = '\0';
    std::fprintf(stream_, "\rWriting [%s] %3d%%  %.1f of %.1f MiB", bar, percent,
                 static_cast<double>(done_bytes) / mib, static_cast<double>(total_) / mib);
    std::fflush(stream_);
}

void progress_bar::finish() {
    if (finished_) return;
    finished_ = true;
    std::fputc('\n', stream_);
    std::fflush(stream_);
}

}  // namespace dvstool
