// Helpers shared by the interoperability and end-to-end tests: temporary
// folders, running peer tools, FAT16 images made by mkfs.fat, and the checks
// that fsck.fat and mtools make of a restored volume.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

namespace fs = std::filesystem;

// A fresh directory under $TMPDIR, removed with everything in it at the end.
class temp_dir {
  public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

  private:
    fs::path path_;
};

struct run_result {
    int status = -1;     // exit status, or -1 when the command could not run
    std::string output;  // standard output and standard error together
};

// Runs a command line through /bin/sh with MTOOLS_SKIP_CHECK=1,
// DEFAULT_CODEPAGE=437 and LC_ALL=C.UTF-8 (host names in UTF-8) set.
run_result run(const std::string& command);
// Quotes a string for /bin/sh.
std::string sh_quote(const std::string& s);

// True when a program is on PATH.
bool have_program(const std::string& name);

// The outside tools of a list that are not on PATH, as "a, b"; "" when all are there.
std::string missing_tools(std::initializer_list<std::string> names);
// True when CI=true is set: a test then fails, instead of skipping, when a
// tool it needs is missing, so a build machine that lost one cannot pass.
bool tools_required();

// Makes an image with mkfs.fat -F 16 -a --invariant. size_mib: image size;
// cluster_bytes: 512 to 32768; fats: 1 or 2; root_entries: 512 by default.
// Returns an empty string on success, else the tool's output.
std::string make_fat16_image(const fs::path& image, int size_mib, int cluster_bytes, int fats = 2,
                             int root_entries = 512);

// fsck.fat -n: clean means exit status 0 and nothing printed but the version
// line and the "N files, U/T clusters" summary. Returns "" when clean, else the output.
std::string fsck_problems(const fs::path& image);

// Copies the whole volume out with mcopy -s -n into dest (long names).
run_result mcopy_out(const fs::path& image, const fs::path& dest);

// The attribute letters (from "ASHR") of every entry of the volume, by its path
// of long names below the root ("DIR/File.txt"), as mattrib -/ reports them.
std::map<std::string, std::string> volume_attributes(const fs::path& image);

// Compares two host trees by relative path, type and bytes; returns a list of differences.
std::vector<std::string> compare_trees(const fs::path& expected, const fs::path& actual);

// Reads a whole file.
std::string read_file(const fs::path& p);
void write_file(const fs::path& p, const std::string& bytes);

}  // namespace testsupport
