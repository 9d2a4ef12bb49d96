// Access to the help data: the message block (every answer text) and the index
// block (topic count, then each topic's title and answer offset), both code
// page 437 text with CR LF line ends. The index is loaded once into a fixed
// table; answers are found by title and read line by line.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace krvhlp {

// One loaded index entry. Record 0 is the header entry, whose offset is the
// topic count; records 1 to topic_count are the topics in list order.
struct index_record {
    char title[88];  // ended by a 0x00 byte: at most 87 characters
    int32_t offset;  // answer offset in the message block (record 0: topic count)
};

inline constexpr int index_records = 300;
inline constexpr int max_topics = index_records - 1;
inline constexpr int max_title_chars = 87;
inline constexpr int max_number_chars = 59;

class help_data {
  public:
    // The blocks must outlive this object; nothing is copied.
    help_data(std::span<const uint8_t> message_block, std::span<const uint8_t> index_block);

    // Sets message_pos to 0 and fills index_table from the index block.
    void load_index();

    // The number of topics: the offset of record 0, kept within 0 to 299 so
    // that a damaged count never reaches past the table.
    int topic_count() const;

    // Searches records 1 to topic_count for the first title equal to name, byte
    // for byte; on a match message_pos becomes its offset.
    bool find_topic(const char* name);

    // Reads the next piece of a line at message_pos into buffer: at most size - 1
    // bytes, up to and including a LF, a CR LF pair read together becoming LF,
    // ended by 0x00. Returns buffer, or nullptr when message_pos is at or past the
    // end of the message block (buffer then holds an empty text).
    char* read_message_line(char* buffer, int size);

    const std::array<index_record, index_records>& index_table() const { return index_table_; }
    uint32_t message_pos() const { return message_pos_; }

  private:
    std::span<const uint8_t> message_;
    std::span<const uint8_t> index_;
    std::array<index_record, index_records> index_table_{};
    uint32_t message_pos_ = 0;
};

}  // namespace krvhlp
