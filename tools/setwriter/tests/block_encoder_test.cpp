/*
 * Checks the block encoder against the decoder: data is cut into blocks, encoded, decoded again
 * and compared, with an encoded size of 0 meaning that the block is to be stored as it is.
 * Generated text, zeros, noise and bytes of a real executable cover data that compresses well,
 * badly or not at all. A separate walk over the encoded items shows whether the format's longest
 * run and farthest copy are really used. Fixed size limits for two sample blocks guard the
 * compression ratio.
 */
#include "block_encoder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "decode_block.h"
#include "le.h"
#include "set_format.h"

namespace {

using bytes = std::vector<uint8_t>;

// The directory comes from a macro that the build must define. A file that cannot be opened fails
// the test but still returns, with no bytes.
bytes read_data(const std::string& name) {
    std::ifstream f(std::string(UNSTOW_RDC_DIR) + "/" + name, std::ios::binary);
    EXPECT_TRUE(f.good()) << name;
    return bytes(std::istreambuf_iterator<char>(f), {});
}

// The standard fixes the output of mt19937 for a given seed, so the bytes are the same on every
// platform.
bytes random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

// Words drawn from a small vocabulary, with line breaks: compresses like prose.
bytes text_bytes(size_t n, unsigned seed) {
    static const char* const words[] = {"the",     "cartridge", "drive", "backup", "set",
                                        "restore", "of",        "and",   "file",   "directory",
                                        "is",      "to",        "extent"};
    std::mt19937 rng(seed);
    bytes b;
    while (b.size() < n) {
        // A plain remainder keeps the text reproducible, since the standard library's
        // distributions may differ between implementations.
        const std::string w = words[rng() % std::size(words)];
        b.insert(b.end(), w.begin(), w.end());
        b.push_back(rng() % 9 == 0 ? '\n' : ' ');
    }
    b.resize(n);
    return b;
}

// Repeats source and cuts the last copy to reach n bytes. source must not be empty unless n is 0,
// or the loop would never end.
bytes cycle_of(const bytes& source, size_t n) {
    bytes b;
    while (b.size() < n) b.insert(b.end(), source.begin(), source.end());
    b.resize(n);
    return b;
}

// What the items of a payload reach: the longest run and the farthest copy.
struct item_reach {
    size_t longest_run = 0;
    size_t farthest_copy = 0;
};
// Expects a complete, well-formed payload, as it reads the bytes of an item without checking that
// they are there.
item_reach walk_items(const bytes& p) {
    item_reach r;
    size_t i = 0;
    while (i < p.size()) {
        const unsigned control = le::get_u16(&p[i]);
        i += 2;
        // Control bits are used from the highest down, one for each item. The last group may hold
        // fewer than 16 items, so the end of the payload also ends the loop.
        for (unsigned mask = 0x8000; mask != 0 && i < p.size(); mask >>= 1) {
            // A clear bit stands for one literal byte.
            if ((control & mask) == 0) {
                ++i;
                continue;
            }
            const unsigned c = p[i] >> 4;
            const unsigned k = p[i] & 15;
            if (c == 0) {
                // A short run has its length in four bits: 3 to 18.
                r.longest_run = std::max<size_t>(r.longest_run, k + 3);
                i += 2;
            } else if (c == 1) {
                // A long run has twelve length bits, so it spans 19 to 15 + 16 * 255 + 19 = 4114.
                r.longest_run = std::max<size_t>(r.longest_run, k + 16u * p[i + 1] + 19);
                i += 3;
            } else {
                // The distance of a copy also has twelve bits and spans 3 to 15 + 16 * 255 + 3 =
                // 4098. Items with c equal to 2 take a third byte, which must be skipped to stay
                // in step.
                r.farthest_copy = std::max<size_t>(r.farthest_copy, k + 16u * p[i + 1] + 3);
                i += c == 2 ? 3 : 2;
            }
        }
    }
    return r;
}

// Encodes data block by block and decodes each payload back as the walk
// would, into alternate halves of its buffer. Returns the total stored size.
size_t round_trip(const bytes& data, const std::string& name) {
    // One encoder serves all the blocks, so state wrongly carried from one block to the next can
    // show up as a mismatch.
    setwriter::block_encoder encoder;
    bytes payload(backupset::block_data_bytes + setwriter::encode_slack_bytes);
    bytes buffer(backupset::output_buffer_bytes);
    size_t stored = 0;
    size_t block = 0;
    // The second condition lets empty data through once, to check that encoding nothing gives 0.
    for (size_t pos = 0; pos < data.size() || (pos == 0 && block == 0); ++block) {
        const size_t n = std::min<size_t>(backupset::block_data_bytes, data.size() - pos);
        const size_t encoded = encoder.encode(data.data() + pos, n, payload.data());
        if (n == 0) {
            EXPECT_EQ(encoded, 0u);
            break;
        }
        // An encoded block must be smaller than its data, not just as small. A block of one byte
        // must therefore give 0.
        EXPECT_LT(encoded, n) << name;
        if (encoded == 0) {
            stored += n;  // stored as it is
        } else {
            // Even blocks decode at 0 and odd ones at 16384, so copies are also tried with a start
            // other than the front of the buffer.
            const size_t half = (block % 2) * 16384;
            const int got = backupset::decode_block(payload.data(), static_cast<int>(encoded),
                                                    buffer.data(), half, buffer.size());
            EXPECT_EQ(got, static_cast<int>(n)) << name << " block " << block;
            if (got != static_cast<int>(n)) return 0;
            EXPECT_TRUE(
                std::equal(data.begin() + pos, data.begin() + pos + n, buffer.begin() + half))
                << name << " block " << block;
            stored += encoded;
        }
        pos += n;
    }
    return stored;
}

TEST(BlockEncoder, RoundTripsGeneratedData) {
    const bytes exe = read_data("ls.orig");
    struct data_case {
        std::string name;
        bytes data;
    };
    std::vector<data_case> cases;
    // The sizes lie on both sides of a full block; 16385 leaves a second block of a single byte.
    for (size_t n : {size_t{0}, size_t{1}, size_t{16383}, size_t{16384}, size_t{16385}}) {
        const std::string len = std::to_string(n);
        cases.push_back({"text " + len, text_bytes(n, 1)});
        cases.push_back({"executable " + len, cycle_of(exe, n)});
        cases.push_back({"zeros " + len, bytes(n, 0)});
        cases.push_back({"random " + len, random_bytes(n, 2)});
    }
    bytes mixed = text_bytes(1 << 20, 3);
    // 300000 is not a multiple of the block size, so at least one block holds both zeros and the
    // data next to them.
    const bytes zeros(300000, 0);
    const bytes noise = random_bytes(500000, 4);
    mixed.insert(mixed.end(), exe.begin(), exe.end());
    mixed.insert(mixed.end(), zeros.begin(), zeros.end());
    mixed.insert(mixed.end(), noise.begin(), noise.end());
    mixed.insert(mixed.end(), exe.rbegin(), exe.rend());
    const bytes text_mib = text_bytes(2 << 20, 5);
    mixed.insert(mixed.end(), text_mib.begin(), text_mib.end());
    cases.push_back({"a few MiB of mixed data", mixed});

    for (const auto& c : cases) {
        const size_t stored = round_trip(c.data, c.name);
        // The size condition leaves out lengths 0 and 1, where a hundredth rounds down to 0 and
        // nothing could be smaller. For 16383 zeros the limit is 163 bytes.
        if (c.name.starts_with("zeros") && c.data.size() >= 16383) {
            EXPECT_LT(stored, c.data.size() / 100) << c.name;
        }
        if (c.name.starts_with("random")) {
            // Equality means that every block was stored as it is, since an encoded block would
            // have made the total smaller.
            EXPECT_EQ(stored, c.data.size()) << c.name;
        }
    }
}

TEST(BlockEncoder, ProducesTheLargestRunAndTheFarthestCopy) {
    // 4114 bytes of one value, then 4098 random bytes, then their first 20 again.
    bytes data(4114, 0x20);
    const bytes noise = random_bytes(4098, 6);
    data.insert(data.end(), noise.begin(), noise.end());
    // The repeat starts at 8212 and its source at 4114, exactly 4098 bytes back, the farthest a
    // copy can reach.
    data.insert(data.end(), noise.begin(), noise.begin() + 20);
    setwriter::block_encoder encoder;
    bytes payload(data.size() + setwriter::encode_slack_bytes);
    const size_t n = encoder.encode(data.data(), data.size(), payload.data());
    ASSERT_GT(n, 0u);
    // walk_items goes on to the end of the vector, so the unused room must be cut off first.
    payload.resize(n);
    const item_reach reach = walk_items(payload);
    EXPECT_EQ(reach.longest_run, 4114u);
    EXPECT_EQ(reach.farthest_copy, 4098u);
    bytes buffer(backupset::output_buffer_bytes);
    ASSERT_EQ(backupset::decode_block(payload.data(), static_cast<int>(n), buffer.data(), 0,
                                      buffer.size()),
              static_cast<int>(data.size()));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.begin()));
}

TEST(BlockEncoder, CompressesAtLeastAsWellAsThePublishedCompressor) {
    // Payload sizes of the 1992 compressor for the same blocks.
    const std::vector<std::pair<std::string, size_t>> blocks = {{"text16k.bin", 9426},
                                                                {"ls16k.bin", 12987}};
    setwriter::block_encoder encoder;
    for (const auto& [name, limit] : blocks) {
        const bytes data = read_data(name);
        bytes payload(data.size() + setwriter::encode_slack_bytes);
        const size_t n = encoder.encode(data.data(), data.size(), payload.data());
        // Without this check, a result of 0 for a block that did not compress would pass the limit
        // below.
        EXPECT_GT(n, 0u) << name;
        EXPECT_LE(n, limit) << name;
        // Puts the size reached into the test report, where a change that stays within the limit
        // can still be seen.
        RecordProperty(name, static_cast<int>(n));
    }
}

}  // namespace
