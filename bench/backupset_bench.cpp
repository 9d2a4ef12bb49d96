// Block decoding and encoding speed, side by side in one run.
//
// The corpus is about 64 MiB of host files, half text (headers and scripts
// under /usr/include and /usr/share/perl5) and half executables (/usr/bin),
// cut into 16384-byte blocks and encoded by the block encoder. Over the
// compressed blocks it measures decode_block, the plain byte-at-a-time
// decoder, and memcpy of the same decoded bytes, each block going to
// alternate halves of a 32768-byte buffer as the restore decodes them; then
// the encoder over the whole corpus. It prints MB/s and the ratios, and the
// payload sizes of the two reference blocks.
//
//   backupset_bench [--corpus-mib N] [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "backupset_plain_decoder.h"
#include "block_encoder.h"
#include "decode_block.h"
#include "set_format.h"

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

namespace {

constexpr size_t block_bytes = backupset::block_data_bytes;

bytes read_whole(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), {});
}

// Appends files under the roots, in name order, until the corpus has grown
// by want bytes; accept tells which files count.
void gather(const std::vector<fs::path>& roots, size_t want, bool (*accept)(const bytes&),
            bytes& corpus) {
    const size_t goal = corpus.size() + want;
    for (const fs::path& root : roots) {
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
            if (corpus.size() >= goal) return;
            std::error_code size_ec;
            if (fs::file_size(f, size_ec) > (8u << 20) || size_ec) continue;
            const bytes b = read_whole(f);
            if (!b.empty() && accept(b)) corpus.insert(corpus.end(), b.begin(), b.end());
        }
    }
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

struct corpus_state {
    bytes corpus;
    std::vector<encoded_block> blocks;
    size_t text_bytes = 0;
    size_t compressed_blocks = 0;
    size_t compressed_output = 0;  // decoded bytes of the compressed blocks
    size_t payload_bytes = 0;
};

corpus_state& state() {
    static corpus_state s;
    return s;
}

void build_corpus(size_t mib) {
    corpus_state& s = state();
    const size_t half = mib << 19;
    gather({"/usr/include", "/usr/share/perl5", "/usr/share"}, half, is_text, s.corpus);
    s.text_bytes = s.corpus.size();
    gather({"/usr/bin", "/usr/lib"}, half, is_executable, s.corpus);
    setwriter::block_encoder encoder;
    bytes out(block_bytes + setwriter::encode_slack_bytes);
    for (size_t pos = 0; pos < s.corpus.size(); pos += block_bytes) {
        const size_t n = std::min(block_bytes, s.corpus.size() - pos);
        encoded_block b{s.corpus.data() + pos, n, {}};
        const size_t e = encoder.encode(b.data, n, out.data());
        if (e > 0) {
            b.payload.assign(out.begin(), out.begin() + static_cast<long>(e));
            ++s.compressed_blocks;
            s.compressed_output += n;
            s.payload_bytes += e;
        }
        s.blocks.push_back(std::move(b));
    }
}

using decoder_fn = int (*)(const uint8_t*, int, uint8_t*, size_t, size_t);

void decode_all(benchmark::State& st, decoder_fn decode) {
    corpus_state& s = state();
    bytes buffer(backupset::output_buffer_bytes);
    for (auto _ : st) {
        size_t half = 0;
        for (const encoded_block& b : s.blocks) {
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
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * s.compressed_output));
}

void BM_decode_block(benchmark::State& st) {
    decode_all(st, backupset::decode_block);
}
void BM_plain_decoder(benchmark::State& st) {
    decode_all(st, backupset_plain::decode_block);
}

void BM_memcpy(benchmark::State& st) {
    corpus_state& s = state();
    bytes buffer(backupset::output_buffer_bytes);
    for (auto _ : st) {
        size_t half = 0;
        for (const encoded_block& b : s.blocks) {
            if (b.payload.empty()) continue;
            std::memcpy(buffer.data() + half, b.data, b.length);
            half ^= block_bytes;
        }
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * s.compressed_output));
}

void BM_encode(benchmark::State& st) {
    corpus_state& s = state();
    setwriter::block_encoder encoder;
    bytes out(block_bytes + setwriter::encode_slack_bytes);
    for (auto _ : st) {
        size_t total = 0;
        for (const encoded_block& b : s.blocks)
            total += encoder.encode(b.data, b.length, out.data());
        benchmark::DoNotOptimize(total);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * s.corpus.size()));
}

// Keeps each benchmark's speed for the ratios: the median row when there are
// repetitions, else the one run. Other aggregate rows (mean, stddev, cv) carry
// statistics of the speed, not a speed, and are passed over.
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

  private:
    std::map<std::string, double> median_;
    std::map<std::string, double> single_;
};

size_t encoded_size(const std::string& name) {
    const bytes b = read_whole(fs::path(UNSTOW_RDC_DIR) / name);
    bytes out(b.size() + setwriter::encode_slack_bytes);
    setwriter::block_encoder encoder;
    return encoder.encode(b.data(), b.size(), out.data());
}

}  // namespace

int main(int argc, char** argv) {
    size_t mib = 64;
    std::vector<char*> rest = {argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--corpus-mib") == 0 && i + 1 < argc) {
            mib = static_cast<size_t>(std::max(1, std::atoi(argv[++i])));
        } else {
            rest.push_back(argv[i]);
        }
    }
    int rest_count = static_cast<int>(rest.size());
    benchmark::Initialize(&rest_count, rest.data());

    build_corpus(mib);
    const corpus_state& s = state();
    std::printf(
        "corpus: %.1f MiB (%.1f MiB text, %.1f MiB executables), %zu blocks, "
        "%zu compressed to %.1f%% of their size\n",
        s.corpus.size() / 1048576.0, s.text_bytes / 1048576.0,
        (s.corpus.size() - s.text_bytes) / 1048576.0, s.blocks.size(), s.compressed_blocks,
        100.0 * s.payload_bytes / std::max<size_t>(1, s.compressed_output));

    benchmark::RegisterBenchmark("decode_block", BM_decode_block)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0);
    benchmark::RegisterBenchmark("plain_decoder", BM_plain_decoder)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0);
    benchmark::RegisterBenchmark("memcpy", BM_memcpy)->Unit(benchmark::kMillisecond)->MinTime(2.0);
    benchmark::RegisterBenchmark("encode", BM_encode)->Unit(benchmark::kMillisecond)->MinTime(2.0);
    collecting_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const auto mbs = [&](const char* name) { return reporter.speed(name) / 1e6; };
    const double fast = mbs("decode_block");
    const double plain = mbs("plain_decoder");
    const double copy = mbs("memcpy");
    const double encode = mbs("encode");
    std::printf(
        "\nMB/s of output: decode_block %.0f (goal >= 2000), plain decoder %.0f, memcpy %.0f\n",
        fast, plain, copy);
    if (plain > 0 && copy > 0) {
        std::printf("decode_block / plain decoder = %.2fx (goal >= 1.5x)\n", fast / plain);
        std::printf("decode_block / memcpy = %.3f, plain decoder / memcpy = %.3f\n", fast / copy,
                    plain / copy);
    }
    // A benchmark left out by a filter has no speed to show.
    if (encode > 0) std::printf("encoder: %.0f MB/s of input (goal >= 150)\n", encode);
    std::printf(
        "payloads: text16k.bin %zu bytes (goal <= 9426), ls16k.bin %zu bytes (goal <= 12987)\n",
        encoded_size("text16k.bin"), encoded_size("ls16k.bin"));
    benchmark::Shutdown();
    return 0;
}
