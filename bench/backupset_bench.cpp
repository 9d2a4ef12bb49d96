// Block decoding and encoding speed, side by side in one run.
//
// Three corpora of about 64 MiB each, cut into 16384-byte blocks and encoded
// by the block encoder:
//   tar    the start of `tar -c /usr/include`: headers with tar's own records
//   text   text files under /usr/share (scripts, documentation)
//   mixed  half text, half executables from /usr/bin and /usr/lib
// Over each corpus's compressed blocks it measures decode_block, each block
// going to alternate halves of a 32768-byte buffer as the restore decodes
// them, and runs `lz4 -b1 -B16384` (its decoder over 16 KiB blocks of the
// same bytes) in the same run. Over the mixed corpus it also measures the
// plain byte-at-a-time decoder, memcpy of the same decoded bytes and the
// encoder. It prints MB/s of output (10^6 bytes) and the ratios, and the
// payload sizes of the two reference blocks. Pin it to one core with taskset:
// lz4 inherits the affinity.
//
//   backupset_bench [--corpus-mib N] [--lz4-seconds S] [Google Benchmark flags]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "backupset_plain_decoder.h"
#include "block_encoder.h"
#include "decode_block.h"
#include "set_format.h"

extern char** environ;

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

namespace {

constexpr size_t block_bytes = backupset::block_data_bytes;

bytes read_whole(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), {});
}

bool write_whole(const fs::path& p, const bytes& b) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    f.close();
    return f.good();
}

// Runs a program found on the PATH, without a shell, with its standard output
// and error going to the file out; its exit status, or -1.
int run_program(const std::vector<std::string>& args, const fs::path& out) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return -1;
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A scratch folder for the corpus files that lz4 reads, removed at the end.
class scratch_dir {
  public:
    scratch_dir() {
        const char* tmp = std::getenv("TMPDIR");
        std::string t =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/backupset_bench.XXXXXX";
        if (::mkdtemp(t.data()) != nullptr) path_ = t;
    }
    ~scratch_dir() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Appends files under the roots, in name order, until the corpus has grown
// by want bytes; accept tells which files count.
void gather(const std::vector<fs::path>& roots, size_t want, bool (*accept)(const bytes&),
            bytes& corpus) {
    const size_t goal = corpus.size() + want;
    for (const fs::path& root : roots) {
        if (corpus.size() >= goal) break;
        std::vector<fs::path> files;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(
                 root, fs::directory_options::skip_permission_denied, ec);
             it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (ec) break;
            if (it->is_regular_file(ec) && !it->is_symlink(ec)) files.push_back(it->path());
        }
        std::sort(files.begin(), files.end());
        for (const fs::path& f : files) {
            if (corpus.size() >= goal) break;
            std::error_code size_ec;
            if (fs::file_size(f, size_ec) > (8u << 20) || size_ec) continue;
            const bytes b = read_whole(f);
            if (!b.empty() && accept(b)) corpus.insert(corpus.end(), b.begin(), b.end());
        }
    }
    if (corpus.size() > goal) corpus.resize(goal);
}

bool is_text(const bytes& b) {
    const size_t n = std::min<size_t>(b.size(), 4096);
    return std::find(b.begin(), b.begin() + static_cast<long>(n), 0) ==
               b.begin() + static_cast<long>(n) &&
           !(b.size() > 2 && b[0] == 0x1F && b[1] == 0x8B);
}
bool is_executable(const bytes& b) {
    return b.size() > 4 && b[0] == 0x7F && b[1] == 'E' && b[2] == 'L' && b[3] == 'F';
}

struct encoded_block {
    const uint8_t* data;  // the original bytes
    size_t length;
    bytes payload;  // empty: stored as it is
};

struct corpus {
    std::string name;
    bytes data;
    fs::path file;  // the same bytes, for lz4
    std::vector<encoded_block> blocks;
    size_t compressed_blocks = 0;
    size_t compressed_output = 0;  // decoded bytes of the compressed blocks
    size_t payload_bytes = 0;
};

void encode_blocks(corpus& c) {
    setwriter::block_encoder encoder;
    bytes out(block_bytes + setwriter::encode_slack_bytes);
    for (size_t pos = 0; pos < c.data.size(); pos += block_bytes) {
        const size_t n = std::min(block_bytes, c.data.size() - pos);
        encoded_block b{c.data.data() + pos, n, {}};
        const size_t e = encoder.encode(b.data, n, out.data());
        if (e > 0) {
            b.payload.assign(out.begin(), out.begin() + static_cast<long>(e));
            ++c.compressed_blocks;
            c.compressed_output += n;
            c.payload_bytes += e;
        }
        c.blocks.push_back(std::move(b));
    }
}

// The first want bytes of a tar of /usr/include, made by tar itself.
bytes tar_of_include(const fs::path& dir, size_t want) {
    const fs::path tar = dir / "include.tar";
    const int st =
        run_program({"tar", "-cf", tar.string(), "-C", "/", "usr/include"}, dir / "tar.log");
    // 1: some file changed while it was read; the archive is still whole.
    if (st != 0 && st != 1) return {};
    bytes b = read_whole(tar);
    fs::remove(tar);
    if (b.size() > want) b.resize(want);
    return b;
}

using decoder_fn = int (*)(const uint8_t*, int, uint8_t*, size_t, size_t);

void decode_all(benchmark::State& st, const corpus& c, decoder_fn decode) {
    bytes buffer(backupset::output_buffer_bytes);
    for (auto _ : st) {
        size_t half = 0;
        for (const encoded_block& b : c.blocks) {
            if (b.payload.empty()) continue;
            const int n = decode(b.payload.data(), static_cast<int>(b.payload.size()),
                                 buffer.data(), half, buffer.size());
            if (n != static_cast<int>(b.length)) {
                st.SkipWithError("a block decoded to the wrong length");
                return;
            }
            half ^= block_bytes;
        }
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * c.compressed_output));
}

void memcpy_all(benchmark::State& st, const corpus& c) {
    bytes buffer(backupset::output_buffer_bytes);
    for (auto _ : st) {
        size_t half = 0;
        for (const encoded_block& b : c.blocks) {
            if (b.payload.empty()) continue;
            std::memcpy(buffer.data() + half, b.data, b.length);
            half ^= block_bytes;
        }
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * c.compressed_output));
}

void encode_all(benchmark::State& st, const corpus& c) {
    setwriter::block_encoder encoder;
    bytes out(block_bytes + setwriter::encode_slack_bytes);
    for (auto _ : st) {
        size_t total = 0;
        for (const encoded_block& b : c.blocks)
            total += encoder.encode(b.data, b.length, out.data());
        benchmark::DoNotOptimize(total);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * c.data.size()));
}

// Keeps each benchmark's speed for the ratios: the median row when there are
// repetitions, else the one run, and the best repetition (lz4 -b shows its
// best round). Other aggregate rows (mean, stddev, cv) carry statistics of
// the speed, not a speed, and are passed over.
class collecting_reporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            const auto it = r.counters.find("bytes_per_second");
            if (it == r.counters.end()) continue;
            const std::string& name = r.run_name.function_name;
            if (r.run_type == Run::RT_Aggregate) {
                if (r.aggregate_name == "median") median_[name] = it->second.value;
            } else {
                single_[name] = it->second.value;
                best_[name] = std::max(best_[name], it->second.value);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Bytes per second of the benchmark called name, 0 when it did not run.
    double speed(const std::string& name) const {
        if (const auto m = median_.find(name); m != median_.end()) return m->second;
        if (const auto s = single_.find(name); s != single_.end()) return s->second;
        return 0;
    }
    double best(const std::string& name) const {
        const auto b = best_.find(name);
        return b == best_.end() ? 0 : b->second;
    }

  private:
    std::map<std::string, double> median_;
    std::map<std::string, double> single_;
    std::map<std::string, double> best_;
};

// lz4's decoding speed over the file in 16 KiB blocks, in MB/s of output, from
// the last figure of its summary line; 0 when lz4 is missing or failed.
double lz4_decode_mbs(const fs::path& file, const fs::path& dir, int seconds) {
    const fs::path log = dir / "lz4.log";
    const int st = run_program(
        {"lz4", "-b1", "-B16384", "-i" + std::to_string(seconds), "-q", file.string()}, log);
    if (st != 0) return 0;
    std::ifstream in(log);
    std::string line, last;
    // Progress is drawn with carriage returns; the summary is the last line.
    while (std::getline(in, line, '\n')) {
        const size_t cr = line.find_last_of('\r');
        if (cr != std::string::npos) line = line.substr(cr + 1);
        if (line.find("MB/s") != std::string::npos) last = line;
    }
    // "-1  22008171 (3.049) 906.77 MB/s 3919.6 MB/s  name": compression, then decoding.
    std::istringstream words(last);
    std::vector<std::string> w(std::istream_iterator<std::string>(words), {});
    double decode = 0;
    for (size_t i = 1; i < w.size(); ++i) {
        if (w[i] == "MB/s") decode = std::atof(w[i - 1].c_str());
    }
    return decode;
}

size_t encoded_size(const std::string& name) {
    const bytes b = read_whole(fs::path(UNSTOW_RDC_DIR) / name);
    bytes out(b.size() + setwriter::encode_slack_bytes);
    setwriter::block_encoder encoder;
    return encoder.encode(b.data(), b.size(), out.data());
}

}  // namespace

int main(int argc, char** argv) {
    size_t mib = 64;
    int lz4_seconds = 3;
    std::vector<char*> rest = {argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--corpus-mib") == 0 && i + 1 < argc) {
            mib = static_cast<size_t>(std::max(1, std::atoi(argv[++i])));
        } else if (std::strcmp(argv[i], "--lz4-seconds") == 0 && i + 1 < argc) {
            lz4_seconds = std::max(1, std::atoi(argv[++i]));
        } else {
            rest.push_back(argv[i]);
        }
    }
    int rest_count = static_cast<int>(rest.size());
    benchmark::Initialize(&rest_count, rest.data());

    const scratch_dir scratch;
    if (scratch.path().empty()) {
        std::fprintf(stderr, "backupset_bench: no scratch folder under TMPDIR\n");
        return 1;
    }
    const size_t want = mib << 20;
    std::vector<std::unique_ptr<corpus>> corpora;
    const auto add = [&](const char* name, bytes data) {
        if (data.empty()) {
            std::fprintf(stderr, "backupset_bench: corpus %s is empty, left out\n", name);
            return;
        }
        auto c = std::make_unique<corpus>();
        c->name = name;
        c->data = std::move(data);
        c->file = scratch.path() / (c->name + ".bin");
        encode_blocks(*c);
        if (!write_whole(c->file, c->data)) c->file.clear();
        corpora.push_back(std::move(c));
    };
    add("tar", tar_of_include(scratch.path(), want));
    {
        bytes text;
        gather({"/usr/share/perl5", "/usr/share/doc", "/usr/share"}, want, is_text, text);
        add("text", std::move(text));
    }
    {
        bytes mixed;
        gather({"/usr/include", "/usr/share/perl5", "/usr/share"}, want / 2, is_text, mixed);
        gather({"/usr/bin", "/usr/lib"}, want / 2, is_executable, mixed);
        add("mixed", std::move(mixed));
    }
    for (const auto& c : corpora) {
        std::printf("corpus %-5s %.1f MiB, %zu blocks, %zu compressed to %.1f%% of their size\n",
                    c->name.c_str(), c->data.size() / 1048576.0, c->blocks.size(),
                    c->compressed_blocks,
                    100.0 * c->payload_bytes / std::max<size_t>(1, c->compressed_output));
    }

    const auto reg = [](const std::string& name, auto fn) {
        benchmark::RegisterBenchmark(name.c_str(), fn)->Unit(benchmark::kMillisecond)->MinTime(2.0);
    };
    for (const auto& c : corpora) {
        const corpus* p = c.get();
        reg("decode_block/" + c->name,
            [p](benchmark::State& st) { decode_all(st, *p, backupset::decode_block); });
        if (c->name != "mixed") continue;
        reg("plain_decoder/mixed",
            [p](benchmark::State& st) { decode_all(st, *p, backupset_plain::decode_block); });
        reg("memcpy/mixed", [p](benchmark::State& st) { memcpy_all(st, *p); });
        reg("encode/mixed", [p](benchmark::State& st) { encode_all(st, *p); });
    }
    collecting_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nMB/s of output, decode_block (median, best) against lz4 -b1 -B16384 (best):\n");
    std::printf("  %-6s %9s %9s %9s %12s\n", "corpus", "median", "best", "lz4", "best / lz4");
    for (const auto& c : corpora) {
        const std::string name = "decode_block/" + c->name;
        const double median = reporter.speed(name) / 1e6;
        if (median == 0) continue;
        const double best = reporter.best(name) / 1e6;
        const double lz4 =
            c->file.empty() ? 0 : lz4_decode_mbs(c->file, scratch.path(), lz4_seconds);
        if (lz4 > 0) {
            std::printf("  %-6s %9.0f %9.0f %9.0f %11.2fx (goal >= 0.9x)\n", c->name.c_str(),
                        median, best, lz4, best / lz4);
        } else {
            std::printf("  %-6s %9.0f %9.0f %9s\n", c->name.c_str(), median, best, "no lz4");
        }
    }

    const auto mbs = [&](const char* name) { return reporter.speed(name) / 1e6; };
    const double fast = mbs("decode_block/mixed");
    const double plain = mbs("plain_decoder/mixed");
    const double copy = mbs("memcpy/mixed");
    const double encode = mbs("encode/mixed");
    if (fast > 0 && plain > 0 && copy > 0) {
        std::printf("mixed: decode_block / plain decoder = %.2fx (goal >= 1.5x), / memcpy = %.3f\n",
                    fast / plain, fast / copy);
    }
    // A benchmark left out by a filter has no speed to show.
    if (encode > 0) std::printf("encoder: %.0f MB/s of input (goal >= 150)\n", encode);
    std::printf(
        "payloads: text16k.bin %zu bytes (goal <= 9426), ls16k.bin %zu bytes (goal <= 12987)\n",
        encoded_size("text16k.bin"), encoded_size("ls16k.bin"));
    benchmark::Shutdown();
    return 0;
}
