// The digests, the pipeline that feeds them and the writers of manifests,
// bag tag files and DFXML, each on its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bagit.h"
#include "dfxml.h"
#include "digest.h"
#include "digest_pipeline.h"
#include "manifest.h"

namespace {

using preserve::algorithm;

// A linear congruential generator: the unsigned seed wraps on overflow, and the shift takes higher
// bits because the lowest ones repeat after short periods. The same seed gives the same bytes on
// each run.
std::string pseudo_random(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 16);
    return s;
}

// The published test vectors of each algorithm.
TEST(Digest, KnownValues) {
    const struct {
        algorithm a;
        std::string input;
        std::string hex;
    } cases[] = {
        {algorithm::md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {algorithm::md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {algorithm::sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {algorithm::sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {algorithm::sha256, "abc",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {algorithm::sha512, "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
         "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(preserve::digest_of(c.a, c.input), c.hex) << preserve::algorithm_name(c.a);
        // The same object again, for the next stream.
        preserve::digest d(c.a);
        d.start();
        d.update("xyz", 3);
        // The result is dropped on purpose: the digest that follows is right only if start()
        // clears what this stream left behind.
        d.finish();
        d.start();
        d.update(c.input.data(), c.input.size());
        EXPECT_EQ(d.finish(), c.hex);
    }
    // The cases above need all four algorithms, so this also shows whether the libcrypto in use
    // offers them.
    EXPECT_EQ(preserve::first_unavailable(
                  {algorithm::md5, algorithm::sha1, algorithm::sha256, algorithm::sha512}),
              std::nullopt);
}

TEST(Digest, AlgorithmLists) {
    // A trailing comma counts as an empty word, and so does an empty text. Names match in any
    // case, so SHA256 repeats sha256, and bad gives the word as it was typed.
    const struct {
        std::string text;
        preserve::list_result result;
        std::vector<algorithm> list;
        std::string bad;
    } cases[] = {
        {"sha256", preserve::list_result::ok, {algorithm::sha256}, ""},
        {"MD5,sha1,Sha512",
         preserve::list_result::ok,
         {algorithm::md5, algorithm::sha1, algorithm::sha512},
         ""},
        {"sha256,crc32", preserve::list_result::unknown, {}, "crc32"},
        {"sha256,SHA256", preserve::list_result::repeated, {}, "SHA256"},
        {"", preserve::list_result::empty, {}, ""},
        {"md5,", preserve::list_result::empty, {}, ""},
        {"sha-256", preserve::list_result::unknown, {}, "sha-256"},
    };
    for (const auto& c : cases) {
        std::vector<algorithm> list;
        std::string bad;
        EXPECT_EQ(preserve::parse_algorithms(c.text, list, bad), c.result) << c.text;
        // The list is compared only after success; what a failed parse leaves in it is not part of
        // the test.
        if (c.result == preserve::list_result::ok) {
            EXPECT_EQ(list, c.list) << c.text;
        }
        // Checked for every case, so bad must also stay empty when the list is fine or has an
        // empty word.
        EXPECT_EQ(bad, c.bad) << c.text;
    }
    std::vector<algorithm> list = {algorithm::md5, algorithm::sha256};
    // sha256 is in both lists and must keep its single place, with sha512 added after it.
    preserve::add_algorithms(list, {algorithm::sha256, algorithm::sha512});
    EXPECT_EQ(list, (std::vector<algorithm>{algorithm::md5, algorithm::sha256, algorithm::sha512}));
}

// Streams of every awkward length, handed over in pieces of every awkward
// size, give the digests of their whole bytes, with threads or without and
// with a slow algorithm's streams shared between lanes: one past a batch, a
// batch of pieces and no bytes, many empty streams.
TEST(DigestPipeline, EveryStreamGetsTheDigestOfItsBytes) {
    const size_t batch = preserve::digest_pipeline::batch_bytes;
    // The lengths lie on and beside 16384 and the batch size, and the last one needs more than
    // three batches.
    const std::vector<size_t> lengths = {0,         1,     16383,     16384,         16385,
                                         batch - 1, batch, batch + 1, 3 * batch + 77};
    std::vector<std::string> streams;
    for (size_t i = 0; i < lengths.size(); ++i)
        streams.push_back(pseudo_random(lengths[i], static_cast<unsigned>(i + 1)));
    // These streams hold few bytes but, with a begin and an end each, at least 18000 pieces, so
    // batches fill up by their count of pieces (8192) and not by their bytes.
    for (int i = 0; i < 9000; ++i) streams.push_back(i % 3 == 0 ? "" : std::to_string(i));
    const std::vector<algorithm> algorithms = {algorithm::md5, algorithm::sha1, algorithm::sha256,
                                               algorithm::sha512};
    // No thread; one lane per algorithm; and md5 and sha512 over three lanes each.
    for (const unsigned lanes : {0u, 4u, 8u}) {
        preserve::digest_pipeline pipeline(algorithms, lanes);
        for (size_t s = 0; s < streams.size(); ++s) {
            // Numbers run from 0 without gaps, and the digests are looked up by them below.
            EXPECT_EQ(pipeline.begin(), s);
            const std::string& bytes = streams[s];
            // Pieces of 1, 7, 32768, 1, 7, 32768 ... bytes.
            const size_t steps[] = {1, 7, 32768};
            // A stream of 16385 bytes goes over as 1, 7 and the remaining 16377. The odd sizes
            // shift later pieces so that some cross the end of a batch and must be split. An empty
            // stream makes no update at all.
            for (size_t at = 0, k = 0; at < bytes.size(); ++k) {
                const size_t n = std::min(steps[k % 3], bytes.size() - at);
                pipeline.update(reinterpret_cast<const uint8_t*>(bytes.data()) + at, n);
                at += n;
            }
            if (s % 2 == 0) pipeline.end();  // begin() ends the others
        }
        // There are 9009 streams, so the last has the even number 9008 and was ended in the loop;
        // this second end() must do nothing.
        pipeline.end();
        // Lanes may still be hashing until this returns, so no digest can be read before it.
        pipeline.drain();
        for (size_t s = 0; s < streams.size(); ++s) {
            const std::vector<std::string> got = pipeline.digests(s);
            // An assertion that stops the test, because the loop below indexes got by algorithm.
            ASSERT_EQ(got.size(), algorithms.size());
            for (size_t a = 0; a < algorithms.size(); ++a)
                ASSERT_EQ(got[a], preserve::digest_of(algorithms[a], streams[s]))
                    << "stream " << s << " of " << streams[s].size() << " bytes, "
                    << preserve::algorithm_name(algorithms[a]) << ", " << lanes << " lanes";
        }
    }
}

// Makes a sound record of 5 bytes with a sha256 digest only; tests change the fields they need
// afterwards.
preserve::file_record record(const std::string& path, const std::string& sha256, bool written) {
    preserve::file_record r;
    r.path = path;
    r.set_path = "C:\\" + path;
    r.written = written;
    r.size = r.bytes = 5;
    r.digests = {{algorithm::sha256, sha256}};
    return r;
}

TEST(Manifests, LinesAsTheCheckersReadThem) {
    // Blanks and percent signs stay as they are; only a backslash, line feed or carriage return
    // brings the escaped form with its leading backslash.
    const struct {
        std::string path;
        std::string line;
    } cases[] = {
        {"DOCS/numbers.txt", "abc  DOCS/numbers.txt\n"},    {"a b/c%2Fd", "abc  a b/c%2Fd\n"},
        {"back\\slash", "\\abc  back\\\\slash\n"},          {"line\nfeed", "\\abc  line\\nfeed\n"},
        {"carriage\rreturn", "\\abc  carriage\\rreturn\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(preserve::checksum_line("abc", c.path), c.line);
    // Only files written are listed, and only with the algorithm asked for.
    const std::vector<preserve::file_record> records = {
        record("a", "11", true), record("b", "22", false), record("c", "33", true)};
    EXPECT_EQ(preserve::checksum_manifest(records, algorithm::sha256), "11  a\n33  c\n");
    // The records carry no md5 digest, so each line is skipped and the manifest is empty.
    EXPECT_EQ(preserve::checksum_manifest(records, algorithm::md5), "");
}

TEST(Bags, TagFiles) {
    EXPECT_EQ(preserve::bag_declaration(),
              "BagIt-Version: 1.0\nTag-File-Character-Encoding: UTF-8\n");
    // The percent sign itself is encoded as %25, so a name that already holds %2F becomes %252F
    // and can be decoded without confusion. The blank stays.
    EXPECT_EQ(preserve::bag_payload_path("a%2Fb/c\nd\re f"), "data/a%252Fb/c%0Ad%0De f");

    std::vector<preserve::file_record> records = {record("sound.txt", "11", true),
                                                  record("bad.bin", "22", true),
                                                  record("twin.txt", "33", false)};
    records[1].status = preserve::file_status::damaged;
    // Three of the five bytes came out, and the lost range covers the other two, at offsets 3 and
    // 4.
    records[1].bytes = 3;
    records[1].lost = {{3, 2, "the block cannot be decoded", 1, 600}};
    // This record is not written, so it is missing from the manifest and from the payload count
    // but still appears in bag-info.txt.
    records[2].status = preserve::file_status::replaced;
    EXPECT_EQ(preserve::bag_manifest(records, algorithm::sha256),
              "11  data/sound.txt\n22  data/bad.bin\n");

    preserve::bag_details details;
    details.source_organization = "Archive\nof Tapes";
    details.bagging_date = "2027-01-03";
    details.software_agent = "dvstool 1.0.0";
    details.extents = {{1, "BACKUP.DVS", 4096, "ab"}, {2, "BACKUP.DVS", 100, "cd"}};
    preserve::loss_report lost;
    lost.lost_directories = {"C:\\GONE"};
    lost.notes = {"Restore stopped"};
    // The Payload-Oxum is 8.2: 5 bytes of the sound file plus 3 of the damaged one, in 2 files.
    // Damaged-Files is also 2, but counts the damaged and the replaced file. The line feed in the
    // organization comes out as a blank.
    EXPECT_EQ(preserve::bag_info(details, records, lost),
              "Source-Organization: Archive of Tapes\n"
              "Bagging-Date: 2027-01-03\n"
              "Payload-Oxum: 8.2\n"
              "Bag-Software-Agent: dvstool 1.0.0\n"
              "Source-Extent: cartridge 1: BACKUP.DVS, 4096 bytes, sha256 ab\n"
              "Source-Extent: cartridge 2: BACKUP.DVS, 100 bytes, sha256 cd\n"
              "Damaged-Files: 2\n"
              "Lost-Directories: 1\n"
              "Damaged-File: C:\\bad.bin: bytes 3 to 4 are lost (the block cannot be decoded)\n"
              "Replaced-File: C:\\twin.txt: a later file of the same name took its place\n"
              "Lost-Directory: C:\\GONE: its contents are lost\n"
              "Loss-Note: Restore stopped\n");
    details.source_organization.clear();
    // Without an organization its label is left out, so the date comes first; the 13 characters
    // compared are just that label and its colon.
    EXPECT_EQ(preserve::bag_info(details, {}, {}).substr(0, 13), "Bagging-Date:");

    // The digests cover the contents and not the names, so they equal the known sha256 values of
    // abc and of no bytes.
    EXPECT_EQ(
        preserve::tag_manifest({{"bagit.txt", "abc"}, {"bag-info.txt", ""}}, algorithm::sha256),
        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad  bagit.txt\n"
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855  bag-info.txt\n");
}

TEST(Dfxml, TextIsAlwaysWellFormed) {
    // The string with a nul is given its length of 8, as it would otherwise end at the nul. Its
    // expected text is split in two because a hex escape would take the e of esc as another digit.
    // Tabs and line breaks become character references, since a parser turns bare ones in an
    // attribute into blanks. U+FFFE is valid UTF-8 but not allowed in XML 1.0, so it is replaced,
    // while a four-byte character passes unchanged.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"DOCS/Café.TXT", "DOCS/Café.TXT"},
        {"a<b>&'\"", "a&lt;b&gt;&amp;&apos;&quot;"},
        {"tab\tline\nreturn\r", "tab&#9;line&#10;return&#13;"},
        {std::string("nul\0esc\x1b", 8),
         "nul\xEF\xBF\xBD"
         "esc\xEF\xBF\xBD"},
        {"bad \xC3 utf8 \xFF", "bad \xEF\xBF\xBD utf8 \xEF\xBF\xBD"},
        {"not a character \xEF\xBF\xBE", "not a character \xEF\xBF\xBD"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(preserve::xml_text(c.in), c.out) << c.in;
}

// A damaged file: its runs in file order with the lost range among them, its
// error, the digests and our elements after them.
TEST(Dfxml, FileObject) {
    // The access time stays empty, and the expected text has no element for it.
    preserve::file_record r;
    r.path = "DOCS/a&b.bin";
    r.set_path = "C:\\DOCS\\a&b.bin";
    r.size = 40000;
    r.bytes = 16384;
    r.modified = "1998-03-14T10:20:00Z";
    r.created = "1998-03-14T10:19:00Z";
    // Bit 0x01 is read-only and 0x20 is archive, written as RA.
    r.attributes = 0x21;
    // In field order: file offset 0, cartridge 1, extent offset 1000, 9000 bytes stored and 16384
    // decoded.
    r.runs = {{0, 1, 1000, 9000, 16384}};
    // Starts where the run ends and reaches the end of the file: 16384 + 23616 = 40000. It was met
    // on cartridge 2 at offset 292, which gives the lost run its img_offset.
    r.lost = {{16384, 23616, "the block cannot be decoded", 2, 292}};
    r.status = preserve::file_status::damaged;
    r.digests = {{algorithm::md5, "aa"}, {algorithm::sha256, "bb"}};
    // The ampersand is escaped in both paths while backslashes are kept. The lost range appears
    // twice, as text in the error and as a run without len.
    EXPECT_EQ(preserve::dfxml_fileobject(r),
              "  <fileobject>\n"
              "    <filename>DOCS/a&amp;b.bin</filename>\n"
              "    <error>bytes 16384 to 39999 are lost (the block cannot be decoded)</error>\n"
              "    <name_type>r</name_type>\n"
              "    <filesize>40000</filesize>\n"
              "    <mtime>1998-03-14T10:20:00Z</mtime>\n"
              "    <crtime>1998-03-14T10:19:00Z</crtime>\n"
              "    <byte_runs>\n"
              "      <byte_run file_offset='0' img_offset='1000' len='9000' "
              "uncompressed_len='16384' dvs:cartridge='1'/>\n"
              "      <byte_run file_offset='16384' img_offset='292' dvs:cartridge='2' "
              "dvs:lost_bytes='23616' dvs:reason='the block cannot be decoded'/>\n"
              "    </byte_runs>\n"
              "    <hashdigest type='md5'>aa</hashdigest>\n"
              "    <hashdigest type='sha256'>bb</hashdigest>\n"
              "    <dvs:set_path>C:\\DOCS\\a&amp;b.bin</dvs:set_path>\n"
              "    <dvs:dos_attributes>RA</dvs:dos_attributes>\n"
              "    <dvs:status>damaged</dvs:status>\n"
              "    <dvs:recovered_bytes>16384</dvs:recovered_bytes>\n"
              "  </fileobject>\n");
}

}  // namespace
