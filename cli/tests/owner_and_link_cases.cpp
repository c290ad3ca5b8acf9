// Rows of the file-safety table: read-only and other users' files, owners,
// groups and permission bits kept, symbolic links followed or refused.
#include "cli_test.h"

namespace zembrel::cli::test {

// Builds the rows in two parts, as OutputCases does. Many setups rely on an out.m2ts that is
// already in d. Giving a file to another user takes root, hence needsRoot; the rows that pass true
// to IntoOwnedOutput also set needsNonRoot, because root would not be held back by the permission
// bits they test.
std::vector<BadCase> OwnerAndLinkCases() {
    std::vector<BadCase> cases = {
        {"ReadOnlyFile",
         [](const fs::path& d) {
             // Mode 0444 protects the content only. The directory would still let the file be
             // replaced by a rename, so the refusal has to come from a check of the file itself.
             fs::permissions(d / "out.m2ts", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
             return ConvertNullsTo(d, (d / "out.m2ts").string());
         },
         kError, "refusing to replace|it may not be written", Leaves::kPrecious, false, true},
    };
#if !defined(_WIN32)
    // Two results follow from who runs the tool. An unprivileged user cannot give a file away, so
    // replacing root's 0666 file keeps the mode but changes the owner to kNobody, with a warning.
    // Root can restore both, so 0440 and its owner stay. Of 06755 only 0755 remains.
    const std::vector<BadCase> posix = {

        // A file the user could not open for writing is not replaced; one
        // that is replaced keeps its owner, group and permission bits, but
        // never the set-ID bits.
        {.name = "ReadOnlyFileOfTheUser",
         .setup = IntoOwnedOutput(kNobody, 0444, true),
         .exitCode = kError,
         .message = "refusing to replace|it may not be written (Permission denied)",
         .leaves = Leaves::kPrecious,
         .needsNonRoot = true,
         .needsRoot = true,
         .mode = 0444,
         .owner = kNobody},
        {.name = "AnotherUsersFile",
         .setup = IntoOwnedOutput(0, 0644, true),
         .exitCode = kError,
         .message = "refusing to replace|it may not be written (Permission denied)",
         .leaves = Leaves::kPrecious,
         .needsNonRoot = true,
         .needsRoot = true,
         .mode = 0644,
         .owner = 0},
        {.name = "AnotherUsersWritableFile",
         .setup = IntoOwnedOutput(0, 0666, true),
         .exitCode = kOk,
         .message = "warning: |out.m2ts' now belongs to you and your group: its owner and group could not be kept",
         .leaves = Leaves::kConversion,
         .needsNonRoot = true,
         .needsRoot = true,
         .existing = true,
         .mode = 0666,
         .owner = kNobody},
        {.name = "RootReplacesAReadOnlyFileKeepingItsOwner",
         .setup = IntoOwnedOutput(kNobody, 0440, false),
         .exitCode = kOk,
         .message = "",
         .leaves = Leaves::kConversion,
         .needsRoot = true,
         .existing = true,
         .mode = 0440,
         .owner = kNobody,
         .check =
             [](const fs::path& d) {
                 struct stat st {};
                 // The owner is compared through the row's own field, so only the group is left to
                 // look up here. If stat fails, the assertion ends the check before st is used.
                 ASSERT_EQ(stat((d / "out.m2ts").c_str(), &st), 0);
                 EXPECT_EQ(st.st_gid, kNobody);
             }},
        {.name = "RootReplacesItsFileKeepingItsGroup",  // only the group differs from the new file's
         .setup =
             [](const fs::path& d) {
                 // A failure is thrown because the lambda returns a ToolRun, and the ASSERT macros
                 // work only in functions that return void. The owner is already the right one, so
                 // a tool that compared owners alone would lose the group.
                 if (chown((d / "out.m2ts").c_str(), 0, kNobody) != 0) throw std::runtime_error("chown");
                 return ConvertFile(d, NullPackets(10));
             },
         .exitCode = kOk,
         .message = "",
         .leaves = Leaves::kConversion,
         .needsRoot = true,
         .existing = true,
         .owner = 0,
         .check =
             [](const fs::path& d) {
                 struct stat st {};
                 ASSERT_EQ(stat((d / "out.m2ts").c_str(), &st), 0);
                 EXPECT_EQ(st.st_gid, kNobody);
             }},
        {.name = "SetIdBitsAreNotKept",
         .setup = IntoOwnedOutput(0, 06755, false),
         .exitCode = kOk,
         .message = "",
         .leaves = Leaves::kConversion,
         .needsRoot = true,
         .existing = true,
         .mode = 0755,
         .owner = 0},
        {.name = "NewFileGetsTheUmasksMode",
         .setup = [](const fs::path& d) { return ConvertFile(d, NullPackets(10)); },
         .exitCode = kOk,
         .message = "",
         .leaves = Leaves::kConversion,
         .mode = [] {
             // The mask can be read only by setting it, so it is set to 0 and put back at once.
             // This happens when the table is built, not when the row runs, so a later change of
             // the mask would make the expected mode wrong. With a mask of 022 the result is 0666
             // & ~022 = 0644.
             const mode_t mask = umask(0);
             umask(mask);
             return static_cast<int>(0666 & ~mask);
         }()},

        // A symbolic link as OUTPUT is followed, whether it dangles or not.
        {.name = "SymlinkToAFile",
         .setup =
             [](const fs::path& d) {
                 // The existing file makes room for a link of its name. The target is relative and
                 // is looked up from d, where the link stands. The check then wants the link still
                 // there, so the file behind it must be replaced and not the link.
                 fs::rename(d / "out.m2ts", d / "target.m2ts");
                 fs::create_symlink("target.m2ts", d / "out.m2ts");
                 return ConvertFile(d, NullPackets(10));
             },
         .exitCode = kOk,
         .message = "",
         .leaves = Leaves::kConversion,
         .existing = true,
         .check = [](const fs::path& d) { EXPECT_TRUE(fs::is_symlink(d / "out.m2ts")); }},
        {.name = "DanglingSymlink",
         .setup =
             [](const fs::path& d) {
                 // Only the directory is made, not the file, so the link dangles but its target
                 // can be created.
                 fs::create_directory(d / "sub");
                 fs::create_symlink("sub/made.m2ts", d / "out.m2ts");
                 return ConvertFile(d, NullPackets(10));
             },
         .exitCode = kOk,
         .message = "",
         .leaves = Leaves::kConversion,
         .check =
             [](const fs::path& d) {
                 EXPECT_TRUE(fs::is_symlink(d / "out.m2ts"));
                 // symlink_status does not follow links, so made.m2ts must itself be a regular
                 // file.
                 EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(d / "sub" / "made.m2ts")));
             }},

        {.name = "AnotherUsersSymlinkInAStickyDirectory",
         .setup =
             [](const fs::path& d) {
                 // The last two arguments are the owner and mode of the directory that holds the
                 // link. Mode 01777 is the sticky bit with write permission for everyone, as on
                 // /tmp, and neither the directory's owner (0) nor the user running the tool owns
                 // the link.
                 return ConvertNullsTo(d, NobodysLinkIn(d, "out.m2ts", 0, 01777).string());
             },
         .exitCode = kError,
         .message = "refusing to write|which belongs to another user, in a directory that anyone may write",
         .leaves = Leaves::kPrecious,
         .needsRoot = true},
        // There a link of the directory's owner is followed, and so is any
        // link in a sticky directory that not everyone may write.
        {.name = "DirectoryOwnersSymlinkInAStickyDirectory",
         .setup =
             [](const fs::path& d) {
                 // Only the directory's owner differs from the row above: it is now the link's
                 // owner, which is enough for the link to be followed.
                 return ConvertNullsTo(d, NobodysLinkIn(d, "out.m2ts", kNobody, 01777).string());
             },
         .exitCode = kOk,
         .message = "",
         .leaves = Leaves::kConversion,
         .needsRoot = true,
         .existing = true},
        {.name = "AnotherUsersSymlinkInAStickyDirectoryNotEveryoneMayWrite",
         .setup =
             [](const fs::path& d) {
                 // Mode 01775 lacks just the write bit for others that 01777 has. The link's owner
                 // is still not the directory's, so this bit alone turns the refusal into a
                 // conversion.
                 return ConvertNullsTo(d, NobodysLinkIn(d, "out.m2ts", 0, 01775).string());
             },
         .exitCode = kOk,
         .message = "",
         .leaves = Leaves::kConversion,
         .needsRoot = true,
         .existing = true},
    };
    cases.insert(cases.end(), posix.begin(), posix.end());
#endif
    return cases;
}

}  // namespace zembrel::cli::test
