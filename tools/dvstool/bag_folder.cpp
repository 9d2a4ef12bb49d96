/*
 * Turns an empty folder into a BagIt bag by writing its tag files, and digests the source extents
 * on a background thread while the caller goes on. A successful open comes before finish, because
 * the tag files are created relative to the descriptor it keeps. start_extent_digests sizes the
 * result list that the thread fills, and finish joins the thread before reading it. The manifests
 * are then built from what the recorder noted.
 */
#include "bag_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "bagit.h"
#include "digest.h"
#include "empty_directory.h"
#include "preservation.h"
#include "recording_writer.h"
#include "set_text.h"

namespace dvstool {

namespace {

std::string local_date() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
    return text;
}

}  // namespace

// An empty result means the file could not be opened or read; bytes may then hold a partial count.
// An empty file still yields a digest, with bytes 0.
std::string file_sha256(const std::string& path, int64_t& bytes) {
    bytes = 0;
    dos::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return {};
    preserve::digest d(preserve::algorithm::sha256);
    d.start();
    const size_t size = 1 << 20;
    std::unique_ptr<uint8_t[]> buffer = std::make_unique_for_overwrite<uint8_t[]>(size);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.get(), size);
        // A read interrupted by a signal is repeated, not taken as a failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {};
        if (n == 0) break;
        d.update(buffer.get(), static_cast<size_t>(n));
        bytes += n;
    }
    return d.finish();
}

// Destroying a joinable std::thread ends the program, so a command that stops before finish waits
// here until the digests are done.
bag_folder::~bag_folder() {
    if (digester_.joinable()) digester_.join();
}

void bag_folder::start_extent_digests(const extent_list& extents) {
    std::vector<std::string> paths;
    for (const extent_file& e : extents.extents) paths.push_back(e.path);
    // Sized before the thread starts, so that it only fills existing slots. The list must not be
    // resized or read until the thread is joined, and this object must stay where it is, since the
    // thread holds its address.
    extent_digests_.assign(paths.size(), {});
    // The thread takes no signals: they stay with the thread that runs the command.
    sigset_t all;
    sigset_t old;
    // A new thread inherits its creator's mask, so all signals are blocked just around the
    // creation. The old mask is put back below even if no thread could be made.
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        digester_ = std::thread([this, paths] {
            pthread_setname_np(pthread_self(), "dvstool-extent");
            for (size_t i = 0; i < paths.size(); ++i)
                extent_digests_[i].sha256 = file_sha256(paths[i], extent_digests_[i].bytes);
        });
    } catch (const std::system_error&) {
        // No thread to be had: finish() reads them.
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

bool bag_folder::open(const std::string& dir, std::FILE* err) {
    dir_ = dir;
    err_ = err;
    // An existing path is accepted at this point; if it is not a directory, the open with
    // O_DIRECTORY below refuses it.
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
        std::fprintf(err, "dvstool extract: %s cannot be made: %s\n", shown(dir).c_str(),
                     std::strerror(errno));
        return false;
    }
    dir_fd_ = dos::unique_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd_.valid()) {
        std::fprintf(err, "dvstool extract: %s cannot be opened: %s\n", shown(dir).c_str(),
                     std::strerror(errno));
        return false;
    }
    // Every file of a bag is in its manifests or is one of its tag files, so
    // a bag is made only where nothing else is.
    if (!is_empty_directory(dir_fd_.get())) {
        std::fprintf(err, "dvstool extract: --bag %s: the folder is not empty\n",
                     shown(dir).c_str());
        return false;
    }
    return true;
}

bool bag_folder::write_tag_file(const std::string& name, const std::string& text) {
    // O_EXCL makes a name that already exists an error, so no file is overwritten. Going through
    // dir_fd_ keeps the files in the folder that was found empty, even if its path is renamed
    // meanwhile.
    const int fd = ::openat(dir_fd_.get(), name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    const int failed = fd < 0 ? errno : write_sync_close(fd, text);
    if (failed != 0)
        std::fprintf(err_, "dvstool extract: %s/%s cannot be written: %s\n", shown(dir_).c_str(),
                     name.c_str(), std::strerror(failed));
    return failed == 0;
}

bool bag_folder::finish(const recording_writer& recorder, const extent_list& extents,
                        const std::string& organization) {
    preserve::bag_details details;
    details.source_organization = organization;
    details.bagging_date = local_date();
    details.software_agent = "dvstool " UNSTOW_SUITE_VERSION;
    bool ok = true;
    // A joinable thread has every digest once joined. Otherwise the files are read here, one slot
    // after another.
    if (digester_.joinable())
        digester_.join();
    else
        for (size_t i = 0; i < extents.extents.size() && i < extent_digests_.size(); ++i)
            extent_digests_[i].sha256 =
                file_sha256(extents.extents[i].path, extent_digests_[i].bytes);
    // Extents without a slot get an empty digest and are reported below as unreadable.
    extent_digests_.resize(extents.extents.size());
    for (size_t i = 0; i < extents.extents.size(); ++i) {
        const extent_file& e = extents.extents[i];
        preserve::source_extent s;
        s.cartridge = extents.cartridge_of(e.fields.extent_number);
        s.name = std::filesystem::path(e.path).filename().string();
        s.sha256 = extent_digests_[i].sha256;
        s.bytes = extent_digests_[i].bytes;
        // An unreadable extent does not stop the bag: it is listed as "unknown", the tag files are
        // still written, and the result is false.
        if (s.sha256.empty()) {
            std::fprintf(err_, "dvstool extract: %s cannot be read again for its digest\n",
                         shown(e.path).c_str());
            s.sha256 = "unknown";
            ok = false;
        }
        details.extents.push_back(std::move(s));
    }
    std::vector<std::pair<std::string, std::string>> tags = {
        {"bagit.txt", preserve::bag_declaration()},
        {"bag-info.txt", preserve::bag_info(details, recorder.records(), recorder.loss())},
    };
    for (preserve::algorithm a : recorder.algorithms())
        tags.emplace_back("manifest-" + std::string(preserve::algorithm_name(a)) + ".txt",
                          preserve::bag_manifest(recorder.records(), a));
    // The write stands before "&& ok" so that one failed file does not keep the others from being
    // written.
    for (const auto& [name, text] : tags) ok = write_tag_file(name, text) && ok;
    // Built from the texts in memory, after the manifests have joined tags. Tag manifests are not
    // added to tags, so none of them lists another.
    for (preserve::algorithm a : recorder.algorithms())
        ok = write_tag_file("tagmanifest-" + std::string(preserve::algorithm_name(a)) + ".txt",
                            preserve::tag_manifest(tags, a)) &&
             ok;
    return ok;
}

}  // namespace dvstool
