// dvstool's command lines: option forms, -q and -v, --json read back by
// python3, folders that name a set, and the shell completions.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "dvstool_run.h"
#include "options.h"
#include "require_tools.h"
#include "set_damage.h"
#include "set_writer.h"
#include "source_tree.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using dvstool_test::contains;
using dvstool_test::outcome;
using dvstool_test::run;
using strings = std::vector<std::string>;

// The left list is taken by value and extended, so the operands keep their order. The tests rely
// on this to put extents before an output directory.
strings operator+(strings a, const strings& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The same values however they are written; what is wrong named.
TEST(OptionForms, GnuStyle) {
    using dvstool::option_spec;
    // "one-based" and "only" share the beginning "on", which makes --on ambiguous, while --targ
    // can only mean --target. Both have 0 for a letter and so no short form.
    const option_spec specs[] = {
        {"target", 't', true}, {"log", 'l', true},    {"one-based", 0, false}, {"only", 0, true},
        dvstool::json_option,  dvstool::quiet_option, dvstool::verbose_option};
    // The expected text has the form t=VALUE|l=VALUE|flags|operands, with "-" when neither -q nor
    // --json was given. The rows also fix the finer rules: a repeated option keeps its last value
    // (-t a, then --target=b, gives b), "--log=" is a valid empty value, -qt bundles a flag with
    // an option whose value is the next argument, and after "--" even --json is an operand.
    const struct {
        strings args;
        std::string parsed;  // "target=...;log=...;flags;operands" or "error: ..."
    } cases[] = {
        {{"--target", "a.img", "x.dvs"}, "t=a.img|l=|-|x.dvs"},
        {{"--target=a.img", "x.dvs"}, "t=a.img|l=|-|x.dvs"},
        {{"-t", "a.img", "x.dvs"}, "t=a.img|l=|-|x.dvs"},
        {{"-ta.img", "x.dvs"}, "t=a.img|l=|-|x.dvs"},
        {{"--targ", "a.img", "x.dvs"}, "t=a.img|l=|-|x.dvs"},
        {{"x.dvs", "-qt", "a.img", "y.dvs"}, "t=a.img|l=|q|x.dvs,y.dvs"},
        {{"x.dvs", "--json", "--", "-t", "--json"}, "t=|l=|j|x.dvs,-t,--json"},
        {{"-t", "a", "--target=b", "--log=", "x"}, "t=b|l=|-|x"},
        {{"--only=a", "--only", "b"}, "t=|l=|-|"},
        {{"--on", "x"}, "error: ambiguous option --on (--one-based, --only)"},
        {{"--bogus"}, "error: unknown option --bogus"},
        {{"--bogus=1"}, "error: unknown option --bogus=1"},
        {{"-z"}, "error: unknown option -z"},
        {{"-t"}, "error: -t needs a value"},
        {{"--target"}, "error: --target needs a value"},
        {{"--json=yes"}, "error: --json takes no value"},
        {{"-qv"}, "error: -q and -v exclude each other"},
        {{"--\x1b[2J"}, "error: unknown option --\\x1B[2J"},
    };
    for (const auto& c : cases) {
        dvstool::command_line line;
        dvstool::verbosity v = dvstool::verbosity::normal;
        std::string got;
        // read_verbosity runs only after a successful parse. "-qv" parses, and it is this second
        // step that refuses the pair; both leave their text in error().
        if (!line.parse(c.args, specs) || !line.read_verbosity(v)) {
            got = "error: " + line.error();
        } else {
            std::string flags;
            if (line.has("quiet")) flags += "q";
            if (line.has("json")) flags += "j";
            got = "t=" + line.value("target") + "|l=" + line.value("log") + "|" +
                  (flags.empty() ? "-" : flags) + "|";
            for (size_t i = 0; i < line.operands().size(); ++i)
                got += (i == 0 ? "" : ",") + line.operands()[i];
        }
        // EXPECT and not ASSERT, so one wrong form does not hide the rows after it; the arguments
        // are printed because the rows have no names.
        EXPECT_EQ(got, c.parsed) << ::testing::PrintToString(c.args);
    }
    // The table shows no column for --only, so its values are checked here: both are kept, in the
    // order given, with an operand between them.
    dvstool::command_line only;
    ASSERT_TRUE(only.parse({"--only=a", "x", "--only", "b"}, specs));
    EXPECT_EQ(only.values("only"), (strings{"a", "b"}));
}

// Gives each test its own sample tree and a set of it split over several extents. tmp belongs to
// the fixture object, which googletest makes anew for every test, so files written by one test
// cannot reach another.
class CommandLines : public ::testing::Test {
  protected:
    void SetUp() override {
        dvstool_test::write_sample_tree(src());
        setwriter::source_tree tree;
        std::string error;
        ASSERT_TRUE(setwriter::scan_tree(src(), tree, error)) << error;
        setwriter::set_options options;
        // Small enough to split the sample tree: the tests below count 5 extents. QuietAndVerbose
        // passes the same size to create as "-s 48K".
        options.cartridge_bytes = 48 * 1024;
        setwriter::written_set written;
        ASSERT_TRUE(setwriter::write_set(tree, tmp / "set", options, written, error)) << error;
        extents = written.extents;
        // AFolderNamesTheSetBelowIt indexes extents[2], so fewer than three would read past the
        // end. A fatal failure in SetUp keeps the test body from running.
        ASSERT_GE(extents.size(), 3u);
    }
    fs::path src() const { return tmp / "src"; }
    strings extent_args() const {
        strings out;
        for (const fs::path& p : extents) out.push_back(p.string());
        return out;
    }

    testsupport::temp_dir tmp;
    std::vector<fs::path> extents;
};

// Every command takes -q (errors only) and -v (a line per file), in any
// place on the line.
TEST_F(CommandLines, QuietAndVerbose) {
    REQUIRE_TOOLS("mkfs.fat");
    const std::string img = (tmp / "t.img").string();
    const strings files = {"C:\\DOCS\\numbers.txt", "C:\\DOCS\\Ünïcode £ß\\Café.TXT",
                           "C:\\big.bin"};
    // args is a function because each row runs three times and needs a fresh start: extract
    // removes its output folder and restore formats the image again before every run. A plain list
    // would let the second run meet the files of the first.
    const struct {
        const char* what;
        std::function<strings()> args;
        std::string normal_out;  // the start of the summary
        strings verbose_lines;   // each a line of -v
    } cases[] = {
        {"create",
         [&] {
             return strings{"create", src().string(), (tmp / "made").string()};
         },
         "5 extents, ", files},
        {"list", [&] { return strings{"list"} + extent_args(); }, "D----", {}},
        {"verify", [&] { return strings{"verify"} + extent_args(); }, "5 extents, 3 files", files},
        {"extract",
         [&] {
             fs::remove_all(tmp / "out");
             return strings{"extract"} + extent_args() + strings{(tmp / "out").string()};
         },
         "3 files written",
         {"DOCS/numbers.txt", "DOCS/Ünïcode £ß/Café.TXT", "big.bin"}},
        {"restore",
         [&] {
             EXPECT_EQ(testsupport::make_fat16_image(img, 16, 2048), "");
             return strings{"restore", "-t", img} + extent_args();
         },
         "3 files, ", files},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        strings with_size = c.args();
        // The fixture's set already has 48 KiB cartridges, but create makes its own set and needs
        // the size on the command line to match the "5 extents" of its row.
        if (std::string(c.what) == "create") with_size = with_size + strings{"-s", "48K"};
        const outcome normal = run(with_size);
        EXPECT_EQ(normal.status, 0) << normal.err;
        // rfind with position 0 can match only at the start, so this checks that the output begins
        // with the summary and has no file lines before it.
        EXPECT_EQ(normal.out.rfind(c.normal_out, 0), 0u) << normal.out;

        strings quiet = c.args();
        // Placed right behind the command name, while --verbose below goes after the operands;
        // together they show that the position does not matter.
        quiet.insert(quiet.begin() + 1, "-q");
        if (std::string(c.what) == "create") quiet = quiet + strings{"-s", "48K"};
        const outcome q = run(quiet);
        EXPECT_EQ(q.status, 0) << q.err;
        // With -q a successful run must leave both streams empty, the summary included.
        EXPECT_EQ(q.out, "");
        EXPECT_EQ(q.err, "");

        strings verbose = c.args() + strings{"--verbose"};
        if (std::string(c.what) == "create") verbose = verbose + strings{"-s", "48K"};
        const outcome v = run(verbose);
        EXPECT_EQ(v.status, 0) << v.err;
        // The newline ties the name to the end of a printed line, so a longer name that merely
        // begins the same way would not pass.
        for (const std::string& line : c.verbose_lines)
            EXPECT_TRUE(contains(v.out, line + "\n")) << line << "\n" << v.out;
        // With -v the summary need not come first, so it is looked for anywhere in the output.
        EXPECT_TRUE(contains(v.out, c.normal_out)) << v.out;
    }
}

// The JSON documents of verify, extract and restore: records and summary,
// with -v the files; read back by python3.
TEST_F(CommandLines, JsonOfTheReadingCommands) {
    REQUIRE_TOOLS("python3", "mkfs.fat");
    setwriter::source_tree tree;
    std::string error;
    ASSERT_TRUE(setwriter::scan_tree(src(), tree, error)) << error;
    // Blocks count from 0, so this spoils the second block of DOCS/numbers.txt. The empty second
    // list leaves the catalogs whole, and the other two files stay readable.
    const setdamage::set_damage damage{
        {{"DOCS/numbers.txt", 1, setdamage::block_damage_kind::bad_payload}}, {}};
    setwriter::written_set written;
    ASSERT_TRUE(setdamage::write_damaged_set(tree, tmp / "damaged", {}, damage, written, error))
        << error;
    // Only the first extent is passed to the commands, so the default options have to put the
    // whole damaged set into one.
    const std::string damaged = written.extents.front().string();
    const std::string img = (tmp / "t.img").string();
    ASSERT_EQ(testsupport::make_fat16_image(img, 16, 2048), "");

    // Flattens a document into one line: records as kind:path joined by ";", then the files, then
    // the file count, status and stop of the summary. A record without a path shows its pattern,
    // "-" stands for a document without a files list, and None is how Python prints a JSON null.
    const std::string script =
        "import json,sys\n"
        "d=json.load(open(sys.argv[1]))\n"
        "r=';'.join(x['kind']+':'+x.get('path',x.get('pattern','')) for x in d['records'])\n"
        "f=','.join(d['files']) if 'files' in d else '-'\n"
        "s=d['summary']\n"
        "print('%s|%s|%d|%s|%s'%(r,f,s['files'],s['status'],s['stop']))\n";
    testsupport::write_file(tmp / "read.py", script);
    const struct {
        const char* what;
        strings args;
        int status;
        std::string read;
    } cases[] = {
        {"verify",
         {"verify", "--json", "-v", damaged},
         1,
         "damaged file:C:\\DOCS\\numbers.txt|C:\\DOCS\\numbers.txt,C:\\DOCS\\Ünïcode £ß\\Café.TXT,"
         "C:\\big.bin|3|damaged|None"},
        {"extract",
         {"extract", damaged, (tmp / "out").string(), "--only", "docs", "--only", "x/*", "--json"},
         1,
         "damaged file:C:\\DOCS\\numbers.txt;unmatched pattern:x/*|-|2|damaged|None"},
        {"restore",
         {"restore", "--json", "-t", img, "--log", (tmp / "log").string(), damaged},
         1,
         "damaged file:C:\\DOCS\\numbers.txt|-|3|damaged|None"},
        {"restore refused", {"restore", "--json", "-t", (tmp / "none").string(), damaged}, 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const outcome r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        // An empty read marks a command that did nothing: it must not print even an empty
        // document, and there is nothing for python3 to load.
        if (c.read.empty()) {
            EXPECT_EQ(r.out, "");
            continue;
        }
        testsupport::write_file(tmp / "doc.json", r.out);
        const testsupport::run_result py =
            testsupport::run("python3 " + testsupport::sh_quote(tmp / "read.py") + " " +
                             testsupport::sh_quote(tmp / "doc.json"));
        EXPECT_EQ(py.status, 0) << py.output << r.out;
        // Python's print adds the newline. The raw document is shown on a mismatch, since the
        // flattened line does not tell which key was wrong.
        EXPECT_EQ(py.output, c.read + "\n") << r.out;
    }
}

// A folder names the one set below it: cart*/NAME.DVS as create writes them,
// or extents side by side; anything else is told.
TEST_F(CommandLines, AFolderNamesTheSetBelowIt) {
    setwriter::source_tree tree;
    std::string error;
    ASSERT_TRUE(setwriter::scan_tree(src(), tree, error)) << error;
    setwriter::written_set single;
    ASSERT_TRUE(setwriter::write_set(tree, tmp / "single", {}, single, error)) << error;

    // The extents get different names in one folder, BACKUP0.DVS, BACKUP1.DVS and so on. They
    // still count as one set, because their extent numbers differ.
    fs::create_directories(tmp / "side");
    for (size_t i = 0; i < extents.size(); ++i)
        fs::copy_file(extents[i], tmp / "side" / ("BACKUP" + std::to_string(i) + ".DVS"));
    fs::create_directories(tmp / "empty");
    // The first extent of the split set lies in cart1 and a complete set of one extent beside it,
    // so the folder holds two sets and must be refused.
    fs::create_directories(tmp / "two" / "cart1");
    fs::copy_file(extents[0], tmp / "two" / "cart1" / "BACKUP.DVS");
    fs::copy_file(single.extents[0], tmp / "two" / "ONE.DVS");
    // Two copies of the same extent share a number, which leaves only the file names to part them,
    // into two sets.
    fs::create_directories(tmp / "same" / "cart1");
    fs::copy_file(extents[0], tmp / "same" / "cart1" / "BACKUP.DVS");
    fs::copy_file(extents[0], tmp / "same" / "cart1" / "OTHER.DVS");
    // Extents 0 and 2 of one set, with names in lower case and at different levels. The folder
    // itself is accepted as one set; the gap at extent 1 is found later and told as cartridge 2,
    // since cartridges count from 1.
    fs::create_directories(tmp / "part" / "cart1");
    fs::copy_file(extents[0], tmp / "part" / "cart1" / "backup.dvs");
    fs::copy_file(extents[2], tmp / "part" / "backup.dvs");

    const std::string set = (tmp / "set").string();
    // The row that gives the folder together with extents[0] shows that a folder is expanded first
    // and then treated like extents named one by one: the same extent arrives twice and is
    // refused.
    const struct {
        const char* what;
        strings args;
        int status;
        std::string told;  // on standard error, or the start of standard output
    } cases[] = {
        {"list a folder of cart* folders", {"list", set}, 0, "D----"},
        {"verify it", {"verify", set}, 0, "5 extents, 3 files"},
        {"extract it", {"extract", set, (tmp / "out").string()}, 0, "3 files written"},
        {"the folder and its extents mixed up",
         {"verify", set, extents[0].string()},
         2,
         "cartridge 1 (stored as extent 0) given twice"},
        {"extents side by side, under other names",
         {"verify", (tmp / "side").string()},
         0,
         "5 extents, 3 files"},
        {"no set",
         {"list", (tmp / "empty").string()},
         2,
         "empty: holds no backup set (no *.DVS file in it or in its cart* folders)"},
        {"a set and a set of one extent",
         {"list", (tmp / "two").string()},
         2,
         "two: holds 2 sets: ONE.DVS; cart1/BACKUP.DVS; name the extents of one of them\n"},
        {"two sets with the same numbers",
         {"list", (tmp / "same").string()},
         2,
         "same: holds 2 sets: cart1/BACKUP.DVS; cart1/OTHER.DVS; name the extents"},
        {"a set that lacks cartridges",
         {"list", (tmp / "part").string()},
         2,
         "cartridge 2 (stored as extent 1) is missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const outcome r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        // A success is judged by how standard output begins, a refusal by a text anywhere on
        // standard error, where a prefix or a path may come before it.
        if (c.status == 0)
            EXPECT_EQ(r.out.rfind(c.told, 0), 0u) << r.out;
        else
            EXPECT_TRUE(contains(r.err, c.told)) << r.err;
    }
    // Restore too: the same image as from the extents named one by one.
    REQUIRE_TOOLS("mkfs.fat");
    // b is a copy of the blank a and not formatted separately, so a difference between the two
    // afterwards can come only from the restores.
    const fs::path a = tmp / "a.img", b = tmp / "b.img";
    ASSERT_EQ(testsupport::make_fat16_image(a, 16, 2048), "");
    fs::copy_file(a, b);
    // A failed restore ends the test here, because comparing the images would then say nothing.
    ASSERT_EQ(run({"restore", "-t", a.string(), "-l", (tmp / "log").string(), set}).status, 0);
    strings named = {"restore", "-t", b.string(), "-l", (tmp / "log").string()};
    for (const fs::path& p : extents) named.push_back(p.string());
    ASSERT_EQ(run(named).status, 0);
    // Compared inside EXPECT_TRUE, so that a mismatch does not print two whole images.
    EXPECT_TRUE(testsupport::read_file(a) == testsupport::read_file(b));
}

// The bash completion, sourced: registered for the three programs, and
// completing commands, options, values and extents.
TEST(Completions, Bash) {
    REQUIRE_TOOLS("bash");
    testsupport::temp_dir dir;
    fs::create_directories(dir.path() / "cart1");
    // The names tell the kinds of completion apart: where extents are expected, A.DVS and b.dvs
    // are offered in either case but c.txt is not, an output file such as --dfxml takes any of
    // them, and umount offers only the folder cart1.
    for (const char* f : {"A.DVS", "b.dvs", "c.txt"}) testsupport::write_file(dir.path() / f, "");
    const std::string completions = std::string(UNSTOW_SOURCE_DIR) + "/completions/bash/";
    // Besides whole words the rows cover values completed inside a list: for "md5,sh" the offers
    // keep the "md5," already typed, and md5 itself is not offered again.
    const struct {
        std::string line;  // the words typed; a trailing blank starts a new word
        std::string offered;
    } cases[] = {
        {"dvstool res", "restore"},
        {"dvstool ", "create list verify extract restore mount umount carve help --help --version"},
        {"dvstool restore --ta", "--target"},
        {"dvstool extract -",
         "--force --only --json --hash --manifest --bag --source-organization --dfxml --salvage "
         "--map -f --quiet --verbose --help -q -v -h"},
        {"dvstool verify --hash md5,sh", "md5,sha1 md5,sha256 md5,sha512"},
        {"dvstool extract --dfxml ", "A.DVS b.dvs c.txt cart1"},
        {"dvstool create --drive c", "C"},
        {"dvstool list ", "A.DVS b.dvs cart1"},
        {"dvstool help ve", "verify"},
        {"dvstool mount -", "--foreground --salvage --map -f --quiet --verbose --help -q -v -h"},
        {"dvstool carve -", "--map --force --json -f --quiet --verbose --help -q -v -h"},
        {"dvstool carve --map ", "A.DVS b.dvs c.txt cart1"},
        {"dvstool mount ", "A.DVS b.dvs cart1"},
        {"dvstool umount ", "cart1"},
        {"unstow d", "D:"},
        {"krvhlp /", "/M"},
    };
    for (const auto& c : cases) {
        // The first word picks both the file to source and the function to call, here by the rule
        // that program NAME has the function _NAME.
        const std::string program = c.line.substr(0, c.line.find(' '));
        // Does by hand what bash does on Tab. "dvstool res" becomes COMP_WORDS=(dvstool res) with
        // COMP_CWORD 1, then _dvstool is called and COMPREPLY printed. read drops a trailing
        // blank, so for a line such as "dvstool list " an empty word is added; without it the
        // function would complete "list" itself.
        const std::string script = "cd " + testsupport::sh_quote(dir.path()) + " && source " +
                                   testsupport::sh_quote(completions + program) +
                                   " && complete -p " + program + " && read -ra COMP_WORDS <<< " +
                                   testsupport::sh_quote(c.line) +
                                   (c.line.back() == ' ' ? " && COMP_WORDS+=('')" : "") +
                                   " && COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && _" + program +
                                   " && printf '%s\\n' \"${COMPREPLY[@]}\" | sort | tr '\\n' ' '";
        const testsupport::run_result r =
            testsupport::run("bash --norc -c " + testsupport::sh_quote(script));
        ASSERT_EQ(r.status, 0) << r.output;
        // The offers are sorted here as the script sorts COMPREPLY, so the rows can list them in
        // any order.
        std::istringstream words(c.offered);
        strings sorted;
        for (std::string w; words >> w;) sorted.push_back(w);
        std::sort(sorted.begin(), sorted.end());
        // The first line is what complete -p prints for the registration. After it each word ends
        // in a blank, because the script turns newlines into blanks: "dvstool res" must give that
        // line and then "restore ".
        std::string want = "complete -F _" + program + " " + program + "\n";
        for (const std::string& w : sorted) want += w + " ";
        EXPECT_EQ(r.output, want) << c.line;
    }
}

// The zsh completion: valid, and found for the three programs through fpath.
TEST(Completions, Zsh) {
    REQUIRE_TOOLS("zsh");
    const std::string dir = std::string(UNSTOW_SOURCE_DIR) + "/completions/zsh";
    // zsh -n only parses a file without running it, so a syntax error is named for the one file
    // that has it.
    for (const char* f : {"_dvstool", "_unstow", "_krvhlp"}) {
        const testsupport::run_result r =
            testsupport::run("zsh -n " + testsupport::sh_quote(dir + "/" + f));
        EXPECT_EQ(r.status, 0) << f << r.output;
    }
    // -f skips the user's startup files, and the folder goes first in fpath so that an installed
    // copy cannot take its place. compinit runs with -u so that it does not stop to ask about
    // folders, and with -D so that it writes no dump file. _comps maps a command to its completion
    // function, which shows that compinit found and registered the three.
    const testsupport::run_result r = testsupport::run(
        "zsh -fc " + testsupport::sh_quote("fpath=(" + dir +
                                           " $fpath); autoload -Uz compinit; compinit -u -D; "
                                           "print -r -- $_comps[dvstool] $_comps[unstow] "
                                           "$_comps[krvhlp]"));
    EXPECT_EQ(r.output, "_dvstool _unstow _krvhlp\n");
}

}  // namespace
