#include "help_data.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>
#include <string>

namespace krvhlp {

namespace {

// Byte reader over the index block; only the end of the block ends reading.
class index_reader {
  public:
    explicit index_reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    // The next byte (0 to 255), or -1 at the end of the block.
    int get() { return pos_ < bytes_.size() ? bytes_[pos_++] : -1; }
    void put_back() {
        assert(pos_ > 0);
        --pos_;
    }

  private:
    std::span<const uint8_t> bytes_;
    uint32_t pos_ = 0;
};

bool is_digit(int c) {
    return c >= '0' && c <= '9';
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Signed decimal conversion: leading white space skipped, an optional sign and
// the digits after it taken, the rest ignored. Values beyond 32 bits saturate.
int32_t to_number(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && is_space(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    const int64_t limit = negative ? -int64_t{std::numeric_limits<int32_t>::min()}
                                   : int64_t{std::numeric_limits<int32_t>::max()};
    for (; i < text.size() && is_digit(text[i]); ++i)
        value = std::min(limit, value * 10 + (text[i] - '0'));
    return static_cast<int32_t>(negative ? -value : value);
}

void store_title(index_record& record, const std::string& title) {
    const size_t n = std::min<size_t>(title.size(), max_title_chars);
    std::memcpy(record.title, title.data(), n);
    record.title[n] = '\0';
}

}  // namespace

help_data::help_data(std::span<const uint8_t> message_block, std::span<const uint8_t> index_block)
    : message_(message_block), index_(index_block) {}

// Each entry is either "title 0x00 number CR LF" or "title blank number CR LF";
// bytes below 0x20 after an entry are skipped. Titles are cut at 87
// characters and number texts at 59 bytes, the field sizes of the table.
void help_data::load_index() {
    message_pos_ = 0;
    index_table_ = {};
    index_reader in(index_);
    for (int n = 0; n < index_records; ++n) {
        int c = in.get();
        if (c < 0) return;

        // The entry's first run: up to and including a 0x00 or a LF.
        std::string run;
        for (;;) {
            run.push_back(static_cast<char>(c));
            if (c == 0 || c == '\n') break;
            c = in.get();
            if (c < 0) break;
        }

        std::string title;
        std::string number;
        if (run.back() == '\n') {
            // One-line form: the title ends at the line's last blank. Without a
            // blank the whole line, its end included, is the title and no number
            // is read.
            const size_t blank = run.rfind(' ');
            if (blank == std::string::npos) {
                title = run;
            } else {
                title = run.substr(0, blank);
                number = run.substr(blank + 1);
            }
        } else {
            // NUL form (or the block ended): the number is the first run of
            // digits after the title, read up to the next LF.
            title = run.back() == '\0' ? run.substr(0, run.size() - 1) : run;
            while ((c = in.get()) >= 0) {
                if (is_digit(c)) {
                    in.put_back();
                    break;
                }
            }
            while ((c = in.get()) >= 0 && c != '\n') number.push_back(static_cast<char>(c));
        }
        if (number.size() > max_number_chars) number.resize(max_number_chars);

        index_record& record = index_table_[n];
        store_title(record, title);
        record.offset = to_number(number);

        while ((c = in.get()) >= 0) {
            if (c >= 0x20) {
                in.put_back();
                break;
            }
        }
    }
}

int help_data::topic_count() const {
    return std::clamp<int32_t>(index_table_[0].offset, 0, max_topics);
}

bool help_data::find_topic(const char* name) {
    if (name == nullptr) return false;
    const int count = topic_count();
    for (int i = 1; i <= count; ++i) {
        if (std::strcmp(name, index_table_[i].title) == 0) {
            // A negative offset becomes a position past the end: "no line".
            message_pos_ = static_cast<uint32_t>(index_table_[i].offset);
            return true;
        }
    }
    return false;
}

char* help_data::read_message_line(char* buffer, int size) {
    if (size >= 1) buffer[0] = '\0';
    if (message_pos_ >= message_.size()) return nullptr;
    if (size <= 1) return buffer;
    int n = 0;
    while (n < size - 1 && message_pos_ < message_.size()) {
        const char c = static_cast<char>(message_[message_pos_++]);
        buffer[n++] = c;
        if (c == '\n') break;
    }
    if (n >= 2 && buffer[n - 1] == '\n' && buffer[n - 2] == '\r') {
        buffer[n - 2] = '\n';
        --n;
    }
    buffer[n] = '\0';
    return buffer;
}

}  // namespace krvhlp
