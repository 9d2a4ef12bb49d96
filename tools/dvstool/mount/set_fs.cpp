#define FUSE_USE_VERSION 312
#include "set_fs.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "file_attributes.h"

namespace dvstool {

namespace {

using setindex::no_node;
using setindex::set_reader;
using setindex::set_tree;
using setindex::tree_node;

using fileattr::dos_attribute_letters;
using fileattr::dos_attributes_xattr;
// Nothing in the tree ever changes: the kernel may keep names and attributes
// for as long as the mount lasts.
constexpr double forever_seconds = 365.0 * 24 * 3600;

set_fs& self(fuse_req_t req) {
    return *static_cast<set_fs*>(fuse_req_userdata(req));
}

// The node of an inode number, or no_node.
uint32_t node_of(const set_fs& fs, fuse_ino_t ino) {
    if (ino == 0 || ino > fs.tree().nodes.size()) return no_node;
    return static_cast<uint32_t>(ino - 1);
}

fuse_ino_t ino_of(uint32_t node) {
    return static_cast<fuse_ino_t>(node) + 1;
}

// The node of a request's inode, or no_node once ENOENT is replied.
uint32_t existing_node(fuse_req_t req, fuse_ino_t ino) {
    const uint32_t node = node_of(self(req), ino);
    if (node == no_node) fuse_reply_err(req, ENOENT);
    return node;
}

// The node an open or an opendir names, or no_node once the error is
// replied: ENOSYS where the kernel can do without the request (see
// set_fs::skip_open), ENOENT, or EISDIR / ENOTDIR for the other kind.
uint32_t node_to_open(fuse_req_t req, fuse_ino_t ino, bool directory) {
    const set_fs& fs = self(req);
    if (directory ? fs.skip_opendir : fs.skip_open) {
        fuse_reply_err(req, ENOSYS);
        return no_node;
    }
    const uint32_t node = existing_node(req, ino);
    if (node != no_node && fs.tree().nodes[node].directory != directory) {
        fuse_reply_err(req, directory ? ENOTDIR : EISDIR);
        return no_node;
    }
    return node;
}

fuse_entry_param entry_of(const set_fs& fs, uint32_t node) {
    fuse_entry_param e{};
    e.ino = ino_of(node);
    e.attr = fs.stat_of(node);
    e.attr_timeout = forever_seconds;
    e.entry_timeout = forever_seconds;
    // The report grows as reads find what is lost: its size is asked anew.
    if (fs.is_report(node)) {
        e.attr.st_size = static_cast<off_t>(fs.report_text().size());
        e.attr_timeout = 0;
    }
    return e;
}

// What an open file of the mount holds: the reader's stream, or the text of
// the report as it stood when it was opened.
struct open_file {
    set_reader::stream stream;
    bool report = false;
    std::string text;
};

void op_init(void* userdata, fuse_conn_info* conn) {
    set_fs& fs = *static_cast<set_fs*>(userdata);
    fs.skip_open = (conn->capable & FUSE_CAP_NO_OPEN_SUPPORT) != 0 && !fs.has_report();
    fs.skip_opendir = (conn->capable & FUSE_CAP_NO_OPENDIR_SUPPORT) != 0;
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    const set_fs& fs = self(req);
    const uint32_t dir = node_of(fs, parent);
    if (dir == no_node || !fs.tree().nodes[dir].directory) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    const uint32_t child = fs.tree().find_child(dir, name);
    if (child == no_node) {
        // A name that is not there stays away too: the kernel may remember it.
        fuse_entry_param e{};
        e.entry_timeout = forever_seconds;
        fuse_reply_entry(req, &e);
        return;
    }
    const fuse_entry_param e = entry_of(fs, child);
    fuse_reply_entry(req, &e);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    const set_fs& fs = self(req);
    const uint32_t node = existing_node(req, ino);
    if (node == no_node) return;
    struct stat st = fs.stat_of(node);
    if (fs.is_report(node)) {
        st.st_size = static_cast<off_t>(fs.report_text().size());
        fuse_reply_attr(req, &st, 0);
        return;
    }
    fuse_reply_attr(req, &st, forever_seconds);
}

// The kernel takes ENOSYS as "no open needed", for this and every later file,
// and keeps the cache of each (the mount is read only).
void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    const set_fs& fs = self(req);
    const uint32_t node = node_to_open(req, ino, false);
    if (node == no_node) return;
    if ((fi->flags & O_ACCMODE) != O_RDONLY) {
        fuse_reply_err(req, EROFS);
        return;
    }
    auto file = std::make_unique<open_file>();
    if (fs.is_report(node)) {
        // Its text is taken now and read past the kernel's cache.
        file->report = true;
        file->text = fs.report_text();
        fi->direct_io = 1;
    } else {
        // The bytes never change: what the kernel has cached stays good.
        fi->keep_cache = 1;
    }
    fi->fh = reinterpret_cast<uint64_t>(file.get());
    if (fuse_reply_open(req, fi) == 0) file.release();
}

void op_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    delete reinterpret_cast<open_file*>(fi->fh);
    fuse_reply_err(req, 0);
}

// A read that touches a lost byte fails whole: a short answer would make the
// kernel take the rest of its pages for zeros and the file for shorter. The
// kernel then reads the pages one by one, so every page outside the lost
// range still reads.
void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    set_fs& fs = self(req);
    const uint32_t node = existing_node(req, ino);
    if (node == no_node) return;
    open_file* file = fi->fh != 0 ? reinterpret_cast<open_file*>(fi->fh) : nullptr;
    if (file != nullptr && file->report) {
        const size_t from =
            std::min(file->text.size(), static_cast<size_t>(std::max<off_t>(off, 0)));
        fuse_reply_buf(req, file->text.data() + from, std::min(size, file->text.size() - from));
        return;
    }
    if (fs.is_report(node)) {
        fuse_reply_err(req, EIO);
        return;
    }
    thread_local std::vector<uint8_t> buffer;
    if (buffer.size() < size) buffer.resize(size);
    size_t got = 0;
    set_reader::stream* stream = file != nullptr ? &file->stream : &fs.file_stream(node);
    const setindex::block_result r = fs.reader().read(node, off, size, buffer.data(), got, stream);
    if (r.status != setindex::block_status::ok) {
        fuse_reply_err(req, EIO);
        return;
    }
    fuse_reply_buf(req, reinterpret_cast<const char*>(buffer.data()), got);
}

void op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    if (node_to_open(req, ino, true) == no_node) return;
    fi->keep_cache = 1;
    fi->cache_readdir = 1;
    fuse_reply_open(req, fi);
}

// Entry 0 is ".", 1 is "..", then the children in name order; an entry's
// offset is the number of the one after it.
void list_directory(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, bool plus) {
    const set_fs& fs = self(req);
    const uint32_t node = existing_node(req, ino);
    if (node == no_node) return;
    const tree_node& dir = fs.tree().nodes[node];
    std::vector<char> buffer(size);
    size_t used = 0;
    for (auto i = static_cast<size_t>(std::max<off_t>(off, 0)); i < dir.children.size() + 2; ++i) {
        const uint32_t entry = i == 0 ? node : i == 1 ? dir.parent : dir.children[i - 2];
        const char* name = i == 0 ? "." : i == 1 ? ".." : fs.tree().nodes[entry].name.c_str();
        const auto next = static_cast<off_t>(i + 1);
        size_t n;
        if (plus) {
            const fuse_entry_param e = entry_of(fs, entry);
            n = fuse_add_direntry_plus(req, buffer.data() + used, size - used, name, &e, next);
        } else {
            const struct stat st = fs.stat_of(entry);
            n = fuse_add_direntry(req, buffer.data() + used, size - used, name, &st, next);
        }
        if (n > size - used) break;
        used += n;
    }
    fuse_reply_buf(req, buffer.data(), used);
}

void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    list_directory(req, ino, size, off, false);
}

void op_readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    list_directory(req, ino, size, off, true);
}

void op_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info*) {
    fuse_reply_err(req, 0);
}

void reply_value(fuse_req_t req, const std::string& value, size_t size) {
    if (size == 0) {
        fuse_reply_xattr(req, value.size());
    } else if (size < value.size()) {
        fuse_reply_err(req, ERANGE);
    } else {
        fuse_reply_buf(req, value.data(), value.size());
    }
}

void op_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
    const set_fs& fs = self(req);
    const uint32_t node = existing_node(req, ino);
    if (node == no_node) return;
    const std::string letters = dos_attribute_letters(fs.tree().nodes[node].attributes);
    if (std::strcmp(name, dos_attributes_xattr) != 0) {
        fuse_reply_err(req, ENODATA);
        return;
    }
    reply_value(req, letters, size);
}

void op_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
    if (existing_node(req, ino) == no_node) return;
    reply_value(req, std::string(dos_attributes_xattr, sizeof dos_attributes_xattr), size);
}

void op_statfs(fuse_req_t req, fuse_ino_t) {
    const set_fs& fs = self(req);
    struct statvfs st {};
    st.f_bsize = st.f_frsize = static_cast<unsigned long>(setindex::file_block_bytes);
    uint64_t blocks = 0;
    for (const tree_node& n : fs.tree().nodes) blocks += setindex::block_count(n.size);
    st.f_blocks = blocks;
    st.f_files = fs.tree().nodes.size();
    st.f_namemax = 255;
    st.f_flag = ST_RDONLY;
    fuse_reply_statfs(req, &st);
}

}  // namespace

struct stat node_stat(const set_tree& tree, uint32_t node, uid_t uid, gid_t gid) {
    const tree_node& n = tree.nodes[node];
    const bool read_only = (n.attributes & 0x01) != 0;
    struct stat st {};
    st.st_ino = ino_of(node);
    st.st_uid = uid;
    st.st_gid = gid;
    if (n.directory) {
        st.st_mode = S_IFDIR | (read_only ? 0555 : 0755);
        st.st_nlink = 2 + n.subdirectories;
    } else {
        st.st_mode = S_IFREG | (read_only ? 0444 : 0644);
        st.st_nlink = 1;
        st.st_size = n.size;
        st.st_blocks = (n.size + 511) / 512;
    }
    st.st_blksize = static_cast<blksize_t>(setindex::file_block_bytes);
    st.st_atim.tv_sec = static_cast<time_t>(n.access_time);
    st.st_mtim.tv_sec = static_cast<time_t>(n.write_time);
    st.st_ctim.tv_sec = static_cast<time_t>(n.create_time != 0 ? n.create_time : n.write_time);
    return st;
}

set_fs::set_fs(const set_tree& tree, uid_t uid, gid_t gid)
    : tree_(tree), uid_(uid), gid_(gid), streams_(tree.nodes.size()) {}

void set_fs::set_report(uint32_t node, std::function<std::string()> make) {
    report_node_ = node;
    make_report_ = std::move(make);
}

set_reader::stream& set_fs::file_stream(uint32_t node) {
    std::lock_guard<std::mutex> hold(streams_mutex_);
    std::unique_ptr<set_reader::stream>& s = streams_[node];
    if (!s) s = std::make_unique<set_reader::stream>();
    return *s;
}

const fuse_lowlevel_ops& set_fs::operations() {
    static const fuse_lowlevel_ops ops = [] {
        fuse_lowlevel_ops o{};
        o.init = op_init;
        o.lookup = op_lookup;
        o.getattr = op_getattr;
        o.open = op_open;
        o.read = op_read;
        o.release = op_release;
        o.opendir = op_opendir;
        o.readdir = op_readdir;
        o.readdirplus = op_readdirplus;
        o.releasedir = op_releasedir;
        o.getxattr = op_getxattr;
        o.listxattr = op_listxattr;
        o.statfs = op_statfs;
        return o;
    }();
    return ops;
}

}  // namespace dvstool
