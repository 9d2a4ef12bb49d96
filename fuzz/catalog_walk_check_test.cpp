// The in-process volume check sees each kind of damage that the fuzz target
// relies on it to find, in a volume restored from the plain seed.
#include "catalog_walk_check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "catalog_walk_fuzz.h"
#include "le.h"
#include "testsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using image = std::vector<uint8_t>;

// The layout of the fuzz target's blank volume.
constexpr size_t sector = 512;
// One boot sector, two tables of 32 sectors each and a root directory of 32 sectors, which is 512
// entries.
constexpr size_t fat1 = 1 * sector, fat2 = 33 * sector, root = 65 * sector, data = 97 * sector;

// Searches the root directory only, by the padded eleven-byte name. The pointer leads into v, so
// writing through it changes the volume.
uint8_t* short_entry(image& v, const char* name11) {
    for (size_t at = root; at < data; at += 32)
        if (std::memcmp(&v[at], name11, 11) == 0) return &v[at];
    return nullptr;
}
uint16_t first_cluster(const uint8_t* e) {
    return le::get_u16(e + 26);
}
// Writes both copies alike, so that a case is not found merely because the copies differ.
void set_fat(image& v, uint16_t cluster, uint16_t value) {
    le::put_u16(&v[fat1 + 2 * cluster], value);
    le::put_u16(&v[fat2 + 2 * cluster], value);
}
// Expects an intact chain, since the loop ends only at an end mark.
uint16_t last_of_chain(const image& v, uint16_t c) {
    while (le::get_u16(&v[fat1 + 2 * c]) < 0xFFF8) c = le::get_u16(&v[fat1 + 2 * c]);
    return c;
}

TEST(CatalogWalkCheck, EachKindOfDamageIsFound) {
    const std::string seed = testsupport::read_file(CATALOG_WALK_CORPUS "/plain");
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(seed.data()), seed.size());
    const image restored = *walkfuzz::last_outcome().image;
    // The undamaged volume must give no findings, or the cases below would pass without their
    // damage.
    ASSERT_TRUE(walkfuzz::volume_problems(restored).empty());
    {
        image v = restored;
        // The cases use these entries without a null test, so their presence is settled here.
        ASSERT_NE(short_entry(v, "README  TXT"), nullptr);
        ASSERT_NE(short_entry(v, "BIG     LOG"), nullptr);
        ASSERT_NE(short_entry(v, "DOCS       "), nullptr);
    }

    struct {
        const char* name;
        std::function<void(image&)> damage;
    } cases[] = {
        {"FAT copies differ", [](image& v) { v[fat2 + 2 * 3] ^= 1; }},
        {"two files share a chain",
         [](image& v) {
             // Whichever file is walked second meets clusters that are already owned.
             le::put_u16(short_entry(v, "README  TXT") + 26,
                         first_cluster(short_entry(v, "BIG     LOG")));
         }},
        {"a size past the chain",
         [](image& v) {
             uint8_t* e = short_entry(v, "README  TXT");
             // Clusters are one sector here, so the file now asks for two more than its chain has.
             le::put_u32(e + 28, le::get_u32(e + 28) + 2 * sector);
         }},
        {"an empty file with clusters",
         [](image& v) { le::put_u32(short_entry(v, "BIG     LOG") + 28, 0); }},
        {"a cluster in use that no entry owns", [](image& v) { set_fat(v, 8000, 0xFFFF); }},
        {"a chain that leaves the volume",
         [](image& v) {
             set_fat(v, last_of_chain(v, first_cluster(short_entry(v, "BIG     LOG"))), 8100);
         }},
        {"a chain that runs into a free cluster",
         [](image& v) {
             // Cluster 8000 must be free in the restored volume, both here and in the case that
             // marks it as used.
             set_fat(v, last_of_chain(v, first_cluster(short_entry(v, "BIG     LOG"))), 8000);
         }},
        {"a first cluster outside the volume",
         [](image& v) { le::put_u16(short_entry(v, "DOCS       ") + 26, 9000); }},
        {"a wrong \"..\"",
         [](image& v) {
             const uint16_t docs = first_cluster(short_entry(v, "DOCS       "));
             // The second entry of the first DOCS cluster is "..", whose cluster field should be 0
             // because DOCS lies in the root.
             le::put_u16(&v[data + (docs - 2u) * sector + 32 + 26], 5);
         }},
        {"a long-name piece for another entry",
         [](image& v) {
             uint8_t* e = short_entry(v, "BIG     LOG");
             // The slot just before the short entry must be a long-name piece, or the flipped byte
             // would not be a checksum. A failed assertion leaves only this lambda.
             ASSERT_EQ(e[-32 + 11], 0x0F);
             e[-32 + 13] ^= 0x55;
         }},
        {"a short name used twice",
         [](image& v) { std::memcpy(short_entry(v, "README  TXT"), "BIG     LOG", 11); }},
        {"a lower-case short name", [](image& v) { short_entry(v, "README  TXT")[1] = 'e'; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case damages a fresh copy, so no damage carries over. Any finding satisfies the
        // expectation, since one kind of damage may trip several checks.
        image v = restored;
        c.damage(v);
        EXPECT_FALSE(walkfuzz::volume_problems(v).empty());
    }
}

}  // namespace
