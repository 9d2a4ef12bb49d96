// Starting the write-out of an image or device on a thread of its own.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace dos {

// Asks the kernel to start writing the dirty pages of a descriptor, without
// waiting for the disk, whenever kick is called: the restore then goes on
// while the disk writes, and the flush at the end waits only for the last of
// it. The request walks the file's pages and queues their writes, which costs
// the caller CPU; here another thread pays it. Kicks that come while one is
// being served make one more.
class write_out {
  public:
    // fd stays open for as long as this lives.
    explicit write_out(int fd);
    ~write_out();
    write_out(const write_out&) = delete;
    write_out& operator=(const write_out&) = delete;

    void kick();

  private:
    void run();

    // Read by the thread without the lock: fixed before it starts, and the
    // descriptor outlives it (the destructor joins it first).
    const int fd_;
    std::mutex mutex_;
    std::condition_variable wakes_;
    // Under mutex_: the caller sets them, the thread takes wanted_ back.
    bool wanted_ = false;
    bool quit_ = false;
    std::thread thread_;  // joined by the destructor
};

}  // namespace dos
