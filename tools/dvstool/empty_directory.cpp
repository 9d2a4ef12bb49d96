#include "empty_directory.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dvstool {

bool is_empty_directory(int fd) {
    // The stream owns the descriptor it is given: a copy keeps fd open.
    const int copy = ::dup(fd);
    if (copy < 0) return false;
    DIR* d = ::fdopendir(copy);
    if (d == nullptr) {
        const int why = errno;
        ::close(copy);
        errno = why;
        return false;
    }
    bool empty = true;
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    const int why = empty ? errno : 0;
    ::closedir(d);
    errno = why;
    return empty && why == 0;
}

}  // namespace dvstool
