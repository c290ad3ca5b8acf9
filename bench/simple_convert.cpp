// A plain file-to-file stride converter, the yardstick of the command-line
// benchmark, as fast as it is written simply: one large buffer each way
// (8 blocks of 256 packets, 385 KB in and 393 KB out, which together stay
// in a core's L2 of 1 MiB between the read and the write), each packet behind a header
// from a plain cycle counter, nothing parsed, one thread. A trailing
// partial packet is dropped.
//
//   zembrel_simple_convert INPUT.ts OUTPUT.m2ts

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "simple_stride.h"

namespace {

using namespace zembrel::bench;

struct PageAlignedFree {
    void operator()(std::uint8_t* p) const noexcept { ::operator delete[](p, std::align_val_t{4096}); }
};
using PageAlignedBytes = std::unique_ptr<std::uint8_t[], PageAlignedFree>;

PageAlignedBytes AllocatePageAligned(std::size_t bytes) {
    return PageAlignedBytes(static_cast<std::uint8_t*>(::operator new[](bytes, std::align_val_t{4096})));
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : m_fd(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    int Get() const noexcept { return m_fd; }

private:
    int m_fd;
};

// Reads until size bytes or the end of the file; returns the bytes read, or -1.
ssize_t ReadFull(int fd, std::uint8_t* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, buffer + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

bool WriteFull(int fd, const std::uint8_t* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, buffer + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: zembrel_simple_convert INPUT.ts OUTPUT.m2ts\n");
        return 2;
    }
    const FileDescriptor input(::open(argv[1], O_RDONLY | O_CLOEXEC));
    if (input.Get() < 0) {
        std::fprintf(stderr, "zembrel_simple_convert: cannot open %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    const FileDescriptor output(::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (output.Get() < 0) {
        std::fprintf(stderr, "zembrel_simple_convert: cannot create %s: %s\n", argv[2], std::strerror(errno));
        return 1;
    }

    constexpr std::size_t kBlocks = 8;
    constexpr std::size_t kInputBytes = kBlocks * kBlockInputBytes;
    const PageAlignedBytes in = AllocatePageAligned(kInputBytes);
    const PageAlignedBytes out = AllocatePageAligned(kBlocks * kBlockOutputBytes);
    SimpleClock clock;
    for (;;) {
        const ssize_t got = ReadFull(input.Get(), in.get(), kInputBytes);
        if (got < 0) {
            std::fprintf(stderr, "zembrel_simple_convert: cannot read %s: %s\n", argv[1], std::strerror(errno));
            return 1;
        }
        const std::size_t packets = static_cast<std::size_t>(got) / kPacketSize;
        SimpleStrideCopy(in.get(), out.get(), packets, clock);
        if (!WriteFull(output.Get(), out.get(), packets * kStrideSize)) {
            std::fprintf(stderr, "zembrel_simple_convert: cannot write %s: %s\n", argv[2], std::strerror(errno));
            return 1;
        }
        if (static_cast<std::size_t>(got) < kInputBytes) break;
    }
    return 0;
}
