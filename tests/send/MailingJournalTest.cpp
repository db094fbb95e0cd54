/*
 * Checks the journal that notes how each recipient of a mailing answered, from the message's
 * fingerprint to the removal of old files. Readers are fed HeaderBytes, a header made by Begin
 * itself, with lines written by hand after it, and EntryFor then asks where an address stands.
 * Writers go the other way: Record queues lines, Sync or the journal's end writes them, and the
 * file's bytes are compared. A journal object holds its file against other writers while it lives,
 * so tests close one before they open the path again. Environment, umask, file size limit and
 * signal handling belong to the whole process, so whoever changes them puts them back.
 */
#include "MailingJournal.h"

#include "MailMessage.h"
#include "ScratchDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using Entry = DeliveryJournal::Entry;
using namespace std::string_literals;

// Serves as start of a mailing, as modification time of files and as the present moment, so no
// result depends on when the tests run.
constexpr std::time_t someTime = 1799071331;  // 2027-01-04 14:02:11 UTC

// Two calls with the same fingerprint give equal headers, so HeaderBytes() can be compared byte
// for byte with what BeginAt wrote elsewhere. The default has 64 characters, the length
// MessageFingerprint gives; tests pass another letter to tell one journal from another.
JournalHeader SomeHeader(const std::string& fingerprint = std::string(64, 'a')) {
    JournalHeader header;
    header.fingerprint = fingerprint;
    header.messageId = "<20270103140211.4711@example.org>";
    header.sender = "ich@example.org";
    header.subject = "Grüße zum Fest";
    header.attachments = {"programm.pdf", "anfahrt.png"};
    header.started = someTime;
    return header;
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the bytes
// are in the file on return. What stood in the file before is cut off.
void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The bytes of a regular file, or what else stands at path: read without
// following a link, and without blocking on a FIFO.
std::string WhatIsAt(const std::string& path) {
    // lstat looks at the link itself; stat would report the file it points to and hide that a link
    // had been replaced.
    struct stat status;
    if (lstat(path.c_str(), &status) != 0)
        return "(nothing)";
    if (S_ISLNK(status.st_mode)) {
        // readlink ends the target with no NUL and returns its length or -1, so the string is
        // built from n, and from no bytes on failure.
        char target[4096];
        const ssize_t n = readlink(path.c_str(), target, sizeof target);
        return "(link to " + std::string(target, n > 0 ? std::size_t(n) : 0) + ")";
    }
    // Opening a FIFO to read waits for a writer. Folders, FIFOs and the like are therefore
    // described by their mode alone, which is enough to see whether one was replaced.
    if (!S_ISREG(status.st_mode))
        return "(mode " + std::to_string(status.st_mode) + ")";
    return ReadFile(path);
}

// Gives the permission bits without the file type, so they compare with a plain 0600. Nothing at
// path gives 0, as would a file without permissions; the tests expect 0600 or 0700, so a missing
// file fails them too.
mode_t ModeOf(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// Sets the access time along with the modification time, and on a symbolic link the link's own
// times, not its target's. The assertion leaves only this helper: the test is marked as failed but
// goes on.
void SetModificationTime(const std::string& path, std::time_t when) {
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A journal begun at path with SomeHeader; a failure of the test when not.
std::unique_ptr<MailingJournal> BeginAt(const std::string& path) {
    // The expectation does not stop the test, so a caller that goes on to use the journal must
    // first assert that it is not null.
    std::string problem;
    auto journal = MailingJournal::Begin(path, SomeHeader(), problem);
    EXPECT_NE(journal, nullptr) << problem;
    return journal;
}

// The header as Begin writes it, to put lines of a test's own after.
std::string HeaderBytes(const JournalHeader& header = SomeHeader()) {
    // The folder is the helper's own, so a test that has a file "j" keeps it. The journal returned
    // by Begin is a temporary that ends within the check, so the file is closed before it is read.
    ScratchDir dir;
    std::string problem;
    EXPECT_NE(MailingJournal::Begin(dir.Path("j"), header, problem), nullptr) << problem;
    return ReadFile(dir.Path("j"));
}

// Tells "not named" (nullopt) from an entry. The reply is copied out of the view that Find gives,
// so it may outlive read, which some callers pass as a temporary. When the address is not found,
// *reply keeps its old value.
std::optional<Entry> EntryFor(const JournalRead& read, std::string_view address,
                              std::string* reply = nullptr) {
    Entry entry;
    std::string_view replied;
    if (!read.entries.Find(address, entry, &replied))
        return std::nullopt;
    if (reply)
        *reply = std::string(replied);
    return entry;
}

// Runs f with the environment variable name set to value (unset for
// nullptr), then restores it.
void WithEnvironment(const char* name, const char* value, const std::function<void()>& f) {
    const char* old = std::getenv(name);
    // The value is copied before the change because setenv or unsetenv may invalidate the pointer
    // getenv gave. The optional keeps a variable that was unset apart from one set to an empty
    // string, so each is restored as it was.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
    f();
    if (saved)
        setenv(name, saved->c_str(), 1);
    else
        unsetenv(name);
}

// --- the fingerprint -------------------------------------------------------

TEST(MessageFingerprint, ChangesWithWhatMakesTheMessageAndWithNothingElse) {
    // kopie.pdf has the bytes and, after the loop below, the time of programm.pdf, so swapping the
    // two changes the file name and nothing else.
    ScratchDir dir;
    dir.File("programm.pdf", "%PDF-1.4");
    dir.File("karte.png", "PNG");
    dir.File("kopie.pdf", "%PDF-1.4");
    for (const char* name : {"programm.pdf", "karte.png", "kopie.pdf"})
        SetModificationTime(dir.Path(name), someTime);

    // The defaults are the unchanged message. Each case starts from a new Fields and edits it, so
    // one case's change cannot leak into the next.
    struct Fields {
        std::string sender = "ich@example.org";
        std::string subject = "Grüße";
        std::string text = "Hallo";
        std::vector<std::string> attachments = {"programm.pdf", "karte.png"};
    };
    // Builds a new message for each call and fingerprints it after also has had its turn, so also
    // can add what must not count. The attachments are files in dir, looked at as they are at the
    // time of the call.
    auto fingerprint = [&](const Fields& fields, const std::function<void(MailMessage&)>& also) {
        MailMessage message(wxString::FromUTF8(fields.subject), wxString::FromUTF8(fields.text),
                            wxString::FromUTF8(fields.sender));
        for (const std::string& name : fields.attachments)
            message.AddAttachment(dir.Name(name));
        if (also)
            also(message);
        return MessageFingerprint(message);
    };
    const std::string base = fingerprint(Fields(), nullptr);
    EXPECT_EQ(base.size(), 64u);
    // Sixty-four lower-case hex digits: the form the journal's file name takes, and the one
    // RemoveOldJournals is expected to recognise below.
    EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos) << base;

    // Neither the recipients nor the stamp make another message.
    EXPECT_EQ(fingerprint(Fields(),
                          [](MailMessage& m) {
                              m.AddCheckedListRecipient("a@x.de");
                              m.AddRecipient("typed@x.de");
                              m.SetStamp(MessageStamp{"Mon, 4 Jan 2027 10:00:00 +0100", "<2@x>"});
                          }),
              base);

    const struct {
        const char* change;
        std::function<void(Fields&)> edit;
    } changes[] = {
        {"sender", [](Fields& f) { f.sender = "du@example.org"; }},
        {"subject", [](Fields& f) { f.subject = "Grüsse"; }},
        {"text", [](Fields& f) { f.text = "Hallo!"; }},
        // The same bytes in all, split otherwise between the fields.
        {"a byte from subject to text",
         [](Fields& f) {
             // Strung together, "Grüße" and "Hallo" give the same bytes as "Grüß" and "eHallo".
             // Only a fingerprint that also takes in where each field ends can tell the two
             // messages apart.
             f.subject = "Grüß";
             f.text = "eHallo";
         }},
        {"an attachment fewer", [](Fields& f) { f.attachments.pop_back(); }},
        {"the attachments in another order",
         [](Fields& f) {
             f.attachments = {"karte.png", "programm.pdf"};
         }},
        {"another file name, same size and time",
         [](Fields& f) {
             f.attachments = {"kopie.pdf", "karte.png"};
         }},
    };
    for (const auto& c : changes) {
        Fields fields;
        c.edit(fields);
        EXPECT_NE(fingerprint(fields, nullptr), base) << c.change;
    }

    // The same file changed: in size (its time put back), then in time alone.
    dir.File("programm.pdf", "%PDF-1.5 ");
    // Writing the file gave it the present time. With someTime put back, the size (9 bytes instead
    // of 8) differs but the time does not, so a difference in the fingerprint cannot come from the
    // time.
    SetModificationTime(dir.Path("programm.pdf"), someTime);
    const std::string resized = fingerprint(Fields(), nullptr);
    EXPECT_NE(resized, base) << "size";
    dir.File("programm.pdf", "%PDF-1.4");
    SetModificationTime(dir.Path("programm.pdf"), someTime);
    // With the old bytes and the old time the first fingerprint returns, so the next check, which
    // moves the time by one second, tests the time alone.
    EXPECT_EQ(fingerprint(Fields(), nullptr), base) << "as it was";
    SetModificationTime(dir.Path("programm.pdf"), someTime + 1);
    EXPECT_NE(fingerprint(Fields(), nullptr), base) << "modification time";
}

TEST(JournalHeaderOf, TakesTheMessageOnOneLineWithoutItsText) {
    ScratchDir dir;
    MailMessage message(wxString::FromUTF8("Grüße\tvom\nFest"), "Geheimer Text", "ich@example.org");
    // An escape character in the file name is expected back as one space, like the tab and the
    // line feed in the subject. The header keeps the name alone, without the folder it lies in.
    message.AddAttachment(
        dir.File("pro\x1b"
                 "gramm.pdf",
                 "x"));
    message.SetStamp(MessageStamp{"Sun, 3 Jan 2027 15:02:11 +0100", "<1.2@example.org>"});
    const JournalHeader header = JournalHeaderOf(message, someTime);
    EXPECT_EQ(header.fingerprint, MessageFingerprint(message));
    EXPECT_EQ(header.messageId, "<1.2@example.org>");
    EXPECT_EQ(header.sender, "ich@example.org");
    EXPECT_EQ(header.subject, "Grüße vom Fest");
    EXPECT_EQ(header.attachments, std::vector<std::string>{"pro gramm.pdf"});
    EXPECT_EQ(header.started, someTime);

    std::string problem;
    // The journal returned is not kept, so it closes at once; the header must already be in the
    // file by then.
    MailingJournal::Begin(dir.Path("j"), header, problem);
    const std::string bytes = ReadFile(dir.Path("j"));
    EXPECT_EQ(bytes.find("Geheim"), std::string::npos) << bytes;
    // A tab separates the field's name from its value and a line feed ends it. That is why control
    // characters in the value must have become spaces: a raw line feed in the subject would start
    // a new header line.
    EXPECT_NE(bytes.find("\nBetreff\tGrüße vom Fest\n"), std::string::npos) << bytes;
}

// --- reading ---------------------------------------------------------------

// A recipient's line says how it answered; a line of the transaction
// (schluss, versendet, unsicher, verloren) speaks for every recipient
// accepted since the transaction's last such line.
TEST(ReadJournal, TheLastLineThatNamesAnAddressOrItsTransactionSaysWhereItStands) {
    ScratchDir dir;
    const std::string lines =
        "angenommen\ta@x.de\n"
        "schluss\n"
        "versendet\n"
        "angenommen\tb@x.de\n"
        "schluss\n"
        "unsicher\n"
        "abgelehnt\tc@x.de\t550 5.1.1 <c@x.de>: unbekannt\n"
        "vorübergehend\td@x.de\t450 4.2.0 graue Liste\n"
        "angenommen\tD@X.de\n"
        "angenommen\te@x.de\n"
        "verloren\n"
        "angenommen\td@x.DE\n"
        "schluss\n"
        "versendet\n"
        "angenommen\tf@x.de\n"
        "schluss\n"
        "fortgesetzt\t2027-01-03T15:40:00+01:00\n"
        "vorübergehend\tg@x.de\t452 4.2.2 Postfach voll\n"
        "abgelehnt\tG@x.de\t550 gibt es nicht\n"
        "vorübergehend\th@x.de\t\n"
        "abgelehnt\ti@x.de\n"
        "angenommen\tj@x.de\n";
    dir.File("j", HeaderBytes() + lines);
    const JournalRead read = ReadJournal(dir.Path("j"));
    ASSERT_EQ(read.kind, JournalKind::Journal) << read.problem;
    EXPECT_TRUE(read.continued);
    EXPECT_EQ(read.damagedLines, 0u);
    // Ten addresses, a to j: the other spellings of d and g count as the same address, and the
    // time after "fortgesetzt" counts as none.
    EXPECT_EQ(read.entries.AddressCount(), 10u);

    const struct {
        const char* address;
        std::optional<Entry> entry;
        const char* reply;
        const char* why;
    } cases[] = {
        {"a@x.de", Entry::Delivered, "", "accepted, then its transaction confirmed"},
        {"A@X.DE", Entry::Delivered, "", "ASCII letters in any case"},
        {"b@x.de", Entry::Uncertain, "", "its transaction's dot went, no answer came"},
        {"c@x.de", Entry::RefusedForGood, "550 5.1.1 <c@x.de>: unbekannt", "with its reply"},
        {"d@x.de", Entry::Delivered, "", "for now, lost, then delivered, spelt otherwise"},
        {"e@x.de", Entry::Lost, "", "accepted in a transaction that was lost"},
        {"f@x.de", Entry::Uncertain, "", "the dot went, then the program ended"},
        {"g@X.de", Entry::RefusedForGood, "550 gibt es nicht", "for now, then for good"},
        {"h@x.de", Entry::RefusedForNow, "", "an empty reply"},
        {"i@x.de", Entry::RefusedForGood, "", "a refusal without its reply field"},
        {"j@x.de", Entry::Accepted, "", "accepted, its transaction's dot never went"},
        {"z@x.de", std::nullopt, "", "not named"},
        {"a@x.d", std::nullopt, "", "a named address cut short"},
        {"a@x.dex", std::nullopt, "", "a named address and more"},
        {"2027-01-03T15:40:00+01:00", std::nullopt, "", "the time of a continuation"},
    };
    for (const auto& c : cases) {
        // Starts with a text that no case expects, so a case with an empty reply passes only if
        // the lookup really delivered an empty one. For an address not named, the reply is not
        // compared.
        std::string reply = "unchanged";
        EXPECT_EQ(EntryFor(read, c.address, &reply), c.entry) << c.address << ": " << c.why;
        if (c.entry) {
            EXPECT_EQ(reply, c.reply) << c.address;
        }
    }
}

TEST(ReadJournal, LeavesOutLinesThatAreNoEntryAndReadsOn) {
    ScratchDir dir;
    const std::string lines = std::string("abgelehnt\ta@x.de\t550 nein\n") +
                              "abgelehnt\tb@x.\0\0\0\0\n"s +  // never reached the disk
                              "\0\0\0\0\0\0\0\0\n"s +
                              "gelesen\tc@x.de\n"
                              "angenommen\n"
                              "angenommen\t\n"
                              "angenommen\td@x.de\t250 ok\n"  // a reply where none belongs
                              "abgelehnt\te@x.de\t550 \x1b[2J\n"
                              "\n"
                              "versendet\tf@x.de\n"  // a transaction's line names nobody
                              "angenommen\tg@x.de\n"
                              "schluss\n"
                              "versendet\n";
    dir.File("j", HeaderBytes() + lines);
    const JournalRead read = ReadJournal(dir.Path("j"));
    ASSERT_EQ(read.kind, JournalKind::Journal) << read.problem;
    EXPECT_EQ(read.damagedLines, 9u);
    EXPECT_FALSE(read.continued);
    EXPECT_EQ(read.entries.AddressCount(), 2u);
    EXPECT_EQ(EntryFor(read, "a@x.de"), Entry::RefusedForGood);
    EXPECT_EQ(EntryFor(read, "g@x.de"), Entry::Delivered);
    for (const char* address : {"b@x.", "c@x.de", "d@x.de", "e@x.de", "f@x.de"})
        EXPECT_EQ(EntryFor(read, address), std::nullopt) << address;
}

// A journal of many addresses with a line each outgrows the table made for
// its lines.
TEST(ReadJournal, FindsEveryAddressOfAJournalOfManyAddresses) {
    ScratchDir dir;
    std::string lines;
    // 5000 addresses are first refused for now, each with its own number in the reply. Every
    // third, 1667 of them, is then accepted in upper case, and a single "schluss" and "versendet"
    // at the end must deliver all of these at once.
    constexpr int count = 5000;
    for (int i = 0; i < count; ++i)
        lines +=
            "vorübergehend\tr" + std::to_string(i) + "@x.de\t450 4.2.0 " + std::to_string(i) + "\n";
    for (int i = 0; i < count; i += 3)
        lines += "angenommen\tR" + std::to_string(i) + "@X.DE\n";
    lines += "schluss\nversendet\n";
    dir.File("j", HeaderBytes() + lines);
    const JournalRead read = ReadJournal(dir.Path("j"));
    ASSERT_EQ(read.kind, JournalKind::Journal) << read.problem;
    EXPECT_EQ(read.entries.AddressCount(), std::size_t(count));
    for (int i = 0; i < count; ++i) {
        const std::string address = "r" + std::to_string(i) + "@x.de";
        std::string reply;
        if (i % 3 == 0) {
            EXPECT_EQ(EntryFor(read, address), Entry::Delivered) << address;
        } else {
            EXPECT_EQ(EntryFor(read, address, &reply), Entry::RefusedForNow) << address;
            // The number in the reply shows that the lookup found this address's own line and not
            // that of another one in the table.
            EXPECT_EQ(reply, "450 4.2.0 " + std::to_string(i));
        }
    }
    // One past the last address: a full table must still answer "not named".
    EXPECT_EQ(EntryFor(read, "r5000@x.de"), std::nullopt);
}

// A journal cut anywhere, by a crash or a full disk, reads as the lines
// before the cut: a last line without its LF is not taken. Continued, the
// cut line goes and what follows is read as written.
TEST(ReadJournal, AJournalCutAtAnyByteReadsAsEverythingBeforeTheCut) {
    ScratchDir dir;
    const std::string path = dir.Path("whole");
    JournalHeader header = SomeHeader();
    // Tab, CR and LF each become one space, so the header is read back as "Einladung zum  Fest"
    // with two spaces before the last word.
    header.subject = "Einladung\tzum\r\nFest";
    const struct {
        Entry entry;
        const char* address;
        const char* reply;
    } steps[] = {
        {Entry::Accepted, "anna@example.org", ""},
        {Entry::Accepted, "BERND@example.org", ""},
        {Entry::RefusedForGood, "carla@example.org", "550 5.1.1 Unbekannt: für immer"},
        {Entry::FinalDot, "", ""},
        {Entry::Delivered, "", ""},
        {Entry::RefusedForNow, "dora@example.org", "450 4.2.0 Bitte später\r\nnoch einmal"},
        {Entry::Accepted, "emil@example.org", ""},
        {Entry::Accepted, "dora@example.org", ""},
        {Entry::Lost, "", ""},
        {Entry::Accepted, "emil@example.org", ""},
        {Entry::FinalDot, "", ""},
        {Entry::Uncertain, "", ""},
        {Entry::Accepted, "a@b.c", ""},
        {Entry::FinalDot, "", ""},
    };
    // ends[0] is the size of the header and ends[k] the size after k steps. Sync after each step
    // puts that step's line into the file before it is measured.
    std::vector<std::size_t> ends;  // the file's size after each step
    std::string problem;
    {
        auto journal = MailingJournal::Begin(path, header, problem);
        ASSERT_NE(journal, nullptr) << problem;
        ends.push_back(ReadFile(path).size());
        for (const auto& step : steps) {
            journal->Record(step.entry, step.address, step.reply);
            ASSERT_TRUE(journal->Sync()) << journal->Problem();
            ends.push_back(ReadFile(path).size());
        }
    }
    const std::string whole = ReadFile(path);
    // Closing the journal adds nothing, as every step was already synced. The last entry of ends
    // is therefore the whole file.
    ASSERT_EQ(whole.size(), ends.back());

    // Where each address stands after the first `done` steps: a step of the
    // transaction speaks for those accepted since its last one; after its
    // final dot they may have it.
    auto expected = [&](std::size_t done) {
        // A second, simple reckoning to hold ReadJournal against. After 4 steps anna and bernd are
        // uncertain, as their dot went; step 5 makes both delivered. So a final dot must leave
        // open as it is, or the outcome that follows would reach nobody. carla, refused, was never
        // in open and keeps her refusal.
        std::map<std::string, Entry> stands;
        std::vector<std::string> open;
        for (std::size_t i = 0; i < done; ++i) {
            if (DeliveryJournal::OfTransaction(steps[i].entry)) {
                for (const std::string& address : open)
                    stands[address] =
                        steps[i].entry == Entry::FinalDot ? Entry::Uncertain : steps[i].entry;
                if (steps[i].entry != Entry::FinalDot)
                    open.clear();
                continue;
            }
            std::string lower = steps[i].address;
            for (char& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            stands[lower] = steps[i].entry;
            if (steps[i].entry == Entry::Accepted)
                open.push_back(lower);
        }
        return stands;
    };
    // Holds every address the whole journal names. Asking for all of them after each cut also
    // shows that nobody turns up before their own line is complete.
    const auto everyone = expected(std::size(steps));
    const std::string cut = dir.Path("cut");
    // Runs from the empty file up to and including the whole one, so both ends are tested as well
    // as every cut inside a line or inside a multi-byte letter.
    for (std::size_t size = 0; size <= whole.size(); ++size) {
        SCOPED_TRACE("cut after " + std::to_string(size) + " bytes");
        dir.File("cut", whole.substr(0, size));
        const JournalRead read = ReadJournal(cut);
        if (size < ends[0]) {
            // Begin had not returned: no mailing began.
            ASSERT_EQ(read.kind, JournalKind::Empty) << read.problem;
            continue;
        }
        ASSERT_EQ(read.kind, JournalKind::Journal) << read.problem;
        EXPECT_EQ(read.header.fingerprint, header.fingerprint);
        EXPECT_EQ(read.header.messageId, header.messageId);
        EXPECT_EQ(read.header.sender, header.sender);
        EXPECT_EQ(read.header.subject, "Einladung zum  Fest");
        EXPECT_EQ(read.header.attachments, header.attachments);
        EXPECT_EQ(read.header.started, header.started);
        EXPECT_FALSE(read.continued);
        EXPECT_EQ(read.damagedLines, 0u);
        std::size_t done = 0;
        // Finds the last step whose line is complete. A cut exactly at ends[3] gives done = 3; one
        // byte less, where only the LF is missing, gives 2.
        while (done + 1 < ends.size() && ends[done + 1] <= size)
            ++done;
        const auto stands = expected(done);
        EXPECT_EQ(read.entries.AddressCount(), stands.size());
        for (const auto& named : everyone) {
            const std::string& address = named.first;
            const auto stood = stands.find(address);
            const std::optional<Entry> want =
                stood == stands.end() ? std::nullopt : std::optional<Entry>(stood->second);
            EXPECT_EQ(EntryFor(read, address), want) << address;
        }
        std::string reply;
        if (done >= 3) {
            EntryFor(read, "carla@example.org", &reply);
            EXPECT_EQ(reply, "550 5.1.1 Unbekannt: für immer");
        }
        // Right after step 6, dora's refusal is her latest line. The CR and LF in her reply were
        // written as two spaces; as they were, they would have split the entry into two lines.
        if (done == 6) {
            EntryFor(read, "dora@example.org", &reply);
            EXPECT_EQ(reply, "450 4.2.0 Bitte später  noch einmal");
        }

        // Going on from there: the cut line goes, the next ones are read.
        auto journal = MailingJournal::Continue(cut, someTime + 3600, problem);
        ASSERT_NE(journal, nullptr) << problem;
        // A transaction of its own after the continuation. It must speak for zoe alone: cut after
        // step 2, anna and bernd are accepted without an outcome, and the "versendet" written here
        // must not make them delivered. The loop at the end checks this against stands.
        journal->Record(Entry::Accepted, "zoe@example.org");
        journal->Record(Entry::FinalDot);
        journal->Record(Entry::Delivered);
        ASSERT_TRUE(journal->Sync()) << journal->Problem();
        journal.reset();
        // Continuing may take away the incomplete line but must not touch a byte of the complete
        // ones before it.
        EXPECT_EQ(ReadFile(cut).substr(0, ends[done]), whole.substr(0, ends[done]));
        const JournalRead continued = ReadJournal(cut);
        ASSERT_EQ(continued.kind, JournalKind::Journal) << continued.problem;
        EXPECT_TRUE(continued.continued);
        // Were the cut line still there, "fortgesetzt" would be joined to it and the result would
        // count as damaged.
        EXPECT_EQ(continued.damagedLines, 0u);
        EXPECT_EQ(continued.entries.AddressCount(), stands.size() + 1);
        EXPECT_EQ(EntryFor(continued, "zoe@example.org"), Entry::Delivered);
        for (const auto& [address, entry] : stands)
            EXPECT_EQ(EntryFor(continued, address), entry) << address;
    }
}

// What ReadJournal makes of what may stand at the path, and whether Begin
// may put a journal there: only over a journal, or what holds no mailing.
TEST(ReadJournal, TellsJournalsFromEverythingElseAndBeginReplacesOnlyThem) {
    ScratchDir dir;
    const std::string header = HeaderBytes(SomeHeader(std::string(64, 'b')));
    dir.File("elsewhere", header);
    // The name is also the file name in dir, and each make puts one thing at that path. A null
    // problem means that ReadJournal must leave its problem empty; otherwise the text must appear
    // in it together with the file's name.
    const struct {
        const char* name;
        std::function<void(const std::string& path)> make;
        JournalKind kind;
        const char* problem;  // in the problem, when it has one
    } cases[] = {
        {"missing", [](const std::string&) {}, JournalKind::Missing, nullptr},
        {"empty", [&](const std::string& p) { WriteBytes(p, ""); }, JournalKind::Empty, nullptr},
        {"the first bytes of a journal", [&](const std::string& p) { WriteBytes(p, "Zepo-Jour"); },
         JournalKind::Empty, nullptr},
        {"its first line without LF",
         [&](const std::string& p) { WriteBytes(p, "Zepo-Journal 1"); }, JournalKind::Empty,
         nullptr},
        {"bytes that never reached the disk",
         [&](const std::string& p) { WriteBytes(p, std::string(300, '\0')); }, JournalKind::Empty,
         nullptr},
        {"a header whose last lines never reached the disk",
         [&](const std::string& p) {
             // The first line is whole, then NUL bytes stand in place of the rest. The file counts
             // as empty, not as foreign, so a mailing whose header was never fully stored does not
             // block the next one.
             WriteBytes(p, header.substr(0, 60) + std::string(40, '\0') + "\n");
         },
         JournalKind::Empty, nullptr},
        {"a journal of another message",
         [&](const std::string& p) { WriteBytes(p, header + "abgelehnt\ta@x.de\n"); },
         JournalKind::Journal, nullptr},
        {"another version", [&](const std::string& p) { WriteBytes(p, "Zepo-Journal 2\nneu\n"); },
         JournalKind::OtherFormat, "ist ein Journal eines anderen Formats (Zepo-Journal 2)"},
        {"a letter", [&](const std::string& p) { WriteBytes(p, "Liebe Anna,\nwie geht es?\n"); },
         JournalKind::NotJournal, "ist kein Journal von Zepo"},
        {"a short text", [&](const std::string& p) { WriteBytes(p, "Hallo"); },
         JournalKind::NotJournal, "ist kein Journal von Zepo"},
        {"a header out of order",
         [&](const std::string& p) { WriteBytes(p, "Zepo-Journal 1\nBetreff\tx\n"); },
         JournalKind::NotJournal, "ist kein Journal von Zepo"},
        {"a header with a time that is none",
         [&](const std::string& p) {
             // Keeps the real header up to its "Beginn" line and puts a word there instead of a
             // time. All its lines are complete, so this is no cut journal, and Begin must leave
             // it alone.
             WriteBytes(p, header.substr(0, header.find("Beginn")) + "Beginn\tgestern\n");
         },
         JournalKind::NotJournal, "ist kein Journal von Zepo"},
        {"a folder", [](const std::string& p) { mkdir(p.c_str(), 0700); }, JournalKind::Unreadable,
         "lässt sich nicht lesen: es ist keine gewöhnliche Datei"},
        {"a FIFO", [](const std::string& p) { mkfifo(p.c_str(), 0600); }, JournalKind::Unreadable,
         "lässt sich nicht lesen: es ist keine gewöhnliche Datei"},
        {"a symbolic link to a journal",
         [&](const std::string& p) { symlink(dir.Path("elsewhere").c_str(), p.c_str()); },
         JournalKind::Unreadable, "symbolische Verknüpfung"},
    };
    std::string problem;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.Path(c.name);
        c.make(path);
        const JournalRead read = ReadJournal(path);
        EXPECT_EQ(read.kind, c.kind);
        if (c.problem) {
            EXPECT_NE(read.problem.find(c.problem), std::string::npos) << read.problem;
            EXPECT_NE(read.problem.find(c.name), std::string::npos) << read.problem;
        } else {
            EXPECT_EQ(read.problem, "");
        }
        if (c.kind == JournalKind::Journal) {
            EXPECT_EQ(read.header.fingerprint, std::string(64, 'b'));
        }

        // Taken before Begin, to be compared afterwards: a refusal must leave bytes, link or file
        // type as they were.
        const std::string before = WhatIsAt(path);
        const bool replaces = c.kind == JournalKind::Missing || c.kind == JournalKind::Empty ||
                              c.kind == JournalKind::Journal;
        problem.clear();
        // The comparison drops the journal at once, so the file is closed and no longer held when
        // it is read below.
        const bool begun = MailingJournal::Begin(path, SomeHeader(), problem) != nullptr;
        EXPECT_EQ(begun, replaces) << problem;
        if (replaces) {
            // Exactly the new header: nothing of a longer old file may remain behind it. For the
            // case with fingerprint b this also shows that the journal of another message gives
            // way.
            EXPECT_EQ(ReadFile(path), HeaderBytes());
        } else {
            EXPECT_NE(problem, "");
            EXPECT_EQ(WhatIsAt(path), before);
        }
    }
    EXPECT_EQ(ReadFile(dir.Path("elsewhere")), header) << "the link was not followed";
}

TEST(ReadJournal, AFileThatCannotBeReadSaysWhy) {
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads every file";
    ScratchDir dir;
    dir.File("j", HeaderBytes());
    // The owner may write but not read. For root the permission would not count and the file would
    // be read after all, hence the skip above.
    ASSERT_EQ(chmod(dir.Path("j").c_str(), 0200), 0);
    const JournalRead read = ReadJournal(dir.Path("j"));
    EXPECT_EQ(read.kind, JournalKind::Unreadable);
    EXPECT_NE(read.problem.find("lässt sich nicht lesen: keine Berechtigung"), std::string::npos)
        << read.problem;
}

// --- the split ---------------------------------------------------------------

TEST(SplitByJournal, SendsToTheRestInEnvelopeOrderAndCountsWhatItLeavesOut) {
    ScratchDir dir;
    dir.File("j", HeaderBytes() +
                      "angenommen\ta@x.de\n"
                      "angenommen\tweg@x.de\n"  // removed from the lists since
                      "schluss\n"
                      "versendet\n"
                      "angenommen\tb@x.de\n"
                      "schluss\n"  // and no word of its outcome
                      "abgelehnt\tc@x.de\t550 unbekannt\n"
                      "vorübergehend\td@x.de\t450 später\n"
                      "angenommen\te@x.de\n"
                      "verloren\n"
                      "angenommen\tf@x.de\n"
                      "schluss\n"
                      "unsicher\n"
                      "abgelehnt\tauch-weg@x.de\n"  // so was this one
                      "angenommen\tnoch-weg@x.de\n"
                      "angenommen\th@x.de\n");  // its dot never went
    const JournalRead read = ReadJournal(dir.Path("j"));
    ASSERT_EQ(read.kind, JournalKind::Journal);

    const std::vector<std::string> addresses = {"neu@x.de", "A@x.de", "B@x.de", "c@x.de", "d@x.de",
                                                "e@x.de",   "f@x.de", "g@x.de", "h@x.de"};
    // The views point into addresses, and those in the split point there too, so addresses must
    // outlive both.
    const std::vector<std::string_view> envelope(addresses.begin(), addresses.end());
    const JournalSplit split = SplitByJournal(envelope, read);
    // Added since, refused for now, lost, never answered, accepted without
    // the dot.
    EXPECT_EQ(split.rest,
              (std::vector<std::string_view>{"neu@x.de", "d@x.de", "e@x.de", "g@x.de", "h@x.de"}));
    EXPECT_EQ(split.delivered, 1u);
    EXPECT_EQ(split.refusedForGood, 1u);
    EXPECT_EQ(split.mayHaveIt, (std::vector<std::string_view>{"B@x.de", "f@x.de"}));
    EXPECT_EQ(split.LeftOut(), 4u);
    // As the envelope spells them: views into it.
    EXPECT_EQ(split.mayHaveIt[0].data(), addresses[2].data());
    EXPECT_EQ(split.rest[0].data(), addresses[0].data());

    // Without a journal everyone is the rest.
    for (const JournalKind kind : {JournalKind::Missing, JournalKind::Empty}) {
        JournalRead none;
        none.kind = kind;
        const JournalSplit all = SplitByJournal(envelope, none);
        EXPECT_EQ(all.rest, envelope);
        EXPECT_EQ(all.LeftOut(), 0u);
    }
}

// --- writing ---------------------------------------------------------------

TEST(MailingJournal, WritesAFileOfItsOwnThatOnlyItsOwnerMayRead) {
    ScratchDir dir;
    // With umask 0 nothing is masked away, so 0600 must come from the journal itself. With 0277 a
    // file created as 0600 would end up as 0400, so its mode must be right whatever the umask
    // says.
    const mode_t umaskBefore = umask(0);
    EXPECT_NE(BeginAt(dir.Path("new")), nullptr);
    umask(0277);  // would take away the owner's writing too
    EXPECT_NE(BeginAt(dir.Path("new2")), nullptr);
    // Put back before the checks, since the umask holds for every file the process creates from
    // here on.
    umask(umaskBefore);
    EXPECT_EQ(ModeOf(dir.Path("new")), 0600u);
    EXPECT_EQ(ModeOf(dir.Path("new2")), 0600u);

    // An empty file another program made readable for all.
    dir.File("old", "");
    // The mode given when opening counts only for a file that is created by it; one that already
    // exists keeps its 0644 unless the mode is changed explicitly.
    ASSERT_EQ(chmod(dir.Path("old").c_str(), 0644), 0);
    EXPECT_NE(BeginAt(dir.Path("old")), nullptr);
    EXPECT_EQ(ModeOf(dir.Path("old")), 0600u);
}

TEST(MailingJournal, BeginStartsAfreshAndContinueGoesOnAtTheEnd) {
    ScratchDir dir;
    const std::string path = dir.Path("j");
    std::string problem;
    {
        auto journal = BeginAt(path);
        ASSERT_NE(journal, nullptr);
        EXPECT_EQ(ReadFile(path), HeaderBytes()) << "the header is there before any Sync";
        journal->Record(Entry::Accepted, "a@x.de");
        // Tab, escape, CR and LF each become one space, so the line ends in two of them. The
        // address given with the final dot below is not written, as such a line names nobody.
        journal->Record(Entry::RefusedForNow, "b@x.de", "450 4.2.0\tgraue\x1bListe\r\n");
        journal->Record(Entry::FinalDot, "ignored@x.de");
        EXPECT_EQ(ReadFile(path), HeaderBytes()) << "entries wait for Sync";
        ASSERT_TRUE(journal->Sync());
        EXPECT_EQ(ReadFile(path), HeaderBytes() +
                                      "angenommen\ta@x.de\nvorübergehend\tb@x.de\t450 4.2.0 "
                                      "graue Liste  \nschluss\n");
        // No Sync follows: the journal's destructor has to write this line.
        journal->Record(Entry::Uncertain);
    }
    EXPECT_EQ(ReadFile(path).substr(ReadFile(path).size() - 9), "unsicher\n")
        << "the end writes what is left";

    // The continuation line gives the time in the local zone. The text compared stops at the
    // seconds, so the zone's offset behind it is left open and the test holds in any zone.
    std::tm local{};
    const std::time_t later = someTime + 7200;
    localtime_r(&later, &local);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &local);
    {
        auto journal = MailingJournal::Continue(path, later, problem);
        ASSERT_NE(journal, nullptr) << problem;
        journal->Record(Entry::Accepted, "b@x.de");
    }
    const std::string continued = ReadFile(path);
    EXPECT_NE(continued.find("\nunsicher\nfortgesetzt\t" + std::string(when)), std::string::npos)
        << continued;
    EXPECT_EQ(continued.substr(continued.size() - 18), "angenommen\tb@x.de\n");

    // Begin again: a new mailing of the message, the old lines gone.
    JournalHeader second = SomeHeader(std::string(64, 'c'));
    second.attachments.clear();
    ASSERT_NE(MailingJournal::Begin(path, second, problem), nullptr) << problem;
    const JournalRead read = ReadJournal(path);
    EXPECT_EQ(read.header.fingerprint, second.fingerprint);
    EXPECT_TRUE(read.header.attachments.empty());
    EXPECT_EQ(read.entries.AddressCount(), 0u);
    EXPECT_FALSE(read.continued);

    // Continue needs a journal with its header.
    dir.File("empty", "");
    // Nothing is complete enough to go on from in an empty file, so Continue fails where Begin
    // would start a journal. Each failure must name its own reason, and the letter must keep its
    // bytes.
    EXPECT_EQ(MailingJournal::Continue(dir.Path("empty"), later, problem), nullptr);
    EXPECT_NE(problem.find("enthält keinen Versand"), std::string::npos) << problem;
    EXPECT_EQ(MailingJournal::Continue(dir.Path("missing"), later, problem), nullptr);
    EXPECT_NE(problem.find("lässt sich nicht öffnen: nicht vorhanden"), std::string::npos)
        << problem;
    dir.File("letter", "Liebe Anna,\n");
    EXPECT_EQ(MailingJournal::Continue(dir.Path("letter"), later, problem), nullptr);
    EXPECT_NE(problem.find("ist kein Journal von Zepo"), std::string::npos) << problem;
    EXPECT_EQ(ReadFile(dir.Path("letter")), "Liebe Anna,\n");
}

TEST(MailingJournal, KeepsTheStartTimeInAnyZone) {
    ScratchDir dir;
    for (const char* zone :
         {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "NST+3:30", "Pacific/Kiritimati"}) {
        // The second moment lies 180 days later, in July, when the Central European zone has
        // summer time. The offset must thus belong to the moment written, not to the present one.
        // "NST+3:30" is west of Greenwich in POSIX notation and tests an offset of half an hour.
        for (const std::time_t when : {someTime, someTime + 180 * 24 * 3600}) {
            JournalRead read;
            WithEnvironment("TZ", zone, [&] {
                // localtime_r need not notice a changed TZ by itself, so tzset is called after the
                // change and once more after WithEnvironment has restored the variable.
                tzset();
                JournalHeader header = SomeHeader();
                header.started = when;
                std::string problem;
                MailingJournal::Begin(dir.Path("j"), header, problem);
                read = ReadJournal(dir.Path("j"));
            });
            tzset();
            ASSERT_EQ(read.kind, JournalKind::Journal) << zone << ReadFile(dir.Path("j"));
            EXPECT_EQ(read.header.started, when) << zone << ReadFile(dir.Path("j"));
        }
    }
}

// A second mailing of the same message at the same time would send the
// same rest again.
TEST(MailingJournal, OneMailingAtATimeUsesAJournal) {
    ScratchDir dir;
    const std::string path = dir.Path("j");
    auto first = BeginAt(path);
    ASSERT_NE(first, nullptr);
    std::string problem;
    // Synced so that there is an entry to lose: the Begin refused below must not have emptied the
    // file before it noticed the other writer.
    first->Record(Entry::RefusedForGood, "a@x.de", "550 nein");
    ASSERT_TRUE(first->Sync());
    // Both journals are in the same process, so the lock has to belong to the open file. A POSIX
    // record lock belongs to the process and would let the second one in.
    EXPECT_EQ(MailingJournal::Begin(path, SomeHeader(), problem), nullptr);
    EXPECT_NE(problem.find("wird gerade von einem anderen Versand geschrieben"), std::string::npos)
        << problem;
    EXPECT_EQ(MailingJournal::Continue(path, someTime, problem), nullptr);
    EXPECT_NE(problem.find("wird gerade von einem anderen Versand geschrieben"), std::string::npos)
        << problem;
    EXPECT_EQ(EntryFor(ReadJournal(path), "a@x.de"), Entry::RefusedForGood) << "reading goes on";
    // The end of the journal releases the file, and the same path can then be continued.
    first.reset();
    EXPECT_NE(MailingJournal::Continue(path, someTime, problem), nullptr) << problem;
}

TEST(MailingJournal, WritesWithoutSyncOnceMuchWaits) {
    ScratchDir dir;
    const std::string path = dir.Path("j");
    auto journal = BeginAt(path);
    ASSERT_NE(journal, nullptr);
    const std::size_t header = ReadFile(path).size();
    std::size_t recorded = 0;
    int lines = 0;
    // Records until the file grows by itself. A line here is 12 bytes plus the address, so the
    // first takes 35 bytes. The bound of 70000 ends the test if nothing is ever written.
    while (ReadFile(path).size() == header) {
        const std::string address = "empfaenger" + std::to_string(lines++) + "@example.org";
        journal->Record(Entry::Accepted, address);
        recorded += std::string("angenommen\t\n").size() + address.size();
        ASSERT_LT(recorded, 70000u) << "nothing written";
    }
    EXPECT_GT(recorded, 64u * 1024);
    // Once the limit is passed, everything that waited goes out together, including the line that
    // passed it.
    EXPECT_EQ(ReadFile(path).size(), header + recorded);
}

TEST(MailingJournal, AWriteThatFailsFailsEverySyncAfterIt) {
    ScratchDir dir;
    const std::string path = dir.Path("j");
    auto journal = BeginAt(path);
    ASSERT_NE(journal, nullptr);
    journal->Record(Entry::Accepted, "a@x.de");
    ASSERT_TRUE(journal->Sync());
    const std::size_t size = ReadFile(path).size();

    // A file that may grow by 10 bytes more: the next line does not fit.
    struct rlimit before;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    // By default SIGXFSZ ends the process when a write goes past the limit. Ignored, it lets the
    // write fail with an error that the journal can report.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    // Only the soft limit is lowered, which an ordinary user may raise again. The next line has 26
    // bytes, of which 10 fit: "abgelehnt" and its tab.
    small.rlim_cur = size + 10;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    journal->Record(Entry::RefusedForGood, "a@x.de", "550 nein");
    const bool synced = journal->Sync();
    // Restored before any check, because a failed one prints its message and the limit would apply
    // to that output if it goes to a file.
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(synced);
    EXPECT_NE(journal->Problem().find("lässt sich nicht schreiben: die Datei wird zu groß"),
              std::string::npos)
        << journal->Problem();
    journal->Record(Entry::Accepted, "b@x.de");
    // The limit is gone and a write could succeed, but the file ends in half a line. A new one
    // would be joined to it, so the failure stays for the rest of the journal's life.
    EXPECT_FALSE(journal->Sync()) << "no second try";
    journal.reset();
    // The part of the line that went is no entry.
    EXPECT_EQ(EntryFor(ReadJournal(path), "a@x.de"), Entry::Accepted);
    EXPECT_EQ(EntryFor(ReadJournal(path), "b@x.de"), std::nullopt);
}

TEST(MailingJournal, AnAddressThatWouldBreakItsLineFailsTheJournal) {
    ScratchDir dir;
    // A reply has its control characters replaced by spaces, but an address altered that way would
    // name somebody else, so here the journal fails instead.
    for (const char* address : {"a\t@x.de", "a@x.de\n", "a@x\r.de", ""}) {
        auto journal = BeginAt(dir.Path("j"));
        ASSERT_NE(journal, nullptr);
        journal->Record(Entry::Accepted, "gut@x.de");
        journal->Record(Entry::Accepted, address);
        EXPECT_FALSE(journal->Sync()) << address;
        EXPECT_NE(journal->Problem().find("sie ist leer oder enthält ein Steuerzeichen"),
                  std::string::npos)
            << journal->Problem();
        journal.reset();
        EXPECT_EQ(ReadFile(dir.Path("j")), HeaderBytes()) << "nothing after the failure";
    }
}

// --- the folder --------------------------------------------------------------

TEST(JournalFolder, IsTheStateFolderOfXdgOrElseOfHome) {
    // An empty or relative XDG_STATE_HOME counts like an unset one and HOME is taken. If HOME is
    // of no use either, the result is empty. A slash at the end of either value does not give a
    // double one.
    const struct {
        const char* state;
        const char* home;
        const char* folder;
    } cases[] = {
        {"/var/state", "/home/anna", "/var/state/zepo"},
        {"/var/state/", "/home/anna", "/var/state/zepo"},
        {"state", "/home/anna", "/home/anna/.local/state/zepo"},  // relative: not taken
        {"", "/home/anna", "/home/anna/.local/state/zepo"},
        {nullptr, "/home/anna/", "/home/anna/.local/state/zepo"},
        {nullptr, "anna", ""},
        {nullptr, nullptr, ""},
        {"/var/state", nullptr, "/var/state/zepo"},
    };
    for (const auto& c : cases) {
        // The calls are nested so that both variables are set while JournalFolder runs; each call
        // restores its own on the way out.
        WithEnvironment("XDG_STATE_HOME", c.state, [&] {
            WithEnvironment("HOME", c.home, [&] {
                EXPECT_EQ(JournalFolder(), c.folder)
                    << (c.state ? c.state : "unset") << ", " << (c.home ? c.home : "unset");
            });
        });
    }
    EXPECT_EQ(JournalPath("/s/zepo", std::string(64, 'f')),
              "/s/zepo/" + std::string(64, 'f') + ".journal");
}

TEST(MakeJournalFolder, MakesWhatIsMissingForItsOwnerAlone) {
    ScratchDir dir;
    // A usual umask, under which folders made with default permissions would get 0755. The 0700
    // expected for all four levels therefore shows that each is made for the owner alone, not just
    // the last.
    const mode_t umaskBefore = umask(022);
    std::string problem;
    const std::string folder = dir.Path("home/.local/state/zepo");
    EXPECT_TRUE(MakeJournalFolder(folder, problem)) << problem;
    EXPECT_TRUE(MakeJournalFolder(folder, problem)) << "once there, it is taken: " << problem;
    umask(umaskBefore);
    for (const char* part : {"home", "home/.local", "home/.local/state", "home/.local/state/zepo"})
        EXPECT_EQ(ModeOf(dir.Path(part)), 0700u) << part;

    dir.File("datei", "");
    EXPECT_FALSE(MakeJournalFolder(dir.Path("datei"), problem));
    EXPECT_NE(problem.find("dort steht schon etwas anderes"), std::string::npos) << problem;
    EXPECT_FALSE(MakeJournalFolder(dir.Path("datei/zepo"), problem));
    EXPECT_NE(problem.find("kein Ordner"), std::string::npos) << problem;
    // An empty folder is what JournalFolder gives when neither variable is usable, so the message
    // has to point to HOME.
    EXPECT_FALSE(MakeJournalFolder("", problem));
    EXPECT_NE(problem.find("HOME"), std::string::npos) << problem;
}

TEST(RemoveOldJournals, RemovesOnlyItsOwnJournalsOnceTheyAreOld) {
    ScratchDir dir;
    ScratchDir other;
    const std::string journal = HeaderBytes() + "abgelehnt\ta@x.de\t550 nein\n";
    const std::time_t now = someTime;
    // 91 days is old enough and the 89 days of case c are not, so the age limit lies between the
    // two.
    const std::time_t old = now - 91 * 24 * 3600;
    auto name = [](char c) { return std::string(64, c) + ".journal"; };
    // Apart from c, every case is old, so what is kept is kept for what it is: other contents, a
    // link, a folder, or a name that is not 64 lower-case hex digits and ".journal" to the very
    // end.
    const struct {
        std::string name;
        std::function<void(const std::string& path)> make;
        std::time_t changed;
        bool removed;
    } cases[] = {
        {name('a'), [&](const std::string& p) { WriteBytes(p, journal); }, old, true},
        {name('b'), [&](const std::string& p) { WriteBytes(p, ""); }, old, true},  // Begin cut
        {name('c'), [&](const std::string& p) { WriteBytes(p, journal); }, now - 89 * 24 * 3600,
         false},
        {name('d'), [&](const std::string& p) { WriteBytes(p, "Liebe Anna,\n"); }, old, false},
        {name('e'),
         [&](const std::string& p) {
             // The target is itself an old journal with proper contents, in another folder.
             // Neither the link nor the file behind it may go.
             other.File("target.journal", journal);
             SetModificationTime(other.Path("target.journal"), old);
             symlink(other.Path("target.journal").c_str(), p.c_str());
         },
         old, false},
        {name('f'), [](const std::string& p) { mkdir(p.c_str(), 0700); }, old, false},
        {"notizen.txt", [&](const std::string& p) { WriteBytes(p, journal); }, old, false},
        {std::string(64, 'A') + ".journal", [&](const std::string& p) { WriteBytes(p, journal); },
         old, false},
        {name('0') + "~", [&](const std::string& p) { WriteBytes(p, journal); }, old, false},
    };
    for (const auto& c : cases) {
        const std::string path = dir.Path(c.name);
        c.make(path);
        // Has to come after make, as creating or writing the file sets the present time.
        SetModificationTime(path, c.changed);
    }
    // One in use by a mailing that has waited all this time.
    const std::string busy = dir.Path(name('9'));
    dir.File(name('9'), journal);
    SetModificationTime(busy, old);
    const int held = open(busy.c_str(), O_RDONLY | O_CLOEXEC);
    // Stands in for the running mailing. flock belongs to the open file, so it keeps out other
    // descriptors of this same process too, and an open for reading is enough to take it.
    ASSERT_EQ(flock(held, LOCK_EX), 0);

    // Two: the old journal a and the empty file b. The lock must still be held during the call, so
    // held is closed only afterwards.
    EXPECT_EQ(RemoveOldJournals(dir.Path(""), now), 2u);
    close(held);
    for (const auto& c : cases) {
        struct stat status;
        // lstat, so that for case e the link itself is looked for and not its target.
        EXPECT_EQ(lstat(dir.Path(c.name).c_str(), &status) != 0, c.removed) << c.name;
    }
    EXPECT_EQ(access(busy.c_str(), F_OK), 0);
    EXPECT_EQ(ReadFile(other.Path("target.journal")), journal);
    // A folder that does not exist holds nothing to remove and gives 0.
    EXPECT_EQ(RemoveOldJournals(dir.Path("missing"), now), 0u);
}

}  // namespace
