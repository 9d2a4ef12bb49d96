// The BagIt bag that extract --bag makes: a folder that is new or empty, its
// data/ folder, where the tree goes, and at the end the tag files: bagit.txt,
// a payload manifest and a tag manifest for every algorithm computed
// (sha256 and sha512 always), and bag-info.txt.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "extents.h"
#include "unique_fd.h"

namespace dvstool {

class recording_writer;

class bag_folder {
  public:
    bag_folder() = default;
    ~bag_folder();
    bag_folder(const bag_folder&) = delete;
    bag_folder& operator=(const bag_folder&) = delete;

    // Makes dir, or takes it when it is an empty directory; false, named on err.
    bool open(const std::string& dir, std::FILE* err);
    // Starts reading the extents for their own digests, on a thread of its
    // own beside the walk, which reads the same files.
    void start_extent_digests(const extent_list& extents);
    // Where the tree of a bag in dir goes.
    static std::string data_path(const std::string& dir) { return dir + "/data"; }

    // Writes the tag files for the files recorded, once the extents' digests
    // are done. False, named, when one cannot be written.
    bool finish(const recording_writer& recorder, const extent_list& extents,
                const std::string& organization);

  private:
    bool write_tag_file(const std::string& name, const std::string& text);

    std::string dir_;
    std::FILE* err_ = nullptr;
    dos::unique_fd dir_fd_;
    // Written by digester_ alone until it is joined.
    struct extent_digest {
        std::string sha256;  // "" when the file could not be read
        int64_t bytes = 0;
    };
    std::vector<extent_digest> extent_digests_;
    std::thread digester_;
};

// The sha256 of a whole file and its size; "" when it cannot be read.
std::string file_sha256(const std::string& path, int64_t& bytes);

}  // namespace dvstool
