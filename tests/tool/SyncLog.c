// Preloaded into the tool (LD_PRELOAD) by the tests of what reaches the disk
// before it is named: appends one line per call to the file that
// ORVO_OPENNI_SYNC_LOG names, in the order of the calls, then does the call.
//   fsync PATH / fdatasync PATH / syncfs PATH   (the file the descriptor is open on)
//   rename FROM TO                             (rename, renameat, renameat2; FROM resolved)
// No power cut is at hand to show a file renamed into place before its bytes
// are on the disk; the order of these calls shows it.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void Append(const char* call, const char* first, const char* second) {
    const char* log = getenv("ORVO_OPENNI_SYNC_LOG");
    if (log == NULL) {
        return;
    }
    char line[3 * PATH_MAX];
    const int size = snprintf(line, sizeof line, "%s %s%s%s\n", call, first, second ? " " : "", second ? second : "");
    if (size <= 0 || (size_t)size >= sizeof line) {
        return;
    }
    // One write on a file opened to append: whole lines from any thread.
    const int file = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (file >= 0) {
        (void)!write(file, line, (size_t)size);
        close(file);
    }
}

static void AppendDescriptor(const char* call, int descriptor) {
    char link[64];
    char path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
    const ssize_t size = readlink(link, path, sizeof path - 1);
    path[size > 0 ? size : 0] = '\0';
    Append(call, path, NULL);
}

/// `from` relative to `folder` made absolute, as the synced descriptor's path is.
static void AppendRename(int folder, const char* from, const char* to) {
    char resolved[PATH_MAX];
    char base[PATH_MAX] = "";
    if (from[0] != '/' && folder != AT_FDCWD) {
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", folder);
        const ssize_t size = readlink(link, base, sizeof base - 2);
        base[size > 0 ? size : 0] = '\0';
        strcat(base, "/");
    }
    strncat(base, from, sizeof base - strlen(base) - 1);
    Append("rename", realpath(base, resolved) != NULL ? resolved : base, to);
}

/// The next definition of `name` after this library's, in `real` (ISO C has
/// no cast from an object pointer to a function pointer).
#define NEXT(name, real)                        \
    __typeof__(&name) real;                     \
    do {                                        \
        void* symbol = dlsym(RTLD_NEXT, #name); \
        memcpy(&real, &symbol, sizeof real);    \
    } while (0)

int fsync(int descriptor) {
    NEXT(fsync, real);
    AppendDescriptor("fsync", descriptor);
    return real(descriptor);
}

int fdatasync(int descriptor) {
    NEXT(fdatasync, real);
    AppendDescriptor("fdatasync", descriptor);
    return real(descriptor);
}

int syncfs(int descriptor) {
    NEXT(syncfs, real);
    AppendDescriptor("syncfs", descriptor);
    return real(descriptor);
}

int rename(const char* from, const char* to) {
    NEXT(rename, real);
    AppendRename(AT_FDCWD, from, to);
    return real(from, to);
}

int renameat(int fromFolder, const char* from, int toFolder, const char* to) {
    NEXT(renameat, real);
    AppendRename(fromFolder, from, to);
    return real(fromFolder, from, toFolder, to);
}

int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned int flags) {
    NEXT(renameat2, real);
    AppendRename(fromFolder, from, to);
    return real(fromFolder, from, toFolder, to, flags);
}
