// Message digests through libcrypto's EVP interface: the algorithms a
// preservation record names, their names on command lines and in files, and
// one digest over a stream of bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// libcrypto's types, as its headers declare them (EVP_MD, EVP_MD_CTX).
struct evp_md_st;
struct evp_md_ctx_st;

namespace preserve {

enum class algorithm { md5, sha1, sha256, sha512 };

// Lower case, as sha256sum's family and the manifests of a bag name them.
std::string_view algorithm_name(algorithm a);
// The algorithm of a name, in any case; none for another name.
std::optional<algorithm> algorithm_named(std::string_view name);

enum class list_result { ok, empty, unknown, repeated };

// "md5,sha256": the algorithms in the order given. unknown and repeated name
// the first offending word in bad; empty is a list with an empty word.
list_result parse_algorithms(std::string_view text, std::vector<algorithm>& out, std::string& bad);

// Adds what is missing of extra to list, keeping the order of both.
void add_algorithms(std::vector<algorithm>& list, const std::vector<algorithm>& extra);

// Bytes as lower-case hexadecimal.
std::string hex(const uint8_t* bytes, size_t n);

// One digest at a time over a stream of bytes: start, update, finish, and
// start again for the next stream. Owns its libcrypto context.
class digest {
  public:
    explicit digest(algorithm a);
    ~digest();
    digest(const digest&) = delete;
    digest& operator=(const digest&) = delete;

    // False when libcrypto does not offer the algorithm (a provider that
    // leaves it out); every other call then does nothing.
    bool available() const { return ctx_ != nullptr; }
    algorithm kind() const { return algorithm_; }

    void start();
    void update(const void* data, size_t n);
    // The digest of everything since start(), in hexadecimal.
    std::string finish();

  private:
    struct md_free {
        void operator()(evp_md_st* md) const;
    };
    struct ctx_free {
        void operator()(evp_md_ctx_st* ctx) const;
    };
    algorithm algorithm_;
    std::unique_ptr<evp_md_st, md_free> md_;
    std::unique_ptr<evp_md_ctx_st, ctx_free> ctx_;
};

// The digest of bytes, in hexadecimal ("" when the algorithm is unavailable).
std::string digest_of(algorithm a, std::string_view bytes);

// The version of libcrypto that computes the digests ("3.0.19").
std::string crypto_library_version();

// The first algorithm of list that libcrypto does not offer, or none.
std::optional<algorithm> first_unavailable(const std::vector<algorithm>& list);

}  // namespace preserve
