// A campaign of random structural damage against a sound set of four
// extents, as a hostile tester would run it: 1,500 mutants, each a few bytes
// changed in one extent's header, catalogs or blocks (bits flipped, bytes
// set, 32-bit fields overwritten with telling values), the header's checksum
// kept. Each is restored as unstow restores it; none may stop with an
// internal error, leave a damaged entry out of the log or the volume
// inconsistent.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "le.h"
#include "set_format.h"
#include "set_walk_fuzz.h"
#include "testsupport.h"

namespace {

using bytes = std::vector<uint8_t>;

// The extents of an input in the target's framing, and back.
std::vector<bytes> split(const bytes& in) {
    std::vector<bytes> out;
    size_t at = 1;
    for (size_t k = 0; k < in[0]; ++k) {
        size_t n = in.size() - at;
        if (k + 1 < in[0]) {
            n = le::get_u32(in.data() + at);
            at += 4;
        }
        out.emplace_back(in.begin() + static_cast<long>(at),
                         in.begin() + static_cast<long>(at + n));
        at += n;
    }
    return out;
}
bytes join(const std::vector<bytes>& extents) {
    bytes out{static_cast<uint8_t>(extents.size())};
    for (size_t k = 0; k < extents.size(); ++k) {
        if (k + 1 < extents.size()) {
            uint8_t n[4];
            le::put_u32(n, static_cast<uint32_t>(extents[k].size()));
            out.insert(out.end(), n, n + 4);
        }
        out.insert(out.end(), extents[k].begin(), extents[k].end());
    }
    return out;
}

TEST(SetWalkMutations, NoneOf1500StopsTheRestoreOrGoesUnlogged) {
    const std::string seed = testsupport::read_file(SET_WALK_CORPUS "/plain");
    const std::vector<bytes> sound = split(bytes(seed.begin(), seed.end()));
    ASSERT_EQ(sound.size(), 4u);
    ASSERT_EQ(
        setwalkfuzz::restore_problem(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()),
        "");
    static constexpr int32_t telling[] = {0,         1,         -1,   288,    292,    16384, 16385,
                                          INT32_MAX, INT32_MIN, 0x10, 0x7FFF, -16384, 40,    512};
    std::mt19937 random(1500);
    int mutants = 0;
    for (int n = 0; n < 1500; ++n) {
        std::vector<bytes> set = sound;
        bytes& e = set[random() % set.size()];
        std::string what;
        const int changes = 1 + static_cast<int>(random() % 3);
        for (int c = 0; c < changes; ++c) {
            // Mostly where the structures are: the header, the root catalog
            // and whatever follows it.
            const size_t at = random() % 2 == 0 ? random() % std::min<size_t>(e.size(), 700)
                                                : random() % e.size();
            switch (random() % 3) {
                case 0:
                    e[at] ^= static_cast<uint8_t>(1u << (random() % 8));
                    what += " bit at " + std::to_string(at);
                    break;
                case 1:
                    e[at] = static_cast<uint8_t>(random());
                    what += " byte at " + std::to_string(at);
                    break;
                default:
                    if (at + 4 <= e.size()) {
                        le::put_i32(e.data() + at, telling[random() % std::size(telling)]);
                        what += " int32 at " + std::to_string(at);
                    }
            }
        }
        if (e.size() >= backupset::set_header_bytes) backupset::balance_header_checksum(e.data());
        const bytes input = join(set);
        if (input == join(sound)) continue;
        ++mutants;
        EXPECT_EQ(setwalkfuzz::restore_problem(input.data(), input.size()), "")
            << "mutant " << n << ":" << what;
    }
    EXPECT_GT(mutants, 1400);
}

}  // namespace
