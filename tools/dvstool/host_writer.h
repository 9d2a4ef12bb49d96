// The target of dvstool extract: a host directory. Names become UTF-8 (with
// "/" and NUL escaped, and the characters a FAT long name cannot hold mapped
// as the volume writer maps them); nothing is written outside the directory: every path
// is resolved one name at a time from the directory's descriptor, symbolic
// links are never followed, and names that could climb out are refused.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "fatvol.h"
#include "path_patterns.h"
#include "unique_fd.h"

namespace dvstool {

struct extract_options {
    bool force = false;  // replace existing files
    // Pieces of zeros are skipped, not written, so that the file system
    // makes holes of them where it can (the lost ranges of a salvage).
    bool holes = false;
};

class host_writer final : public fatvol::file_writer {
  public:
    // dest: the open destination directory. only: the --only patterns, which
    // decide which directories are made (the walk passes over the files they
    // do not select); they outlive the writer.
    host_writer(dos::unique_fd dest, extract_options options, path_patterns& only, std::FILE* err);
    ~host_writer() override;

    fatvol::name_result create_directory(const backupset::catalog_item& item) override;
    // The result names a file of this run that this one replaced: the
    // destination does not tell two of its names apart (names that differ
    // only in case on a file system that ignores case).
    fatvol::open_result open_target_file(const backupset::catalog_item& item) override;
    void write_data(const fatvol::open_file& file, uint32_t length, const uint8_t* data) override;
    void close_target_file(fatvol::open_file& file) override;
    // Moves on by bytes in the open file without writing them (a hole); false
    // when the writer does not make holes. The file keeps its size at close.
    bool skip_data(uint64_t bytes);

    // Gives the directories their times, once every file is in place.
    void finish();

    // Entries refused, kept or not written in full for a reason of the host.
    int problems() const { return problems_; }
    int64_t files_written() const { return files_; }
    int64_t directories_made() const { return directories_; }
    // Called with the relative path of every file written in full.
    std::function<void(const std::string& relative)> written;

  private:
    void make_directory(const backupset::catalog_item& item);
    void open_file(const backupset::catalog_item& item);
    struct host_path {
        std::vector<std::string> names;  // host names below the destination
        std::string relative;            // the names joined with '/'
    };
    struct times {
        std::string set_path;
        int32_t access;
        int32_t write;
        uint8_t attributes;
    };

    // The host names of a catalog path (X:\A\B), or false (reported) for a
    // path that names no place inside the destination.
    bool to_host_path(const std::string& set_path, host_path& out);
    // Takes path's host name for the entry at set_path: the name its set name
    // maps to, or, when an entry of another set name took that in this run,
    // the short name with the first tail not taken (as the volume writer
    // gives it), reported.
    void claim(host_path& path, const std::string& set_path, bool directory);
    // The descriptor of the directory names[0 .. count), made where missing
    // when make is set; -1 (reported) when a name there is no directory.
    int directory(const std::vector<std::string>& names, size_t count, bool make,
                  const std::string& set_path);
    void report(const std::string& set_path, const std::string& what);
    void problem(const std::string& set_path, const std::string& what);
    void close_open_file();
    // Writes the DOS attributes as the extended attribute the mount shows.
    void keep_dos_attributes(int fd, uint8_t attributes, const std::string& set_path);
    // A handle dropped while its file is open (a stop): the file is closed as it stands.
    void dropped(uint64_t ticket) noexcept override;

    dos::unique_fd dest_;
    extract_options options_;
    path_patterns& only_;
    std::FILE* err_;
    // The chain of directories opened last: names and their descriptors.
    std::vector<std::string> open_names_;
    std::vector<dos::unique_fd> open_dirs_;
    std::map<std::string, times> directory_times_;  // by relative path
    // Host paths taken in this run, with the set path of the entry that took
    // each; directories given a tail, by set path, with their host paths;
    // directories refused (named once), by host path.
    std::unordered_map<std::string, std::string> taken_;
    std::map<std::string, std::string> renamed_dirs_;
    std::set<std::string> refused_dirs_;

    dos::unique_fd file_;  // the file being written, if any
    std::string file_set_path_;
    std::string file_relative_;
    backupset::catalog_entry file_entry_{};
    bool write_failed_ = false;
    bool skipped_ = false;  // the file ends in skipped zeros: its size is set at close
    uint64_t ticket_ = 0;   // of the handle given for the file opened last

    // The files made by this run, by device and inode, with their catalog paths.
    std::map<std::pair<dev_t, ino_t>, std::string> made_;
    std::string replaced_;

    bool xattrs_refused_ = false;  // the destination keeps no user extended attributes
    int problems_ = 0;
    int64_t files_ = 0;
    int64_t directories_ = 0;
};

// The destination folder of extract, made where missing and opened as the
// base of every path written below it; not valid after naming the problem.
dos::unique_fd open_destination(const std::string& dest, std::FILE* err);

}  // namespace dvstool
