// The fixture of the tests that run the tool: a directory of the case's
// own (its name after the case, under the system's temporary directory,
// with a "scratch" folder the tool runs in), gone with everything in it when
// the case ends.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tool_runner.h"

namespace zembrel::cli::test {

class ToolTest : public ::testing::Test {
protected:
    // prefix starts the directory's name, so that one left behind tells
    // whose it was.
    explicit ToolTest(std::string prefix = "zembrel-cli-") : m_prefix(std::move(prefix)) {}

    void SetUp() override { m_dir = NewTestDirectory(m_prefix); }
    // Everything the case made goes, read-only files too (Windows deletes
    // none of those).
    void TearDown() override {
        namespace fs = std::filesystem;
        std::error_code ignored;
        fs::permissions(m_dir, fs::perms::owner_all, fs::perm_options::add, ignored);
        for (auto it = fs::recursive_directory_iterator(m_dir, ignored); it != fs::recursive_directory_iterator();
             it.increment(ignored)) {
            if (!it->is_symlink(ignored)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
        fs::remove_all(m_dir, ignored);
    }

    std::filesystem::path Path(const std::string& name) const { return m_dir / name; }
    ToolResult Run(ToolRun run) { return RunTool(run, m_dir / "scratch"); }
    ToolResult Run(std::vector<std::string> args) { return Run(ToolRun{std::move(args), {}, StdoutTo::kFile}); }

    // Names in the test's directory that a run left behind as temporaries.
    std::vector<std::string> Leftovers() const { return TemporaryLeftovers(m_dir); }

    std::filesystem::path m_dir;

private:
    std::string m_prefix;
};

}  // namespace zembrel::cli::test
