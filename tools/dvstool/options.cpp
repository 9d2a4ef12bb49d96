/*
 * Splits a command's words into options and operands by running getopt_long over private copies of
 * them, then answers lookups by long name. parse() fills the two lists and the error text, and
 * has(), values(), value() and read_verbosity() read what the last parse left, so parse() comes
 * first. getopt keeps its position in globals that parse() resets, so two parses must not overlap
 * in time.
 */
#include "options.h"

#include <getopt.h>

#include <memory>

#include "set_text.h"

namespace dvstool {

namespace {

// getopt_long gives a long option this value plus its index in the specs.
constexpr int long_value_base = 256;

// A long option getopt_long did not take: unknown, or a prefix of several.
std::string long_option_problem(const std::string& word, std::span<const option_spec> specs) {
    // "--man=x" has its "=" at 5, so 3 characters from offset 2 give "man". Without "=", npos - 2
    // still exceeds the word's length and substr stops at its end.
    const std::string name = word.substr(2, word.find('=') - 2);
    std::string candidates;
    int count = 0;
    for (const option_spec& s : specs) {
        if (std::string(s.name).rfind(name, 0) != 0) continue;
        candidates += std::string(count == 0 ? "" : ", ") + "--" + s.name;
        ++count;
    }
    if (count > 1) return "ambiguous option " + shown(word) + " (" + candidates + ")";
    return "unknown option " + shown(word);
}

}  // namespace

bool command_line::parse(const std::vector<std::string>& args, std::span<const option_spec> specs) {
    options_.clear();
    operands_.clear();
    error_.clear();

    // "-" first: operands come back in place, as value 1, whatever
    // POSIXLY_CORRECT says; ":" next: a missing value is told apart.
    std::string letters = "-:";
    std::vector<option> longs;
    for (size_t i = 0; i < specs.size(); ++i) {
        const option_spec& s = specs[i];
        // With a null flag getopt_long returns the last field: the spec at index 2 comes back as
        // 258, above every value a letter can have.
        longs.push_back({s.name, s.takes_value ? required_argument : no_argument, nullptr,
                         long_value_base + static_cast<int>(i)});
        if (s.letter != 0) {
            letters += s.letter;
            if (s.takes_value) letters += ':';
        }
    }
    longs.push_back({nullptr, 0, nullptr, 0});

    // getopt_long permutes argv and keeps pointers into it: private copies.
    std::vector<std::unique_ptr<char[]>> storage;
    std::vector<char*> argv;
    auto add = [&](const std::string& s) {
        storage.push_back(std::make_unique<char[]>(s.size() + 1));
        s.copy(storage.back().get(), s.size());
        storage.back()[s.size()] = '\0';
        argv.push_back(storage.back().get());
    };
    add("dvstool");
    for (const std::string& a : args) add(a);
    argv.push_back(nullptr);
    const int argc = static_cast<int>(argv.size()) - 1;

    auto spec_of = [&](int value) -> const option_spec* {
        if (value >= long_value_base && value < long_value_base + static_cast<int>(specs.size()))
            return &specs[static_cast<size_t>(value - long_value_base)];
        for (const option_spec& s : specs)
            if (s.letter != 0 && s.letter == value) return &s;
        return nullptr;
    };
    auto option_text = [](const option_spec& s, int value) {
        return value < long_value_base ? std::string("-") + s.letter : std::string("--") + s.name;
    };

    optind = 0;  // a full restart of getopt's state
    opterr = 0;
    for (;;) {
        const int c = getopt_long(argc, argv.data(), letters.c_str(), longs.data(), nullptr);
        if (c == -1) break;
        if (c == 1) {
            operands_.emplace_back(optarg);
            continue;
        }
        if (c == ':') {
            const option_spec* s = spec_of(optopt);
            error_ = (s != nullptr ? option_text(*s, optopt) : std::string("an option")) +
                     " needs a value";
            return false;
        }
        // optopt tells the cases apart: a long option's value means it was given "=VALUE" but
        // takes none, a letter is an unknown short option, and 0 is a long name not resolved,
        // whose word lies just before optind.
        if (c == '?') {
            const option_spec* s = optopt != 0 ? spec_of(optopt) : nullptr;
            if (s != nullptr && optopt >= long_value_base)
                error_ = "--" + std::string(s->name) + " takes no value";
            else if (optopt != 0)
                error_ = "unknown option -" + shown(std::string(1, static_cast<char>(optopt)));
            else
                error_ = long_option_problem(argv[static_cast<size_t>(optind - 1)], specs);
            return false;
        }
        const option_spec* s = spec_of(c);
        if (s == nullptr) {
            error_ = "unknown option";
            return false;
        }
        // The name comes from the spec, so the prefix "--verb" is stored as "verbose" and lookups
        // need the full name. An option without a value stores "".
        options_.push_back({s->name, s->takes_value && optarg != nullptr ? optarg : ""});
    }
    // Only words after "--" are left here: in "a -- -q", "a" came back as value 1 above and "-q"
    // is added now, so the operands keep their order.
    for (int i = optind; i < argc; ++i) operands_.emplace_back(argv[static_cast<size_t>(i)]);
    return true;
}

bool command_line::has(const char* name) const {
    for (const given& g : options_)
        if (g.name == name) return true;
    return false;
}

std::vector<std::string> command_line::values(const char* name) const {
    std::vector<std::string> out;
    for (const given& g : options_)
        if (g.name == name) out.push_back(g.value);
    return out;
}

// The result is "" both for an option not given and for one given an empty value; has() tells them
// apart.
std::string command_line::value(const char* name) const {
    std::string out;
    for (const given& g : options_)
        if (g.name == name) out = g.value;
    return out;
}

// On a conflict out is left as it was.
bool command_line::read_verbosity(verbosity& out) {
    const bool quiet = has(quiet_option.name);
    const bool verbose = has(verbose_option.name);
    if (quiet && verbose) {
        error_ = "-q and -v exclude each other";
        return false;
    }
    out = quiet ? verbosity::quiet : verbose ? verbosity::verbose : verbosity::normal;
    return true;
}

}  // namespace dvstool
