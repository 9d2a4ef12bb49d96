// The Debian package of the three programs: lintian finds no error and no
// warning in it, and its fields and files are what an installing system needs.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "require_tools.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::run;
using testsupport::sh_quote;

// Splits at each newline; a final newline adds no empty last element, and empty text gives an
// empty vector.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Builds a fresh package for each test: GoogleTest makes a new fixture object per test, so CPack
// runs again into that object's own temporary directory.
class DebianPackage : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_TOOLS("lintian", "dpkg-deb", "dpkg-shlibdeps", "file");
        const auto made = run("cd " + sh_quote(UNSTOW_BUILD_DIR) + " && " + sh_quote(CPACK_EXE) +
                              " -G DEB -B " + sh_quote(tmp.path().string()));
        // A fatal failure in SetUp keeps the test body from running, so the tests may rely on deb
        // naming a package.
        ASSERT_EQ(made.status, 0) << made.output;
        for (const auto& e : fs::directory_iterator(tmp.path()))
            if (e.path().extension() == ".deb") deb = e.path();
        ASSERT_FALSE(deb.empty()) << made.output;
    }

    testsupport::temp_dir tmp;
    fs::path deb;
};

TEST_F(DebianPackage, LintianFindsNoErrorOrWarning) {
    const auto r = run("lintian --pedantic --display-info " + sh_quote(deb.string()));
    std::vector<std::string> tags;
    // Pedantic and info tags are asked for too, but only lines starting with "E: " or "W: " count;
    // the others show up just in the failure text.
    for (const std::string& line : lines_of(r.output))
        if (std::regex_search(line, std::regex("^[EW]: "))) tags.push_back(line);
    EXPECT_EQ(tags, std::vector<std::string>{}) << r.output;
}

TEST_F(DebianPackage, FieldsAndFiles) {
    const struct {
        const char* field;
        const char* pattern;
    } fields[] = {
        {"Package", "unstow"},
        {"Maintainer",
         "Seed 45f5343c maintainers <maintainers@users\\.noreply\\.c-seed-45f5343c\\.example>"},
        // From dpkg-shlibdeps: the libraries with the versions the programs need.
        {"Depends", ".*\\blibc6 \\(>= [0-9.]+\\).*\\blibncursesw6 \\(>= [0-9.]+\\).*"},
        {"Recommends", "dosfstools, mtools, fuse3"},
        {"Section", "utils"},
    };
    for (const auto& f : fields) {
        const auto r = run("dpkg-deb -f " + sh_quote(deb.string()) + " " + f.field);
        ASSERT_EQ(r.status, 0) << r.output;
        const std::string value = r.output.substr(0, r.output.find('\n'));
        // The whole value must match, so "unstow-extra" would fail for Package. The Depends
        // pattern allows other libraries around the two but wants libc6 listed before
        // libncursesw6.
        EXPECT_TRUE(std::regex_match(value, std::regex(f.pattern))) << f.field << ": " << value;
    }

    const auto listed = run("dpkg-deb -c " + sh_quote(deb.string()));
    ASSERT_EQ(listed.status, 0) << listed.output;
    std::vector<std::string> paths;
    // The path is what follows the last space of a listing line, which holds for names without
    // spaces.
    for (const std::string& line : lines_of(listed.output))
        paths.push_back(line.substr(line.rfind(' ') + 1));
    for (const char* want :
         {"./usr/bin/unstow", "./usr/bin/krvhlp", "./usr/bin/dvstool",
          "./usr/share/man/man1/unstow.1.gz", "./usr/share/man/man1/krvhlp.1.gz",
          "./usr/share/man/man1/dvstool.1.gz", "./usr/share/doc/unstow/copyright",
          "./usr/share/doc/unstow/changelog.gz"})
        EXPECT_NE(std::find(paths.begin(), paths.end(), want), paths.end()) << want;
    // The pattern is anchored at the end: "/man/man1/unstow.1" matches and fails the test,
    // "/man/man1/unstow.1.gz" does not.
    for (const std::string& p : paths)
        EXPECT_FALSE(std::regex_search(p, std::regex("/man/.*\\.[0-9]$"))) << "uncompressed " << p;
}

}  // namespace
