/* Faults for the end-to-end tests, loaded with LD_PRELOAD into a program
 * under test and chosen by environment variables; without them it changes
 * nothing.
 *
 *   UNSTOW_FAULT_READ_FILE=PATH  UNSTOW_FAULT_READ_AT=BYTE  [UNSTOW_FAULT_READ_TIMES=N]
 *   [UNSTOW_FAULT_READ_SIZE=BYTES]
 *       reads of PATH that cover BYTE fail with EIO (the first N of them; all
 *       when N is not given), while PATH holds BYTES bytes when that is given
 *       (one cartridge of several put in at the same path)
 *   UNSTOW_FAULT_SYNC_EINTR=N
 *       the first N calls of fsync and fdatasync fail with EINTR, syncing nothing
 *   UNSTOW_FAULT_SYNC_SIGNAL=S
 *       the first call of fsync or fdatasync sends the program signal S first
 *   UNSTOW_FAULT_TARGET=PATH  UNSTOW_FAULT_TARGET_AFTER=N  UNSTOW_FAULT_TARGET_DOES=WHAT
 *       after the Nth write to PATH, WHAT happens once: "unlink" removes it,
 *       "empty" cuts it to 0 bytes, "halve" to half its size, "signal:S"
 *       sends the program signal S (a stop at that very moment); "full"
 *       makes every later write to PATH fail with ENOSPC (the host's disk
 *       under the image is full)
 *   UNSTOW_FAULT_TARGET=PATH  UNSTOW_FAULT_COUNT=FILE
 *       at exit, the number of writes made to PATH goes to FILE
 *   UNSTOW_FAULT_TARGET=PATH  UNSTOW_FAULT_SLOW_US=N
 *       every write to PATH takes N microseconds more (a slow drive)
 *   UNSTOW_FAULT_FULL=PATH
 *       closing a stream on PATH fails with ENOSPC, as when the disk could not
 *       take what the stream held back
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

typedef ssize_t (*pread_fn)(int, void*, size_t, off_t);
typedef ssize_t (*pwrite_fn)(int, const void*, size_t, off_t);
typedef int (*sync_fn)(int);

static long number(const char* name, long otherwise) {
    const char* v = getenv(name);
    return v != NULL && *v != '\0' ? strtol(v, NULL, 10) : otherwise;
}

/* Whether fd is the file at path (the same inode). */
static int is_file(int fd, const char* path) {
    struct stat a, b;
    if (path == NULL || fstat(fd, &a) != 0 || stat(path, &b) != 0) return 0;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/* Whether fd is open on path, by name (for a file that may not exist yet). */
static int is_path(int fd, const char* path) {
    char link[64], target[PATH_MAX], wanted[PATH_MAX];
    if (path == NULL) return 0;
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return 0;
    target[n] = '\0';
    if (realpath(path, wanted) == NULL) return 0;
    return strcmp(target, wanted) == 0;
}

static long read_faults_made = 0;

static int read_fails(int fd, size_t count, off_t offset) {
    const char* path = getenv("UNSTOW_FAULT_READ_FILE");
    if (path == NULL || !is_file(fd, path)) return 0;
    struct stat st;
    const long size = number("UNSTOW_FAULT_READ_SIZE", -1);
    if (size >= 0 && (fstat(fd, &st) != 0 || st.st_size != size)) return 0;
    const long at = number("UNSTOW_FAULT_READ_AT", -1);
    if (at < offset || at >= offset + (off_t)count) return 0;
    const long times = number("UNSTOW_FAULT_READ_TIMES", -1);
    const long made = __atomic_fetch_add(&read_faults_made, 1, __ATOMIC_SEQ_CST);
    return times < 0 || made < times;
}

ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
    static pread_fn real = NULL;
    if (real == NULL) real = (pread_fn)dlsym(RTLD_NEXT, "pread");
    if (read_fails(fd, count, offset)) {
        errno = EIO;
        return -1;
    }
    return real(fd, buf, count, offset);
}

ssize_t pread64(int fd, void* buf, size_t count, off_t offset) {
    static pread_fn real = NULL;
    if (real == NULL) real = (pread_fn)dlsym(RTLD_NEXT, "pread64");
    if (read_fails(fd, count, offset)) {
        errno = EIO;
        return -1;
    }
    return real(fd, buf, count, offset);
}

static long target_writes = 0;
static int target_full = 0;

__attribute__((destructor)) static void report_count(void) {
    const char* file = getenv("UNSTOW_FAULT_COUNT");
    if (file == NULL) return;
    FILE* f = fopen(file, "w");
    if (f == NULL) return;
    fprintf(f, "%ld\n", __atomic_load_n(&target_writes, __ATOMIC_SEQ_CST));
    fclose(f);
}

static void after_target_write(int fd) {
    const char* path = getenv("UNSTOW_FAULT_TARGET");
    const char* does = getenv("UNSTOW_FAULT_TARGET_DOES");
    if (path == NULL || !is_file(fd, path)) return;
    const long n = __atomic_add_fetch(&target_writes, 1, __ATOMIC_SEQ_CST);
    const long slow = number("UNSTOW_FAULT_SLOW_US", 0);
    if (slow > 0) usleep((useconds_t)slow);
    if (does == NULL) return;
    if (n != number("UNSTOW_FAULT_TARGET_AFTER", 1)) return;
    if (strncmp(does, "signal:", 7) == 0) {
        kill(getpid(), (int)strtol(does + 7, NULL, 10));
    } else if (strcmp(does, "unlink") == 0) {
        unlink(path);
    } else if (strcmp(does, "empty") == 0) {
        if (ftruncate(fd, 0) != 0) return;
    } else if (strcmp(does, "full") == 0) {
        __atomic_store_n(&target_full, 1, __ATOMIC_SEQ_CST);
    } else if (strcmp(does, "halve") == 0) {
        struct stat st;
        if (fstat(fd, &st) == 0 && ftruncate(fd, st.st_size / 2) != 0) return;
    }
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
    static pwrite_fn real = NULL;
    if (real == NULL) real = (pwrite_fn)dlsym(RTLD_NEXT, "pwrite");
    if (__atomic_load_n(&target_full, __ATOMIC_SEQ_CST) &&
        is_file(fd, getenv("UNSTOW_FAULT_TARGET"))) {
        errno = ENOSPC;
        return -1;
    }
    const ssize_t n = real(fd, buf, count, offset);
    if (n > 0) after_target_write(fd);
    return n;
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off_t offset) {
    static pwrite_fn real = NULL;
    if (real == NULL) real = (pwrite_fn)dlsym(RTLD_NEXT, "pwrite64");
    if (__atomic_load_n(&target_full, __ATOMIC_SEQ_CST) &&
        is_file(fd, getenv("UNSTOW_FAULT_TARGET"))) {
        errno = ENOSPC;
        return -1;
    }
    const ssize_t n = real(fd, buf, count, offset);
    if (n > 0) after_target_write(fd);
    return n;
}

int fclose(FILE* stream) {
    static int (*real)(FILE*) = NULL;
    if (real == NULL) real = (int (*)(FILE*))dlsym(RTLD_NEXT, "fclose");
    const int full = is_path(fileno(stream), getenv("UNSTOW_FAULT_FULL"));
    const int result = real(stream);
    if (!full) return result;
    errno = ENOSPC;
    return EOF;
}

static long syncs_made = 0;

static int sync_interrupted(void) {
    const long times = number("UNSTOW_FAULT_SYNC_EINTR", 0);
    const long made = __atomic_fetch_add(&syncs_made, 1, __ATOMIC_SEQ_CST);
    const long sig = number("UNSTOW_FAULT_SYNC_SIGNAL", 0);
    if (made == 0 && sig > 0) kill(getpid(), (int)sig);
    return made < times;
}

int fsync(int fd) {
    static sync_fn real = NULL;
    if (real == NULL) real = (sync_fn)dlsym(RTLD_NEXT, "fsync");
    if (sync_interrupted()) {
        errno = EINTR;
        return -1;
    }
    return real(fd);
}

int fdatasync(int fd) {
    static sync_fn real = NULL;
    if (real == NULL) real = (sync_fn)dlsym(RTLD_NEXT, "fdatasync");
    if (sync_interrupted()) {
        errno = EINTR;
        return -1;
    }
    return real(fd);
}
