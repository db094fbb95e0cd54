// The SMTP dialogue under any sequence of replies and breaks: the client, the
// steps of each connection and the delivery plan, over a scripted line
// connection in place of the socket (SmtpClient::SetConnector). The script
// answers each command from a table of what servers say to it, or sends any
// line, half a line, a 421 out of turn or a second reply; it breaks the
// connection, lets it time out, refuses a new one, makes the journal fail,
// and cancels the mailing or ends the client as a window would.
//
// At every step the counts must agree with where each recipient stands (the
// walk), and add up to the recipients; a recipient delivered, uncertain or
// refused for good stays so and is never asked again; a command is sent only
// once the one before has had its reply, DATA only with someone accepted,
// and every message is the same bytes with its final dot. The journal must
// agree: nobody on disk as delivered whom the walk does not count so, nobody
// counted delivered or uncertain whom the disk does not name as having the
// message or maybe having it, a transaction's accepted on disk before its
// final dot goes. The mailing must end, OnFinished once and last, within a
// bounded number of steps once the script has run out.
//
// Input: a byte of recipients (1 to 12, the top bit a repeat of the first),
// a byte of settings (bit 0: short waits instead of none; bits 1 to 4: the
// journal's Sync fails from that call on, 0 never; bit 5: no journal), then
// one byte an event (see Driver::Step).
#include "DeliveryJournal.h"
#include "FuzzSupport.h"
#include "LineConnection.h"
#include "MailMessage.h"
#include "SmtpClient.h"
#include "SmtpListener.h"
#include "SmtpReply.h"

#include <wx/app.h>
#include <wx/evtloop.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Entry = DeliveryJournal::Entry;
using Outcome = DeliveryPlan::Outcome;

// The input, front to back; what is not there reads as fallback.
struct Input {
    const std::uint8_t* data;
    std::size_t left;

    bool Empty() const { return left == 0; }
    std::uint8_t Next(std::uint8_t fallback = 0) {
        if (left == 0)
            return fallback;
        --left;
        return *data++;
    }
    // Takes the next byte if it is value.
    bool Take(std::uint8_t value) {
        if (left == 0 || *data != value)
            return false;
        Next();
        return true;
    }
};

struct Journal : DeliveryJournal {
    struct Line {
        Entry entry;
        std::string recipient;
    };
    std::vector<Line> lines;
    std::size_t synced = 0;  // lines on disk
    int syncs = 0;
    int failFrom = 0;  // the Sync that fails first, and every one after; 0: none
    bool failed = false;

    void Record(Entry entry, std::string_view recipient, std::string_view) override {
        lines.push_back({entry, std::string(recipient)});
    }
    bool Sync() override {
        if (failFrom > 0 && ++syncs >= failFrom) {
            failed = true;
            return false;
        }
        synced = lines.size();
        return true;
    }
    std::string Problem() const override { return "Das Journal kann nicht geschrieben werden"; }

    // Where each recipient stands, among all lines or those on disk: its
    // own last line, or the last line of the transaction it was accepted in
    // (a line without a recipient is about every one accepted since the
    // transaction's last such line).
    std::map<std::string, Entry> Last(bool onDisk) const {
        std::map<std::string, Entry> last;
        std::vector<const std::string*> transaction;
        bool dotGone = false;
        for (std::size_t i = 0; i < (onDisk ? synced : lines.size()); ++i) {
            const Line& line = lines[i];
            if (line.recipient.empty()) {
                for (const std::string* r : transaction)
                    last[*r] = line.entry;
                dotGone = line.entry == Entry::FinalDot;
                if (!dotGone)
                    transaction.clear();
                continue;
            }
            last[line.recipient] = line.entry;
            if (line.entry == Entry::Accepted) {
                if (dotGone)
                    transaction.clear();
                dotGone = false;
                transaction.push_back(&line.recipient);
            }
        }
        return last;
    }
};

// Delivered, or may have it: its final dot went.
bool HasMessage(Entry e) {
    return e == Entry::FinalDot || e == Entry::Delivered || e == Entry::Uncertain;
}

// What servers answer to each command, the plain answer first.
const std::vector<std::string> greetingReplies = {"220 peer.example.org ESMTP",
                                                  "421 4.7.0 too many connections",
                                                  "450 busy",
                                                  "554 5.7.1 no service",
                                                  "220",
                                                  "SSH-2.0-OpenSSH_9.2"};
const std::vector<std::string> heloReplies = {"250 peer.example.org", "421 4.3.2 bye",
                                              "450 4.7.1 later", "502 5.5.2 what"};
const std::vector<std::string> mailReplies = {
    "250 2.1.0 Ok",       "451 4.3.0 try later", "450 4.7.1 too much mail",
    "452 4.3.1 no space", "553 5.1.8 sender",    "421 4.4.2 timeout"};
const std::vector<std::string> rcptReplies = {"250 2.1.5 Ok",
                                              "251 forwarded",
                                              "550 5.1.1 unknown",
                                              "550 Unrouteable address",
                                              "554 5.7.1 relay denied",
                                              "450 4.2.0 greylisted",
                                              "452 4.2.2 over quota",
                                              "452 4.5.3 too many recipients",
                                              "452 too many",
                                              "552 too many",
                                              "552 5.5.3 too many",
                                              "450 Too many recipient attempts",
                                              "450 4.7.1 rate limit",
                                              "451 4.3.0 local error",
                                              "421 4.7.0 too many errors",
                                              "421 4.5.3 too many recipients",
                                              "no number at all",
                                              "450 5.2.2 class does not match"};
const std::vector<std::string> dataReplies = {"354 go ahead", "554 5.5.1 no valid recipients",
                                              "451 4.3.0 later", "250 early", "421 4.3.2 bye"};
const std::vector<std::string> dotReplies = {"250 2.0.0 queued", "552 5.3.4 too big",
                                             "451 4.3.0 later", "554 5.7.1 spam",
                                             "421 4.3.2 shutting down"};
const std::vector<std::string> quitReplies = {"221 2.0.0 Bye", "502 5.5.2 what", "421 bye"};

class Driver;

// The line connection of the script: records what the client sends and
// hands it the events the driver chooses.
class ScriptedLink final : public LineConnection {
public:
    ScriptedLink(Owner& owner, Driver& driver);
    ~ScriptedLink() override;

    ConnectResult Connect(const wxString& host, unsigned short port) override;
    bool IsConnected() const override { return phase == Phase::Connected; }
    std::string LocalAddressLiteral() const override { return "[192.0.2.7]"; }
    void Send(std::string_view text) override;
    void StreamOutput() override;
    StreamProgress Streamed() const override { return streamed; }
    bool HasPendingInput() const override { return !partial.empty(); }
    void RestartReplyWait() override {}
    void Disconnect() override { phase = Phase::Closed; }
    void Post(std::function<void()> f) override { events.CallAfter(std::move(f)); }

    enum class Phase { Connecting, Connected, Closed };
    Owner& owner;
    Driver& driver;
    Phase phase = Phase::Connecting;
    std::string lastCommand;  // "" before the greeting
    bool replyDue = false;    // a command waits for its reply
    bool streaming = false;   // blocks of the message are to be pulled
    std::string message;      // of this stream
    StreamProgress streamed;
    std::string partial;  // input of a line that has not ended
    std::string lastReply;
    wxEvtHandler events;
};

class Driver : public SmtpListener {
public:
    explicit Driver(Input& in) : in(in) {}

    void Run();

    // For the link.
    void Connected(ScriptedLink* link) { this->link = link; }
    void Gone(ScriptedLink* link) {
        if (this->link == link)
            this->link = nullptr;
    }
    void CheckCommand(const std::string& command);
    void CheckMessage(const std::string& message);
    void CheckFinalDot();
    // A connection whose every address fails at once: the next byte is 0xFE.
    bool ConnectFailsAtOnce() { return in.Take(0xFE); }

private:
    // SmtpListener: nothing may come after OnFinished.
    void OnRecipientResult(const std::string& recipient, RecipientResult result,
                           const std::string&) override {
        FUZZ_CHECK(!finished, "a result after the end");
        FUZZ_CHECK(all.count(recipient), recipient);
        if (result == RecipientResult::Accepted)
            inTransaction.insert(recipient);
        if (result == RecipientResult::RefusedForGood)
            FUZZ_CHECK(refusedForGood.insert(recipient).second, "refused twice: " + recipient);
    }
    void OnWaiting(const Pause& pause) override {
        FUZZ_CHECK(!finished, "a wait after the end");
        FUZZ_CHECK(pause.length.count() > 0);
    }
    void OnMessageProgress(std::uint64_t bytes, bool complete) override {
        FUZZ_CHECK(!finished, "progress after the end");
        if (link) {
            FUZZ_CHECK(bytes <= link->streamed.bytes, "progress beyond what was written");
            FUZZ_CHECK(!complete || link->streamed.complete);
        }
        reportedComplete = complete;
    }
    void OnCounts(const DeliveryCounts& now) override;
    void OnFinished(bool success, const std::string& cause) override;

    // The event of one input byte, to the connection as it stands.
    void Step(std::uint8_t event);
    void Reply(const std::string& line);
    void PullBlock();
    // Every invariant of where the recipients stand, now.
    void CheckStanding();
    std::map<std::string, Outcome> Standing() const;
    void Turn() { wxTheApp->ProcessPendingEvents(); }

    Input& in;
    MailMessage message{"Betreff", "Text", "absender@example.org"};
    std::set<std::string> all;
    std::size_t recipients = 0;
    Journal journal;
    bool withJournal = true;
    bool reportedComplete = false;  // the last OnMessageProgress said so
    std::unique_ptr<SmtpClient> client;
    ScriptedLink* link = nullptr;
    std::set<std::string> inTransaction;       // reported accepted since MAIL FROM
    std::set<std::string> askedInTransaction;  // RCPT TO since MAIL FROM
    // Those of a final dot that has gone out without an answer yet: a break
    // now leaves them uncertain.
    std::set<std::string> dotUnanswered;
    std::set<std::string> refusedForGood;     // as reported
    std::map<std::string, Outcome> settled;   // delivered, uncertain or refused for good
    std::optional<std::string> firstMessage;  // every transaction sends these bytes
    std::optional<DeliveryCounts> lastCounts;
    bool finished = false;
    bool success = false;
};

ScriptedLink::ScriptedLink(Owner& owner, Driver& driver) : owner(owner), driver(driver) {
    driver.Connected(this);
}

ScriptedLink::~ScriptedLink() {
    driver.Gone(this);
}

LineConnection::ConnectResult ScriptedLink::Connect(const wxString& host, unsigned short) {
    FUZZ_CHECK(!host.empty());
    if (driver.ConnectFailsAtOnce()) {
        phase = Phase::Closed;
        return ConnectResult::Failed;
    }
    return ConnectResult::Started;
}

void ScriptedLink::Send(std::string_view text) {
    FUZZ_CHECK(phase == Phase::Connected, "a command without a connection");
    FUZZ_CHECK(!streaming, "a command in the middle of the message");
    FUZZ_CHECK(text.size() >= 2 && text.substr(text.size() - 2) == "\r\n");
    const std::string command(text.substr(0, text.size() - 2));
    FUZZ_CHECK(command.find_first_of("\r\n") == std::string::npos, "a line break in a command");
    // Without PIPELINING: one command, then its reply.
    FUZZ_CHECK(!replyDue, "a command before the reply to " + lastCommand);
    replyDue = true;
    lastCommand = command;
    driver.CheckCommand(command);
}

void ScriptedLink::StreamOutput() {
    FUZZ_CHECK(lastCommand == "DATA" && !replyDue, "a message without its 354");
    streaming = true;
    replyDue = true;  // the answer to the message
    message.clear();
    streamed = StreamProgress();
}

void Driver::CheckCommand(const std::string& command) {
    if (command.rfind("HELO ", 0) == 0)
        return;
    if (command.rfind("MAIL FROM:<", 0) == 0) {
        inTransaction.clear();
        askedInTransaction.clear();
        return;
    }
    if (command.rfind("RCPT TO:<", 0) == 0) {
        const std::string address = command.substr(9, command.size() - 10);
        FUZZ_CHECK(all.count(address), "RCPT TO for no recipient: " + address);
        FUZZ_CHECK(askedInTransaction.insert(address).second,
                   "asked twice in a transaction: " + address);
        // Delivered, uncertain or refused for good: never again; refused for
        // now: only once the wait has made it open again.
        FUZZ_CHECK(Standing().at(address) == Outcome::Open, "asked again: " + address);
        return;
    }
    if (command == "DATA") {
        FUZZ_CHECK(client->Counts().accepted > 0, "DATA for nobody");
        return;
    }
    if (command == "QUIT")
        return;
    FuzzFail("an unknown command", command);
}

void Driver::CheckMessage(const std::string& bytes) {
    FUZZ_CHECK(bytes.size() >= 5 && bytes.compare(bytes.size() - 5, 5, "\r\n.\r\n") == 0,
               "a message without its final dot");
    if (!firstMessage)
        firstMessage = bytes;
    FUZZ_CHECK(bytes == *firstMessage, "a transaction sent other bytes");
}

// The block with the final dot goes now: its recipients are on disk first.
void Driver::CheckFinalDot() {
    if (!withJournal || journal.failed)
        return;
    const auto onDisk = journal.Last(true);
    for (const std::string& r : inTransaction) {
        const auto it = onDisk.find(r);
        FUZZ_CHECK(it != onDisk.end() && it->second == Entry::FinalDot,
                   "the final dot before the journal has " + r);
    }
}

void Driver::OnCounts(const DeliveryCounts& now) {
    FUZZ_CHECK(!finished, "counts after the end");
    FUZZ_CHECK(now.recipients == recipients);
    if (lastCounts) {
        // Delivered, uncertain and refused for good never fall back.
        FUZZ_CHECK(now.delivered >= lastCounts->delivered);
        FUZZ_CHECK(now.uncertain >= lastCounts->uncertain);
        FUZZ_CHECK(now.refused >= lastCounts->refused);
        FUZZ_CHECK(now.delivered == lastCounts->delivered || reportedComplete,
                   "delivered counted before the message was reported complete");
    }
    lastCounts = now;
    // Their delivery is on disk before anyone hears of it.
    if (withJournal && !journal.failed) {
        std::size_t onDisk = 0;
        for (const auto& [r, e] : journal.Last(true))
            onDisk += e == Entry::Delivered;
        FUZZ_CHECK(now.delivered <= onDisk, "counted as delivered before it is on disk");
    }
}

void Driver::OnFinished(bool success, const std::string& cause) {
    FUZZ_CHECK(!finished, "OnFinished twice");
    finished = true;
    this->success = success;
    FUZZ_CHECK(!link || link->phase == ScriptedLink::Phase::Closed, "ended with the link up");
    FUZZ_CHECK(!cause.empty() || success);
    FUZZ_CHECK(success || cause.back() == '.', cause);
    FUZZ_CHECK(lastCounts && client, "no counts before the end");
    const DeliveryCounts now = client->Counts();
    FUZZ_CHECK(lastCounts->delivered == now.delivered && lastCounts->uncertain == now.uncertain &&
                   lastCounts->accepted == 0 && now.accepted == 0,
               "the last counts are not the final ones");
    if (success)
        FUZZ_CHECK(now.delivered > 0 && now.uncertain == 0 && now.Unsent() == 0,
                   "success with recipients open or uncertain");
}

std::map<std::string, Outcome> Driver::Standing() const {
    std::map<std::string, Outcome> standing;
    for (const Outcome outcome : {Outcome::Delivered, Outcome::RefusedForGood,
                                  Outcome::RefusedForNow, Outcome::Uncertain, Outcome::Open})
        client->Walk(outcome, 0, recipients, [&](std::string_view address, std::string_view) {
            const bool once = standing.emplace(std::string(address), outcome).second;
            FUZZ_CHECK(once, "a recipient in two outcomes: " + std::string(address));
        });
    return standing;
}

void Driver::CheckStanding() {
    const DeliveryCounts counts = client->Counts();
    const auto standing = Standing();
    FUZZ_CHECK(standing.size() == recipients, "a recipient without an outcome");
    std::map<Outcome, std::size_t> walked;
    for (const auto& [r, outcome] : standing)
        ++walked[outcome];
    FUZZ_CHECK(counts.delivered + counts.accepted + counts.refused + counts.refusedTemporarily +
                       counts.uncertain <=
                   counts.recipients,
               "more counted than there are recipients");
    FUZZ_CHECK(walked[Outcome::Delivered] == counts.delivered, "delivered");
    FUZZ_CHECK(walked[Outcome::RefusedForGood] == counts.refused, "refused");
    FUZZ_CHECK(walked[Outcome::RefusedForNow] == counts.refusedTemporarily, "refused for now");
    FUZZ_CHECK(walked[Outcome::Uncertain] == counts.uncertain, "uncertain");
    FUZZ_CHECK(walked[Outcome::Open] == counts.accepted + counts.Unsent(), "open");
    // A break after the final dot, before its answer: they may have it.
    if (!dotUnanswered.empty() && (!link || link->phase == ScriptedLink::Phase::Closed)) {
        for (const std::string& r : dotUnanswered)
            FUZZ_CHECK(standing.at(r) == Outcome::Uncertain,
                       "a break after the dot left open: " + r);
        dotUnanswered.clear();
    }
    const auto recorded = journal.Last(false);
    const auto onDisk = journal.Last(true);
    for (const auto& [r, outcome] : standing) {
        const bool final = outcome == Outcome::Delivered || outcome == Outcome::Uncertain ||
                           outcome == Outcome::RefusedForGood;
        const auto before = settled.find(r);
        if (before != settled.end())
            FUZZ_CHECK(before->second == outcome, "a final outcome changed: " + r);
        else if (final)
            settled.emplace(r, outcome);
        if (!withJournal)
            continue;
        const auto rec = recorded.find(r);
        const auto disk = onDisk.find(r);
        const std::optional<Entry> lastRecorded =
            rec == recorded.end() ? std::nullopt : std::optional<Entry>(rec->second);
        const std::optional<Entry> lastOnDisk =
            disk == onDisk.end() ? std::nullopt : std::optional<Entry>(disk->second);
        switch (outcome) {
            case Outcome::Delivered:
            case Outcome::Uncertain:
                // Never forgotten: on disk as having it, or maybe having it.
                FUZZ_CHECK(lastOnDisk && HasMessage(*lastOnDisk), "the disk forgot " + r);
                FUZZ_CHECK(outcome == Outcome::Uncertain || journal.failed ||
                               *lastOnDisk == Entry::Delivered,
                           "delivered, not on disk: " + r);
                FUZZ_CHECK(outcome == Outcome::Delivered || *lastRecorded == Entry::Uncertain ||
                               *lastRecorded == Entry::FinalDot,
                           "uncertain, recorded otherwise: " + r);
                break;
            case Outcome::RefusedForGood:
                FUZZ_CHECK(lastRecorded == Entry::RefusedForGood,
                           "refused, recorded otherwise: " + r);
                break;
            case Outcome::RefusedForNow:
                FUZZ_CHECK(lastRecorded == Entry::RefusedForNow,
                           "for now, recorded otherwise: " + r);
                break;
            case Outcome::Open:
                FUZZ_CHECK(!lastRecorded || (*lastRecorded != Entry::Delivered &&
                                             *lastRecorded != Entry::Uncertain &&
                                             *lastRecorded != Entry::RefusedForGood),
                           "open, recorded as answered: " + r);
                // Once it has ended, nobody open is on record as accepted in
                // a transaction, or as maybe having it.
                FUZZ_CHECK(
                    !finished || !lastRecorded ||
                        (*lastRecorded != Entry::Accepted && *lastRecorded != Entry::FinalDot),
                    "open at the end, recorded as accepted: " + r);
                break;
        }
        if (lastOnDisk && *lastOnDisk == Entry::Delivered)
            FUZZ_CHECK(outcome == Outcome::Delivered, "on disk as delivered, not counted: " + r);
    }
}

void Driver::Reply(const std::string& line) {
    ScriptedLink& l = *link;
    const std::string whole = l.partial + line;
    l.partial.clear();
    const ReplyLine parsed = ParseReplyLine(whole);
    if (parsed.last) {
        l.replyDue = false;
        l.lastReply = whole;
        // A 421 is the server's close, no answer.
        if (parsed.code != 421)
            dotUnanswered.clear();
    }
    l.owner.OnLine(whole);
}

void Driver::PullBlock() {
    ScriptedLink& l = *link;
    std::string_view block;
    const bool more = l.owner.NextOutputBlock(block);
    if (l.phase != ScriptedLink::Phase::Connected)
        return;  // the client gave up the message
    if (!more) {
        CheckFinalDot();
        l.streaming = false;
        dotUnanswered = inTransaction;
    }
    l.message.append(block.data(), block.size());
    l.streamed.bytes += block.size();
    l.streamed.complete = !more;
    if (!more)
        CheckMessage(l.message);
    if (!block.empty() || !more)
        l.owner.OnOutputWritten();
}

// One input byte: a reply to the command awaited (below 0x80, the plain
// answer first), a block of the message (0x80 to 0x9F, or a reply when none
// is to go), any line (0xA0 to 0xAF: a length and its bytes), half a line
// (0xB0 to 0xB7), a 421 out of turn (0xB8 to 0xBF), the connection lost (0xC0
// to 0xCF), a time-out (0xD0 to 0xD7), a line too long (0xD8 to 0xDB), the
// first line of a multi-line reply (0xDC to 0xDF), the user's cancel (0xE0 to
// 0xEF), a second copy of the last reply, or before the connection a name
// without addresses (0xF0 to 0xF7), the client deleted (0xF8 to 0xFD), a turn
// of the loop (0xFE, 0xFF); before the connection, most of these connect. As
// the first byte a connection reads, 0xFE makes it fail at once.
void Driver::Step(std::uint8_t event) {
    ScriptedLink& l = *link;
    if (event >= 0xFE)
        return;
    if (event >= 0xE0 && event <= 0xEF) {
        client->Cancel();
        return;
    }
    if (event >= 0xF8 && event <= 0xFD) {
        client.reset();
        return;
    }
    if (l.phase == ScriptedLink::Phase::Connecting) {
        if (event >= 0xC0 && event <= 0xCF) {
            l.phase = ScriptedLink::Phase::Closed;
            l.owner.OnLost();  // refused or unreachable
        } else if (event >= 0xD0 && event <= 0xD7) {
            l.phase = ScriptedLink::Phase::Closed;
            l.owner.OnTimeout();
        } else if (event >= 0xF0 && event <= 0xF7) {
            l.phase = ScriptedLink::Phase::Closed;
            l.owner.OnNotResolved();
        } else {
            l.phase = ScriptedLink::Phase::Connected;
            l.owner.OnConnect();
        }
        return;
    }
    if (event < 0x80 || (event < 0xA0 && !l.streaming)) {
        const std::vector<std::string>* table = &greetingReplies;
        if (l.lastCommand.rfind("HELO", 0) == 0)
            table = &heloReplies;
        else if (l.lastCommand.rfind("MAIL", 0) == 0)
            table = &mailReplies;
        else if (l.lastCommand.rfind("RCPT", 0) == 0)
            table = &rcptReplies;
        else if (l.lastCommand == "DATA")
            table = l.streamed.complete ? &dotReplies : &dataReplies;
        else if (l.lastCommand == "QUIT")
            table = &quitReplies;
        Reply((*table)[event % table->size()]);
    } else if (event < 0xA0) {
        PullBlock();
    } else if (event < 0xB0) {
        std::string line;
        for (std::uint8_t n = in.Next() % 120; n > 0; --n) {
            const char c = static_cast<char>(in.Next());
            if (!(c == '\n' && !line.empty() && line.back() == '\r'))
                line += c;
        }
        Reply(line);
    } else if (event < 0xB8) {
        l.partial += "25";
    } else if (event < 0xC0) {
        Reply("421 4.3.2 shutting down");
    } else if (event < 0xD0) {
        l.phase = ScriptedLink::Phase::Closed;
        l.owner.OnLost();
    } else if (event < 0xD8) {
        l.phase = ScriptedLink::Phase::Closed;
        l.owner.OnTimeout();
    } else if (event < 0xDC) {
        l.phase = ScriptedLink::Phase::Closed;
        l.owner.OnLineTooLong();
    } else if (event < 0xE0) {
        Reply("250-more to come");
    } else if (!l.lastReply.empty()) {
        Reply(l.lastReply);
    }
}

void Driver::Run() {
    const std::uint8_t shape = in.Next(2);
    recipients = 1 + shape % 12;
    for (std::size_t i = 0; i < recipients; ++i) {
        const std::string address = "r" + std::to_string(i) + "@example.org";
        message.AddCheckedListRecipient(address);
        all.insert(address);
    }
    if (shape & 0x80)
        message.AddRecipient("R0@Example.ORG");  // a repeat: no RCPT TO of its own
    const std::uint8_t settings = in.Next(0);
    WaitSchedule waits;
    waits.total = std::chrono::milliseconds(0);
    if (settings & 1)
        waits = {std::chrono::milliseconds(1), std::chrono::milliseconds(2),
                 std::chrono::milliseconds(4)};
    journal.failFrom = (settings >> 1) & 15;
    withJournal = !(settings & 0x20);

    client = std::make_unique<SmtpClient>(this);
    client->SetServer("mail.example.org");
    client->SetWaits(waits);
    if (withJournal)
        client->SetJournal(&journal);
    client->SetConnector([this](LineConnection::Owner& owner) {
        return std::make_unique<ScriptedLink>(owner, *this);
    });
    client->Start(&message);

    // The script, then at most this many steps of its own to the end: each
    // connection lost at once, so the plan must stop.
    constexpr int stepsAfterScript = 200;
    int after = 0;
    wxEventLoop loop;
    wxEventLoopActivator active(&loop);
    for (;;) {
        Turn();
        if (!client)
            break;  // ended as a window would; nothing of it may run on
        CheckStanding();
        if (finished)
            break;
        if (in.Empty() && ++after > stepsAfterScript)
            FuzzFail("the mailing does not end");
        if (!link || link->phase == ScriptedLink::Phase::Closed) {
            // Between connections: the next one comes from the loop, after
            // the wait the plan asked for (a few milliseconds here; the loop
            // spins through the last of one).
            const ScriptedLink* before = link;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            while (!finished && link == before && std::chrono::steady_clock::now() < end) {
                loop.DispatchTimeout(1);
                Turn();
            }
            FUZZ_CHECK(finished || link != before, "no next connection and no end");
            continue;
        }
        const std::uint8_t fallback = link->phase == ScriptedLink::Phase::Connecting ? 0xC0
                                      : link->streaming                              ? 0x80
                                                                                     : 0xC0;
        Step(in.Next(fallback));
    }
    Turn();
    if (client)
        CheckStanding();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzScratchDir();  // wxBase
    Input in{data, size};
    Driver(in).Run();
    return 0;
}
