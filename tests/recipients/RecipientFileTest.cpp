#include "RecipientFile.h"

#include "EventLoops.h"
#include "MailMessage.h"
#include "RecipientsOf.h"
#include "VrxBuilder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <wx/file.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/utils.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

// Lets googletest print the problem by name instead of as raw bytes. It finds this function
// through the enum's own namespace, so it has to stay outside the unnamed namespace below.
void PrintTo(RecipientFileProblem problem, std::ostream* os) {
    switch (problem) {
        case RecipientFileProblem::Unreadable:
            *os << "Unreadable";
            return;
        case RecipientFileProblem::NoAddressColumn:
            *os << "NoAddressColumn";
            return;
        case RecipientFileProblem::Truncated:
            *os << "Truncated";
            return;
    }
}

namespace {

// Keeps each report in the order it came. Both vectors grow together, so problems[i] and texts[i]
// belong to the same call.
class RecordingReporter : public RecipientFileReporter {
public:
    void Report(RecipientFileProblem problem, const wxString& text) override {
        problems.push_back(problem);
        texts.push_back(text.utf8_string());
    }
    std::vector<RecipientFileProblem> problems;
    std::vector<std::string> texts;
};

// What one read produced. Without a report, problem is empty and so is text, which lets a test
// compare problem with std::nullopt to demand silence.
struct ReadResult {
    std::vector<std::string> addresses;
    std::optional<RecipientFileProblem> problem;
    std::string text;  // UTF-8
};

using Addresses = std::vector<std::string>;

class RecipientFileTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process ID keeps test runs going on at the same time from overwriting each other's
        // files.
        dir = wxString::FromUTF8(testing::TempDir()) +
              wxString::Format("zepo-recipients-%lu", wxGetProcessId());
        ASSERT_TRUE(wxFileName::Mkdir(dir, 0700, wxPATH_MKDIR_FULL));
    }
    static void TearDownTestSuite() { wxFileName::Rmdir(dir, wxPATH_RMDIR_RECURSIVE); }

    // Creates the file or replaces one of the same name. The bytes are on their way to the file
    // system before the caller reads them, since out is closed when the function returns. The
    // checks are EXPECT, because googletest's ASSERT macros need a function that returns void.
    static wxFileName Write(const std::string& bytes, const wxString& name = "liste.vrx") {
        const wxFileName file(dir, name);
        wxFile out;
        EXPECT_TRUE(out.Create(file.GetFullPath(), true));
        EXPECT_EQ(out.Write(bytes.data(), bytes.size()), bytes.size());
        return file;
    }

    // Reads into a message made for this call alone, so the recipients found in it afterwards all
    // come from this file and can be held against the returned count. Tests that go through here
    // get that check, and the one for a single report, without asking for them.
    static ReadResult Read(const wxFileName& file) {
        MailMessage message("Betreff", "Text", "absender@example.com");
        RecordingReporter reporter;
        const std::uint32_t added = ReadRecipientFile(message, file, reporter);
        ReadResult result;
        result.addresses = RecipientsOf(message);
        EXPECT_EQ(added, result.addresses.size()) << "the count returned is the count added";
        EXPECT_LE(reporter.problems.size(), 1u) << "one message at most for a file";
        if (!reporter.problems.empty()) {
            result.problem = reporter.problems.front();
            result.text = reporter.texts.front();
        }
        return result;
    }

    static ReadResult ReadBytes(const std::string& bytes) { return Read(Write(bytes)); }

    static wxString dir;
};

wxString RecipientFileTest::dir;

TEST_F(RecipientFileTest, FindsTheAddressColumn) {
    struct Case {
        // Some names hold a NUL and are therefore built with an explicit length: "eMail", the NUL
        // and "Adresse" make 5 + 1 + 7 = 13 bytes.
        Columns columns;
        int addressColumn;  // -1: none
        const char* why;
    };
    const Case cases[] = {
        {{"Name", "eMail", "Firma"}, 1, "the address book's own layout"},
        {{"EMAIL"}, 0, "capitals"},
        {{"email"}, 0, "small letters"},
        {{"e-mail"}, -1, "hyphen"},
        {{"eMail "}, -1, "trailing blank"},
        {{" eMail"}, -1, "leading blank"},
        {{"eMai"}, -1, "shorter"},
        {{"eMails"}, -1, "longer"},
        {{"eMail", "Name", "EMAIL"}, 2, "the last of several matches"},
        {{std::string("eMail\0Adresse", 13)}, 0, "the name ends at its first NUL"},
        {{std::string("eMail\0", 6)}, 0, "a trailing NUL"},
        {{std::string("eMa\0il", 6)}, -1, "a NUL inside"},
        {{"\xC9MAIL"}, -1, "only A to Z are folded (Latin-1 capital E acute)"},
        {{"", "Name"}, -1, "an empty name"},
        {{}, -1, "no columns"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<std::string> row;
        for (std::size_t i = 0; i < c.columns.size(); ++i)
            row.push_back("spalte" + std::to_string(i) + "@example.com");
        const ReadResult result = ReadBytes(TableFile(c.columns, {row}));
        if (c.addressColumn >= 0) {
            EXPECT_EQ(result.addresses, Addresses{row[c.addressColumn]});
            EXPECT_EQ(result.problem, std::nullopt);
        } else {
            EXPECT_EQ(result.addresses, Addresses{});
            EXPECT_EQ(result.problem, RecipientFileProblem::NoAddressColumn);
        }
    }
}

// The names carry umlauts: a path must reach the file system and the
// message without losing them.
TEST_F(RecipientFileTest, MessagesNameTheFullPath) {
    // Only the name is made here; the file is never written.
    const wxFileName missing(dir, wxString::FromUTF8("Grüße fehlt.vrx"));
    ReadResult result = Read(missing);
    EXPECT_EQ(result.problem, RecipientFileProblem::Unreadable);
    EXPECT_EQ(result.text, "Fehler beim Öffnen der Datei " + missing.GetFullPath().utf8_string() +
                               ", diese Datei wird ignoriert.");

    // The cell holds a valid address, so the column's name is the one reason to ignore the file.
    const wxFileName noColumn =
        Write(TableFile({"Name"}, {{"a@b"}}), wxString::FromUTF8("Kunden Müller.vrx"));
    result = Read(noColumn);
    EXPECT_EQ(result.problem, RecipientFileProblem::NoAddressColumn);
    EXPECT_EQ(result.text, "Die Datei " + noColumn.GetFullPath().utf8_string() +
                               " enthält keine Tabellenspalte\n"
                               "mit dem Namen 'eMail' und wird daher ignoriert.");

    // Losing 12 bytes leaves the first row whole and the second address incomplete, so a@b is used
    // and the report still comes.
    const std::string whole = TableFile({"eMail"}, {{"a@b"}, {"c@d"}});
    const wxFileName cut =
        Write(whole.substr(0, whole.size() - 12), wxString::FromUTF8("Ärzte.vrx"));
    result = Read(cut);
    EXPECT_EQ(result.problem, RecipientFileProblem::Truncated);
    EXPECT_EQ(result.text, "Die Datei " + cut.GetFullPath().utf8_string() +
                               " ist unvollständig oder nicht lesbar; nur die Adressen bis zur "
                               "Bruchstelle werden verwendet.");
    EXPECT_EQ(result.addresses, Addresses{"a@b"});

    // A name from outside is shown defused: no escape sequence, no override.
    const wxFileName hostile(dir, wxString::FromUTF8("x\x1B[2J\xE2\x80\xAE"
                                                     "fdp.vrx"));
    result = Read(hostile);
    // With an empty file name the full path ends in the separator, so the expected name can follow
    // directly. In that name the escape byte and the three-byte override each become one question
    // mark, while the harmless "[2J" stays readable.
    const std::string shownDir = wxFileName(dir, "").GetFullPath().utf8_string();
    EXPECT_EQ(result.text, "Fehler beim Öffnen der Datei " + shownDir + "x?[2J?fdp.vrx" +
                               ", diese Datei wird ignoriert.");
}

TEST_F(RecipientFileTest, RejectsWhatIsNoRecipientList) {
    const std::string valid = TableFile({"eMail"}, {{"a@b"}});
    // Swaps the 8-byte header for one with another version and keeps the rest, so a refusal can
    // only be due to the version.
    auto withVersion = [&](std::uint32_t version) {
        return Vrx().Header(version).Raw(valid.substr(8)).bytes;
    };
    const struct {
        std::string bytes;
        const char* why;
    } cases[] = {
        {"", "empty"},
        {"vrx", "three bytes"},
        {valid.substr(0, 7), "seven bytes"},
        {valid.substr(0, 8), "only the header, nothing after it"},
        {"VRX" + valid.substr(3), "wrong magic"},
        {std::string("vrx\x01", 4) + valid.substr(4), "magic without its zero byte"},
        {withVersion(2), "version 2"},
        {withVersion(kHuge), "version 2^32-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const ReadResult result = ReadBytes(c.bytes);
        // Anything that ends within or right after the header counts as unreadable, not as
        // truncated; CutAtEveryByte draws the same line at 8 bytes.
        EXPECT_EQ(result.problem, RecipientFileProblem::Unreadable);
        EXPECT_EQ(result.addresses, Addresses{});
    }
    // The counterpart to the refusals above: with version 0 or 1 the very same table is read
    // without a report.
    for (std::uint32_t version : {0u, 1u}) {
        SCOPED_TRACE(version);
        const ReadResult result = ReadBytes(withVersion(version));
        EXPECT_EQ(result.problem, std::nullopt);
        EXPECT_EQ(result.addresses, Addresses{"a@b"});
    }
}

// wxFile reports its own failures through wxLog, which a GUI would show as
// a second error window next to the reporter's message.
TEST_F(RecipientFileTest, RejectsWhatCannotBeOpenedWithoutLogging) {
    // Catches log records in memory, where they can be counted, instead of letting them reach the
    // screen or a window.
    struct Recorder : wxLog {
        void DoLogRecord(wxLogLevel, const wxString& message, const wxLogRecordInfo&) override {
            messages.push_back(message.utf8_string());
        }
        std::vector<std::string> messages;
    };
    auto* recorder = new Recorder;
    wxLog* previous = wxLog::SetActiveTarget(recorder);
    // Logging has to be on during the reads, or an empty list of messages would prove nothing. The
    // former state is kept so that it can be put back.
    const bool wasEnabled = wxLog::EnableLogging(true);
    EXPECT_EQ(Read(wxFileName(dir, "fehlt.vrx")).problem, RecipientFileProblem::Unreadable);
    EXPECT_EQ(Read(wxFileName(dir, "")).problem, RecipientFileProblem::Unreadable) << "a directory";
    const wxString fifo = wxFileName(dir, "fifo.vrx").GetFullPath();
    // Nobody writes to this FIFO, so a plain blocking open for reading would wait for ever and
    // hang the test; the reader has to turn it down without that.
    ASSERT_EQ(mkfifo(fifo.utf8_str(), 0600), 0);
    EXPECT_EQ(Read(wxFileName(fifo)).problem, RecipientFileProblem::Unreadable) << "a FIFO";
    wxLog::EnableLogging(wasEnabled);
    // The old target goes back before the recorder is deleted, so wxLog is never left pointing at
    // a deleted object.
    wxLog::SetActiveTarget(previous);
    EXPECT_EQ(recorder->messages, std::vector<std::string>{});
    delete recorder;
}

TEST_F(RecipientFileTest, WalksTheChunks) {
    const std::string table = Vrx().Table({"eMail"}, {{"a@b"}});
    // The same table without its chunk type and size, so that cases can put a size of their own in
    // front: 0 and 2^32-1 must both give a@b.
    const std::string content = Vrx::TableContent({"eMail"}, {{"a@b"}});
    const std::string other = Vrx().Table({"eMail"}, {{"x@y"}});
    // An empty problem means that no report may come. The cases separate two kinds of ending: an
    // end chunk before any table is a proper file without addresses and stays silent, while
    // running out of bytes without one is reported as truncated. The boundary is exact, as with a
    // chunk that claims 13 bytes where 12 follow.
    const struct {
        std::string bytes;
        Addresses addresses;
        std::optional<RecipientFileProblem> problem;
        const char* why;
    } cases[] = {
        {Vrx().Header().Chunk(1, std::string(12, '\xFF')).Raw(table).End(),
         {"a@b"},
         {},
         "a chunk of type 1 and size 12 is passed over"},
        {Vrx().Header().Chunk(7, "").Chunk(kHuge, "abc").Raw(table).End(),
         {"a@b"},
         {},
         "chunks of other types, also empty ones"},
        {Vrx().Header().End().Raw(table), {}, {}, "the end chunk first"},
        {Vrx().Header().U32(0), {}, {}, "the end chunk first, its size left out"},
        {Vrx().Header().Raw(table).Raw(other).End(), {"a@b"}, {}, "only the first table"},
        {Vrx().Header().U32(2).U32(0).Raw(content).End(),
         {"a@b"},
         {},
         "the table's chunk size 0 is not used"},
        {Vrx().Header().U32(2).U32(kHuge).Raw(content),
         {"a@b"},
         {},
         "the table's chunk size 2^32-1 is not used"},
        {Vrx().Header().Raw(table).U32(1).U32(1000),
         {"a@b"},
         {},
         "nothing after the table is read"},
        {TableFile({"Name", "eMail"}, {}), {}, {}, "a table without rows"},
        {Vrx().Header().U32(1).U32(13).Raw(std::string(12, 'x')),
         {},
         RecipientFileProblem::Truncated,
         "a chunk that reaches past the end"},
        {Vrx().Header().Chunk(1, "abcd"),
         {},
         RecipientFileProblem::Truncated,
         "chunks up to the end, no end chunk"},
        {Vrx().Header().U32(1).Raw(std::string(3, '\0')),
         {},
         RecipientFileProblem::Truncated,
         "a chunk size cut off"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const ReadResult result = ReadBytes(c.bytes);
        EXPECT_EQ(result.problem, c.problem);
        EXPECT_EQ(result.addresses, c.addresses);
    }
}

TEST_F(RecipientFileTest, TakesValidCellsAsTheyStand) {
    const wxFileName file =
        Write(TableFile({"Name", "eMail"}, {
                                               {"Anna", "anna@example.com"},
                                               {"Leer", ""},
                                               {"Vorne", " vorne@example.com"},
                                               {"Hinten", "hinten@example.com "},
                                               {"Plus", "plus+tag@example.com"},
                                               {"M\xFCller", "m\xFCller@example.com"},
                                               {"Max", "Max.Mustermann@Example.DE"},
                                               {"Anna", "anna@example.com"},
                                           }));
    const Addresses expected = {"anna@example.com", "Max.Mustermann@Example.DE",
                                "anna@example.com"};
    const ReadResult result = Read(file);
    EXPECT_EQ(result.problem, std::nullopt) << "invalid cells are dropped silently";
    EXPECT_EQ(result.addresses, expected);

    // One file listed twice adds its addresses twice, after each other.
    MailMessage message("", "", "absender@example.com");
    RecordingReporter reporter;
    // The return value counts this call's additions, not the message's total, so the second call
    // gives 3 again and not 6.
    EXPECT_EQ(ReadRecipientFile(message, file, reporter), 3u);
    EXPECT_EQ(ReadRecipientFile(message, file, reporter), 3u);
    Addresses twice = expected;
    twice.insert(twice.end(), expected.begin(), expected.end());
    EXPECT_EQ(RecipientsOf(message), twice);
}

// A small file with a passed-over chunk, three columns and three rows, cut
// after every byte: whatever was read completely before the cut stays.
TEST_F(RecipientFileTest, CutAtEveryByte) {
    Vrx file;
    // The table's head is written by hand: chunk type 2, an unused size of 0, then 3 columns and 3
    // rows. The cells follow one at a time below, so that the offset after each address can be
    // noted.
    file.Header().Chunk(1, "1234").U32(2).U32(0).U32(3).U32(3);
    file.ColumnNames({"Name", "eMail", "Firma"});
    // An address cell and the offset just past its last byte. A cut at that offset or later leaves
    // the cell whole.
    struct Cell {
        std::size_t end;
        std::string address;
    };
    std::vector<Cell> addressCells;
    for (const char* address : {"anna@example.com", "kein gueltiger", "bert@example.com"}) {
        file.Str("Name");
        file.Str(address);
        // The address with a blank is invalid and never expected, however late the cut.
        if (std::string_view(address).find(' ') == std::string_view::npos)
            addressCells.push_back({file.Size(), address});
        file.Str("Firma");
    }
    // Nothing after the last cell is needed, so a file cut here or anywhere in the end chunk is
    // read without a report.
    const std::size_t tableEnd = file.Size();
    file.End();

    for (std::size_t length = 0; length < file.Size(); ++length) {
        SCOPED_TRACE(length);
        const ReadResult result = ReadBytes(file.bytes.substr(0, length));
        // An address counts once its own cell is complete, even when the cut falls in the Firma
        // cell after it and the row is unfinished.
        Addresses expected;
        for (const Cell& cell : addressCells)
            if (cell.end <= length)
                expected.push_back(cell.address);
        if (length <= 8)
            EXPECT_EQ(result.problem, RecipientFileProblem::Unreadable);
        else if (length < tableEnd)
            EXPECT_EQ(result.problem, RecipientFileProblem::Truncated);
        else
            EXPECT_EQ(result.problem, std::nullopt);
        EXPECT_EQ(result.addresses, length <= 8 ? Addresses{} : expected);
    }
}

// The same file with each byte in turn set to 0x00 and to 0xFF: counts turn
// huge or empty, names and cells change. Reading must end with at most one
// report and with no address that the file did not hold.
TEST_F(RecipientFileTest, SurvivesEveryByteOverwritten) {
    const Addresses all = {"anna@example.com", "bert@example.com", "carl@example.com"};
    const std::string file =
        Vrx()
            .Header()
            .Chunk(1, "12")
            .Table({"Name", "eMail", "Notiz"},
                   {{"A", all[0], "x"}, {"B", all[1], ""}, {"C", all[2], "zz"}})
            .End();
    for (std::size_t i = 0; i < file.size(); ++i) {
        for (char value : {'\x00', '\xFF'}) {
            // Masking shows the second value as 255; where char is signed, it would otherwise
            // print as -1.
            SCOPED_TRACE(testing::Message() << "byte " << i << " = " << int(value & 0xFF));
            std::string changed = file;
            changed[i] = value;
            // The loop keeps the whole temporary result alive, as it is bound to a member of it.
            // Which addresses remain depends on the byte hit, so the test does not demand a fixed
            // list, only that none is made up. The limit of one report is checked inside Read.
            for (const std::string& address : ReadBytes(changed).addresses)
                EXPECT_NE(std::find(all.begin(), all.end(), address), all.end()) << address;
        }
    }
}

TEST_F(RecipientFileTest, TrustsNoCountBeyondTheFile) {
    // Holds everything up to the table's column count, so each case that starts with it continues
    // with the column count and then the row count.
    const std::string header = Vrx().Header().U32(2).U32(0);
    const struct {
        std::string bytes;
        Addresses addresses;
        const char* why;
    } cases[] = {
        {Vrx().Raw(header).U32(kHuge).U32(1).ColumnNames({"eMail"}).Str("a@b"), {}, "column count"},
        {Vrx().Raw(header).U32(1).U32(kHuge).ColumnNames({"eMail"}).Str("a@b").Str("c@d"),
         {"a@b", "c@d"},
         "row count"},
        {Vrx().Raw(header).U32(1).U32(2).U32(kHuge).Raw("eMail"), {}, "column name byte count"},
        {Vrx().Raw(header).U32(1).U32(2).ColumnNames({"eMail"}).Str("a@b").U32(kHuge).Raw("c@d"),
         {"a@b"},
         "address cell byte count"},
        {Vrx().Raw(header).U32(1).U32(2).ColumnNames({"eMail"}).Str("a@b").U32(4).Raw("c@d"),
         {"a@b"},
         "address cell one byte longer than the rest of the file"},
        {Vrx()
             .Raw(header)
             .U32(2)
             .U32(2)
             .ColumnNames({"Name", "eMail"})
             .Str("A")
             .Str("a@b")
             .U32(kHuge)
             .Str("c@d"),
         {"a@b"},
         "byte count of a cell outside the address column"},
        {Vrx().Header().U32(1).U32(kHuge).Raw(Vrx().Table({"eMail"}, {{"a@b"}}).bytes).End(),
         {},
         "chunk size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const ReadResult result = ReadBytes(c.bytes);
        // A count that is too large makes the file truncated, not unreadable, and addresses before
        // it stay. With 2^32-1 rows announced and two present, both are kept; a cell that claims 4
        // bytes with 3 left is dropped, not shortened. The chunk size case also guards the
        // arithmetic: adding 2^32-1 to a position in 32 bits would wrap round to one byte before
        // it.
        EXPECT_EQ(result.problem, RecipientFileProblem::Truncated);
        EXPECT_EQ(result.addresses, c.addresses);
    }
}

// Many rows of changing widths put every kind of field across the reader's
// block boundaries; single cells and names longer than a block are gathered
// or passed over whole.
TEST_F(RecipientFileTest, ReadsAcrossBlockBoundaries) {
    const std::string longName(100 * 1024, 'N');
    Rows rows;
    Addresses expected;
    // Name widths repeat every 37 rows and note widths every 5, and the numbers gain digits, so
    // fields keep shifting against the block boundaries.
    for (int i = 0; i < 20000; ++i) {
        std::string address = "user" + std::to_string(i) + "@example.com";
        // Row 9000 has to be one whose address stays valid: 9000 % 7 is 5, not 3, so no blank is
        // put in front and the 70 KiB address must arrive complete.
        if (i == 9000)
            address = std::string(70 * 1024, 'a') + "@example.com";
        // Every seventh address is made invalid by a leading blank, 2857 of the 20000, which
        // leaves 17143. A reader that lost its place would hardly drop exactly these.
        if (i % 7 == 3)
            address.insert(0, " ");
        else
            expected.push_back(address);
        // Row 5000 has a note of 200 KiB outside the address column, which must be skipped without
        // disturbing the rows after it.
        const std::string note = i == 5000 ? std::string(200 * 1024, 'x') : std::string(i % 5, 'n');
        rows.push_back({std::string(i % 37, 'n'), address, note});
    }
    const ReadResult result = ReadBytes(TableFile({longName, "eMail", "Notiz"}, rows));
    EXPECT_EQ(result.problem, std::nullopt);
    ASSERT_EQ(result.addresses.size(), expected.size());
    // Compared as a plain condition, so that a mismatch fails without printing the long lists.
    EXPECT_TRUE(result.addresses == expected);
}

// Given up (the send window closed during a list of millions of rows), the
// reader stops at the first 64 KiB after the cancel: the work of a job whose
// token is set before it reads keeps only the first block's addresses, and
// tells of no problem, though the file is cut off for it.
TEST_F(RecipientFileTest, StopsAtTheNextBlockOnceCancelled) {
    Rows rows;
    for (int i = 0; i < 200000; ++i)
        rows.push_back({"kunde" + std::to_string(i) + "@example.org"});
    const wxFileName file = Write(TableFile({"eMail"}, rows));
    MailMessage message("Betreff", "Text", "absender@example.com");
    RecordingReporter reporter;
    std::uint32_t added = 0;
    RunCancelled([&](const CancelToken& cancel) {
        added = ReadRecipientFile(message, file, reporter, cancel);
    });
    EXPECT_GT(added, 0u) << "the first block is read before the token is asked";
    // Each cell takes its 4-byte count and at least the 20 bytes of these
    // addresses.
    EXPECT_LE(added, 64u * 1024 / 24);
    EXPECT_EQ(message.GetRecipientCount(), added);
    EXPECT_TRUE(reporter.problems.empty());
}

}  // namespace
