#include "files/pipe_size.h"

#include <fcntl.h>

#include <cstdio>

namespace zembrel::cli {

void GrowPipe(int fd) {
#if defined(F_SETPIPE_SZ) && defined(F_GETPIPE_SZ)
    const int now = fcntl(fd, F_GETPIPE_SZ);
    if (now < 0 || now >= kPipeBytes) return;  // not a pipe, or large enough
    if (fcntl(fd, F_SETPIPE_SZ, kPipeBytes) >= 0) return;
    // Above what an unprivileged user may ask for: as much as that is.
    int most = 0;
    if (std::FILE* limit = std::fopen("/proc/sys/fs/pipe-max-size", "r")) {
        if (std::fscanf(limit, "%d", &most) != 1) most = 0;
        std::fclose(limit);
    }
    if (most > now && most < kPipeBytes) fcntl(fd, F_SETPIPE_SZ, most);
#else
    (void)fd;
#endif
}

}  // namespace zembrel::cli
