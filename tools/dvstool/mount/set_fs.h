// The file system that dvstool mount serves through FUSE (the low-level API):
// the tree of a set, read only. Inode numbers are node numbers plus one (the
// root is 1) and stay for the whole mount, so lookups need no counting.
//
//   stat     size; mtime the write time, atime the access time, ctime the
//            creation time where the set stores one (else the write time);
//            files 0644, read-only files 0444, directories 0755, read-only
//            directories 0555, all owned by the user who mounted
//   xattr    user.dos.attributes: the letters of the set attributes among R,
//            H, S and A, in that order ("" when none is set, so that a
//            tree copied out and made into a set again keeps them)
//   read     through the set reader; a read that touches a lost byte fails
//            with EIO, and so does one the extents cannot serve
//   report   with set_report(), one node is a file made as it is opened (the
//            salvage report as it stands then): read without the kernel's
//            cache, its size what the report holds when stat asks
//
// stat, readdir and lookups use the tree alone: nothing is decoded for them.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "set_reader.h"
#include "set_tree.h"

struct fuse_lowlevel_ops;

namespace dvstool {

// What stat shows for a node.
struct stat node_stat(const setindex::set_tree& tree, uint32_t node, uid_t uid, gid_t gid);

class set_fs {
  public:
    // reader may be set later (set_reader()), but before requests come.
    set_fs(const setindex::set_tree& tree, uid_t uid, gid_t gid);
    void set_reader(setindex::set_reader* reader) { reader_ = reader; }

    // The operations; their user data is a set_fs.
    static const fuse_lowlevel_ops& operations();

    // Node serves the text make gives when it is opened. Opens are then
    // always answered (skip_open stays off), so that each open takes the
    // text as it stands.
    void set_report(uint32_t node, std::function<std::string()> make);
    bool is_report(uint32_t node) const {
        return report_node_ != setindex::no_node && node == report_node_;
    }
    bool has_report() const { return report_node_ != setindex::no_node; }
    std::string report_text() const { return make_report_ ? make_report_() : std::string(); }

    const setindex::set_tree& tree() const { return tree_; }
    setindex::set_reader& reader() const { return *reader_; }
    struct stat stat_of(uint32_t node) const {
        return node_stat(tree_, node, uid_, gid_);
    }

    // Where the kernel can do without open and opendir requests, none are
    // answered: each would cost a round trip per file. Reads then follow one
    // stream per file instead of one per open. Set by the init request.
    bool skip_open = false;
    bool skip_opendir = false;
    // The stream of a file for reads that come without an open of ours.
    setindex::set_reader::stream& file_stream(uint32_t node);

  private:
    const setindex::set_tree& tree_;
    setindex::set_reader* reader_ = nullptr;
    const uid_t uid_;
    const gid_t gid_;
    uint32_t report_node_ = setindex::no_node;
    std::function<std::string()> make_report_;
    std::mutex streams_mutex_;
    std::vector<std::unique_ptr<setindex::set_reader::stream>> streams_;  // under streams_mutex_
};

}  // namespace dvstool
