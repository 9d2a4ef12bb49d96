/*
 * Computes digests of the files a run reads and turns them into digest lines, DFXML and JSON.
 * read_preservation() makes a request from the parsed options, and run_records puts a recording
 * writer before the target when that request names algorithms. After the walk and finish(), the
 * recorder's records feed the output functions. decoded_records uses the same chain with a target
 * that drops the data. record_file is separate: it holds an output open until its text is ready.
 */
#include "preservation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <utility>

#include "counting_writer.h"
#include "dfxml.h"
#include "json.h"
#include "progress_bar.h"
#include "recording_writer.h"
#include "set_reading.h"
#include "set_text.h"

namespace dvstool {

bool read_preservation(const command_line& line, preservation_request& out, std::string& error) {
    out = {};
    out.manifest = line.value(manifest_option.name);
    out.bag = line.value(bag_option.name);
    out.dfxml = line.value(dfxml_option.name);
    out.organization = line.value(organization_option.name);
    // An empty path would leave the same "" in the request as an option not given, so "--bag=" is
    // refused here.
    for (const option_spec* o : {&manifest_option, &bag_option, &dfxml_option}) {
        if (line.has(o->name) && line.value(o->name).empty()) {
            error = std::string("--") + o->name + " needs a path";
            return false;
        }
    }
    if (line.has(organization_option.name) && !line.has(bag_option.name)) {
        error = "--source-organization needs --bag";
        return false;
    }
    for (const std::string& list : line.values(hash_option.name)) {
        std::vector<preserve::algorithm> given;
        std::string bad;
        switch (preserve::parse_algorithms(list, given, bad)) {
            case preserve::list_result::ok:
                break;
            case preserve::list_result::empty:
                error = "--hash needs a list of algorithms: md5, sha1, sha256, sha512";
                return false;
            case preserve::list_result::unknown:
                error = "--hash: unknown algorithm " + shown(bad) +
                        " (md5, sha1, sha256 and sha512 are known)";
                return false;
            case preserve::list_result::repeated:
                error = "--hash: " + shown(bad) + " given twice";
                return false;
        }
        preserve::add_algorithms(out.algorithms, given);
        out.hash_given = true;
    }
    const bool records =
        line.has(manifest_option.name) || line.has(bag_option.name) || line.has(dfxml_option.name);
    // Asking for a manifest, bag or DFXML without --hash brings in sha256. With none of the four,
    // the list stays empty and run_records records nothing.
    if (!out.hash_given && records) out.algorithms = {preserve::algorithm::sha256};
    // Chosen before the bag's own algorithms join the list: "--hash md5 --bag DIR" makes it md5,
    // although sha256 and sha512 are computed as well.
    if (!out.algorithms.empty()) out.manifest_algorithm = out.algorithms.front();
    if (line.has(bag_option.name))
        preserve::add_algorithms(out.algorithms,
                                 {preserve::algorithm::sha256, preserve::algorithm::sha512});
    if (const auto missing = preserve::first_unavailable(out.algorithms)) {
        error = "--hash: " + std::string(preserve::algorithm_name(*missing)) +
                " is not offered by this system's libcrypto";
        return false;
    }
    return true;
}

// Without algorithms there is no recorder and no hook, and the walk writes straight to the target.
// The hook holds a bare pointer to the recorder, so the reading must not pass on blocks once this
// object is gone. target is kept by reference and must live as long.
run_records::run_records(const preservation_request& request, fatvol::file_writer& target,
                         set_reading& reading)
    : target_(target) {
    if (request.algorithms.empty()) return;
    recorder_ = std::make_unique<recording_writer>(target, request.algorithms);
    reading.set_block_hook(
        [r = recorder_.get()](int64_t cartridge, const backupset::block_read& block) {
            r->block_read(cartridge, block);
        });
}

run_records::~run_records() = default;

fatvol::file_writer& run_records::front() {
    return recorder_ ? *recorder_ : target_;
}

void run_records::finish(set_reading& reading) {
    if (!recorder_) return;
    reading.print_records();
    recorder_->finish(reading);
}

// An open fd_ means write_all() did not take it: the file is removed if open() created it, and
// otherwise keeps its old content, since open() does not truncate. After write_all(), even a
// failed one, fd_ is -1 and the file stays.
record_file::~record_file() {
    if (fd_ < 0) return;
    ::close(fd_);
    if (created_) ::unlink(path_.c_str());
}

// Takes every byte and keeps nothing.
class decoded_records::discard final : public fatvol::file_writer {
  public:
    fatvol::name_result create_directory(const backupset::catalog_item&) override { return {}; }
    fatvol::open_result open_target_file(const backupset::catalog_item&) override {
        return {{}, hand_out(0), {}};
    }
    void write_data(const fatvol::open_file&, uint32_t, const uint8_t*) override {}
    void close_target_file(fatvol::open_file& file) override { let_go(file); }
};

// target_ is declared before records_, so it exists when the recorder is given a reference to it
// and is destroyed after it. The request must name at least one algorithm, since run() and
// json_members() read from the recorder.
decoded_records::decoded_records(const preservation_request& request, set_reading& reading,
                                 std::FILE* progress)
    : target_(std::make_unique<discard>()),
      records_(std::make_unique<run_records>(request, *target_, reading)),
      progress_(progress) {}

decoded_records::~decoded_records() = default;

void decoded_records::run(set_reading& reading) {
    counting_writer counter(records_->front());
    std::unique_ptr<restore_progress> bar;
    if (progress_ != nullptr)
        bar = std::make_unique<restore_progress>(progress_, reading.set_bytes(),
                                                 [&reading] { return reading.set_bytes_read(); });
    if (bar) counter.tick = [&] { bar->update(counter.files, counter.bytes); };
    reading.walk_extents(counter);
    if (bar) bar->finish();
    records_->finish(reading);
    const std::vector<preserve::file_record>& all = records_->recorder()->records();
    // A path may occur more than once: records 3 and 7 of one path queue up as {3, 7}, and
    // json_members() hands them out in that order.
    for (size_t i = 0; i < all.size(); ++i) by_path_[all[i].set_path].push_back(i);
}

// Takes the path's next record off its queue, so ask once per file, in the order the walk met
// them; a further call gives the null members. The text starts with a comma, to follow members
// already in an object.
std::string decoded_records::json_members(const std::string& path) {
    const auto found = by_path_.find(set_text_utf8(path));
    if (found == by_path_.end() || found->second.empty())
        return ", \"status\": null, \"hashes\": null";
    const preserve::file_record& r = records_->recorder()->records()[found->second.front()];
    found->second.pop_front();
    return ", \"status\": " + json_string(preserve::status_name(r.status)) +
           ", \"hashes\": " + json_hashes(r);
}

// O_EXCL makes the first open succeed only for a file that did not exist, which is how created_ is
// known. An existing file is opened without O_TRUNC, so its content lasts until write_all().
bool record_file::open(const std::string& path, const char* command, std::FILE* err) {
    path_ = path;
    command_ = command;
    err_ = err;
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    created_ = fd_ >= 0;
    if (fd_ < 0 && errno == EEXIST) fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) {
        std::fprintf(err, "dvstool %s: %s cannot be written: %s\n", command, shown(path).c_str(),
                     std::strerror(errno));
        return false;
    }
    return true;
}

// Repeats after a short write: 10 bytes of which 4 go out leave done at 4 and 6 to write. EINTR is
// retried, and a write that takes nothing counts as EIO, so the loop cannot spin on it.
int write_sync_close(int fd, const std::string& text) {
    int failed = 0;
    for (size_t done = 0; failed == 0 && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) failed = n < 0 ? errno : EIO;
        if (n > 0) done += static_cast<size_t>(n);
    }
    // A pipe or a terminal cannot be synced, and need not be.
    if (failed == 0 && ::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) failed = errno;
    // Closed after a failure too; close can itself report a delayed write error, which counts only
    // if nothing failed before.
    if (::close(fd) != 0 && failed == 0) failed = errno;
    return failed;
}

bool record_file::write_all(const std::string& text) {
    if (fd_ < 0) return false;
    // A regular file loses what it held; a pipe or a terminal has nothing to lose.
    struct stat st {};
    const bool regular = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    // From here the descriptor is no longer the object's, so the destructor neither closes nor
    // removes the file, and a second call returns false.
    const int fd = std::exchange(fd_, -1);
    // Without the truncation, 40 bytes over an old file of 100 would leave 60 old ones at the end.
    int failed = regular && ::ftruncate(fd, 0) != 0 ? errno : 0;
    if (failed == 0)
        failed = write_sync_close(fd, text);
    else
        ::close(fd);
    if (failed != 0) {
        std::fprintf(err_, "dvstool %s: %s cannot be written: %s\n", command_, shown(path_).c_str(),
                     std::strerror(failed));
        return false;
    }
    return true;
}

std::string command_text(const char* command, const std::vector<std::string>& args) {
    std::string out = std::string("dvstool ") + command;
    for (const std::string& a : args) {
        const bool plain = !a.empty() && a.find_first_not_of(
                                             "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                             "0123456789-_=+.,/:@%") == std::string::npos;
        if (plain) {
            out += " " + a;
            continue;
        }
        out += " '";
        // A quote cannot stand inside single quotes, so it closes them, adds an escaped one and
        // reopens: it's becomes 'it'\''s'.
        for (const char c : a) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        out += "'";
    }
    return out;
}

std::string now_utc() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::string dfxml_document(const recording_writer& recorder, const extent_list& extents,
                           const std::string& command_line, const std::string& start_time) {
    preserve::dfxml_creator creator;
    creator.program = "dvstool";
    creator.version = UNSTOW_SUITE_VERSION;
    creator.command_line = command_line;
    creator.start_time = start_time;
    for (const extent_file& e : extents.extents) {
        // The two lists run in parallel: entry i of both is the same extent.
        creator.extents.push_back(e.path);
        creator.cartridges.push_back(extents.cartridge_of(e.fields.extent_number));
    }
    std::string out = preserve::dfxml_head(creator);
    for (const preserve::file_record& r : recorder.records()) out += preserve::dfxml_fileobject(r);
    return out + preserve::dfxml_tail(recorder.loss());
}

void print_digest_lines(std::FILE* out, const recording_writer& recorder, bool host_paths) {
    for (const preserve::file_record& r : recorder.records()) {
        if (host_paths && !r.written) continue;
        const std::string path = host_paths ? shown(r.path) : r.set_path;
        for (const auto& [kind, value] : r.digests) {
            std::string name(preserve::algorithm_name(kind));
            for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            std::fprintf(out, "%s (%s) = %s\n", name.c_str(), path.c_str(), value.c_str());
        }
    }
}

std::string json_hashes(const preserve::file_record& record) {
    json_object hashes;
    for (const auto& [kind, value] : record.digests)
        hashes.text(std::string(preserve::algorithm_name(kind)), value);
    return hashes.str();
}

std::vector<std::string> json_file_records(const recording_writer& recorder, bool host_paths) {
    std::vector<std::string> out;
    for (const preserve::file_record& r : recorder.records()) {
        json_object o;
        o.text("path", r.set_path);
        if (host_paths) {
            // null tells a file that was not written from a call without host paths, where the
            // member is absent.
            if (r.written)
                o.text("written_as", r.path);
            else
                o.null("written_as");
        }
        o.number("size", r.size).number("bytes", r.bytes);
        o.text("status", preserve::status_name(r.status));
        o.raw("hashes", json_hashes(r));
        std::vector<std::string> lost;
        for (const preserve::lost_range& l : r.lost)
            lost.push_back(json_object()
                               .number("offset", l.file_offset)
                               .number("bytes", l.bytes)
                               .text("reason", l.reason)
                               .str());
        o.raw("lost", json_array(lost));
        out.push_back(o.str());
    }
    return out;
}

std::string json_extents(const extent_list& extents) {
    std::vector<std::string> out;
    for (const extent_file& e : extents.extents) {
        std::error_code ec;
        // The error_code form does not throw: an extent whose size cannot be read gets null for
        // its bytes and the list goes on.
        const auto bytes = std::filesystem::file_size(e.path, ec);
        json_object o;
        o.number("cartridge", extents.cartridge_of(e.fields.extent_number)).text("path", e.path);
        if (ec)
            o.null("bytes");
        else
            o.number("bytes", static_cast<int64_t>(bytes));
        // Every extent read passed its header checksum (order_extents checks it).
        out.push_back(o.text("header_checksum", "valid").str());
    }
    return json_array(out, 6);
}

}  // namespace dvstool
