// Fuzz target for the help data and the answer layout. The first two bytes of
// an input give the index block's length (little-endian, cut to the bytes
// that follow); the index block comes next and the message block is the rest.
// Both blocks are heap blocks of their exact size, so that the address
// sanitizer sees any read outside them.
//
// The target loads the index, reads the whole message block line by line and
// checks every piece against the bytes it came from, finds every loaded title,
// and lays out each found answer for the Descriptions window (77 columns, 250
// rows) and the Welcome window (69 columns, 21 rows) into a sink that checks
// where rows go, what they hold and when the page prompt comes. The sink goes
// on at two page prompts and leaves at the third.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <span>
#include <string>

#include "answer_layout.h"
#include "help_data.h"
#include "le.h"

namespace {

using krvhlp::help_data;

constexpr size_t max_input_bytes = 2 + 65535;
constexpr int go_on_answers = 2;
constexpr size_t longest_row_text = 79;  // a piece of 80 bytes holds at most 79

void check(bool ok) {
    if (!ok) std::abort();
}

// A copy of a byte range in a heap block of exactly its size.
struct heap_block {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size = 0;

    heap_block(const uint8_t* from, size_t n) : bytes(new uint8_t[n]), size(n) {
        if (n > 0) std::memcpy(bytes.get(), from, n);
    }
    std::span<const uint8_t> span() const { return {bytes.get(), size}; }
};

// Reads the message block from position 0 to its end in pieces of `size`
// bytes and checks each piece: at most size - 1 bytes, ending at the first LF,
// a CR LF read together becoming LF, the bytes as they stand in the block.
void check_line_reads(std::span<const uint8_t> message, int size) {
    help_data data(message, {});
    data.load_index();
    check(data.message_pos() == 0);
    for (;;) {
        const uint32_t from = data.message_pos();
        std::unique_ptr<char[]> buffer(new char[size]);
        char* const got = data.read_message_line(buffer.get(), size);
        if (from >= message.size()) {
            check(got == nullptr && buffer[0] == '\0' && data.message_pos() == from);
            return;
        }
        check(got == buffer.get());
        const uint32_t to = data.message_pos();
        check(to > from && to - from <= static_cast<uint32_t>(size - 1) && to <= message.size());
        const size_t taken = to - from;
        const bool ends_with_lf = message[to - 1] == '\n';
        check(taken == static_cast<size_t>(size - 1) || ends_with_lf || to == message.size());
        check(std::memchr(message.data() + from, '\n', taken - 1) == nullptr);
        const bool joined = ends_with_lf && taken >= 2 && message[to - 2] == '\r';
        const size_t length = joined ? taken - 1 : taken;
        check(std::memcmp(got, message.data() + from, length - 1) == 0);
        check(static_cast<uint8_t>(got[length - 1]) == (joined ? '\n' : message[to - 1]));
        check(got[length] == '\0');
    }
}

// A buffer too small for any byte is left alone and does not move the reader.
void check_tiny_reads(std::span<const uint8_t> message) {
    help_data data(message, {});
    data.load_index();
    std::unique_ptr<char[]> none(new char[0]);
    char one[1] = {'x'};
    const bool at_end = message.empty();
    check((data.read_message_line(none.get(), 0) == nullptr) == at_end);
    check((data.read_message_line(one, 1) == nullptr) == at_end && one[0] == '\0');
    check(data.message_pos() == 0);
}

// Records nothing but checks every call of the layout against the window.
class checking_sink : public krvhlp::layout_sink {
  public:
    checking_sink(int columns, int rows, size_t most_rows)
        : columns_(columns), rows_(rows), most_rows_(most_rows) {}

    void print_row(int row, const std::string& text) override {
        check(!left_);
        // A page fills from row 0 down, a paragraph's end leaving one empty row;
        // the buffer's last row is kept for the prompt.
        check(last_row_ < 0 ? row == 0 : row == last_row_ + 1 || row == last_row_ + 2);
        check(row < rows_ - 1);
        check(text.size() <= longest_row_text);
        check(text.find('\0') == std::string::npos);
        check(text.find('\xF8') == std::string::npos);  // shown as a blank
        if (printed_ == 0) first_text_ = text;
        last_row_ = row;
        check(++printed_ <= most_rows_);
    }

    bool page_prompt() override {
        check(!left_);
        // The prompt comes only on a full page: the next row would be the last
        // one, or the one after an ending paragraph's empty row.
        check(last_row_ >= rows_ - 3);
        if (prompts_++ == go_on_answers) {
            left_ = true;
            return false;
        }
        last_row_ = -1;
        return true;
    }

    int columns() const { return columns_; }
    int rows() const { return rows_; }
    bool left() const { return left_; }
    int last_row() const { return last_row_; }
    size_t printed() const { return printed_; }
    const std::string& first_text() const { return first_text_; }

  private:
    int columns_;
    int rows_;
    size_t most_rows_;
    bool left_ = false;
    int last_row_ = -1;
    int prompts_ = 0;
    size_t printed_ = 0;
    std::string first_text_;
};

void check_layout(help_data& data, const char* title, int columns, int rows,
                  std::span<const uint8_t> message) {
    check(data.find_topic(title));
    const uint32_t start = data.message_pos();
    // The rows of an answer are bounded by the bytes it reads (a few rows per
    // byte at most); a layout that prints more goes round without reading.
    checking_sink sink(columns, rows, 3 * message.size() + 4);
    const krvhlp::layout_result r = krvhlp::lay_out_rows(data, columns, rows, sink);
    check(r.abandoned == sink.left());
    check(sink.printed() > 0);
    if (!r.abandoned) {
        // The last row text went to the row reported, with the end line's row
        // of the buffer still free below it.
        check(r.last_row == sink.last_row() && r.last_row <= rows - 2);
    }
    if (start >= message.size()) {
        check(sink.first_text() == "Message Not Found.");
        check(data.message_pos() == start);
    } else {
        check(data.message_pos() >= start && data.message_pos() <= message.size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > max_input_bytes) return 0;
    const size_t index_bytes = std::min<size_t>(le::get_u16(data), size - 2);
    const heap_block index(data + 2, index_bytes);
    const heap_block message(data + 2 + index_bytes, size - 2 - index_bytes);

    for (const int piece_size : {2, 3, 80}) check_line_reads(message.span(), piece_size);
    check_tiny_reads(message.span());

    std::unique_ptr<help_data> help(new help_data(message.span(), index.span()));
    help->load_index();
    check(help->message_pos() == 0);
    const auto& table = help->index_table();
    for (const auto& record : table) check(std::memchr(record.title, '\0', sizeof record.title));
    const int count = help->topic_count();
    check(count >= 0 && count <= krvhlp::max_topics);

    // A name longer than any title matches none and moves nothing.
    const std::string too_long(krvhlp::max_title_chars + 1, 'x');
    check(!help->find_topic(too_long.c_str()) && help->message_pos() == 0);
    check(!help->find_topic(nullptr));

    std::set<uint32_t> laid_out;
    for (int i = 1; i <= count; ++i) {
        const char* title = table[i].title;
        int first = 1;
        while (std::strcmp(table[first].title, title) != 0) ++first;
        check(help->find_topic(title));
        check(help->message_pos() == static_cast<uint32_t>(table[first].offset));
        if (!laid_out.insert(help->message_pos()).second) continue;
        check_layout(*help, title, 77, 250, message.span());
        check_layout(*help, title, 69, 21, message.span());
    }

    // Loading again gives the same table and starts the reader over.
    const auto before =
        std::make_unique<std::array<krvhlp::index_record, krvhlp::index_records>>(table);
    help->load_index();
    check(help->message_pos() == 0);
    for (int n = 0; n < krvhlp::index_records; ++n) {
        check(std::strcmp((*before)[n].title, table[n].title) == 0);
        check((*before)[n].offset == table[n].offset);
    }
    return 0;
}
