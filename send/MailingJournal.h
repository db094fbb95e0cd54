// The journal of a mailing: one plain-text file per message, in which the
// SMTP client records each recipient's answer as it comes (DeliveryJournal),
// so that a mailing that stopped, for whatever reason, can go on to exactly
// the rest.
//
//   const std::string folder = JournalFolder();  // ~/.local/state/zepo
//   MakeJournalFolder(folder, problem);
//   const JournalHeader header = JournalHeaderOf(message, std::time(nullptr));
//   const std::string path = JournalPath(folder, header.fingerprint);
//   const JournalRead earlier = ReadJournal(path);
//   if (earlier.kind == JournalKind::Journal && earlier.header.fingerprint == header.fingerprint) {
//       const JournalSplit split = SplitByJournal(envelope.recipients, earlier);
//       journal = MailingJournal::Continue(path, std::time(nullptr), problem);  // to split.rest
//   } else {
//       journal = MailingJournal::Begin(path, header, problem);  // to everyone
//   }
//
// The file is a header, then one line per entry, its fields separated by a
// TAB (shown as →):
//
//   Zepo-Journal 1
//   Fingerabdruck→<MessageFingerprint, 64 hex digits>
//   Message-ID→<20270103140211.4711.1a2b@example.org>
//   Absender→ich@example.org
//   Betreff→Einladung zum Sommerfest
//   Anhang→programm.pdf                      (one line per attachment)
//   Beginn→2027-01-03T14:02:11+01:00
//   angenommen→a@example.org                 Accepted
//   abgelehnt→b@example.org→550 5.1.1 …      RefusedForGood, with the reply
//   vorübergehend→c@example.org→450 4.2.0 …  RefusedForNow, with the reply
//   angenommen→d@example.org                 Accepted
//   schluss                                  FinalDot: a and d may have it from here
//   versendet                                Delivered: a and d have it
//   angenommen→e@example.org                 Accepted, in the next transaction
//   verloren                                 Lost: e does not have it
//   fortgesetzt→2027-01-03T15:40:00+01:00    a later mailing went on here
//
// A line of the transaction (schluss, versendet, unsicher, verloren) is about
// every "angenommen" since the transaction's last such line before it, or
// since the header or "fortgesetzt": one line for a transaction of a million.
//
// It holds addresses and server replies, never the message text. The last
// line that names an address, or the transaction it was accepted in, says
// where it stands; a last line without its LF (a cut) is not taken. Accepted
// in a transaction without its "schluss" line, a recipient does not have the
// message; after "schluss" without "versendet" or "verloren", it may.
//
// Threads: a MailingJournal is used on one thread (the client's: the event
// loop's); everything else here is a plain function of its arguments and
// the file system, for any thread (ReadJournal and SplitByJournal of a
// million lines take about 0.1 s: off the event loop, with the lists).
#pragma once

#include "DeliveryJournal.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class MailMessage;
struct JournalRead;
struct JournalSplit;

// Hex SHA-256 of what makes a message the same message: sender, subject,
// text, and each attachment's file name (without its folder), size and
// modification time, in order. Not the server, not the recipients, not Date or Message-ID.
std::string MessageFingerprint(const MailMessage& message);

// What a journal says of its mailing, in its first lines. Text fields are
// bytes on one line: control characters (tab too) became blanks.
struct JournalHeader {
    std::string fingerprint;               // MessageFingerprint
    std::string messageId;                 // with its angle brackets
    std::string sender;                    // as in MAIL FROM
    std::string subject;                   // UTF-8
    std::vector<std::string> attachments;  // file names without folder, UTF-8
    std::time_t started = 0;               // when the first mailing began
};

// The header of message's journal: its fingerprint, its Message-ID (so its
// stamp must be fixed before: MailMessage::SetStamp), started as given.
JournalHeader JournalHeaderOf(const MailMessage& message, std::time_t started);

// Where each address stands in a journal: the last entry that names it,
// letter case of ASCII letters ignored as the envelope ignores it. Holds
// the file's bytes and one open-addressing table of 8-byte slots, at most
// half full and as many as the file has lines when most addresses have two:
// no heap block per address.
class JournalEntries {
public:
    using Entry = DeliveryJournal::Entry;

    // The last entry that names address; false when none does. reply, when
    // given, gets the server's reply of a refusal (else empty); it points
    // into this object.
    bool Find(std::string_view address, Entry& entry, std::string_view* reply = nullptr) const;
    // Different addresses named.
    std::size_t AddressCount() const { return count; }

private:
    friend class JournalReader;
    friend JournalSplit SplitByJournal(const std::vector<std::string_view>& envelope,
                                       const JournalRead& journal);

    static constexpr std::uint64_t tagMask = ~std::uint64_t(0) << 35;

    // The slot of address, or the empty one where it would go.
    std::uint64_t* Slot(std::string_view address, std::uint64_t hash);
    const std::uint64_t* Slot(std::string_view address, std::uint64_t hash) const;
    void Prefetch(std::uint64_t hash) const;
    // Twice the slots.
    void Grow();
    // The entry at offset at, naming address, is the last one so far.
    void Note(Entry entry, std::size_t at, std::string_view address, std::uint64_t hash);
    // The slot of address; nullptr when the journal does not name it.
    const std::uint64_t* Found(std::string_view address, std::uint64_t hash) const;
    static Entry EntryOf(std::uint64_t slot);

    std::string bytes;  // the file up to its last LF
    // 0 when empty; else the offset of the address in bytes (never 0: the
    // entry's word comes first) in the low 32 bits, the Entry in the next 3,
    // and in the 29 above, hash bits that the place in the table does not
    // use: most misses end there without a look at the bytes.
    std::vector<std::uint64_t> table;
    std::size_t mask = 0;
    std::size_t count = 0;
};

enum class JournalKind {
    Missing,      // nothing at the path
    Empty,        // empty, or cut within its header: holds no mailing, may be started anew
    Journal,      // a journal: header, continued, entries
    NotJournal,   // something else: never to be overwritten
    OtherFormat,  // a journal of another format (another version of Zepo): the same
    Unreadable,   // problem says why
};

struct JournalRead {
    JournalKind kind = JournalKind::Missing;
    // NotJournal, OtherFormat, Unreadable: why, German, UTF-8, a sentence
    // without its full stop.
    std::string problem;
    JournalHeader header;          // Journal: as Begin wrote it
    bool continued = false;        // Journal: a later mailing went on in it
    std::size_t damagedLines = 0;  // Journal: lines that are no entry, left out
    JournalEntries entries;        // Journal
};

// Reads the journal at path, never following a symbolic link there. A
// journal of 4 GiB or more is Unreadable.
JournalRead ReadJournal(const std::string& path);

// The mailing about to start, split by what an earlier one of the same
// message left in its journal. The views point into envelope.
struct JournalSplit {
    // To send to, in envelope order: those the journal does not name (also
    // those added to the lists since), those refused for now, and those
    // accepted in a transaction lost before its final dot.
    std::vector<std::string_view> rest;
    // Left out: the server confirmed the message, refused it for good, or
    // the final dot went without an answer (accepted, or uncertain).
    std::size_t delivered = 0;
    std::size_t refusedForGood = 0;
    std::vector<std::string_view> mayHaveIt;  // in envelope order

    std::size_t LeftOut() const { return delivered + refusedForGood + mayHaveIt.size(); }
};

// envelope: the recipients in RCPT TO order, each once. Addresses that the
// journal names and the envelope no longer holds count nowhere. A journal
// that is no Journal leaves everyone in the rest.
JournalSplit SplitByJournal(const std::vector<std::string_view>& envelope,
                            const JournalRead& journal);

// The journal file of a mailing, as DeliveryJournal. Entries are kept in
// memory and written and synced (fdatasync) by Sync; written, not synced,
// once more than 64 KiB wait. The file is opened with O_APPEND and never
// through a symbolic link, and held locked (flock) while this object lives:
// a second mailing of the same message at the same time cannot use it.
class MailingJournal : public DeliveryJournal {
public:
    // Starts a new journal at path, replacing what is there if that is a
    // journal or empty, never anything else; created 0600. The header is
    // on disk when this returns. nullptr: problem says why (German, UTF-8,
    // without full stop).
    static std::unique_ptr<MailingJournal> Begin(const std::string& path,
                                                 const JournalHeader& header, std::string& problem);
    // Goes on in the journal at path: a line that was cut is taken away, and
    // a line "fortgesetzt" with now is on disk when this returns.
    static std::unique_ptr<MailingJournal> Continue(const std::string& path, std::time_t now,
                                                    std::string& problem);

    // Writes and syncs what is left.
    ~MailingJournal() override;
    MailingJournal(const MailingJournal&) = delete;
    MailingJournal& operator=(const MailingJournal&) = delete;

    // recipient must hold no control character (no envelope address does):
    // one that does fails the journal. reply: control characters become
    // blanks. An entry of the transaction takes neither.
    void Record(Entry entry, std::string_view recipient = {}, std::string_view reply = {}) override;
    bool Sync() override;
    std::string Problem() const override { return problem; }

    const std::string& Path() const { return path; }

private:
    MailingJournal(std::string path, int fd);

    // Hands what is kept to the file; false, and problem set, when it fails.
    bool Write();
    void Fail(const std::string& what, int error);

    const std::string path;
    const int fd;
    std::string kept;       // recorded, not yet written
    bool unsynced = false;  // written since the last fdatasync
    // Written since the kernel was last asked to start writing back: a
    // transaction of millions writes hundreds of megabytes before its
    // "schluss", whose sync should not find them all still waiting.
    std::size_t unkicked = 0;
    std::string problem;  // set once: nothing is written after
};

// Journals older than this (by their last change) are removed.
constexpr int journalDays = 90;

// The folder of the journals: $XDG_STATE_HOME/zepo when XDG_STATE_HOME is an
// absolute path, else $HOME/.local/state/zepo; empty when HOME is no
// absolute path either.
std::string JournalFolder();

// Makes folder and those of its parents that are missing, each 0700; true
// when it is a folder then. problem: why not.
bool MakeJournalFolder(const std::string& folder, std::string& problem);

// The journal of the message with this fingerprint in folder.
std::string JournalPath(const std::string& folder, const std::string& fingerprint);

// Removes the journals in folder last changed journalDays or more before
// now, and nothing else: only regular files named as JournalPath names them
// that begin as a journal (or are empty), none in use, no symbolic link.
// Returns how many it removed.
std::size_t RemoveOldJournals(const std::string& folder, std::time_t now);
