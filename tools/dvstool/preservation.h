// What verify, extract and list record of the files they read: the options
// that ask for digests, a checksum manifest, a bag or DFXML, the files those
// are written to (opened before anything is read, so that a path that cannot
// be written stops the command first), and the lines and JSON of the digests.
#pragma once

#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "digest.h"
#include "extents.h"
#include "fatvol.h"
#include "file_record.h"
#include "options.h"

namespace dvstool {

class recording_writer;
class set_reading;

inline constexpr option_spec hash_option{"hash", 0, true};
inline constexpr option_spec dfxml_option{"dfxml", 0, true};
inline constexpr option_spec manifest_option{"manifest", 0, true};
inline constexpr option_spec bag_option{"bag", 0, true};
inline constexpr option_spec organization_option{"source-organization", 0, true};

struct preservation_request {
    bool hash_given = false;  // --hash was on the command line
    // What the run computes: the --hash list (sha256 without one), and
    // sha256 and sha512 for a bag; empty when nothing asks for digests.
    std::vector<preserve::algorithm> algorithms;
    preserve::algorithm manifest_algorithm = preserve::algorithm::sha256;  // the first asked for
    std::string manifest;                                                  // --manifest FILE
    std::string bag;                                                       // --bag DIR
    std::string dfxml;                                                     // --dfxml FILE
    std::string organization;  // --source-organization TEXT
};

// Reads the options above from a parsed line; false, with the reason in
// error, for an unknown or repeated algorithm, one libcrypto does not offer,
// or --source-organization without --bag.
bool read_preservation(const command_line& line, preservation_request& out, std::string& error);

// The records of one run: a recording writer in front of the command's
// target, fed with the reading's blocks, when the request asks for digests.
class run_records {
  public:
    run_records(const preservation_request& request, fatvol::file_writer& target,
                set_reading& reading);
    ~run_records();

    // What the walk writes into: the recorder, or the target itself.
    fatvol::file_writer& front();
    // Null when nothing is recorded.
    recording_writer* recorder() { return recorder_.get(); }
    // After the walk and the target's own end: the records named by the
    // reading are taken in and the digests waited for.
    void finish(set_reading& reading);

  private:
    fatvol::file_writer& target_;
    std::unique_ptr<recording_writer> recorder_;
};

// Every file of a set decoded into nothing and recorded (list --json
// --hash), with a progress bar on progress (null: none); then the record of
// each file by its path, in the order the files came.
class decoded_records {
  public:
    decoded_records(const preservation_request& request, set_reading& reading, std::FILE* progress);
    ~decoded_records();

    void run(set_reading& reading);
    // The JSON members ", \"status\": ..., \"hashes\": {...}" of the next
    // record of path (code page 437); null for a file the walk did not reach.
    std::string json_members(const std::string& path);

  private:
    class discard;
    std::unique_ptr<discard> target_;
    std::unique_ptr<run_records> records_;
    std::FILE* progress_;
    std::map<std::string, std::deque<size_t>> by_path_;  // UTF-8 path: records in order
};

// A file a record goes to: opened for writing before anything is read, so
// that a path that cannot be written stops the command first, and written in
// full (what it held before replaced) at the end. A file it made and never
// wrote is removed again; what failed is named "dvstool COMMAND: FILE ...".
class record_file {
  public:
    record_file() = default;
    ~record_file();
    record_file(const record_file&) = delete;
    record_file& operator=(const record_file&) = delete;

    bool open(const std::string& path, const char* command, std::FILE* err);
    bool is_open() const { return fd_ >= 0; }
    // Writes text, syncs and closes; false (named) when any of it failed.
    bool write_all(const std::string& text);

  private:
    std::string path_;
    const char* command_ = "";
    std::FILE* err_ = nullptr;
    int fd_ = -1;           // owned; closed by write_all, or here when never written
    bool created_ = false;  // the file did not exist before open()
};

// Writes text to fd, syncs it (where the file can be synced) and closes it:
// 0, or the errno of the first step that failed. fd is closed in any case.
int write_sync_close(int fd, const std::string& text);

// The command line as the DFXML names it, each word quoted for a shell
// where it needs to be.
std::string command_text(const char* command, const std::vector<std::string>& args);
// Now, in ISO 8601 in UTC.
std::string now_utc();

// The DFXML document of a run over extents.
std::string dfxml_document(const recording_writer& recorder, const extent_list& extents,
                           const std::string& command_line, const std::string& start_time);

// The lines sha256sum --tag prints, "SHA256 (PATH) = HEX", for every record
// (written ones only, under their host path, when host_paths).
void print_digest_lines(std::FILE* out, const recording_writer& recorder, bool host_paths);

// A JSON object per record: path, size, bytes recovered, status, hashes and
// lost ranges; with host_paths the path written on the host as well (null
// when it was not written).
std::vector<std::string> json_file_records(const recording_writer& recorder, bool host_paths);
// {"sha256": "...", ...} of one record.
std::string json_hashes(const preserve::file_record& record);

// The extents of the set for a JSON summary: cartridge, path, size and
// their header checksum, the only check the set itself carries.
std::string json_extents(const extent_list& extents);

}  // namespace dvstool
