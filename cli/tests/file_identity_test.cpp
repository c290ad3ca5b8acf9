// A file's identity, in-process: the same file only when both its device
// and its index match (an index alone repeats on every file system), but
// for the handles that name no device, where the index alone decides.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#if defined(__linux__)
#include <unistd.h>
#endif

#include "files/file_io.h"

namespace zembrel::cli::test {
namespace {

TEST(FileIdentity, SameFileOnlyOnTheSameDeviceUnlessADeviceIsUnknown) {
    struct Case {
        const char* name;
        FileIdentity a, b;
        bool same;
    };
    const Case cases[] = {
        {"same device and index", {7, 42}, {7, 42}, true},
        {"same index on another device", {7, 42}, {8, 42}, false},
        {"another index on the same device", {7, 42}, {7, 43}, false},
        {"a device unknown, same index", {7, 42}, {0, 42, false}, true},
        {"a device unknown, another index", {0, 42, false}, {7, 43}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.a == c.b, c.same);
        EXPECT_EQ(c.b == c.a, c.same);
    }
}

#if defined(__linux__)
TEST(FileIdentity, FilesOnTwoFileSystemsDifferInTheirDevice) {
    const auto path = std::filesystem::temp_directory_path() / ("zembrel-identity-" + std::to_string(getpid()));
    std::ofstream(path) << "x";
    const auto file = IdentityOfOutput(path.string());
    const auto proc = IdentityOfOutput("/proc/self/stat");  // a regular file of another file system
    std::filesystem::remove(path);
    ASSERT_TRUE(file && proc);
    EXPECT_NE(file->device, proc->device);
    FileIdentity sameIndexThere = *proc;
    sameIndexThere.index = file->index;
    EXPECT_FALSE(*file == sameIndexThere);
}
#endif

}  // namespace
}  // namespace zembrel::cli::test
