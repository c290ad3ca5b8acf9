// Preloaded into the tool by the tests (LD_PRELOAD) to take it down the
// paths that this machine's file system never takes.
//
// The file system then seems to have no unnamed temporary files: openat
// with O_TMPFILE fails with EOPNOTSUPP, as it does where a file system has
// none, so the tool makes a named temporary file.
//
// With ZEMBREL_TEST_TAKE_TEMPORARY_NAME set, the first ".zembrel-" name
// that the tool creates is taken just before it does: a symbolic link of
// that name to "victim" appears beside it, as another user could make one
// between the choice of the name and the open.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

using OpenAt = int (*)(int, const char*, int, ...);

bool IsTemporaryName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return std::strncmp(slash != nullptr ? slash + 1 : path, ".zembrel-", 9) == 0;
}

int OpenThrough(const char* symbol, int directory, const char* path, int flags, int mode) {
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    static bool taken = false;
    if (!taken && (flags & O_CREAT) != 0 && IsTemporaryName(path) &&
        std::getenv("ZEMBREL_TEST_TAKE_TEMPORARY_NAME") != nullptr) {
        taken = true;
        symlinkat("victim", directory, path);
    }
    const auto real = reinterpret_cast<OpenAt>(dlsym(RTLD_NEXT, symbol));
    return real(directory, path, flags, mode);
}

int ModeOf(int flags, va_list& args) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, int) : 0;
}

}  // namespace

extern "C" int openat(int directory, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int mode = ModeOf(flags, args);
    va_end(args);
    return OpenThrough("openat", directory, path, flags, mode);
}

extern "C" int openat64(int directory, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int mode = ModeOf(flags, args);
    va_end(args);
    return OpenThrough("openat64", directory, path, flags, mode);
}
