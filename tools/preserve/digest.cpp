/*
 * Turns algorithm names into enum values and computes hashes through libcrypto. One table links
 * each algorithm to the name users type and the name the library fetches, and the parsing, naming
 * and fetching code reads it. A digest object is reused for many inputs by calling start, update
 * and finish for each. If the library cannot supply an algorithm, nothing is thrown: the object
 * holds no context and finish returns an empty string.
 */
#include "digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace preserve {

namespace {

struct algorithm_names {
    algorithm kind;
    const char* name;     // as the user writes it
    const char* fetched;  // as libcrypto's default provider knows it
};

constexpr std::array<algorithm_names, 4> names = {{
    {algorithm::md5, "md5", "MD5"},
    {algorithm::sha1, "sha1", "SHA1"},
    {algorithm::sha256, "sha256", "SHA2-256"},
    {algorithm::sha512, "sha512", "SHA2-512"},
}};

// The result of the search is used without a test, so each value of algorithm must have a row in
// names.
const algorithm_names& names_of(algorithm a) {
    return *std::find_if(names.begin(), names.end(),
                         [a](const algorithm_names& n) { return n.kind == a; });
}

}  // namespace

std::string_view algorithm_name(algorithm a) {
    return names_of(a).name;
}

std::optional<algorithm> algorithm_named(std::string_view name) {
    for (const algorithm_names& n : names) {
        const std::string_view known = n.name;
        if (known.size() == name.size() &&
            std::equal(known.begin(), known.end(), name.begin(), [](char k, char c) {
                return k == std::tolower(static_cast<unsigned char>(c));
            }))
            return n.kind;
    }
    return std::nullopt;
}

list_result parse_algorithms(std::string_view text, std::vector<algorithm>& out, std::string& bad) {
    out.clear();
    bad.clear();
    for (size_t start = 0;;) {
        // Without a further comma find gives npos, and min makes that the end of the text. An
        // empty text or a trailing comma, as in "md5,", leads to an empty word and is refused. On
        // failure out keeps the words read so far.
        const size_t comma = std::min(text.find(',', start), text.size());
        const std::string_view word = text.substr(start, comma - start);
        if (word.empty()) return list_result::empty;
        const std::optional<algorithm> a = algorithm_named(word);
        if (!a) {
            bad = word;
            return list_result::unknown;
        }
        if (std::find(out.begin(), out.end(), *a) != out.end()) {
            bad = word;
            return list_result::repeated;
        }
        out.push_back(*a);
        if (comma == text.size()) return list_result::ok;
        start = comma + 1;
    }
}

void add_algorithms(std::vector<algorithm>& list, const std::vector<algorithm>& extra) {
    // Keeps the order of list and appends what is new, so its first algorithm stays first.
    for (algorithm a : extra)
        if (std::find(list.begin(), list.end(), a) == list.end()) list.push_back(a);
}

std::string hex(const uint8_t* bytes, size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(2 * n, '0');
    for (size_t i = 0; i < n; ++i) {
        // The high four bits come first: 0xA5 becomes "a5".
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    return out;
}

void digest::md_free::operator()(EVP_MD* md) const {
    EVP_MD_free(md);
}

void digest::ctx_free::operator()(EVP_MD_CTX* ctx) const {
    EVP_MD_CTX_free(ctx);
}

// The algorithm is fetched once here, not at every start: an implicit fetch
// per file would search the providers for each of thousands of small files.
digest::digest(algorithm a) : algorithm_(a) {
    md_.reset(EVP_MD_fetch(nullptr, names_of(a).fetched, nullptr));
    if (!md_) return;
    ctx_.reset(EVP_MD_CTX_new());
    // A failed first start drops the context too, so a null ctx_ is the one sign of failure that
    // start, update and finish test.
    if (ctx_ && EVP_DigestInit_ex2(ctx_.get(), md_.get(), nullptr) != 1) ctx_.reset();
}

digest::~digest() = default;

// Has to be called again after finish before the next input, as a finalized context takes no more
// data.
void digest::start() {
    if (!ctx_) return;
    EVP_DigestInit_ex2(ctx_.get(), md_.get(), nullptr);
}

void digest::update(const void* data, size_t n) {
    if (ctx_ && n > 0) EVP_DigestUpdate(ctx_.get(), data, n);
}

std::string digest::finish() {
    if (!ctx_) return {};
    std::array<uint8_t, EVP_MAX_MD_SIZE> value{};
    unsigned int length = 0;
    // The buffer fits the longest digest, and length tells how many of its bytes this algorithm
    // filled.
    if (EVP_DigestFinal_ex(ctx_.get(), value.data(), &length) != 1) return {};
    return hex(value.data(), length);
}

std::string digest_of(algorithm a, std::string_view bytes) {
    digest d(a);
    d.start();
    d.update(bytes.data(), bytes.size());
    return d.finish();
}

std::string crypto_library_version() {
    return OpenSSL_version(OPENSSL_VERSION_STRING);
}

std::optional<algorithm> first_unavailable(const std::vector<algorithm>& list) {
    for (algorithm a : list)
        if (!digest(a).available()) return a;
    return std::nullopt;
}

}  // namespace preserve
