/*
 * Draws two kinds of one-line progress display by returning to the start of the line and printing
 * over it. progress_bar redraws when the whole percentage changes, while restore_progress redraws
 * by elapsed time and keeps the latest figures in between. In both, finish ends the line once,
 * guarded by finished_, and the destructor calls it, so an early return still leaves the cursor on
 * a fresh line.
 */
#include "progress_bar.h"

#include <algorithm>
#include <utility>

namespace dvstool {

namespace {
constexpr int bar_width = 40;
constexpr double mib = 1024.0 * 1024.0;
}  // namespace

// A total below 1 becomes 1, so update never divides by zero.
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
    // shown_ starts at -1, so the constructor's update(0) draws the empty bar.
    if (percent == shown_) return;
    shown_ = percent;
    char bar[bar_width + 1];
    // Rounds down: 99% fills 39 of 40 cells, and only 100% fills the bar.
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

namespace {

constexpr int restore_bar_width = 16;
constexpr auto redraw_interval = std::chrono::milliseconds(100);

// "m:ss" or "h:mm:ss".
std::string clock_text(double seconds) {
    // Rounds to the nearest second before splitting, so 59.6 gives "1:00".
    const auto s = static_cast<long long>(seconds + 0.5);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    return text;
}

}  // namespace

restore_progress::restore_progress(std::FILE* stream, int64_t set_bytes,
                                   std::function<int64_t()> set_bytes_read)
    : stream_(stream),
      set_bytes_(std::max<int64_t>(set_bytes, 1)),
      set_bytes_read_(std::move(set_bytes_read)),
      start_(clock::now()) {}

restore_progress::~restore_progress() {
    finish();
}

std::string restore_progress::line(int64_t files, int64_t bytes_written, int64_t set_bytes_read,
                                   int64_t set_bytes, double seconds) {
    // The clamp keeps percent within 0 to 100, and so the fill within the bar.
    const int64_t read = std::clamp<int64_t>(set_bytes_read, 0, std::max<int64_t>(set_bytes, 1));
    const int percent = static_cast<int>(read * 100 / std::max<int64_t>(set_bytes, 1));
    char bar[restore_bar_width + 1];
    const int filled = percent * restore_bar_width / 100;
    for (int i = 0; i < restore_bar_width; ++i) bar[i] = i < filled ? '#' : '.';
    bar[restore_bar_width] = '\0';
    const double rate = seconds > 0 ? static_cast<double>(bytes_written) / mib / seconds : 0;
    // Known once a second has passed and some of the set has been read.
    std::string left = "-:--";
    // Assumes the rest reads at the average pace so far: 25 of 100 bytes in 30 seconds gives 30 *
    // 75 / 25 = 90, shown as "1:30".
    if (read >= set_bytes)
        left = clock_text(0);
    else if (seconds >= 1 && read > 0)
        left =
            clock_text(seconds * static_cast<double>(set_bytes - read) / static_cast<double>(read));
    char text[160];
    std::snprintf(text, sizeof text, "[%s] %3d%%  %lld file%s  %.1f MiB  %.1f MiB/s  %s left", bar,
                  percent, static_cast<long long>(files), files == 1 ? "" : "s",
                  static_cast<double>(bytes_written) / mib, rate, left.c_str());
    return text;
}

void restore_progress::update(int64_t files, int64_t bytes_written) {
    // Stored even when no redraw is due, so that finish can draw the final figures.
    files_ = files;
    bytes_ = bytes_written;
    const clock::time_point now = clock::now();
    if (now - drawn_ >= redraw_interval) draw(now);
}

void restore_progress::draw(clock::time_point now) {
    drawn_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const std::string text = line(files_, bytes_, set_bytes_read_(), set_bytes_, seconds);
    // Blanks behind the text clear what a longer line left.
    std::fprintf(stream_, "\r%-79s", text.c_str());
    std::fflush(stream_);
}

void restore_progress::finish() {
    if (finished_) return;
    finished_ = true;
    // Skips the interval check, and calls set_bytes_read_ once more, so whatever that callback
    // uses must outlive this object or an earlier finish.
    draw(clock::now());
    std::fputc('\n', stream_);
    std::fflush(stream_);
}

}  // namespace dvstool
