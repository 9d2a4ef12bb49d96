#include "write_out.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>

namespace dos {

write_out::write_out(int fd) : fd_(fd) {
    // Signals stay with the thread that polls for a stop.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    thread_ = std::thread([this] { run(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

write_out::~write_out() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    wakes_.notify_one();
    thread_.join();
}

void write_out::kick() {
    {
        std::lock_guard lock(mutex_);
        wanted_ = true;
    }
    wakes_.notify_one();
}

void write_out::run() {
    pthread_setname_np(pthread_self(), "unstow-writeout");
    std::unique_lock lock(mutex_);
    for (;;) {
        wakes_.wait(lock, [this] { return wanted_ || quit_; });
        if (quit_) return;
        wanted_ = false;
        lock.unlock();
        // A drive where this cannot be done just writes later; the flush at
        // the end still reports every failure.
        ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
        lock.lock();
    }
}

}  // namespace dos
