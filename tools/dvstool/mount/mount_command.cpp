// Mounts a backup set through FUSE and serves it until it is unmounted or a signal comes, and
// unmounts one by running fusermount3. The mount command parses its arguments, opens the set into
// a tree and one list of descriptors, checks the device and the mount point, and hands all of it
// to serve, which runs the session. A salvage mount takes its own way to the tree and adds a
// report file whose text is remade as reads find more losses. The tree is shared by the file
// system, the reader and the report, so it must be complete before the session starts and outlive
// it.
#define FUSE_USE_VERSION 312
#include "mount_command.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include "arguments.h"
#include "extents.h"
#include "mount_checks.h"
#include "options.h"
#include "salvage_commands.h"
#include "salvage_read.h"
#include "salvage_report.h"
#include "salvage_set.h"
#include "set_fs.h"
#include "set_index.h"
#include "set_reading.h"
#include "set_text.h"
#include "unique_fd.h"

namespace dvstool {

const char mount_usage[] =
    "usage: dvstool mount [OPTION]... EXTENT... MOUNTPOINT\n"
    "       dvstool mount [OPTION]... DIR MOUNTPOINT\n"
    "\n"
    "Opens a backup set as a read-only folder on MOUNTPOINT, an empty directory:\n"
    "every directory and file of every extent, a file split over extents as one\n"
    "file, names in UTF-8 as extract writes them, sizes and times, the DOS\n"
    "attributes in the extended attribute user.dos.attributes (\"RHSA\"), and\n"
    "read-only files and directories without write permission. Listing and\n"
    "stat read the catalogs alone; a read decodes only the blocks that hold\n"
    "the bytes asked for. DIR names the one set found in it or in its cart*\n"
    "folders (NAME.DVS, or cart1/NAME.DVS, cart2/NAME.DVS ... as create writes\n"
    "them); the extents may be given in any order.\n"
    "\n"
    "Bytes of a damaged block, or of a part no extent holds, cannot be read: a\n"
    "read there fails with EIO (Input/output error); every other byte reads.\n"
    "Each such range and each entry refused is named on standard error.\n"
    "\n"
    "  -f, --foreground    stay in the foreground until unmounted (SIGINT or\n"
    "                      SIGTERM unmount); without it the mount goes on in\n"
    "                      the background once it is in place\n"
    "      --salvage       mount any subset of the set's extents, and whatever\n"
    "                      survives of cut or damaged ones: files and ranges stored\n"
    "                      where nothing can be read fail with EIO, the rest reads;\n"
    "                      /.dvs/report.json lists what is lost (what the catalogs\n"
    "                      tell, and the damaged blocks reads have met so far)\n"
    "      --map EXTENT=MAPFILE\n"
    "                      with --salvage: a GNU ddrescue mapfile of EXTENT; bytes\n"
    "                      it does not mark finished (+) are lost, never data\n"
    "  -q, --quiet         accepted: only problems are named anyway\n"
    "  -v, --verbose       accepted\n"
    "  -h, --help          show this text\n"
    "\n"
    "dvstool umount MOUNTPOINT (or fusermount3 -u MOUNTPOINT) ends it.\n"
    "Exit status: 0 mounted and unmounted, 1 (in the foreground) bytes were found\n"
    "lost, 2 not a set, bad usage, a mount point that is not an empty directory,\n"
    "or no FUSE on this system.\n";

const char umount_usage[] =
    "usage: dvstool umount MOUNTPOINT\n"
    "\n"
    "Unmounts a set mounted with dvstool mount (through fusermount3 -u).\n"
    "\n"
    "  -q, --quiet         accepted\n"
    "  -v, --verbose       accepted\n"
    "  -h, --help          show this text\n"
    "\n"
    "Exit status: 0 unmounted, 2 not unmounted.\n";

namespace {

constexpr char fuse_device[] = "/dev/fuse";

// Returning the exit status lets a caller report and leave in one statement. Some callers drop the
// result and go on, which makes the message a mere warning.
int fail(std::FILE* err, const char* command, const std::string& text) {
    std::fprintf(err, "dvstool %s: %s\n", command, text.c_str());
    return exit_not_done;
}

// The virtual folder /.dvs and its file report.json, added to the tree of a
// salvage mount (unless the set holds a .dvs of its own, named then); the
// node of report.json, or no_node.
uint32_t add_report_nodes(setindex::set_tree& tree) {
    if (tree.find_child(setindex::root_node, ".dvs") != setindex::no_node) return setindex::no_node;
    // Appends a node and links it into its parent by index. The reference to the parent's children
    // is taken after push_back, since growing the vector may move every node.
    auto add = [&tree](uint32_t parent, const char* name, bool directory) {
        setindex::tree_node n;
        n.name = n.set_name = name;
        n.parent = parent;
        n.directory = directory;
        // The 0x01 bit is what node_stat reads as read-only: the folder gets 0x11 and shows as
        // 0555, the file gets 0x01 and shows as 0444.
        n.attributes = static_cast<uint8_t>((directory ? 0x10 : 0) | 0x01);
        n.access_time = n.write_time = tree.nodes[setindex::root_node].write_time;
        const auto node = static_cast<uint32_t>(tree.nodes.size());
        tree.nodes.push_back(std::move(n));
        std::vector<uint32_t>& children = tree.nodes[parent].children;
        // Children stay sorted by name, the order in which a listing hands them out, so the new
        // one is inserted at its place and not appended.
        children.insert(
            std::lower_bound(children.begin(), children.end(), name,
                             [&tree](uint32_t c, const char* v) { return tree.nodes[c].name < v; }),
            node);
        // node_stat derives a directory's link count from this number, so it has to grow with each
        // folder added.
        if (directory) ++tree.nodes[parent].subdirectories;
        return node;
    };
    // The folder goes in first, so the two nodes are neighbours: in a tree of 10 nodes .dvs
    // becomes 10 and report.json 11. serve counts on this when it takes report_node - 1 as the
    // first virtual node.
    const uint32_t dir = add(setindex::root_node, ".dvs", true);
    return add(dir, "report.json", false);
}

// The report as it stands: the catalogs' account of every file with the
// ranges reads have found lost since, made again only when reads found more.
class report_cache {
  public:
    // The nodes from first_virtual on are the report's own.
    std::string text(const setindex::set_tree& tree, const salvage_set& set,
                     const setindex::set_reader& reader, uint32_t first_virtual) {
        const std::vector<setindex::lost_range> found = reader.lost_ranges();
        std::lock_guard<std::mutex> hold(mutex_);
        // An equal count stands for an unchanged list: text made from 3 ranges is reused until a
        // fourth is found. The empty test covers the first call, when no range found would match
        // the initial count of 0.
        if (!text_.empty() && found.size() == ranges_) return text_;
        salvage_report report(set, tree);
        report.add_note(
            "the bytes of a file are known lost once a read meets them: the records hold what "
            "the catalogs tell and the damage reads have met so far");
        // One index walks the found ranges alongside the nodes, which relies on the ranges coming
        // in node order. The loop starts at 1 to leave out the root and stops before the report's
        // own nodes.
        size_t at = 0;
        for (uint32_t node = 1; node < first_virtual; ++node) {
            const setindex::tree_node& n = tree.nodes[node];
            if (n.directory) continue;
            setindex::salvaged_file f = setindex::catalog_account(tree, node);
            while (at < found.size() && found[at].node < node) ++at;
            for (; at < found.size() && found[at].node == node; ++at) merge(f.lost, found[at]);
            const int64_t lost = f.lost_bytes();
            // A file without parts is lost even when its size is 0, while an empty file that has
            // parts is whole. Otherwise the lost bytes decide: of 100 bytes, 0 lost is whole, 40
            // is partial and 100 is lost.
            f.status = n.parts.empty() || lost >= n.size
                           ? (n.size == 0 && !n.parts.empty() ? setindex::salvage_status::whole
                                                              : setindex::salvage_status::lost)
                       : lost > 0 ? setindex::salvage_status::partial
                                  : setindex::salvage_status::whole;
            report.add(tree, f);
        }
        text_ = report.json() + "\n";
        ranges_ = found.size();
        return text_;
    }

  private:
    // Adds a range found by a read to the catalogs' account, in order.
    static void merge(std::vector<setindex::byte_loss>& lost, const setindex::lost_range& r) {
        // Ends are exclusive. A range that lies inside one already listed adds nothing: with 0 to
        // 32768 known, 4096 to 8192 is dropped.
        for (const setindex::byte_loss& l : lost)
            if (l.first <= r.first && r.end <= l.end) return;
        lost.push_back({r.first, r.end, r.why});
        std::sort(lost.begin(), lost.end(),
                  [](const setindex::byte_loss& a, const setindex::byte_loss& b) {
                      return a.first < b.first;
                  });
    }

    // Guards text_ and ranges_, since the session loop has several threads and both stat and open
    // of the report ask for the text.
    std::mutex mutex_;
    std::string text_;
    // How many found ranges text_ was made from.
    size_t ranges_ = 0;
};

// Lets a unique_ptr own the session, so each early return in serve destroys it.
struct session_deleter {
    void operator()(fuse_session* se) const { fuse_session_destroy(se); }
};
struct loop_config_deleter {
    void operator()(fuse_loop_config* c) const { fuse_loop_cfg_destroy(c); }
};

// Mounts, serves until unmounted or signalled, and unmounts.
// salvage: the set of a salvage mount (its report is served), or null.
int serve(setindex::set_tree& tree, std::vector<dos::unique_fd> fds, const std::string& mount_point,
          bool foreground, std::FILE* err, const salvage_set* salvage) {
    // The report nodes must be in the tree before set_fs is built, because it sizes its table of
    // streams by the number of nodes.
    const uint32_t report_node = salvage != nullptr ? add_report_nodes(tree) : setindex::no_node;
    set_fs fs(tree, ::getuid(), ::getgid());
    // Fixed options only: nothing the user typed goes into the option string.
    std::string program = "dvstool";
    std::string dash_o = "-o";
    // The operations include no access check, so default_permissions has the kernel enforce the
    // owner and mode bits that stat reports.
    std::string options = "ro,default_permissions,fsname=dvstool,subtype=dvs";
    char* argv[] = {program.data(), dash_o.data(), options.data(), nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, argv);
    // The session keeps a pointer to fs as its user data. Declared after fs, it is destroyed
    // before it.
    const std::unique_ptr<fuse_session, session_deleter> se(
        fuse_session_new(&args, &set_fs::operations(), sizeof(fuse_lowlevel_ops), &fs));
    fuse_opt_free_args(&args);
    if (!se) return fail(err, "mount", "FUSE could not be started");
    // The handlers are in place before the mount, so that a signal arriving afterwards ends the
    // loop and leads to the unmount below, where its default action would kill the process and
    // leave the mount behind.
    if (fuse_set_signal_handlers(se.get()) != 0)
        return fail(err, "mount", "the signal handlers could not be set");
    if (fuse_session_mount(se.get(), mount_point.c_str()) != 0) {
        fuse_remove_signal_handlers(se.get());
        return fail(err, "mount", "the set could not be mounted on " + shown(mount_point));
    }
    // In the background from here on, once the mount is in place.
    fuse_daemonize(foreground ? 1 : 0);

    // The decoding threads take no signal: a signal must reach a thread of
    // the session loop to end it.
    sigset_t stops, before;
    // A new thread inherits the signal mask of its creator, so the signals are blocked just while
    // the reader is built and the old mask is put back right after.
    sigemptyset(&stops);
    for (const int s : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) sigaddset(&stops, s);
    pthread_sigmask(SIG_BLOCK, &stops, &before);
    // Must follow fuse_daemonize: going to the background forks, and threads started earlier would
    // not exist in the child.
    auto reader = std::make_unique<setindex::set_reader>(tree, std::move(fds));
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    // The end of a range is exclusive and the message names the last lost byte: 0 to 4096 is
    // printed as bytes 0 to 4095.
    reader->set_lost_hook([&tree, err](const setindex::lost_range& r) {
        std::fprintf(err, "dvstool mount: %s: bytes %lld to %lld are lost (%s); reads there fail\n",
                     set_text_utf8(tree.set_path(r.node)).c_str(), static_cast<long long>(r.first),
                     static_cast<long long>(r.end - 1), r.why.c_str());
    });
    // Has to come before the loop, as requests use the reader without testing for null. Requests
    // the kernel has sent since the mount wait until the loop takes them.
    fs.set_reader(reader.get());
    report_cache cache;
    if (report_node != setindex::no_node) {
        const setindex::set_reader* r = reader.get();
        // A valid report_node implies a salvage mount, so salvage is not null here. The function
        // refers to locals of serve and to the reader, and is therefore cleared before the reader
        // goes.
        fs.set_report(report_node, [&tree, salvage, r, &cache, report_node] {
            return cache.text(tree, *salvage, *r, report_node - 1);
        });
    }

    const std::unique_ptr<fuse_loop_config, loop_config_deleter> config(fuse_loop_cfg_create());
    // Blocks here, answering requests on several threads, until the file system is unmounted, a
    // signal arrives or an error occurs.
    const int loop = fuse_session_loop_mt(se.get(), config.get());
    // The handlers stay until the unmount is done, so a second signal meanwhile does not cut it
    // short.
    fuse_session_unmount(se.get());
    fuse_remove_signal_handlers(se.get());
    // The reader must be asked before it is reset. A salvage mount also counts what is known lost
    // from the set itself, even if no read met it.
    bool lost = !reader->lost_ranges().empty();
    if (salvage != nullptr) lost = lost || salvage_report(*salvage, tree).anything_lost();
    fs.set_report(setindex::no_node, {});
    reader.reset();
    // A positive result is the signal that ended the loop: a clean end.
    if (loop < 0) return fail(err, "mount", "the session ended with an error");
    return lost ? exit_damaged : exit_sound;
}

}  // namespace

int mount_command(const std::vector<std::string>& args, std::FILE*, std::FILE* err) {
    static constexpr option_spec specs[] = {{"foreground", 'f', false},
                                            salvage_option,
                                            map_option,
                                            quiet_option,
                                            verbose_option,
                                            help_option};
    command_line line;
    verbosity verbose = verbosity::normal;
    if (!line.parse(args, specs) || !line.read_verbosity(verbose))
        return usage_error(err, "mount", line.error(), mount_usage);
    const bool foreground = line.has("foreground");
    std::vector<std::string> operands = line.operands();
    if (operands.size() < 2)
        return usage_error(err, "mount", "needs EXTENT... (or DIR) and MOUNTPOINT", mount_usage);
    // The last operand is the mount point and all before it name the set: a.dvs b.dvs /mnt gives
    // two extents and /mnt.
    const std::string mount_point = operands.back();
    operands.pop_back();
    const bool salvage = line.has(salvage_option.name);
    if (line.has(map_option.name) && !salvage)
        return usage_error(err, "mount", "--map needs --salvage", mount_usage);
    if (salvage) {
        // Both live here until serve returns, since it works on them by reference and pointer.
        salvage_set set;
        setindex::set_tree tree;
        if (!open_salvage("mount", operands, line.values(map_option.name), set, tree, err))
            return exit_not_done;
        if (const std::string p = fuse_device_problem(fuse_device); !p.empty())
            return fail(err, "mount", p);
        if (const std::string p = mount_point_problem(mount_point); !p.empty())
            return fail(err, "mount", p);
        // One descriptor for each source, in the order of set.sources. They are opened now because
        // fuse_daemonize changes the working directory to the root, where a relative path would no
        // longer be found. A source that cannot be opened stops even a salvage mount.
        std::vector<dos::unique_fd> fds;
        for (const setindex::extent_source& e : set.sources) {
            fds.emplace_back(::open(e.path.c_str(), O_RDONLY | O_CLOEXEC));
            if (!fds.back().valid())
                return fail(err, "mount", shown(e.path) + ": " + std::strerror(errno));
        }
        {
            // Names what the catalogs already show as lost, before anything is mounted. The
            // virtual nodes are not in the tree yet, so the loop can run to its end.
            salvage_report known(set, tree);
            for (uint32_t node = 1; node < tree.nodes.size(); ++node)
                if (!tree.nodes[node].directory)
                    known.add(tree, setindex::catalog_account(tree, node));
            known.print(err, "mount", false);
        }
        // The same test makes add_report_nodes leave the tree alone. This is a warning only, and
        // the mount goes on without the report.
        if (tree.find_child(setindex::root_node, ".dvs") != setindex::no_node)
            fail(err, "mount", "the set holds a .dvs of its own: the report is not shown");
        return serve(tree, std::move(fds), mount_point, foreground, err, &set);
    }

    extent_list extents;
    if (!set_extents("mount", operands, extents, err)) return exit_not_done;
    if (const std::string p = fuse_device_problem(fuse_device); !p.empty())
        return fail(err, "mount", p);
    if (const std::string p = mount_point_problem(mount_point); !p.empty())
        return fail(err, "mount", p);

    // Filled by open_set_index together with the tree, then moved into serve, which passes them on
    // to the reader.
    std::vector<dos::unique_fd> fds;
    std::string problem;
    setindex::set_tree tree;
    if (!open_set_index(extents, tree, fds, problem)) return fail(err, "mount", problem);
    // Problems found in the tree are named one by one but do not stop the mount.
    for (const std::string& p : tree.problems) fail(err, "mount", set_text_utf8(p));
    return serve(tree, std::move(fds), mount_point, foreground, err, nullptr);
}

int umount_command(const std::vector<std::string>& args, std::FILE*, std::FILE* err) {
    static constexpr option_spec specs[] = {quiet_option, verbose_option, help_option};
    command_line line;
    verbosity verbose = verbosity::normal;
    if (!line.parse(args, specs) || !line.read_verbosity(verbose))
        return usage_error(err, "umount", line.error(), umount_usage);
    if (line.operands().size() != 1)
        return usage_error(err, "umount", "needs MOUNTPOINT", umount_usage);
    const std::string& given = line.operands()[0];
    // An absolute path can never be taken for an option of fusermount3.
    std::error_code ec;
    // Given -x in /home, this yields /home/-x. The path need not exist for that, so a wrong one is
    // left for the unmount to refuse.
    const std::string path = std::filesystem::absolute(given, ec).string();
    if (ec) return fail(err, "umount", shown(given) + ": " + ec.message());
    // Puts buffered text out ahead of anything the child writes.
    std::fflush(err);
    const pid_t child = ::fork();
    if (child < 0)
        return fail(err, "umount",
                    std::string("cannot start fusermount3: ") + std::strerror(errno));
    // execlp returns only when it fails. The child leaves through _exit, so it neither runs the
    // parent's exit handlers nor writes out its copy of the stdio buffers, and 127 reaches the
    // parent as a failure.
    if (child == 0) {
        ::execlp("fusermount3", "fusermount3", "-u", path.c_str(), static_cast<char*>(nullptr));
        // Without fusermount3, root unmounts directly.
        if (errno == ENOENT && ::geteuid() == 0 && ::umount2(path.c_str(), 0) == 0) ::_exit(0);
        ::_exit(127);
    }
    int status = 0;
    // A signal can interrupt the wait before the child has ended, so it is taken up again.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal has no exit status and counts as a failure too.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return exit_sound;
    return fail(err, "umount", shown(path) + " was not unmounted");
}

}  // namespace dvstool
