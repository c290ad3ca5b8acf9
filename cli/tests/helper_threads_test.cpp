// The stream's way through the helper threads that read ahead and write
// behind, and through the plain path without them: every byte in order,
// and on a failure the first failure in the stream's order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "exit_codes.h"
#include "file_io.h"
#include "read_ahead.h"
#include "write_behind.h"

namespace zembrel::cli {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kBuffer = 65536;

Bytes Pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return bytes;
}

Bytes ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const fs::path& path, const Bytes& data) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                static_cast<std::streamsize>(data.size()));
}

// true: with the helper thread; false: the plain path.
class HelperThreads : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        m_dir = fs::temp_directory_path() /
                ("zembrel-helper-threads-" + std::string(test->name()) + "-" + std::to_string(GetParam()) + "-" +
                 std::to_string(std::random_device{}()));
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }
    fs::path m_dir;
};

TEST_P(HelperThreads, WriteBehindWritesEveryByteInOrder) {
    // Pieces of every size, through Room and Append, some across buffers.
    const Bytes data = Pattern(3'000'000 + 17);
    const fs::path path = m_dir / "out.bin";
    {
        OutputFile output(path.string());
        WriteBehind writer(output, kBuffer, GetParam());
        EXPECT_EQ(writer.Threaded(), GetParam());
        std::size_t at = 0;
        for (std::size_t turn = 0; at < data.size(); ++turn) {
            const bool room = turn % 2 == 0;
            const std::size_t size = std::min((turn * 7919) % (room ? kBuffer : 3 * kBuffer) + 1, data.size() - at);
            if (room) {
                std::memcpy(writer.Room(size), data.data() + at, size);
                writer.Filled(size);
            } else {
                writer.Append({data.data() + at, size});
            }
            at += size;
        }
        writer.Finish();
        output.Commit(false);
    }
    EXPECT_EQ(ReadAll(path), data);
}

TEST_P(HelperThreads, ReadAheadGivesTheInputInOrderAndItsEnd) {
    // Ending within a buffer, at a buffer's end, and empty.
    for (const std::size_t size : {std::size_t{1'000'123}, 4 * kBuffer, std::size_t{0}}) {
        SCOPED_TRACE(size);
        const Bytes data = Pattern(size);
        WriteAll(m_dir / "in.bin", data);
        InputFile input((m_dir / "in.bin").string());
        ReadAhead reader(input, kBuffer, GetParam());
        Bytes got;
        for (;;) {
            const std::span<const std::uint8_t> part = reader.Next();
            got.insert(got.end(), part.begin(), part.end());
            if (part.size() < kBuffer) break;
            EXPECT_EQ(part.size(), kBuffer);
        }
        EXPECT_EQ(got, data);
        EXPECT_TRUE(reader.Next().empty());
    }
}

#if !defined(_WIN32)
std::string FailureOf(const std::function<void()>& run) {
    try {
        run();
    } catch (const ToolError& e) {
        return e.what();
    }
    return "no failure";
}

TEST_P(HelperThreads, AFailedWriteComesBeforeTheFailuresAfterIt) {
    // The run fails later on its own, after a write that failed: the write's
    // failure is the one reported.
    OutputFile output("/dev/full");
    WriteBehind writer(output, 4096, GetParam());
    const std::string failure = FailureOf([&] {
        WriteAllBehind(writer, [&] {
            writer.Append(Pattern(10'000));
            throw ToolError(kExitError, "a later failure");
            return 0;
        });
    });
    EXPECT_NE(failure.find("No space left on device"), std::string::npos) << failure;
}

TEST_P(HelperThreads, WithoutAFailedWriteTheRunsOwnFailurePassesOn) {
    OutputFile output("/dev/null");
    WriteBehind writer(output, 4096, GetParam());
    const std::string failure = FailureOf([&] {
        WriteAllBehind(writer, [&] {
            writer.Append(Pattern(10'000));
            throw ToolError(kExitError, "the run's own failure");
            return 0;
        });
    });
    EXPECT_EQ(failure, "the run's own failure");
}

TEST_P(HelperThreads, ReadAheadGivesTheBuffersBeforeAFailedRead) {
    // The input shrinks after it is opened: the first buffer comes whole,
    // the read of the second fails, and nothing comes after it.
    WriteAll(m_dir / "in.bin", Pattern(300'000));
    InputFile input((m_dir / "in.bin").string());
    fs::resize_file(m_dir / "in.bin", 100'000);
    ReadAhead reader(input, kBuffer, GetParam());
    const std::span<const std::uint8_t> first = reader.Next();
    ASSERT_EQ(first.size(), kBuffer);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), Pattern(kBuffer).begin()));
    EXPECT_NE(FailureOf([&] { reader.Next(); }).find("it shrank while it was read"), std::string::npos);
}
#endif

INSTANTIATE_TEST_SUITE_P(Paths, HelperThreads, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return std::string(param.param ? "Threaded" : "Plain");
                         });

}  // namespace
}  // namespace zembrel::cli
