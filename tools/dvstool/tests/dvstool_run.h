// Runs one dvstool command in the test process and keeps what it printed.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "damage_create.h"
#include "dvstool.h"
#include "testsupport.h"

namespace dvstool_test {

struct outcome {
    int status;
    std::string out;
    std::string err;
};

// The whole of a temporary file, which is closed.
inline std::string drain(std::FILE* f) {
    std::rewind(f);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
}

// args excludes the program name.
inline outcome run(const std::vector<std::string>& args) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const int status = dvstool::run(args, out, err);
    return {status, drain(out), drain(err)};
}

// The test-only dvsdamage: args excludes the program name.
inline outcome run_damage(const std::vector<std::string>& args) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const int status = dvstool::damage_create(args, out, err);
    return {status, drain(out), drain(err)};
}

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

inline std::string pseudo_random(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 16);
    return s;
}

// The tree the command tests share, under src: code page 437 names, nested
// directories, an empty one and a file of 150,000 bytes that spans extents
// of 48 KiB.
inline void write_sample_tree(const std::filesystem::path& src) {
    std::filesystem::create_directories(src / "DOCS" / "Ünïcode £ß");
    std::string text;
    for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(i) + "\r\n";
    testsupport::write_file(src / "DOCS" / "numbers.txt", text);
    testsupport::write_file(src / "DOCS" / "Ünïcode £ß" / "Café.TXT", "caf\xc3\xa9\n");
    testsupport::write_file(src / "big.bin", pseudo_random(150000, 3));
    std::filesystem::create_directories(src / "EMPTY");
}

}  // namespace dvstool_test
