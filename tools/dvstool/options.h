// The command lines of dvstool's commands, parsed GNU-style by getopt_long:
// options anywhere among the operands, "--name VALUE" or "--name=VALUE",
// unambiguous prefixes of long names, short letters that may be grouped
// ("-qv") and take a value in the same word or the next ("-tIMG", "-t IMG"),
// and "--" ending the options.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace dvstool {

struct option_spec {
    const char* name;  // long name, without "--"
    char letter;       // short form, or 0
    bool takes_value;
};

// -q, -v and -h, which every command takes.
inline constexpr option_spec quiet_option{"quiet", 'q', false};
inline constexpr option_spec verbose_option{"verbose", 'v', false};
inline constexpr option_spec help_option{"help", 'h', false};
inline constexpr option_spec json_option{"json", 0, false};

// How much a command prints besides its errors.
enum class verbosity { quiet, normal, verbose };

class command_line {
  public:
    // False, with a text in error(), for an unknown or ambiguous option, a
    // missing value, or a value given to an option that takes none.
    bool parse(const std::vector<std::string>& args, std::span<const option_spec> specs);

    bool has(const char* name) const;
    // Every value of the option, in the order given.
    std::vector<std::string> values(const char* name) const;
    // The last value given, or "".
    std::string value(const char* name) const;
    const std::vector<std::string>& operands() const { return operands_; }
    const std::string& error() const { return error_; }

    // -q and -v; false (with error()) when both are given.
    bool read_verbosity(verbosity& out);

  private:
    struct given {
        std::string name;
        std::string value;
    };
    std::vector<given> options_;
    std::vector<std::string> operands_;
    std::string error_;
};

}  // namespace dvstool
