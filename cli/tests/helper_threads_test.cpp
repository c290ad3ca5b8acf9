// The stream's way through the helper threads that read ahead and write
// behind, and through the plain path without them: every byte in order,
// and on a failure the first failure in the stream's order.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "files/file_io.h"
#include "io/packet_sync.h"
#include "io/read_ahead.h"
#include "io/write_behind.h"
#include "report/exit_codes.h"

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
        ReadAhead reader(input, kBuffer, 1, GetParam());
#if !defined(_WIN32)
        // A file is read at its places, by two threads.
        EXPECT_EQ(reader.Readers(), GetParam() ? 2u : 0u);
#endif
        Bytes got;
        for (;;) {
            const std::span<const std::uint8_t> part = reader.Next();
            got.insert(got.end(), part.begin(), part.end());
            EXPECT_EQ(reader.Ended(), part.size() < kBuffer);
            if (reader.Ended()) break;
            EXPECT_EQ(part.size(), kBuffer);
        }
        EXPECT_EQ(got, data);
        EXPECT_TRUE(reader.Next().empty());
    }
}

TEST_P(HelperThreads, ReadAheadPassesOnTheLookAtEachBuffer) {
    // The look (taken on the thread that read the buffer) fails for the
    // third buffer alone, and for the short last one.
    Bytes data = Pattern(5 * kBuffer + 100);
    for (std::size_t i = 0; i < data.size(); i += kBuffer) data[i] = 0x47;
    data[2 * kBuffer] = 0;
    data[5 * kBuffer] = 0;
    WriteAll(m_dir / "in.bin", data);
    InputFile input((m_dir / "in.bin").string());
    ReadAhead reader(input, kBuffer, 1, GetParam(),
                     [](std::span<const std::uint8_t> part) { return !part.empty() && part[0] == 0x47; });
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const std::span<const std::uint8_t> part = reader.Next();
        ASSERT_EQ(part.size(), i < 5 ? kBuffer : 100);
        EXPECT_TRUE(std::equal(part.begin(), part.end(), data.begin() + static_cast<std::ptrdiff_t>(i * kBuffer)));
        EXPECT_EQ(reader.Looked(), i != 2 && i != 5);
    }
    EXPECT_TRUE(reader.Next().empty());
}

#if !defined(_WIN32)
TEST_P(HelperThreads, ReadAheadReadsAPipeInTurn) {
    // A pipe is read by one thread, in order, whatever pieces the writer
    // writes; every buffer but the last holds whole records.
    const Bytes data = Pattern(1'000'123);
    const fs::path fifo = m_dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] {
        std::ofstream out(fifo, std::ios::binary);
        for (std::size_t at = 0; at < data.size(); at += 7919) {
            out.write(reinterpret_cast<const char*>(data.data() + at),
                      static_cast<std::streamsize>(std::min<std::size_t>(7919, data.size() - at)));
            out.flush();
        }
    });
    Bytes got;
    {
        InputFile input(fifo.string());
        ReadAhead reader(input, kBuffer, 188, GetParam());
        EXPECT_EQ(reader.Readers(), GetParam() ? 1u : 0u);
        for (;;) {
            const std::span<const std::uint8_t> part = reader.Next();
            got.insert(got.end(), part.begin(), part.end());
            if (reader.Ended()) break;
            EXPECT_EQ(part.size() % 188, 0u);
            EXPECT_FALSE(part.empty());
        }
    }
    writer.join();
    EXPECT_EQ(got, data);
}

// A named pipe at path whose writer sends bytes, then nothing, but keeps
// it open until Release (or for a minute at most).
//
// The writer grows the pipe to hold all the bytes, so that its write ends
// without waiting for the reader, and holds SIGPIPE back: a reader that
// closes its end while a busy machine has not yet run the writer's write
// then fails that write (EPIPE), and does not end the test program.
class IdlePipe {
public:
    IdlePipe(const fs::path& path, const Bytes& bytes) {
        if (mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        m_writer = std::thread([this, path, bytes] {
            sigset_t pipeSignal;
            sigemptyset(&pipeSignal);
            sigaddset(&pipeSignal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
            const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the reader
            if (fd >= 0) {
#if defined(F_SETPIPE_SZ)
                fcntl(fd, F_SETPIPE_SZ, static_cast<int>(std::max<std::size_t>(bytes.size(), 65536)));
#endif
                for (std::size_t at = 0; at < bytes.size();) {
                    const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
                    if (n <= 0) break;
                    at += static_cast<std::size_t>(n);
                }
                std::unique_lock held(m_lock);
                m_changed.wait_for(held, std::chrono::minutes(1), [this] { return m_released; });
                held.unlock();
                close(fd);
            }
            const std::lock_guard held(m_lock);
            m_closed = true;
        });
    }
    ~IdlePipe() {
        Release();
        m_writer.join();
    }
    // Whether the writer closed the pipe (it timed out), and lets it close.
    bool Release() {
        bool closed = false;
        {
            const std::lock_guard held(m_lock);
            closed = m_closed;
            m_released = true;
        }
        m_changed.notify_all();
        return closed;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_released = false;
    bool m_closed = false;
    std::thread m_writer;
};

TEST_P(HelperThreads, ReadAheadEndsWhileItsPipeIsIdle) {
    // The run stops (a write failed, say) while the pipe it reads sends
    // nothing more but stays open: the reader waiting for it is not waited
    // for.
    IdlePipe pipe(m_dir / "fifo", Pattern(kBuffer + 1000));
    {
        InputFile input((m_dir / "fifo").string());
        ReadAhead reader(input, kBuffer, 1, GetParam());
        EXPECT_FALSE(reader.Next().empty());
    }
    EXPECT_FALSE(pipe.Release()) << "the reader was waited for until its pipe closed";
}

TEST_P(HelperThreads, ReadAheadGivesWhatAnIdlePipeHoldsInWholeRecords) {
    // Three records and part of a fourth, then nothing while the pipe stays
    // open: the three come at once; the part, once the pipe ends.
    const Bytes data = Pattern(3 * 188 + 100);
    IdlePipe pipe(m_dir / "fifo", data);
    InputFile input((m_dir / "fifo").string());
    input.TakeStartAsItComes();
    ReadAhead reader(input, 100 * 188, 188, GetParam());
    const std::span<const std::uint8_t> records = reader.Next();
    ASSERT_EQ(records.size(), 3 * 188u);
    EXPECT_TRUE(std::equal(records.begin(), records.end(), data.begin()));
    EXPECT_FALSE(reader.Ended());
    EXPECT_FALSE(pipe.Release()) << "the records waited for the pipe to close";
    const std::span<const std::uint8_t> part = reader.Next();
    EXPECT_TRUE(std::equal(part.begin(), part.end(), data.begin() + 3 * 188, data.end()));
    EXPECT_EQ(part.size(), 100u);
    EXPECT_TRUE(reader.Ended());
}

std::string FailureOf(const std::function<void()>& run) {
    try {
        run();
    } catch (const ToolError& e) {
        return e.what();
    }
    return "no failure";
}

TEST_P(HelperThreads, AFailedWriteEndsAWaitForInput) {
    // As convert does: a pipe in, which sends five buffers and a part of
    // the sixth, then nothing, but stays open; /dev/full out, written four
    // buffers at a time. The first write fails while the run waits for the
    // sixth buffer: the run ends with the write's failure while the pipe is
    // still open.
    IdlePipe pipe(m_dir / "fifo", Pattern(5 * kBuffer + 1000));
    std::string failure;
    {
        InputFile input((m_dir / "fifo").string());
        OutputFile output("/dev/full");
        ReadAhead reader(input, kBuffer, 1, GetParam());
        WriteBehind writer(output, 4 * kBuffer, GetParam(), [&input] { input.InterruptReads(); });
        failure = FailureOf([&] {
            WriteAllBehind(writer, [&] {
                for (;;) {
                    const std::span<const std::uint8_t> part = reader.Next();
                    writer.Append(part);
                    if (reader.Ended()) return 0;
                }
            });
        });
    }
    EXPECT_FALSE(pipe.Release()) << "the run waited for its input after the write failed";
    EXPECT_NE(failure.find("No space left on device"), std::string::npos) << failure;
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
    ReadAhead reader(input, kBuffer, 1, GetParam());
    const std::span<const std::uint8_t> first = reader.Next();
    ASSERT_EQ(first.size(), kBuffer);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), Pattern(kBuffer).begin()));
    EXPECT_NE(FailureOf([&] { reader.Next(); }).find("it shrank while it was read"), std::string::npos);
}

// Helper threads that get no CPU (held here) leave their reads and writes
// to the converting thread, which takes each buffer no helper started: the
// bytes and the failures still come in the stream's order. An input of 8
// buffers and a part, converted as convert does, into buffers of two
// reads (three in turn). The readers may take the first four buffers
// before they are held, never a later one.
struct HeldHelpersCase {
    const char* name;
    bool holdReaders;
    bool holdWriter;
    std::size_t release;   // the readers and the writer let go after this many buffers (0: never)
    std::size_t shrinkTo;  // the input's size once it is opened (0: as written)
    bool full;             // written to /dev/full (a file otherwise)
    const char* failure;   // part of the failure's message ("" for none)
    std::size_t written;   // the input's bytes the output holds then (a file)
};

class HeldHelpers : public ::testing::TestWithParam<HeldHelpersCase> {};

TEST_P(HeldHelpers, LeaveTheirWorkToTheConvertingThreadInTheStreamsOrder) {
    const HeldHelpersCase& row = GetParam();
    const fs::path dir = fs::temp_directory_path() /
                         ("zembrel-held-helpers-" + std::string(row.name) + "-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    const Bytes data = Pattern(8 * kBuffer + 1000);
    WriteAll(dir / "in.bin", data);
    std::string failure;
    Bytes written;
    {
        InputFile input((dir / "in.bin").string());
        if (row.shrinkTo != 0) fs::resize_file(dir / "in.bin", row.shrinkTo);
        OutputFile output(row.full ? "/dev/full" : (dir / "out.bin").string());
        ReadAhead reader(input, kBuffer, 1);
        WriteBehind writer(output, 2 * kBuffer);
        ASSERT_TRUE(reader.Threaded() && writer.Threaded());
        reader.HoldReaders(row.holdReaders);
        writer.HoldWriter(row.holdWriter);
        failure = FailureOf([&] {
            WriteAllBehind(writer, [&] {
                for (std::size_t n = 1;; ++n) {
                    writer.Append(reader.Next());
                    if (n == row.release) {
                        reader.HoldReaders(false);
                        writer.HoldWriter(false);
                    }
                    if (reader.Ended()) return 0;
                }
            });
        });
        if (!row.full) {
            output.Commit(false);
            written = ReadAll(dir / "out.bin");
        }
    }
    fs::remove_all(dir);
    if (*row.failure == '\0') {
        EXPECT_EQ(failure, "no failure");
    } else {
        EXPECT_NE(failure.find(row.failure), std::string::npos) << failure;
    }
    if (!row.full) {
        EXPECT_EQ(written, Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(row.written)));
    }
}

constexpr std::size_t kWhole = 8 * kBuffer + 1000;
const char* const kShrank = "it shrank while it was read";
const char* const kFull = "No space left on device";

INSTANTIATE_TEST_SUITE_P(
    Rows, HeldHelpers,
    ::testing::Values(
        // Every read after the fourth and every write made by the converting thread.
        HeldHelpersCase{"AllHeld", true, true, 0, 0, false, "", kWhole},
        // Let go midway: the helpers take up the buffers after those it took.
        HeldHelpersCase{"ReleasedMidway", true, true, 5, 0, false, "", kWhole},
        // Its own read of the sixth buffer fails: the five before are written.
        HeldHelpersCase{"ItsReadFails", true, false, 0, 5 * kBuffer + 10, false, kShrank, 5 * kBuffer},
        HeldHelpersCase{"ItsReadFailsWritingItself", true, true, 0, 5 * kBuffer + 10, false, kShrank, 5 * kBuffer},
        // Its own write fails while the readers read on.
        HeldHelpersCase{"ItsWriteFails", false, true, 0, 0, true, kFull, 0},
        HeldHelpersCase{"ItsWriteFailsReadingItself", true, true, 0, 0, true, kFull, 0},
        // The read of the fifth buffer fails before any write was made; the
        // writes of the buffers before it, made on the way out, fail too:
        // the write's failure comes first in the stream.
        HeldHelpersCase{"ItsWriteFailsOnTheWayOutAfterAFailedRead", true, true, 0, 4 * kBuffer + 10, true, kFull, 0}),
    [](const ::testing::TestParamInfo<HeldHelpersCase>& param) { return std::string(param.param.name); });
#endif

#if defined(__linux__)
TEST(UsableCpusTest, FollowsTheProcessAffinityNotTheMachine) {
    // As under taskset: the CPUs the process may use decide its helpers.
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    EXPECT_EQ(UsableCpus(), static_cast<std::size_t>(CPU_COUNT(&before)));
    std::size_t first = 0;
    while (!CPU_ISSET(first, &before)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const std::size_t usable = UsableCpus();
    sched_setaffinity(0, sizeof before, &before);
    EXPECT_EQ(usable, 1u);
}
#endif

// The reader's look stands in for reading each packet's sync byte again:
// from every state the watch can be in (in step, after damaged packets,
// with the spacing lost or partly regained), packets known to be synced
// leave it as reading them does.
// Two watches that saw the same packets: the same findings.
void ExpectSameFindings(const SyncWatch& got, const SyncWatch& expected) {
    EXPECT_EQ(got.Packets(), expected.Packets());
    EXPECT_EQ(got.Damaged(), expected.Damaged());
    EXPECT_EQ(got.FirstDamaged(), expected.FirstDamaged());
    EXPECT_EQ(got.Losses(), expected.Losses());
    EXPECT_EQ(got.FirstLoss(), expected.FirstLoss());
    EXPECT_EQ(got.OutOfStep(), expected.OutOfStep());
}

TEST(SyncWatchTest, PacketsKnownSyncedCountAsPacketsRead) {
    const auto packets = [](const std::vector<bool>& synced) {
        Bytes bytes(synced.size() * 188);
        for (std::size_t i = 0; i < synced.size(); ++i) bytes[i * 188] = synced[i] ? 0x47 : 0;
        return bytes;
    };
    const std::vector<std::vector<bool>> befores = {
        {}, {true}, {true, false}, {true, false, false}, {false, false, false}, {false, false, false, true},
        {false, false, false, true, true, true}, {false, false, false, true, true, true, true}, {false, false, true}};
    for (const std::vector<bool>& before : befores) {
        for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3},
                                        std::size_t{4}, std::size_t{300}}) {
            SCOPED_TRACE(::testing::Message() << before.size() << " packets before, " << count << " synced");
            SyncWatch read, known;
            const Bytes start = packets(before);
            read.Add(start.data(), before.size());
            known.Add(start.data(), before.size());
            const Bytes synced = packets(std::vector<bool>(count, true));
            read.Add(synced.data(), count);
            known.AddSynced(count);
            EXPECT_EQ(EveryPacketSynced(synced), true);
            // And what comes after: a damaged packet, and the spacing lost.
            const Bytes after = packets({false, true, false, false, false, true});
            for (SyncWatch* watch : {&read, &known}) {
                watch->Add(after.data(), 6);
                watch->Finish();
            }
            ExpectSameFindings(known, read);
        }
    }
    EXPECT_FALSE(EveryPacketSynced(packets({true, true, false, true})));
    EXPECT_TRUE(EveryPacketSynced({}));
}

// Bytes handed on as a reader gets them, cut anywhere (inside a packet,
// on a packet's first byte, in runs shorter than a packet), are watched as
// the same packets whole: a packet counts once all of its bytes came, and a
// partial last packet never.
TEST(SyncWatchTest, BytesCutAnywhereCountAsTheirWholePackets) {
    // In step, damaged packets, the spacing lost and regained, and a
    // partial last packet whose first byte is no sync byte.
    const std::vector<bool> synced = {true,  false, true, false, false, false, true, true,
                                      true,  true,  true, false, true,  true,  false, false};
    Bytes stream(synced.size() * 188);
    for (std::size_t i = 0; i < synced.size(); ++i) stream[i * 188] = synced[i] ? 0x47 : 0x11;
    SyncWatch whole;
    whole.Add(stream.data(), synced.size());
    whole.Finish();
    stream.resize(stream.size() + 100, 0x11);
    for (const std::size_t cut : {std::size_t{1}, std::size_t{7}, std::size_t{187}, std::size_t{188},
                                  std::size_t{189}, std::size_t{500}, stream.size()}) {
        SCOPED_TRACE("reads of " + std::to_string(cut) + " bytes");
        SyncWatch bytes;
        for (std::size_t at = 0; at < stream.size(); at += cut) {
            bytes.AddBytes(std::span<const std::uint8_t>(stream).subspan(at, std::min(cut, stream.size() - at)));
        }
        bytes.Finish();
        EXPECT_EQ(bytes.Packets(), synced.size());
        ExpectSameFindings(bytes, whole);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, HelperThreads, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return std::string(param.param ? "Threaded" : "Plain");
                         });

}  // namespace
}  // namespace zembrel::cli
