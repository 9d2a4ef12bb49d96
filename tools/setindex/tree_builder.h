// The builder of a set's tree from its catalogs, shared by the plain reading
// (set_tree.cpp) and the salvage reading (salvage_tree.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "carve_scan.h"
#include "catalog_entry.h"
#include "catalog_walk.h"
#include "set_file.h"
#include "set_tree.h"

namespace setindex {

class tree_builder {
  public:
    tree_builder(set_tree& tree, const host_naming& naming, char drive_letter, int64_t root_time,
                 const tree_options& options);

    // The plain reading: every extent in set order, parts joined as they come.
    void extent(backupset::set_file& file, uint32_t extent_index, int32_t number);
    void finish();

    // The salvage reading: each extent in the order given (tree_.extents
    // already holds one record per extent), then salvage_finish() tells the
    // numbers that were not known and places every part.
    void salvage_extent(backupset::set_file& file, uint32_t extent_index);
    // Carve: reads the catalogs a scan of the extent found that the walk did not.
    void carve_extent(backupset::set_file& file, uint32_t extent_index, const std::string& path);
    void salvage_finish();

  private:
    void problem(const std::string& set_path, const std::string& what);
    void problem(uint32_t node, const std::string& what);
    void walk(backupset::set_file& file, const std::string& path, uint32_t dir, int depth);
    std::string host_name(const std::string& set_path, const std::string& component);
    uint32_t child(uint32_t dir, const std::string& name) const;
    // A hash of a directory and a name; child() tells apart those that share one.
    static uint64_t key(uint32_t dir, std::string_view name);
    uint32_t add_node(uint32_t dir, tree_node node);
    // entry: the directory's own entry, which gives its fields; null for a
    // directory made only because a path leads through it.
    uint32_t place_directory(const std::string& full_path, const backupset::catalog_entry* entry);
    void close_spanned() { open_spanned_ = no_node; }
    bool continues_open(uint32_t dir, const std::string& name,
                        const backupset::catalog_entry& entry) const;
    void add_file(const std::string& catalog_path, uint32_t dir, const std::string& set_name,
                  const backupset::catalog_entry& entry);
    void sort_children();

    // Salvage reading.
    struct part_candidate {
        uint32_t extent = 0;  // place in the set
        size_t event = 0;     // its place in its extent's walk
        bool walked = true;   // false: in a catalog found by a scan, its place in the walk unknown
        backupset::catalog_entry entry{};
    };
    // The walk of one extent as far as a spanned file's place needs it: the
    // file entries in walk order, and where entries could not be read.
    struct walk_event {
        uint32_t node = no_node;  // a file entry (no_node: one passed over)
        bool unknown = false;     // entries that could not be read
    };
    void salvage_walk(backupset::set_file& file, const std::string& path, uint32_t dir, int depth);
    void salvage_file(uint32_t dir, const std::string& set_name,
                      const backupset::catalog_entry& entry);
    void lose_catalog(const std::string& set_path, const std::string& why);
    void pass_over(const std::string& record_path, bool directory, bool hides_entries);
    void resolve_numbers();
    std::string path_of_parts(const found_catalog& c, int32_t number) const;
    void place_parts(uint32_t node, std::vector<part_candidate>& candidates);
    // Whether the walk of extent met a file entry before (after) event.
    bool file_before(uint32_t extent, size_t event) const;
    bool file_after(uint32_t extent, size_t event) const;
    // The place of the extent numbered number among those read, or -1.
    int64_t extent_numbered(int64_t number) const;
    std::string cartridge_text(int64_t number) const;

    set_tree& tree_;
    const host_naming& naming_;
    const int64_t root_time_;
    const tree_options options_;
    std::unordered_multimap<uint64_t, uint32_t> index_;  // key(parent, name) -> node
    std::vector<bool> listed_;                           // a directory entry gave its fields
    uint32_t extent_ = 0;
    int32_t extent_number_ = 0;
    int64_t entries_left_ = 0;
    uint32_t open_spanned_ = no_node;  // a spanned file whose next part may come
    int64_t next_start_ = 0;           // where the open file's next part starts

    backupset::catalog_stack catalogs_;
    backupset::entry_kinds kinds_;
    std::vector<std::vector<walk_event>> events_;                      // by extent
    std::unordered_map<uint32_t, std::vector<part_candidate>> parts_;  // by file node
    std::vector<uint32_t> file_order_;                                 // file nodes as made
    // Sub-catalogs that list nothing with zeros behind: wiped out unless
    // another catalog begins right behind them.
    struct maybe_wiped {
        uint32_t extent;
        std::string path;
        int64_t start;
    };
    std::vector<maybe_wiped> maybe_wiped_;
    bool carving_ = false;     // the catalogs being read were found by a scan
    unsigned lost_names_ = 0;  // LOST.n directories made
};

}  // namespace setindex
