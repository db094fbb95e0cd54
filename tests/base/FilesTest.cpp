/*
 * Checks how KindOfPath sorts paths into regular, other and missing, and that
 * IsReadableRegularFile holds only for a regular file this process can read. Each test builds its
 * entries in its own ScratchDir and then asks about them by name.
 */
#include "Files.h"
#include "ScratchDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Only a regular file may be opened as one: a FIFO would block the reader
// for good. A name outside ASCII reaches the file system as its UTF-8 bytes.
TEST(Files, TellsRegularFilesFromEverythingElse) {
    ScratchDir dir;
    dir.File("brief.pdf", "%PDF");
    dir.File("grüße.txt", "");
    ASSERT_EQ(mkfifo(dir.Path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.Path("ordner").c_str(), 0700), 0);
    ASSERT_EQ(symlink(dir.Path("brief.pdf").c_str(), dir.Path("verweis").c_str()), 0);
    // Nothing creates weg, so this link dangles and counts as missing, while verweis counts as the
    // regular file it leads to: the kind is that of the target.
    ASSERT_EQ(symlink(dir.Path("weg").c_str(), dir.Path("ins-leere").c_str()), 0);
    const struct {
        const char* name;
        PathKind kind;
    } cases[] = {
        {"brief.pdf", PathKind::RegularFile}, {"grüße.txt", PathKind::RegularFile},
        {"verweis", PathKind::RegularFile},   {"fifo", PathKind::Other},
        {"ordner", PathKind::Other},          {"fehlt", PathKind::Missing},
        {"ins-leere", PathKind::Missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KindOfPath(dir.Path(c.name)), c.kind);
        EXPECT_EQ(KindOfPath(dir.Name(c.name)), c.kind);
        EXPECT_EQ(IsReadableRegularFile(dir.Name(c.name)), c.kind == PathKind::RegularFile);
    }
    EXPECT_EQ(KindOfPath(std::string()), PathKind::Missing);
    EXPECT_EQ(KindOfPath("/dev/zero"), PathKind::Other);
}

TEST(Files, AFileThisProcessMayNotReadIsNoReadableOne) {
    if (geteuid() == 0)
        GTEST_SKIP() << "root may read every file";
    ScratchDir dir;
    const wxFileName file = dir.File("geheim.txt", "x");
    ASSERT_EQ(chmod(dir.Path("geheim.txt").c_str(), 0), 0);
    // Mode 0 takes away reading but leaves the kind as it is, so the two answers differ here.
    EXPECT_EQ(KindOfPath(file), PathKind::RegularFile);
    EXPECT_FALSE(IsReadableRegularFile(file));
}

}  // namespace
