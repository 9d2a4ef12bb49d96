#include "decode_block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "backupset_plain_decoder.h"
#include "le.h"
#include "set_format.h"

namespace {

using bytes = std::vector<uint8_t>;
using backupset::decode_block;
using backupset::decode_failed;

bytes read_data(const std::string& name) {
    std::ifstream f(std::string(UNSTOW_RDC_DIR) + "/" + name, std::ios::binary);
    EXPECT_TRUE(f.good()) << name;
    return bytes(std::istreambuf_iterator<char>(f), {});
}

// Decodes a payload to the start of a fresh 32768-byte buffer.
struct decoded {
    int result;
    bytes data;
};
decoded decode(const bytes& payload, size_t out_offset = 0) {
    bytes buffer(backupset::output_buffer_bytes, 0xEE);
    const int r = decode_block(payload.data(), static_cast<int>(payload.size()), buffer.data(),
                               out_offset, buffer.size());
    decoded d{r, {}};
    if (r > 0) d.data.assign(buffer.begin() + out_offset, buffer.begin() + out_offset + r);
    return d;
}

bytes repeat(size_t n, uint8_t v) {
    return bytes(n, v);
}

struct edge_case {
    const char* name;
    bytes payload;
    bytes expected;
};

TEST(DecodeBlock, EdgeCasesDecodeAsStated) {
    bytes farthest;  // 4098 distinct-ish bytes, then a copy of the first 3 from 4098 back
    for (int i = 0; i < 4098; ++i) farthest.push_back(static_cast<uint8_t>(i * 7 + i / 256));
    bytes farthest_payload;
    // Stored as groups of 16 literals; then one command group.
    for (size_t i = 0; i < farthest.size(); i += 16) {
        farthest_payload.push_back(0);
        farthest_payload.push_back(0);
        for (size_t j = i; j < i + 16 && j < farthest.size(); ++j)
            farthest_payload.push_back(farthest[j]);
    }
    // 4098 = 256 * 16 + 2: the last group holds 2 literals, so it has room for
    // the copy as its third item (bit 13).
    farthest_payload.resize(farthest_payload.size());
    const size_t last_group = farthest_payload.size() - 2 - 2;
    le::put_u16(&farthest_payload[last_group], 0x2000);
    farthest_payload.push_back(0x3F);  // short copy, n = 3, k = 15
    farthest_payload.push_back(0xFF);  // x = 255: d = 15 + 4080 + 3 = 4098
    bytes farthest_expected = farthest;
    farthest_expected.insert(farthest_expected.end(), farthest.begin(), farthest.begin() + 3);

    const std::vector<edge_case> cases = {
        {"one literal", {0x00, 0x00, 0x61}, {0x61}},
        {"short run k=5", {0x00, 0x80, 0x05, 0x41}, repeat(8, 0x41)},
        {"long run k=0 x=2", {0x00, 0x80, 0x10, 0x02, 0x20}, repeat(51, 0x20)},
        {"short copy c=5 d=3",
         {0x00, 0x10, 0x61, 0x62, 0x63, 0x50, 0x00},
         {'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b'}},
        {"long copy d=3 n=16",
         {0x00, 0x10, 0x61, 0x62, 0x63, 0x20, 0x00, 0x00},
         {'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b', 'c',
          'a'}},
        {"run then copy d=4", {0x00, 0xC0, 0x05, 0x41, 0x31, 0x00}, repeat(11, 0x41)},
        {"largest run", {0x00, 0x80, 0x1F, 0xFF, 0x5A}, repeat(4114, 0x5A)},
        {"farthest copy", farthest_payload, farthest_expected},
        {"overlapping long copy n=271 d=3",
         {0x00, 0x10, 'x', 'y', 'z', 0x20, 0x00, 0xFF},
         [] {
             bytes e;
             for (int i = 0; i < 274; ++i) e.push_back("xyz"[i % 3]);
             return e;
         }()},
        {"overlapping copy d=9 n=15 in 8-byte pieces",
         {0x40, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xF6, 0x00},
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 1, 2, 3, 4, 5, 6}},
    };
    for (const auto& c : cases) {
        const decoded d = decode(c.payload);
        EXPECT_EQ(d.result, static_cast<int>(c.expected.size())) << c.name;
        EXPECT_EQ(d.data, c.expected) << c.name;
    }
}

TEST(DecodeBlock, PayloadsOfIndependentCompressorsDecodeToTheirInput) {
    const std::vector<std::pair<std::string, std::string>> payloads = {
        {"ls16k.ross.rdc", "ls16k.bin"},
        {"ls16k.readstat.rdc", "ls16k.bin"},
        {"text16k.ross.rdc", "text16k.bin"},
        {"text16k.readstat.rdc", "text16k.bin"},
        {"zeros16k.ross.rdc", "zeros16k.bin"},
        {"zeros16k.readstat.rdc", "zeros16k.bin"},
        {"random16k.readstat.rdc", "random16k.bin"},
        {"tail100.readstat.rdc", "tail100.bin"},
    };
    for (const auto& [payload, input] : payloads) {
        const decoded d = decode(read_data(payload));
        EXPECT_EQ(d.data, read_data(input)) << payload;
        // The same payload decoded into the second half of the buffer.
        EXPECT_EQ(decode(read_data(payload), 16384).data, read_data(input)) << payload;
    }
}

TEST(DecodeBlock, StreamsDecodeToTheirOriginals) {
    for (const std::string name : {"GPL-3", "ls"}) {
        const bytes stream = read_data(name + ".stream");
        const bytes original = read_data(name + ".orig");
        bytes out;
        bytes buffer(backupset::output_buffer_bytes);
        size_t pos = 0;
        int blocks = 0;
        while (pos + 2 <= stream.size()) {
            const int l = le::get_i16(&stream[pos]);
            pos += 2;
            const size_t n = static_cast<size_t>(l < 0 ? -l : l);
            ASSERT_LE(pos + n, stream.size()) << name;
            // Blocks alternate between the two halves, as the walk decodes them.
            const size_t half = (blocks % 2) * 16384;
            int got;
            if (l > 0) {
                got = decode_block(&stream[pos], l, buffer.data(), half, buffer.size());
            } else {
                std::memcpy(&buffer[half], &stream[pos], n);
                got = static_cast<int>(n);
            }
            ASSERT_GT(got, 0) << name << " block " << blocks;
            out.insert(out.end(), buffer.begin() + half, buffer.begin() + half + got);
            pos += n;
            ++blocks;
        }
        EXPECT_EQ(pos, stream.size()) << name;
        EXPECT_EQ(out, original) << name;
    }
}

TEST(DecodeBlock, CopyReachesBackIntoBytesDecodedEarlierInTheBuffer) {
    bytes buffer(backupset::output_buffer_bytes, 0);
    for (size_t i = 0; i < 16384; ++i) buffer[i] = static_cast<uint8_t>(i);
    // At the middle: a copy of 5 bytes from 4098 back, then one literal.
    const bytes payload = {0x00, 0x80, 0x5F, 0xFF, 0x77};
    ASSERT_EQ(decode_block(payload.data(), 5, buffer.data(), 16384, buffer.size()), 6);
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(buffer[16384 + i], buffer[16384 - 4098 + i]);
    EXPECT_EQ(buffer[16389], 0x77);
}

TEST(DecodeBlock, MalformedPayloadsFail) {
    const std::vector<edge_case> cases = {
        {"control word cut", {0x00}, {}},
        {"control word with no item", {0x00, 0x00}, {}},
        {"second control word cut",
         {0x00, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0x00},
         {}},
        {"short run cut", {0x00, 0x80, 0x05}, {}},
        {"long run cut after x", {0x00, 0x80, 0x10, 0x02}, {}},
        {"long copy cut", {0x00, 0x10, 'a', 'b', 'c', 0x20, 0x00}, {}},
        {"short copy cut", {0x00, 0x10, 'a', 'b', 'c', 0x50}, {}},
        {"copy before the buffer start", {0x00, 0x10, 'a', 'b', 'c', 0x31, 0x00}, {}},
        {"copy from nothing", {0x00, 0x80, 0x30, 0x00}, {}},
        // Five runs of 4114 = 20570 bytes, more than one block holds.
        {"output past 16384",
         {0x00, 0xF8, 0x1F, 0xFF, 1, 0x1F, 0xFF, 1, 0x1F, 0xFF, 1, 0x1F, 0xFF, 1, 0x1F, 0xFF, 1},
         {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode(c.payload).result, decode_failed) << c.name;
    }
    const bytes ok = {0x00, 0x00, 0x61};
    bytes buffer(16);
    EXPECT_EQ(decode_block(ok.data(), -1, buffer.data(), 0, buffer.size()), decode_failed);
    EXPECT_EQ(decode_block(ok.data(), 3, buffer.data(), 17, buffer.size()), decode_failed);
    EXPECT_EQ(decode_block(ok.data(), 0, buffer.data(), 0, buffer.size()), 0);
}

TEST(DecodeBlock, OutputStopsAtTheEndOfASmallBuffer) {
    // 3 runs of 4114 fit one block but not the 10000 bytes behind offset 22768.
    const bytes payload = {0x00, 0xE0, 0x1F, 0xFF, 1, 0x1F, 0xFF, 1, 0x1F, 0xFF, 1};
    EXPECT_EQ(decode(payload).result, 3 * 4114);
    EXPECT_EQ(decode(payload, 22768).result, decode_failed);
    EXPECT_EQ(decode(payload, 32768 - 3 * 4114).result, 3 * 4114);
}

// Every byte that a decode may touch is the window; the rest of the buffer,
// and the input, stay as they were, and success matches the plain decoder.
TEST(DecodeBlock, RandomPayloadsStayInsideTheWindowAndMatchThePlainDecoder) {
    std::mt19937 rng(1234);
    const bytes seed = read_data("text16k.ross.rdc");
    int successes = 0;
    for (int round = 0; round < 3000; ++round) {
        bytes payload;
        if (round % 2 == 0) {
            // Mutations of a real payload keep many items well-formed.
            payload.assign(seed.begin(),
                           seed.begin() + static_cast<std::ptrdiff_t>(1 + rng() % seed.size()));
            for (int m = rng() % 4; m > 0; --m) payload[rng() % payload.size()] = rng();
        } else {
            payload.resize(2 + rng() % 63);
            for (auto& b : payload) b = static_cast<uint8_t>(rng());
            payload[1] = 0xFF;  // mostly commands
        }
        const size_t buffer_size = round % 3 == 0 ? 32768 : 16384 + rng() % 16384;
        const size_t offset = rng() % (buffer_size + 1);
        bytes fast(buffer_size + 64, 0xA5);
        bytes plain(buffer_size, 0xA5);
        for (size_t i = 0; i < offset; ++i) fast[i] = plain[i] = static_cast<uint8_t>(i * 31);
        const int r = decode_block(payload.data(), static_cast<int>(payload.size()), fast.data(),
                                   offset, buffer_size);
        const int p = backupset_plain::decode_block(
            payload.data(), static_cast<int>(payload.size()), plain.data(), offset, buffer_size);
        ASSERT_EQ(r, p) << "round " << round;
        for (size_t i = 0; i < offset; ++i) ASSERT_EQ(fast[i], static_cast<uint8_t>(i * 31));
        const size_t window_end = std::min(buffer_size, offset + 16384);
        for (size_t i = window_end; i < fast.size(); ++i) ASSERT_EQ(fast[i], 0xA5) << i;
        if (r > 0) {
            ++successes;
            ASSERT_TRUE(std::equal(plain.begin() + offset, plain.begin() + offset + r,
                                   fast.begin() + offset))
                << "round " << round;
        }
    }
    EXPECT_GT(successes, 100);
}

// Groups of sixteen items that each take the widest moves the decoder makes,
// decoded into windows that end anywhere in the last groups: nothing is
// written past the window, and the block decodes whole where it fits and
// fails where it does not.
TEST(DecodeBlock, GroupsOfTheWidestItemsStayInsideTheWindow) {
    struct widest {
        const char* name;
        bytes item;
        size_t n;
    };
    const std::vector<widest> shapes = {
        {"32-byte copies from 16 back", {0x2D, 0x00, 0x10}, 32},
        {"32-byte copies from 40 back", {0x25, 0x02, 0x10}, 32},
        {"32-byte copies from 9 back", {0x26, 0x00, 0x10}, 32},
        {"15-byte copies from 16 back", {0xFD, 0x00}, 15},
        {"18-byte runs", {0x0F, 0x5A}, 18},
    };
    constexpr size_t groups = 3;
    for (const auto& shape : shapes) {
        // 40 literals first, so that every copy has bytes to reach.
        bytes payload;
        size_t total = 0;
        for (int g = 0; g < 3; ++g) {
            const int count = g < 2 ? 16 : 8;
            payload.push_back(0x00);
            payload.push_back(0x00);
            for (int i = 0; i < count; ++i) payload.push_back(static_cast<uint8_t>(i * 29 + g));
            total += count;
            if (g == 2) {
                // The group's other 8 items are widest ones already.
                le::put_u16(&payload[payload.size() - count - 2], 0x00FF);
                for (int i = 0; i < 8; ++i) {
                    payload.insert(payload.end(), shape.item.begin(), shape.item.end());
                    total += shape.n;
                }
            }
        }
        for (size_t g = 0; g < groups; ++g) {
            payload.push_back(0xFF);
            payload.push_back(0xFF);
            for (int i = 0; i < 16; ++i) {
                payload.insert(payload.end(), shape.item.begin(), shape.item.end());
                total += shape.n;
            }
        }
        for (size_t size = total - 700; size <= total + 40; ++size) {
            bytes fast(size + 64, 0xA5);
            bytes plain(size, 0xA5);
            const int r = decode_block(payload.data(), static_cast<int>(payload.size()),
                                       fast.data(), 0, size);
            const int p = backupset_plain::decode_block(
                payload.data(), static_cast<int>(payload.size()), plain.data(), 0, size);
            ASSERT_EQ(r, size >= total ? static_cast<int>(total) : decode_failed)
                << shape.name << ", window of " << size;
            ASSERT_EQ(r, p) << shape.name << ", window of " << size;
            for (size_t i = size; i < fast.size(); ++i)
                ASSERT_EQ(fast[i], 0xA5) << shape.name << ", window of " << size << ", byte " << i;
            if (r > 0) {
                ASSERT_TRUE(std::equal(plain.begin(), plain.begin() + r, fast.begin()))
                    << shape.name << ", window of " << size;
            }
        }
    }
}

// Long payloads of whole items of every kind, with short distances and
// overlapping copies among them, decoded at places where the output meets the
// end of the window at any item: the decoder's wide moves switch to exact ones
// there and must give what the plain decoder gives, and fail where it fails.
TEST(DecodeBlock, ItemsOfEveryKindMatchThePlainDecoderUpToTheWindowEnd) {
    std::mt19937 rng(99);
    int successes = 0, failures = 0;
    for (int round = 0; round < 4000; ++round) {
        bytes payload;
        const int groups = 1 + static_cast<int>(rng() % 120);
        for (int g = 0; g < groups; ++g) {
            const unsigned control = rng() & 0xFFFF;
            payload.push_back(static_cast<uint8_t>(control));
            payload.push_back(static_cast<uint8_t>(control >> 8));
            for (int item = 15; item >= 0; --item) {
                if ((control & (1u << item)) == 0) {
                    payload.push_back(static_cast<uint8_t>(rng()));
                    continue;
                }
                const unsigned code = rng() % 16;
                const unsigned k = rng() % 16;
                // Mostly near distances and short runs; now and then far ones.
                const unsigned x = rng() % 8 == 0 ? rng() % 256 : rng() % 3;
                payload.push_back(static_cast<uint8_t>(code << 4 | k));
                payload.push_back(static_cast<uint8_t>(code == 1 ? rng() % 2 : x));
                if (code == 1 || code == 2) payload.push_back(static_cast<uint8_t>(rng()));
            }
        }
        if (round % 4 == 0) payload.resize(rng() % payload.size() + 1);
        const size_t buffer_size = 32768;
        // The window ends at the buffer's end, or inside the buffer with
        // earlier bytes to copy from, or the copies have little behind them.
        const size_t offset = round % 3 == 0   ? 16384 + rng() % 16385
                              : round % 3 == 1 ? 4098 + rng() % 12286
                                               : rng() % 64;
        bytes fast(buffer_size + 64, 0xA5);
        bytes plain(buffer_size, 0xA5);
        for (size_t i = 0; i < offset; ++i) fast[i] = plain[i] = static_cast<uint8_t>(i * 7);
        const int r = decode_block(payload.data(), static_cast<int>(payload.size()), fast.data(),
                                   offset, buffer_size);
        const int p = backupset_plain::decode_block(
            payload.data(), static_cast<int>(payload.size()), plain.data(), offset, buffer_size);
        ASSERT_EQ(r, p) << "round " << round;
        const size_t window_end = std::min(buffer_size, offset + 16384);
        for (size_t i = window_end; i < fast.size(); ++i) ASSERT_EQ(fast[i], 0xA5) << i;
        if (r < 0) {
            ++failures;
            continue;
        }
        ++successes;
        ASSERT_TRUE(
            std::equal(plain.begin() + offset, plain.begin() + offset + r, fast.begin() + offset))
            << "round " << round;
    }
    EXPECT_GT(successes, 500);
    EXPECT_GT(failures, 500);
}

}  // namespace
