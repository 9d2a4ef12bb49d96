/*
 * Runs command lines through one popen wrapper and builds the FAT checks on top of it. The image,
 * fsck, mcopy and mattrib helpers each quote their paths, pass the line to run() and then use its
 * status, its merged output or both. Tree comparison and the file helpers work on the host file
 * system directly, and nothing but the environment is shared between calls.
 */
#include "testsupport.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

namespace testsupport {

temp_dir::temp_dir() {
    const char* base = std::getenv("TMPDIR");
    fs::path root = base && *base ? base : "/tmp";
    std::random_device rd;
    for (;;) {
        // create_directory returns true only when it made the directory itself, so a name that
        // already exists leads to another random number and two tests never share a folder.
        path_ = root / ("unstow-test-" + std::to_string(rd()));
        std::error_code ec;
        if (fs::create_directory(path_, ec)) break;
    }
}

// The error_code overload keeps a failed removal from throwing out of a destructor; the folder is
// then simply left behind.
temp_dir::~temp_dir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// Inside single quotes the shell takes everything literally except the quote itself, so each one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. An empty
// string becomes '', which still counts as one argument.
std::string sh_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

run_result run(const std::string& command) {
    run_result r;
    // The parentheses make 2>&1 cover the whole command, even a list of several; popen reads
    // standard output alone, so error text would otherwise be lost to the callers that return it.
    std::string full =
        "MTOOLS_SKIP_CHECK=1 DEFAULT_CODEPAGE=437 MTOOLSRC=/dev/null LC_ALL=C.UTF-8; export "
        "MTOOLS_SKIP_CHECK DEFAULT_CODEPAGE MTOOLSRC LC_ALL; (" +
        command + ") 2>&1";
    FILE* pipe = ::popen(full.c_str(), "r");
    if (!pipe) return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) r.output.append(buf.data(), n);
    // The pipe is read to its end first, so a command with much output can't block on a full pipe
    // while pclose waits for it.
    int status = ::pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

bool have_program(const std::string& name) {
    return run("command -v " + sh_quote(name) + " >/dev/null").status == 0;
}

std::string missing_tools(std::initializer_list<std::string> names) {
    std::string missing;
    for (const std::string& name : names) {
        if (have_program(name)) continue;
        if (!missing.empty()) missing += ", ";
        missing += name;
    }
    return missing;
}

bool tools_required() {
    const char* ci = std::getenv("CI");
    // The match is exact: CI=1 or CI=TRUE still lets tests skip.
    return ci && std::string(ci) == "true";
}

std::string make_fat16_image(const fs::path& image, int size_mib, int cluster_bytes, int fats,
                             int root_entries) {
    std::error_code ec;
    // With -C mkfs.fat creates the image itself and refuses a file that exists, so an old one has
    // to go first.
    fs::remove(image, ec);
    int sectors_per_cluster = cluster_bytes / 512;
    std::ostringstream cmd;
    // Clusters are given in 512-byte sectors and the size in KiB: 2048-byte clusters on a 16 MiB
    // image give -s 4 and a size of 16384.
    cmd << "mkfs.fat -F 16 -a --invariant -C -s " << sectors_per_cluster << " -f " << fats << " -r "
        << root_entries << " " << sh_quote(image.string()) << " " << size_mib * 1024;
    run_result r = run(cmd.str());
    return r.status == 0 ? std::string() : r.output;
}

std::string fsck_problems(const fs::path& image) {
    run_result r = run("fsck.fat -n " + sh_quote(image.string()));
    std::istringstream in(r.output);
    std::string line;
    std::string extra;
    static const std::regex version(R"(^fsck\.fat \d.*)");
    static const std::regex summary(R"(^.*: \d+ files?, \d+/\d+ clusters$)");
    while (std::getline(in, line)) {
        // A summary such as "x.img: 3 files, 5/8167 clusters" is accepted; any other line is a
        // finding even when the exit status is 0. The result then carries the full output, to keep
        // the finding in context.
        if (std::regex_match(line, version) || std::regex_match(line, summary)) continue;
        extra += line + "\n";
    }
    if (r.status != 0 || !extra.empty())
        return "fsck.fat -n exit " + std::to_string(r.status) + ":\n" + r.output;
    return {};
}

run_result mcopy_out(const fs::path& image, const fs::path& dest) {
    fs::create_directories(dest);
    // '::*' is quoted so that mcopy, not the shell, expands the pattern.
    return run("mcopy -s -n -m -D o -i " + sh_quote(image.string()) + " '::*' " +
               sh_quote(dest.string()));
}

std::map<std::string, std::string> volume_attributes(const fs::path& image) {
    std::map<std::string, std::string> out;
    run_result r = run("mattrib -/ -i " + sh_quote(image.string()) + " '::*'");
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) {
        // The letters stand before "::/" with blanks between them, so "A  R  ::/DIR/File.txt"
        // yields "AR" under the key "DIR/File.txt". Lines without that mark are skipped.
        const size_t at = line.find("::/");
        if (at == std::string::npos) continue;
        std::string letters;
        for (char c : line.substr(0, at))
            if (c != ' ') letters += c;
        out[line.substr(at + 3)] = letters;
    }
    return out;
}

std::vector<std::string> compare_trees(const fs::path& expected, const fs::path& actual) {
    std::vector<std::string> diffs;
    std::map<std::string, fs::file_status> a, b;
    // symlink_status describes a link itself rather than its target. The maps sort by relative
    // path, so the differences come out in a stable order.
    for (auto& e : fs::recursive_directory_iterator(expected))
        a[fs::relative(e.path(), expected).string()] = e.symlink_status();
    for (auto& e : fs::recursive_directory_iterator(actual))
        b[fs::relative(e.path(), actual).string()] = e.symlink_status();
    for (auto& [rel, st] : a) {
        auto it = b.find(rel);
        if (it == b.end()) {
            diffs.push_back("missing: " + rel);
            continue;
        }
        if (fs::is_directory(st) != fs::is_directory(it->second)) {
            diffs.push_back("type differs: " + rel);
            continue;
        }
        if (fs::is_regular_file(st) && read_file(expected / rel) != read_file(actual / rel))
            diffs.push_back("content differs: " + rel);
    }
    for (auto& [rel, st] : b)
        if (!a.count(rel)) diffs.push_back("unexpected: " + rel);
    return diffs;
}

// A file that can't be opened reads as an empty string, so callers can't tell it from an empty
// file.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace testsupport
