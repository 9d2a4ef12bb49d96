// Runs one dvstool command in the test process and keeps what it printed.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "dvstool.h"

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

}  // namespace dvstool_test
