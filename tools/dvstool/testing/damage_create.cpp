/*
 * Extends the option table of create with four options, turns their values into a list of damages,
 * and leaves the rest to run_create. The damage itself is done by a callback given to run_create,
 * which receives the written set and passes it to setdamage::damage_set. A malformed value ends in
 * a usage error before run_create is called, so nothing is written for it here.
 */
#include "damage_create.h"

#include <optional>
#include <string>

#include "create_command.h"
#include "set_damage.h"
#include "set_writer.h"

namespace dvstool {

const char damage_usage[] =
    "usage: dvsdamage [OPTION]... SRC_DIR OUT_DIR\n"
    "\n"
    "Writes a backup set of SRC_DIR as dvstool create does (its options are\n"
    "taken too), made for tests of the reading side:\n"
    "\n"
    "  --store-only                 store every block as it is\n"
    "  --end-parts-with-empty-block write an empty block behind every part\n"
    "  --damage-block PATH:N:KIND   damage block N (from 0) of file PATH (relative,\n"
    "                               with /); KIND is bad-length, bad-payload,\n"
    "                               short-block, empty-block or cut-extent\n"
    "  --cut-catalog DIR:KEPT       end the extent inside the catalog of DIR after\n"
    "                               KEPT entries\n";

namespace {

std::optional<setdamage::block_damage_kind> parse_kind(const std::string& text) {
    using setdamage::block_damage_kind;
    if (text == "bad-length") return block_damage_kind::bad_length;
    if (text == "bad-payload") return block_damage_kind::bad_payload;
    if (text == "short-block") return block_damage_kind::short_block;
    if (text == "empty-block") return block_damage_kind::empty_block;
    if (text == "cut-extent") return block_damage_kind::cut_extent;
    return std::nullopt;
}

}  // namespace

int damage_create(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    // A copy, so that the additions do not touch the table create itself uses. The 0 stands for no
    // short letter, and the last field tells whether the option takes a value.
    std::vector<option_spec> specs(create_option_specs().begin(), create_option_specs().end());
    specs.push_back({"store-only", 0, false});
    specs.push_back({"end-parts-with-empty-block", 0, false});
    specs.push_back({"damage-block", 0, true});
    specs.push_back({"cut-catalog", 0, true});
    const create_texts texts{"dvsdamage", damage_usage};
    command_line line;
    if (!line.parse(args, specs)) return create_usage_error(texts, err, line.error());

    setwriter::set_options options;
    setdamage::set_damage damage;
    options.store_only = line.has("store-only");
    options.end_parts_with_empty_block = line.has("end-parts-with-empty-block");
    for (const std::string& v : line.values("damage-block")) {
        // Split from the right, so PATH may hold colons itself. In "DOCS/a.txt:1:bad-payload"
        // kind_at is 12 and block_at 10, which leaves "1" between them. A colon at position 0 is
        // caught first, since kind_at - 1 would wrap around.
        const size_t kind_at = v.rfind(':');
        const size_t block_at = kind_at == std::string::npos || kind_at == 0
                                    ? std::string::npos
                                    : v.rfind(':', kind_at - 1);
        // Position 0 would mean an empty PATH, which is refused like a missing part.
        if (block_at == std::string::npos || block_at == 0)
            return create_usage_error(texts, err, "--damage-block needs PATH:N:KIND");
        const auto block = parse_count(v.substr(block_at + 1, kind_at - block_at - 1));
        const auto kind = parse_kind(v.substr(kind_at + 1));
        if (!block || !kind)
            return create_usage_error(texts, err, "--damage-block needs PATH:N:KIND");
        damage.blocks.push_back({v.substr(0, block_at), *block, *kind});
    }
    for (const std::string& v : line.values("cut-catalog")) {
        const size_t at = v.rfind(':');
        // Without a colon kept stays empty and the value is refused; "DOCS:3" gives DOCS and 3. An
        // empty DIR is refused too.
        const auto kept = at == std::string::npos ? std::nullopt : parse_count(v.substr(at + 1));
        if (!kept || at == 0) return create_usage_error(texts, err, "--cut-catalog needs DIR:KEPT");
        damage.catalogs.push_back({v.substr(0, at), *kept});
    }
    // The callback holds damage by reference, which is valid because damage outlives the call to
    // run_create.
    return run_create(line, options, out, err, texts,
                      [&damage](setwriter::written_set& set, std::string& error) {
                          return setdamage::damage_set(set, damage, error);
                      });
}

}  // namespace dvstool
