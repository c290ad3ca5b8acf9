// File handling on POSIX systems: the file that a path leads to through
// symbolic links.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include "files/file_io_posix.h"
#include "report/exit_codes.h"

namespace zembrel::cli::posix {

// The directory part of path, "." when it has none.
std::string DirectoryOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FollowLinks(const std::string& path, const std::string& shown) {
    std::string at = path;
    for (int links = 0;; ++links) {
        struct stat st {};
        if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
        if (links == 40) {
            throw ToolError(kExitError, "cannot write " + shown + ": " + Reason(ELOOP));
        }
        struct stat directory {};
        if (stat(DirectoryOf(at).c_str(), &directory) == 0 && (directory.st_mode & S_ISVTX) &&
            (directory.st_mode & S_IWOTH) && st.st_uid != geteuid() && st.st_uid != directory.st_uid) {
            throw ToolError(kExitError, "refusing to write " + shown + ": it leads through the symbolic link " +
                                            DisplayName(at, true) + ", which belongs to another user, in a " +
                                            "directory that anyone may write; name the file itself");
        }
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
        const ssize_t length = readlink(at.c_str(), target.data(), target.size());
        if (length < 0) throw ToolError(kExitError, "cannot write " + shown + ": " + Reason(errno));
        target.resize(static_cast<std::size_t>(length));
        std::string next = target.starts_with('/') ? target : DirectoryOf(at) + "/" + target;
        // A link that the system follows to what no path names: /dev/stdout
        // or a process substitution's /dev/fd/63, through /proc/self/fd, to
        // "pipe:[N]" or "socket:[N]". The link itself is the way to it.
        struct stat named {}, reached {};
        if (lstat(next.c_str(), &named) != 0 && stat(at.c_str(), &reached) == 0) return at;
        at = std::move(next);
    }
}

}  // namespace zembrel::cli::posix
