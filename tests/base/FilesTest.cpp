#include "Files.h"
#include "ScratchDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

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
        EXPECT_EQ(OpenFile::ForReading(dir.Name(c.name)).IsOpen(), c.kind == PathKind::RegularFile);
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
    EXPECT_EQ(KindOfPath(file), PathKind::RegularFile);
    EXPECT_FALSE(OpenFile::ForReading(file).IsOpen());
}

// What an open file reads is the file that was opened: its path deleted, or
// another file renamed into its place, changes nothing; read again from the
// start, it gives the same bytes. Cut short in place, it can no longer give
// its length: a read past its end as it is now fails.
TEST(Files, AnOpenFileReadsWhatWasOpenedWhateverBecomesOfItsPath) {
    const struct Case {
        const char* name;
        void (*change)(const ScratchDir& dir);
        bool readsWhole;
        std::size_t lengthNow;  // of the file that was opened
    } cases[] = {
        {"unchanged", [](const ScratchDir&) {}, true, 10},
        {"deleted", [](const ScratchDir& dir) { unlink(dir.Path("anhang.bin").c_str()); }, true,
         10},
        {"replaced",
         [](const ScratchDir& dir) {
             dir.File("neu.bin", "ganz anderer Inhalt");
             rename(dir.Path("neu.bin").c_str(), dir.Path("anhang.bin").c_str());
         },
         true, 10},
        {"grown", [](const ScratchDir& dir) { dir.File("anhang.bin", "0123456789 und mehr"); },
         true, 19},
        {"cut short",
         [](const ScratchDir& dir) { ASSERT_EQ(truncate(dir.Path("anhang.bin").c_str(), 4), 0); },
         false, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        OpenFile file = OpenFile::ForReading(dir.File("anhang.bin", "0123456789"));
        ASSERT_TRUE(file.IsOpen());
        c.change(dir);
        EXPECT_EQ(file.Length(), 10u) << "its length when it was opened";
        for (int pass = 0; pass < 2; ++pass) {
            char bytes[10] = {};
            EXPECT_EQ(file.ReadAt(0, bytes, sizeof bytes), c.readsWhole);
            if (c.readsWhole) {
                EXPECT_EQ(std::string(bytes, sizeof bytes), "0123456789");
            }
        }
        char tail[3] = {};
        EXPECT_EQ(file.ReadAt(7, tail, 3), c.readsWhole);
        EXPECT_TRUE(file.ReadAt(10, tail, 0));
        EXPECT_EQ(file.ReadAt(9, tail, 2), c.lengthNow >= 11) << "up to the file's end as it is";
    }
}

// The descriptor moves with the object and is closed once, by the last owner.
TEST(Files, AnOpenFileMovesItsDescriptor) {
    ScratchDir dir;
    OpenFile first = OpenFile::ForReading(dir.File("a.txt", "abc"));
    OpenFile second = std::move(first);
    EXPECT_FALSE(first.IsOpen());
    ASSERT_TRUE(second.IsOpen());
    first = OpenFile::ForReading(dir.File("b.txt", "xy"));
    second = std::move(first);
    char bytes[2] = {};
    ASSERT_TRUE(second.ReadAt(0, bytes, 2));
    EXPECT_EQ(std::string(bytes, 2), "xy");
    EXPECT_EQ(second.Length(), 2u);
    EXPECT_FALSE(OpenFile().ReadAt(0, bytes, 1));
}

}  // namespace
