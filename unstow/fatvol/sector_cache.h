// Sectors already read or written, kept under the FAT and directory caches so
// that reading one again needs no transfer. Bounded, least recently used
// first out. Every transfer of the writer passes through it: a write updates
// the sectors it holds (and adds those of the FAT and root directory area), a
// failed write forgets them, so that what it gives is what the disk holds.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace fatvol {

class sector_cache {
  public:
    // Holds up to capacity sectors (0: none); written sectors below
    // add_below are added, those above only kept up to date.
    void configure(uint32_t capacity, uint32_t add_below);
    // Copies the sectors into buffer when it holds every one of them.
    bool read(uint32_t first, uint32_t count, void* buffer);
    // After a successful read from the device.
    void filled(uint32_t first, uint32_t count, const void* buffer);
    // After a write to the device; ok tells whether it succeeded.
    void written(uint32_t first, uint32_t count, const void* buffer, bool ok);
    uint32_t size() const { return static_cast<uint32_t>(slot_of_.size()); }

  private:
    static constexpr uint32_t none = 0xFFFFFFFF;
    // A transfer of more sectors than this is no directory cluster or FAT
    // sector being read again: it is not kept.
    static constexpr uint32_t max_kept_transfer = 64;
    void put(uint32_t sector, const uint8_t* bytes);
    void forget(uint32_t sector);
    void unlink(uint32_t slot);
    void push_front(uint32_t slot);

    uint32_t capacity_ = 0;
    uint32_t add_below_ = 0;
    std::unique_ptr<uint8_t[]> data_;  // capacity_ sectors, touched as they are used
    std::vector<uint32_t> sector_, prev_, next_;
    std::vector<uint32_t> free_;
    uint32_t head_ = none, tail_ = none;  // most and least recently used
    std::unordered_map<uint32_t, uint32_t> slot_of_;
};

}  // namespace fatvol
