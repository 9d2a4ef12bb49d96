// dvstool create: parses its options and writes the set.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "options.h"
#include "set_writer.h"

namespace dvstool {

extern const char create_usage[];

// args: what follows "create" on the command line.
int create_command(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

// The options create takes; a tool that writes sets another way adds its own
// to them.
std::span<const option_spec> create_option_specs();
// How the messages of a create name it, and the usage they show.
struct create_texts {
    const char* program = "dvstool create";
    const char* usage = create_usage;
};
// What a tool that writes sets another way does to a set once it is
// written: false, with the reason in error, when that fails.
using after_write = std::function<bool(setwriter::written_set& set, std::string& error)>;
// Writes the set of a parsed create command line, starting from options, then
// runs then on it where given.
int run_create(const command_line& line, setwriter::set_options options, std::FILE* out,
               std::FILE* err, const create_texts& texts = {}, const after_write& then = {});
// The usage error of a create: the text, then the usage; returns the status.
int create_usage_error(const create_texts& texts, std::FILE* err, const std::string& text);
// A count of 0 to 1,000,000,000 in decimal digits.
std::optional<int> parse_count(const std::string& text);

}  // namespace dvstool
