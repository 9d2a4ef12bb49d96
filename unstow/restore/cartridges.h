// The extents of unstow's restore as the session takes them.
#pragma once

#include <algorithm>

#include "restore.h"

namespace restore {

// The extents as the session takes them: first the one chosen (already open),
// then whatever is in the drive at the set path when the next is asked for.
class program::cartridges final : public session::extent_source {
  public:
    explicit cartridges(program& owner) : owner_(owner) {}

    backupset::opened_extent open_extent(size_t index, backupset::set_file& file,
                                         uint8_t* header) override {
        restore_state& state = owner_.state();
        if (index > 0) owner_.open_set();
        file = std::move(state.set_file);
        std::copy(state.header.begin(), state.header.end(), header);
        return state.opened;
    }

  private:
    program& owner_;
};

}  // namespace restore
