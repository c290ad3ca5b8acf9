// The file-safety table: bad input, outputs that fail or must not be
// written, files kept, signals. Every row runs the tool and checks its exit
// code, its message and what it left; on POSIX systems every row runs with
// the unnamed temporary file and again with a named one.
#include "cli_test.h"

namespace zembrel::cli::test {
namespace {

std::vector<BadCase> BadCases() {
    std::vector<BadCase> cases;
    for (auto rows : {InputCases, OutputCases, WrittenFileCases, OwnerAndLinkCases, SignalCases}) {
        for (BadCase& c : rows()) cases.push_back(std::move(c));
    }
    return cases;
}

class BadInputTest : public ToolTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadInputTest, GivesItsMessageAndExitCodeAndLosesNothing) {
    const BadCase& c = GetParam();
    if (c.posixOnly && kWindows) GTEST_SKIP() << "POSIX files, links, streams or signals";
#if !defined(_WIN32)
    if (c.needsRoot && geteuid() != 0) GTEST_SKIP() << "needs root to set up other users' files";
#endif

    const fs::path output = Path(c.output);
    if (c.leaves == Leaves::kPrecious || c.existing) WriteFile(output, kPrecious);
    ToolRun run = c.setup(m_dir);
    run.unprivileged = c.needsNonRoot;  // permissions do not bind root
    run.namedTemporary = c.namedTemporary;
    const ToolResult r = Run(run);
    if (run.unprivileged && r.exitCode == kUnprivilegedCannotRun) {
        GTEST_SKIP() << "the unprivileged user cannot reach the temporary directory";
    }

    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    if (c.stdoutEmpty) {
        EXPECT_EQ(r.out, "");
    }
    const std::string message = c.message;
    if (message.empty()) {
        // Most cases convert null packets: the warning that no PCR paced
        // them is all they may say.
        std::string err = r.err;
        const std::size_t noPcr = err.find("zembrel: warning: the PCR PID 0x0FFF carries no PCR: ");
        if (noPcr != std::string::npos) err.erase(noPcr, err.find('\n', noPcr) + 1 - noPcr);
        EXPECT_EQ(err, "");
    } else {
        for (std::size_t at = 0; at <= message.size();) {
            const std::size_t bar = std::min(message.find('|', at), message.size());
            const std::string part = message.substr(at, bar - at);
            EXPECT_NE(r.err.find(part), std::string::npos) << "wanted: " << part << "\nstderr: " << r.err;
            at = bar + 1;
        }
        if (c.exitCode == kError || c.exitCode == kUsage || c.exitCode >= 128) {
            EXPECT_EQ(r.err.rfind("zembrel: error: ", 0), 0u) << r.err;
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
        }
    }
    // No message carries a control character but its line's end ("\r\n"
    // from the Windows C library).
    for (std::size_t i = 0; i < r.err.size(); ++i) {
        const char ch = r.err[i];
        const bool lineEnd = ch == '\n' || (ch == '\r' && i + 1 < r.err.size() && r.err[i + 1] == '\n');
        EXPECT_TRUE(static_cast<unsigned char>(ch) >= 0x20 || lineEnd) << "control character in: " << r.err;
    }
    switch (c.leaves) {
        case Leaves::kConversion:
            EXPECT_TRUE(fs::exists(output));
            EXPECT_EQ(ReadFile(output), ExpectedStrides(ReadFile(Path("in.ts")), DefaultPace));
            break;
        case Leaves::kNothing: EXPECT_FALSE(fs::exists(fs::symlink_status(output))); break;
        case Leaves::kPrecious: EXPECT_EQ(ReadFile(output), kPrecious); break;
        case Leaves::kChecked: break;
    }
#if !defined(_WIN32)
    if (c.mode >= 0 || c.owner >= 0) {
        struct stat st {};
        ASSERT_EQ(stat(output.c_str(), &st), 0);
        if (c.mode >= 0) {
            EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(c.mode)) << std::oct << st.st_mode;
        }
        if (c.owner >= 0) {
            EXPECT_EQ(st.st_uid, static_cast<uid_t>(c.owner));
        }
    }
#endif
    if (c.check) c.check(m_dir);
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// The cases that run with one kind of temporary file.
std::vector<BadCase> CasesWith(bool namedTemporary) {
    std::vector<BadCase> cases;
    for (BadCase c : BadCases()) {
        if (c.temporaries == (namedTemporary ? Temporaries::kUnnamedOnly : Temporaries::kNamedOnly)) continue;
        c.namedTemporary = namedTemporary;
        cases.push_back(std::move(c));
    }
    return cases;
}

std::string CaseName(const ::testing::TestParamInfo<BadCase>& param) { return param.param.name; }

INSTANTIATE_TEST_SUITE_P(Cases, BadInputTest, ::testing::ValuesIn(CasesWith(false)), CaseName);
#if !defined(_WIN32)
INSTANTIATE_TEST_SUITE_P(NamedTemporary, BadInputTest, ::testing::ValuesIn(CasesWith(true)), CaseName);
#endif

}  // namespace
}  // namespace zembrel::cli::test
