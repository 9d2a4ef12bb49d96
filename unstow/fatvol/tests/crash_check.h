// Judges what a stop at any moment of a restore leaves on the target: a
// process killed after some of its writes, or a power cut that kept any
// subset of the writes since the last sync. Clusters that no entry owns, a
// chain longer than its file's size and long-name pieces cut off from their
// short entry are what such a stop may leave; anything else is harm: an
// entry that was never written (a name of neither the volume before nor the
// volume after), a chain that runs into a free cluster or another chain, a
// size the chain cannot hold, a directory without "." and "..", or a file
// whose bytes are neither its old ones nor the start of its new ones.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace crashcheck {

// What the volume may hold at any moment: the entries of the volume before
// the restore and after it, found by long or short name without regard to
// case, with their bytes.
class expectations {
  public:
    // before, after: whole images, each consistent.
    expectations(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after);

    struct child {
        std::string name;  // canonical: the upper-case long name, else the short name
        bool directory = false;
        bool had_old = false;  // a file of the volume before, with these bytes
        std::string old_bytes;
        bool has_new = false;  // a file of the volume after, with these bytes
        std::string new_bytes;
    };
    // The child of a directory (canonical path, "" for the root) by a name it
    // is found under; nullptr when neither volume holds it.
    const child* find(const std::string& dir, const std::string& name) const;
    // Files of the volume after.
    size_t files_after() const { return files_after_; }

  private:
    void add(const std::vector<uint8_t>& image, bool after);
    std::map<std::string, std::map<std::string, child>> dirs_;  // dir -> canonical name -> child
    std::map<std::string, std::map<std::string, std::string>> aliases_;  // dir -> NAME -> canonical
    size_t files_after_ = 0;
};

struct verdict {
    std::vector<std::string> harm;
    // Files whose chain is longer than their size needs: a file being
    // written whose entry was recorded before its chain grew.
    std::vector<std::string> longer_chains;
    int files = 0;
};

// Reads the volume through its first FAT.
verdict judge(const std::vector<uint8_t>& image, const expectations& e);

// The bytes fsck.fat reads of a volume: the sectors before the data area and
// every cluster of every directory reachable from the root.
std::string metadata_bytes(const std::vector<uint8_t>& image);

// The lines of fsck.fat -n output that tell of more than such a stop may
// leave: anything but the version, the summary, clusters that no entry owns,
// FAT copies that differ where the first is intact (judge checks the first),
// and at most `truncations` files whose chain is longer than their size.
std::vector<std::string> fsck_harm(const std::string& output, size_t truncations);

}  // namespace crashcheck
