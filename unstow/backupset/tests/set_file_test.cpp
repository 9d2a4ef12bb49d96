/*
 * Builds small backup set files byte by byte and reads them back, checking results, positions and
 * contents. As built here, a set is a 288-byte header whose checksum must come to 0, a 32-bit
 * status, and then either a catalog count with its items or a run of data blocks. The header and
 * append helpers make the bytes, the fixture writes them to a numbered file, and open_set leaves
 * the stream at 292, where the catalog or block reads take over. Header bytes may change only
 * before the checksum is balanced, unless a bad header is wanted. The last two tests repeat block
 * reads with several worker counts and expect the same outcome as with none.
 */
#include "set_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "le.h"
#include "testsupport.h"

namespace {

using bytes = std::vector<uint8_t>;
using namespace backupset;

// Gives a header that passes the checksum and has three chosen fields; a caller that changes a
// byte afterwards has to balance it again.
bytes valid_header(char drive, int32_t extent_number, int32_t one_based) {
    bytes h(set_header_bytes, 0);
    // The pattern covers the first 275 bytes and leaves the other 13 at zero. The values wrap at
    // 256: byte 20 is 260 - 256 = 4.
    for (size_t i = 0; i < 275; ++i) h[i] = static_cast<uint8_t>(i * 13);
    // Decoding the pattern first keeps the other fields at patterned values; encoding a fresh
    // struct would replace them.
    set_header fields = decode_set_header(h.data());
    fields.drive_letter = drive;
    fields.extent_number = extent_number;
    fields.one_based_extents = one_based;
    encode_set_header(fields, h.data());
    // Balancing comes last because the checksum depends on the bytes that encoding has just
    // changed.
    balance_header_checksum(h.data());
    return h;
}

// Grows the vector first and takes the address afterwards, since resizing may move the storage.
// The value goes into the new last four bytes, lowest byte first.
void append_i32(bytes& b, int32_t v) {
    b.resize(b.size() + 4);
    le::put_i32(&b[b.size() - 4], v);
}
void append_i16(bytes& b, int16_t v) {
    b.resize(b.size() + 2);
    le::put_i16(&b[b.size() - 2], v);
}

// Keeps the set files of one test together in a temporary directory. GoogleTest makes a new
// fixture for each test, so the file numbers start again at 1.
class SetFile : public ::testing::Test {
  protected:
    // The counter goes up before it is used, so each call in a test makes a new file. The case
    // tables rely on this: they write several sets before the first one is opened.
    std::string write(const bytes& content) {
        const auto path = tmp / ("set" + std::to_string(++sets_made) + ".dvs");
        testsupport::write_file(path, std::string(content.begin(), content.end()));
        return path.string();
    }
    testsupport::temp_dir tmp;
    int sets_made = 0;
};

// A header carries an identity only with its tag and a value other than 0;
// two headers are of other sets only when both carry one and they differ.
TEST(SetIdentity, OnlyTwoIdentitiesThatDifferMakeAnotherSet) {
    // Makes a header with an identity, or without one when given nullopt. Passing another tag byte
    // spoils the tag alone and leaves the identity's value and time in place.
    auto with = [](std::optional<set_identity> id, uint8_t tag_byte = 'S') {
        bytes h = valid_header('C', 0, 0);
        if (id) put_identity(*id, h.data());
        // Must follow put_identity, so that the byte given here is the one that stays. Without an
        // identity the byte keeps its value from valid_header.
        h[0] = id ? tag_byte : h[0];
        balance_header_checksum(h.data());
        return h;
    };
    const set_identity a{7, 978352496};
    // Has the value of a and a time one higher, so only a comparison that includes the time tells
    // the two apart.
    const set_identity a_later{7, 978352497};
    const set_identity b{8, 978352496};
    struct {
        const char* name;
        bytes first, other;
        bool other_set;
    } cases[] = {
        {"neither carries one", with(std::nullopt), with(std::nullopt), false},
        {"only the first", with(a), with(std::nullopt), false},
        {"only the other", with(std::nullopt), with(b), false},
        {"the same", with(a), with(a), false},
        {"another value", with(a), with(b), true},
        {"another time", with(a), with(a_later), true},
        {"a value of 0 is none", with(a), with(set_identity{0, 1}), false},
        {"no tag is none", with(a), with(b, 'X'), false},
    };
    for (const auto& c : cases) {
        // Shows that the header is valid in itself, so a result of false cannot be put down to a
        // broken checksum.
        EXPECT_EQ(header_checksum(c.other.data()), 0) << c.name;
        EXPECT_EQ(other_set(c.first.data(), c.other.data()), c.other_set) << c.name;
    }
    EXPECT_EQ(header_identity(with(a).data()), a);
    EXPECT_NE(new_set_identity().value, 0u);
    // Two calls in direct succession have to differ, so an identity made from a clock in whole
    // seconds alone would not do.
    EXPECT_NE(new_set_identity(), new_set_identity());
}

// The status and the failure codes come back through the same return value. The table pairs each
// outcome with whether the stream stays open and where it stands.
TEST_F(SetFile, OpenSetResults) {
    bytes good = valid_header('D', 1, 1);
    append_i32(good, -1);
    bytes sums_to_one = good;
    // One byte raised by 1 after balancing moves the checksum from 0 to 1, while the length and
    // the status stay good.
    sums_to_one[3] = static_cast<uint8_t>(sums_to_one[3] + 1);
    bytes status_of_3 = good;
    // 288 header bytes and 3 of the 4 status bytes: the header passes and the status read comes up
    // short.
    status_of_3.resize(291);
    bytes short_header = good;
    short_header.resize(287);

    struct open_case {
        const char* name;
        std::string path;
        int32_t result;
        bool open_after;
        int64_t position_after;
    };
    // After a short read the position is the end of the file: 287, 0 or 291. With a bad checksum
    // it is 288, because the status is not read. A file that was never opened reports -1.
    const std::vector<open_case> cases = {
        {"valid", write(good), -1, true, 292},
        {"missing", (tmp / "absent.dvs").string(), open_cannot_open, false, -1},
        {"short header", write(short_header), open_short_header, true, 287},
        {"empty file", write({}), open_short_header, true, 0},
        {"sums to 1", write(sums_to_one), open_bad_checksum, true, 288},
        {"291 bytes", write(status_of_3), open_short_status, true, 291},
    };
    for (const auto& c : cases) {
        uint8_t header[set_header_bytes] = {};
        set_file file;
        EXPECT_EQ(open_set(c.path.c_str(), header, file), c.result) << c.name;
        EXPECT_EQ(file.is_open(), c.open_after) << c.name;
        EXPECT_EQ(file.tell(), c.position_after) << c.name;
        // Of these results only -1, the status stored in the valid set, is no failure.
        EXPECT_EQ(is_open_failure(c.result), c.result != -1) << c.name;
    }

    // One stream object is used for two opens in a row, so state left over from the first would
    // show in the second.
    uint8_t header[set_header_bytes];
    set_file file;
    ASSERT_EQ(open_set(cases[0].path.c_str(), header, file), -1);
    const set_header h = decode_set_header(header);
    EXPECT_EQ(h.drive_letter, 'D');
    EXPECT_EQ(h.extent_number, 1);
    EXPECT_EQ(h.one_based_extents, 1);
    // Opening again replaces the stream; a failed open leaves none.
    EXPECT_EQ(open_set(cases[1].path.c_str(), header, file), open_cannot_open);
    EXPECT_FALSE(file.is_open());
}

// A negative status is not a failure by its sign: -6 and INT32_MIN must come back unchanged and
// must not be taken for failure codes.
TEST_F(SetFile, OtherStatusValuesAreValid) {
    for (int32_t status : {0, 1, 7, -6, INT32_MIN}) {
        bytes b = valid_header('C', 0, 0);
        append_i32(b, status);
        uint8_t header[set_header_bytes];
        set_file file;
        EXPECT_EQ(open_set(write(b).c_str(), header, file), status);
        EXPECT_FALSE(is_open_failure(status));
    }
}

// The name length is passed apart from the name, so a record can claim more than it holds: "READ"
// with a length of 10 leaves the reader 6 bytes short.
bytes entry_bytes(const std::string& name, int16_t name_length, uint8_t attributes) {
    catalog_entry e{};
    e.size = 5;
    e.attributes = attributes;
    e.offset = 1234;
    e.part_size = 5;
    e.name_length = name_length;
    bytes b(catalog_entry_bytes);
    encode_catalog_entry(e, b.data());
    b.insert(b.end(), name.begin(), name.end());
    return b;
}

TEST_F(SetFile, CatalogItems) {
    struct item_case {
        const char* name;
        bytes content;
        bool ok;
        std::string expected_name;
    };
    // 511 characters is the longest name accepted; the case with one more is refused although all
    // its bytes are in the file.
    const std::string longest(511, 'n');
    const std::vector<item_case> cases = {
        {"file", entry_bytes("README.TXT", 10, 0x20), true, "README.TXT"},
        {"empty name", entry_bytes("", 0, 0x20), true, ""},
        {"511-byte name", entry_bytes(longest, 511, 0x10), true, longest},
        {"512-byte name", entry_bytes(longest + "x", 512, 0x10), false, ""},
        {"negative name length", entry_bytes("", -1, 0x20), false, ""},
        {"name cut", entry_bytes("READ", 10, 0x20), false, ""},
        {"record cut", bytes(39, 0), false, ""},
    };
    for (const auto& c : cases) {
        bytes b = valid_header('C', 0, 0);
        // The status comes first and the catalog count of 1 after it, so the item under test
        // starts at 296.
        append_i32(b, 0);
        append_i32(b, 1);
        b.insert(b.end(), c.content.begin(), c.content.end());
        uint8_t header[set_header_bytes];
        set_file file;
        ASSERT_EQ(open_set(write(b).c_str(), header, file), 0);
        int32_t count = 0;
        ASSERT_TRUE(read_catalog_count(file, count));
        EXPECT_EQ(count, 1);
        catalog_item item{};
        EXPECT_EQ(read_catalog_item(file, item), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(std::string(item.name), c.expected_name) << c.name;
            EXPECT_EQ(item.entry.offset, 1234) << c.name;
            // The first 0x10 is an offset into the encoded record, where the attribute byte is
            // expected; the second is the directory attribute itself. Only the 511-byte name is
            // stored with it.
            EXPECT_EQ(item.is_directory(), c.content[0x10] == 0x10) << c.name;
        }
    }
}

TEST_F(SetFile, DataBlocks) {
    const bytes stored_full(16384, 0x7E);
    struct block_case {
        const char* name;
        bytes block;
        bool ok;
        int length;
    };
    // Writes the length as given and does not derive it from the payload, which lets a block claim
    // more bytes than follow. A negative length marks stored bytes, a positive one compressed
    // bytes, and 0 an empty block.
    auto block = [](int16_t l, const bytes& payload) {
        bytes b;
        append_i16(b, l);
        b.resize(2 + payload.size());
        std::copy(payload.begin(), payload.end(), b.begin() + 2);
        return b;
    };
    // Both signs have the same limit of 16384. The two cases beyond it carry their full 16385
    // bytes, so they are refused for the length and not for missing data.
    const std::vector<block_case> cases = {
        {"stored 16384", block(-16384, stored_full), true, 16384},
        {"empty", block(0, {}), true, 0},
        {"compressed", block(4, {0x00, 0x80, 0x05, 0x41}), true, 8},
        {"length cut", bytes{0x05}, false, 0},
        {"payload cut", block(4, {0x00, 0x80, 0x05}), false, 0},
        {"stored payload cut", block(-10, {1, 2, 3}), false, 0},
        {"length above 16384", block(16385, bytes(16385, 0)), false, 0},
        {"length below -16384", block(-16385, bytes(16385, 0)), false, 0},
        {"malformed payload", block(3, {0x00, 0x80, 0x10}), false, 0},
    };
    for (const auto& c : cases) {
        bytes b = valid_header('C', 0, 0);
        append_i32(b, 0);
        b.insert(b.end(), c.block.begin(), c.block.end());
        uint8_t header[set_header_bytes];
        set_file file;
        ASSERT_EQ(open_set(write(b).c_str(), header, file), 0);
        bytes input(block_data_bytes);
        bytes buffer(output_buffer_bytes, 0);
        // No block can have a length of -7, so the empty block passes only if the call itself sets
        // the length to 0.
        int length = -7;
        EXPECT_EQ(read_data_block(file, input.data(), buffer.data(), 16384, buffer.size(), length),
                  c.ok)
            << c.name;
        if (c.ok) {
            EXPECT_EQ(length, c.length) << c.name;
            // The block has to be consumed exactly, its two length bytes and its payload, because
            // the next block is read from this position.
            EXPECT_EQ(file.tell(), static_cast<int64_t>(b.size())) << c.name;
        }
    }

    // A stored block that would pass the end of the buffer is refused.
    bytes b = valid_header('C', 0, 0);
    append_i32(b, 0);
    const bytes full = block(-16384, stored_full);
    b.insert(b.end(), full.begin(), full.end());
    uint8_t header[set_header_bytes];
    set_file file;
    ASSERT_EQ(open_set(write(b).c_str(), header, file), 0);
    bytes input(block_data_bytes);
    bytes buffer(output_buffer_bytes);
    int length = 0;
    // 16385 + 16384 = 32769, one byte more than two full blocks. The same block at 16384 fits, as
    // the first case of the table shows.
    EXPECT_FALSE(read_data_block(file, input.data(), buffer.data(), 16385, buffer.size(), length));
}

TEST_F(SetFile, SeekPastTheEndMakesTheNextReadShort) {
    bytes b = valid_header('C', 0, 0);
    append_i32(b, 0);
    uint8_t header[set_header_bytes];
    set_file file;
    ASSERT_EQ(open_set(write(b).c_str(), header, file), 0);
    // A negative position is refused at once, while one past the end is accepted and shows only in
    // the read that follows.
    EXPECT_FALSE(file.seek(-1));
    ASSERT_TRUE(file.seek(100000));
    int32_t count = 0;
    EXPECT_FALSE(read_catalog_count(file, count));
    // A failed read does not spoil the stream: seeking back to 288 makes the status readable
    // again.
    ASSERT_TRUE(file.seek(288));
    EXPECT_TRUE(file.read_i32(count));
    EXPECT_EQ(count, 0);
}

// Reads of every size at positions all over the file, near window edges and
// past the end, each checked against the file's bytes and the position it
// leaves; a short read stops at the end of the file.
TEST_F(SetFile, ReadsAnywhereGiveTheFileBytes) {
    constexpr size_t w = set_file::window_bytes;
    bytes content = valid_header('C', 0, 0);
    append_i32(content, 0);
    // The fixed seed gives the same file and the same reads on each run, so a failing case can be
    // repeated.
    std::mt19937 rng(7);
    while (content.size() < 5 * w + 1234) content.push_back(static_cast<uint8_t>(rng()));
    const int64_t end = static_cast<int64_t>(content.size());
    uint8_t header[set_header_bytes];
    set_file file;
    ASSERT_EQ(open_set(write(content).c_str(), header, file), 0);

    struct read_case {
        int64_t at;
        size_t n;
    };
    // Picked around the window size w: {w - 3, 6} crosses an edge, {3, 2 * w + 5} covers more than
    // two windows, and {5 * w, 3 * w} finds only 1234 bytes before the end.
    std::vector<read_case> cases = {
        {0, 10},      {292, 40},      {w - 3, 6},         {w, w},       {3, 2 * w + 5},
        {4 * w, 100}, {100, 40},      {4 * w - 1, 2},     {end - 5, 5}, {end - 5, 6},
        {end, 1},     {end + 100, 4}, {2 * w + 7, w - 7}, {1, w - 1},   {5 * w, 3 * w},
    };
    for (int i = 0; i < 300; ++i) {
        const int64_t at = static_cast<int64_t>(rng() % (content.size() + 10));
        // About a third of the reads may be nearly two windows long and the others stay below 600
        // bytes. A size of 0 can occur, and a start can lie up to 9 bytes past the end.
        cases.push_back({at, rng() % 3 == 0 ? rng() % (2 * w) : rng() % 600});
    }
    for (const read_case& c : cases) {
        ASSERT_TRUE(file.seek(c.at));
        // The extra byte is a guard: it must still be 0xEE after the read, even when the read is
        // short.
        bytes got(c.n + 1, 0xEE);
        const bool whole = c.at + static_cast<int64_t>(c.n) <= end;
        EXPECT_EQ(file.read_exact(got.data(), c.n), whole) << c.at << " " << c.n;
        // The read stops at its own end or at the file's, but never before its start. From end -
        // 5, 6 bytes stop at end; from end + 100 the position stays at end + 100.
        const int64_t stop = std::max(c.at, std::min(end, c.at + static_cast<int64_t>(c.n)));
        EXPECT_EQ(file.tell(), stop) << c.at << " " << c.n;
        if (stop > c.at) {
            EXPECT_TRUE(
                std::equal(got.begin(), got.begin() + (stop - c.at), content.begin() + c.at))
                << c.at << " " << c.n;
        }
        EXPECT_EQ(got[c.n], 0xEE) << c.at << " " << c.n;
    }

    // A moved stream goes on where it was; a closed one reads nothing.
    ASSERT_TRUE(file.seek(500));
    // The position moves with the stream: the next read has to give the four bytes at 500, and the
    // source counts as closed.
    set_file moved = std::move(file);
    EXPECT_FALSE(file.is_open());
    int32_t value = 0;
    ASSERT_TRUE(moved.read_i32(value));
    EXPECT_EQ(value, le::get_i32(&content[500]));
    moved.close();
    EXPECT_FALSE(moved.read_i32(value));
    EXPECT_FALSE(moved.seek(0));
    EXPECT_EQ(moved.tell(), -1);
}

}  // namespace

// With threads decoding ahead, every read of a data block gives what the
// stream alone gives: the same result, length, position and bytes, for blocks
// taken in order, blocks whose copies reach into the block before, damaged
// blocks, the file's end and jumps back and forth.
TEST_F(SetFile, DecodingAheadGivesTheSameBlocks) {
    auto block = [](int16_t l, const bytes& payload) {
        bytes b(2 + payload.size());
        le::put_i16(b.data(), l);
        std::copy(payload.begin(), payload.end(), b.begin() + 2);
        return b;
    };
    bytes stored_full(16384);
    // As 7 is odd, 256 bytes in a row are all different, so a copy taken from a slightly wrong
    // distance gives other bytes.
    for (size_t i = 0; i < stored_full.size(); ++i) stored_full[i] = static_cast<uint8_t>(i * 7);
    // A copy of 3 bytes from 100 back, then 15 literals: whole only behind
    // another block.
    bytes reaching_back = {0x00, 0x80, 0x31, 0x06};
    for (uint8_t i = 0; i < 15; ++i) reaching_back.push_back(static_cast<uint8_t>('a' + i));
    // The order matters: the block that reaches back stands right behind a full stored one, and
    // the single byte, half of a length field, has to be the last thing in the file.
    const std::vector<bytes> blocks = {
        block(-16384, stored_full),
        block(static_cast<int16_t>(reaching_back.size()), reaching_back),
        block(4, {0x00, 0x80, 0x05, 0x41}),
        block(3, {0x00, 0x80, 0x10}),
        block(-100, bytes(100, 0x33)),
        block(-16384, stored_full),
        block(4, {0x00, 0x80, 0x05, 0x42}),
        bytes{0x05},
    };
    bytes file_bytes = valid_header('C', 0, 0);
    append_i32(file_bytes, 0);
    // Start of each block in the file, by its index in blocks, for the jumps in the script.
    std::vector<int64_t> at;
    for (const bytes& b : blocks) {
        at.push_back(static_cast<int64_t>(file_bytes.size()));
        file_bytes.insert(file_bytes.end(), b.begin(), b.end());
    }
    const std::string path = write(file_bytes);

    struct step {
        int block;     // the block to jump to, or -1 to read on
        size_t place;  // where in the buffer it goes
    };
    // Reads in order run into the malformed and the cut block, and jumps go both ways. A place of
    // 16385 makes a full stored block pass the end of the buffer. Counting from 0, steps 19 and 22
    // read on after a failure, so the position a failure leaves matters too.
    const std::vector<step> script = {
        {0, 0}, {-1, 16384}, {-1, 0}, {-1, 16384}, {4, 0},     {-1, 16384}, {-1, 0}, {-1, 16384},
        {1, 0}, {2, 16384},  {0, 0},  {-1, 16384}, {5, 16384}, {-1, 0},     {6, 0},  {-1, 16384},
        {3, 0}, {0, 16385},  {7, 0},  {-1, 0},     {4, 0},     {-1, 16385}, {-1, 0},
    };
    // What one step showed. The buffer is copied from its beginning, so bytes kept from earlier
    // steps are compared along with the new block.
    struct seen {
        bool ok;
        int length;
        int64_t position;
        bytes buffer;
        bool operator==(const seen&) const = default;
    };
    // Runs the whole script on a new stream with the given number of workers. The buffer is
    // carried from step to step, because a block may copy from what the step before left in front
    // of it.
    auto read_all = [&](unsigned workers) {
        uint8_t header[set_header_bytes];
        set_file file;
        file.set_read_ahead(workers);
        EXPECT_EQ(open_set(path.c_str(), header, file), 0);
        bytes input(block_data_bytes);
        bytes buffer(output_buffer_bytes, 0xEE);
        std::vector<seen> out;
        for (const step& s : script) {
            if (s.block >= 0) file.seek(at[static_cast<size_t>(s.block)]);
            int length = -1;
            const bool ok =
                read_data_block(file, input.data(), buffer.data(), s.place, buffer.size(), length);
            // After a failure only the bytes in front of the block's place are compared; the
            // length and position of that step are recorded as -1.
            const size_t valid = ok ? s.place + static_cast<size_t>(length) : s.place;
            out.push_back({ok, ok ? length : -1, ok ? file.tell() : -1,
                           bytes(buffer.begin(), buffer.begin() + static_cast<long>(valid))});
            // What a failed decode leaves in its window is unspecified.
            if (!ok) std::fill(buffer.begin() + static_cast<long>(s.place), buffer.end(), 0xEE);
        }
        return out;
    };
    // The run without workers is the reference. The checks below make sure that it has the
    // intended successes and failures, since equal runs alone would not show that.
    const std::vector<seen> alone = read_all(0);
    ASSERT_EQ(alone.size(), script.size());
    // The block that reaches back decodes behind the stored block only.
    EXPECT_TRUE(alone[1].ok);
    // 3 copied bytes and 15 literals. Step 8 reads the same block at place 0, where nothing lies
    // in front of it to copy from, and fails.
    EXPECT_EQ(alone[1].length, 18);
    EXPECT_FALSE(alone[8].ok);
    EXPECT_FALSE(alone[3].ok);
    EXPECT_FALSE(alone[19].ok);
    for (const unsigned workers : {1u, 2u, 4u}) {
        const std::vector<seen> ahead = read_all(workers);
        for (size_t i = 0; i < script.size(); ++i)
            EXPECT_TRUE(ahead[i] == alone[i]) << "workers " << workers << ", step " << i;
    }
}

namespace {

// A long run of blocks read in order goes round the read-ahead's rings many
// times (1,000 blocks of up to 16 KiB, about 8 MB, read in pieces of 128 KiB
// that cut blocks at their ends); every block comes out as the walk alone
// decodes it, with every worker count, and the file is read once. Run under
// ThreadSanitizer too: the slots are handed between the reader, the workers
// and the walk on every turn.
TEST_F(SetFile, TheReadAheadRingWrapsManyTimesAndGivesEveryBlockAsDecodedAlone) {
    constexpr int block_count = 4000;
    auto block = [](int16_t l, const bytes& payload) {
        bytes b = {static_cast<uint8_t>(l & 0xFF), static_cast<uint8_t>((l >> 8) & 0xFF)};
        b.insert(b.end(), payload.begin(), payload.end());
        return b;
    };
    bytes file_bytes = valid_header('C', 0, 0);
    append_i32(file_bytes, 0);
    bytes expected;
    // The file and the expected output grow side by side, so the reference here is the data that
    // went in and not an earlier decoding.
    for (int i = 0; i < block_count; ++i) {
        if (i % 3 == 0) {
            // A run of 18 bytes of one value.
            const uint8_t v = static_cast<uint8_t>(i);
            const bytes run = {0x00, 0x80, 0x0F, v};
            const bytes b = block(static_cast<int16_t>(run.size()), run);
            file_bytes.insert(file_bytes.end(), b.begin(), b.end());
            expected.insert(expected.end(), 18, v);
        } else {
            // Sizes run from 1 to block_data_bytes: block 1 has 7920 bytes and block 2 has 15839.
            // The added 1 rules out a size of 0, which would turn the block into an empty one.
            bytes stored(static_cast<size_t>(1 + (i * 7919) % block_data_bytes));
            for (size_t k = 0; k < stored.size(); ++k)
                stored[k] = static_cast<uint8_t>(i * 7 + static_cast<int>(k));
            // The size becomes an int before it is negated, and the sign marks the block as
            // stored.
            const bytes b = block(static_cast<int16_t>(-static_cast<int>(stored.size())), stored);
            file_bytes.insert(file_bytes.end(), b.begin(), b.end());
            expected.insert(expected.end(), stored.begin(), stored.end());
        }
    }
    const std::string path = write(file_bytes);
    for (const unsigned workers : {0u, 1u, 2u, 4u}) {
        SCOPED_TRACE(workers);
        uint8_t header[set_header_bytes];
        set_file file;
        file.set_read_ahead(workers);
        ASSERT_EQ(open_set(path.c_str(), header, file), 0);
        bytes input(block_data_bytes);
        bytes buffer(output_buffer_bytes);
        bytes got;
        for (int i = 0; i < block_count; ++i) {
            // Blocks go to the two halves of the buffer in turn, so even a full one fits at either
            // place.
            const size_t place = i % 2 == 0 ? 0 : block_data_bytes;
            int length = -1;
            ASSERT_TRUE(
                read_data_block(file, input.data(), buffer.data(), place, buffer.size(), length))
                << "block " << i;
            // The bytes are saved at once, because the block after next is written to the same
            // half.
            got.insert(got.end(), buffer.begin() + static_cast<long>(place),
                       buffer.begin() + static_cast<long>(place) + length);
        }
        EXPECT_TRUE(got == expected);
        EXPECT_EQ(file.tell(), static_cast<int64_t>(file_bytes.size()));
        // Allows 5 percent for bytes that are read twice; reading the whole file again would come
        // to about 200 percent. Multiplying before dividing keeps the integer limit exact.
        EXPECT_LE(file.counts().bytes, file_bytes.size() * 105 / 100);
    }
}

}  // namespace
