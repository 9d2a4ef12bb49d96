/*
 * Restores the files of a salvaged set through a file writer, logging each failure and filling the
 * report on the way. planned and file_bytes need only the tree, but write reads through the reader
 * that open creates, so open must have returned true first. write itself hands the work to
 * write_salvaged and follows it through callbacks, which share open_ and a flag that keeps a file
 * from being logged twice.
 */
#include "salvage_restore.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "catalog_walk.h"
#include "error_log.h"
#include "fatal.h"
#include "salvage_walk.h"
#include "set_format.h"
#include "set_text.h"

namespace dvstool {

namespace {

// The catalog path and name of a full path X:\DIR\NAME.
std::pair<std::string, std::string> split_path(const std::string& full) {
    // X:\DIR\NAME splits into X:\DIR and NAME. Without a backslash the whole text is the first
    // part and the name is empty.
    const size_t at = full.rfind('\\');
    if (at == std::string::npos) return {full, {}};
    return {full.substr(0, at), full.substr(at + 1)};
}

}  // namespace

salvage_files::salvage_files(const salvage_set& set, const setindex::set_tree& tree,
                             backupset::stop_source& stop, backupset::restore_ui& ui)
    : set_(set), tree_(tree), stop_(stop), ui_(ui), report_(set, tree) {}

salvage_files::~salvage_files() = default;

bool salvage_files::open(std::FILE* err) {
    std::vector<dos::unique_fd> fds;
    for (const setindex::extent_source& s : set_.sources) {
        dos::unique_fd fd(::open(s.path.c_str(), O_RDONLY | O_CLOEXEC));
        // The first source that cannot be opened ends the attempt before reader_ is set.
        if (!fd.valid()) {
            std::fprintf(err, "dvstool restore: %s: %s\n", shown(s.path).c_str(),
                         std::strerror(errno));
            return false;
        }
        fds.push_back(std::move(fd));
    }
    // The descriptors are in the order of set_.sources, so a position in one stands for the same
    // source in the other.
    reader_ = std::make_unique<setindex::set_reader>(tree_, std::move(fds));
    return true;
}

std::vector<fatvol::planned_entry> salvage_files::planned() {
    std::vector<fatvol::planned_entry> out;
    // Node 0 is passed over, and a tree with no nodes gives an empty plan.
    for (uint32_t node = 1; node < tree_.nodes.size(); ++node) {
        const setindex::tree_node& n = tree_.nodes[node];
        fatvol::planned_entry e;
        e.path = tree_.set_path(node);
        e.directory = n.directory;
        e.bytes = n.directory ? 0 : n.size;
        out.push_back(std::move(e));
    }
    return out;
}

// Adds the sizes the tree records, whatever part of them was lost.
int64_t salvage_files::file_bytes() const {
    int64_t total = 0;
    for (const setindex::tree_node& n : tree_.nodes)
        if (!n.directory) total += n.size;
    return total;
}

// The records are the ones the catalog walk keeps for the same outcomes of
// the writer; a file is logged once, whatever befell it.
void salvage_files::write(fatvol::file_writer& writer, backupset::error_log& log) {
    using backupset::err_directory;
    using backupset::err_file;
    using backupset::recorded_text;
    for (const setindex::lost_catalog& c : tree_.lost_catalogs)
        log.record_error(recorded_text(c.set_path), err_directory);
    // keep clears this, opened sets it once the file has a record, and recorded reads it last.
    bool logged = false;
    salvage_walk_options walk;
    // A stop comes between files: the one written last is whole as far as
    // the set holds it.
    walk.keep = [&](const std::string& path) {
        if (std::string why = stop_.stop_requested(); !why.empty()) fatal::raise(why);
        // Holds the path until recorded clears it, so if the walk is broken off in between, it
        // still names the file in hand.
        open_ = path;
        logged = false;
        return true;
    };
    walk.directory = [&](const std::string& path, const fatvol::name_result& made) {
        if (!made.made()) {
            log.record_error(recorded_text(path), err_directory);
        } else if (made.outcome == fatvol::name_outcome::tailed) {
            // The directory was made, only under another name, so this goes under err_file and not
            // err_directory.
            const auto [parent, name] = split_path(path);
            log.record_error(backupset::tailed_record(parent, name, made), err_file);
        }
    };
    walk.opened = [&](const std::string& path, const fatvol::open_result& opened) {
        const fatvol::name_result& made = opened.name;
        if (!made.made()) {
            log.record_error(recorded_text(path), err_file);
            logged = true;
            return;
        }
        if (made.outcome == fatvol::name_outcome::tailed) {
            const auto [parent, name] = split_path(path);
            log.record_error(backupset::tailed_record(parent, name, made), err_file);
            logged = true;
        }
        // This record is about the file that was replaced, so logged stays as it is and the new
        // file can still get its own.
        if (!opened.replaced.empty()) {
            log.record_error(recorded_text(opened.replaced), err_file);
            ui_.file_replaced(path, opened.replaced);
        }
    };
    walk.recorded = [&](salvage_record& r) {
        open_.clear();
        // A partial file already logged for its changed name gets no second record here.
        if (r.status != setindex::salvage_status::whole && !logged)
            log.record_error(recorded_text(r.set_path), err_file);
    };
    write_salvaged(tree_, set_.list, *reader_, writer, report_, walk);
}

}  // namespace dvstool
