// zepo-send: one mailing from the command line, over the same core as the
// desktop program. --render prints the message as it would follow DATA,
// --recipients the envelope recipients; otherwise the message is delivered.
#include "CommandLine.h"
#include "Envelope.h"
#include "Files.h"
#include "MailMessage.h"
#include "Mailing.h"
#include "MailingJournal.h"
#include "MessageBlocks.h"
#include "RecipientFile.h"
#include "SmtpClient.h"
#include "SmtpListener.h"
#include "WireText.h"

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/filename.h>
#include <wx/init.h>
#include <wx/log.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Every wait no longer than cap; shorter defaults stay.
SmtpTimeouts CappedTimeouts(std::chrono::milliseconds cap) {
    return SmtpTimeouts().CappedAt(cap);
}

// The one writer of standard error: each message a line of its own that
// begins with the program's name, as scripts and log readers expect. The
// window's texts may break a line (a recipient list without its column),
// which here becomes a blank.
void Problem(const std::string& text) {
    std::fprintf(stderr, "zepo-send: %s\n", OneLineText(text).utf8_str().data());
}

// A narrow literal is UTF-8: never through wxString's conversion, which
// would take it for the C locale's.
void Problem(const char* text) {
    Problem(std::string(text));
}

void Problem(const wxString& text) {
    Problem(std::string(text.utf8_str()));
}

std::string Shown(const std::string& path) {
    return std::string(DisplayText(path).utf8_str());
}

// Standard output, checked: what scripts read must not vanish unnoticed (a
// full disk, a closed descriptor). A closed pipe still ends the program by
// SIGPIPE, quietly, as it does for every filter.
class Output {
public:
    // false once a write has failed; nothing more is written then.
    bool Write(std::string_view bytes) {
        if (failed == 0 && std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size())
            failed = errno ? errno : EIO;
        return failed == 0;
    }
    // Hands on what is buffered, also what printf wrote.
    bool Flush() {
        errno = 0;
        if (failed == 0 && (std::fflush(stdout) != 0 || std::ferror(stdout)))
            failed = errno ? errno : EIO;
        return failed == 0;
    }
    // Why writing failed (German), or empty.
    std::string Why() const {
        if (failed == 0)
            return std::string();
        std::string text = "Die Standardausgabe lässt sich nicht schreiben";
        switch (failed) {
            case ENOSPC:
            case EDQUOT:
                return text + ": kein Platz mehr auf dem Datenträger.";
            case EFBIG:
                return text + ": die Datei wird zu groß.";
            case EBADF:
                return text + ": sie ist nicht geöffnet.";
            case EIO:
                return text + ": Ein-/Ausgabefehler.";
            default:
                return text + " (Fehler " + std::to_string(failed) + ").";
        }
    }

private:
    int failed = 0;
};

Output out;

// The message text as bytes: a regular file, or standard input for "-". Returns why it cannot be
// read, naming it as source, or empty.
std::string ReadText(const std::string& path, const std::string& source, std::string& bytes) {
    const bool standardInput = path == "-";
    FILE* file = stdin;
    if (!standardInput) {
        switch (KindOfPath(path)) {
            case PathKind::Missing:
                return source + " gibt es nicht.";
            case PathKind::Other:
                return source + " ist keine reguläre Datei.";
            case PathKind::RegularFile:
                break;
        }
        file = std::fopen(path.c_str(), "rb");
        if (!file)
            return source + " kann nicht gelesen werden.";
    }
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        bytes.append(buffer, n);
    const bool failed = std::ferror(file);
    if (!standardInput)
        std::fclose(file);
    return failed ? source + " kann nicht gelesen werden." : std::string();
}

std::string ReadTextFile(const std::string& path, wxString& text) {
    const std::string source =
        path == "-" ? std::string("Die Standardeingabe") : "Die Textdatei " + Shown(path);
    std::string bytes;
    const std::string problem = ReadText(path, source, bytes);
    if (!problem.empty())
        return problem;
    text = wxString::FromUTF8(bytes.data(), bytes.size());
    if (text.empty() && !bytes.empty())
        return source + " ist nicht UTF-8-kodiert.";
    return std::string();
}

// Without --skip-unreadable an attachment that cannot be opened stops
// everything before anything is sent or written: a script must not mail a
// list without the file. The others are open by now, and what goes out is
// read from those open files, so none can drop out later.
void StopForUnreadable(const std::vector<wxFileName>& unreadable) {
    for (const wxFileName& file : unreadable)
        Problem(L"Der Anhang " + DisplayText(file.GetFullPath()) + L" kann nicht gelesen werden.");
    if (unreadable.size() == 1)
        Problem("Abgebrochen; --skip-unreadable lässt den unlesbaren Anhang weg.");
    else
        Problem("Abgebrochen; --skip-unreadable lässt die unlesbaren Anhänge weg.");
}

// Recipient-list problems do not stop the mailing, as in the window.
class StderrReporter : public RecipientFileReporter {
public:
    void Report(RecipientFileProblem, const wxString& text) override { Problem(text); }
};

class ConsoleListener : public SmtpListener {
public:
    // One line each, whatever the reply holds: a script reads these lines.
    // Refusals for good as they come; those for now at the end, once it is
    // known whether a later attempt took them.
    void OnRecipientResult(const std::string& recipient, RecipientResult result,
                           const std::string& reply) override {
        if (result == RecipientResult::RefusedForGood)
            std::printf("abgelehnt: %s: %s\n", DisplayText(recipient).utf8_str().data(),
                        OneLineText(reply).utf8_str().data());
    }

    void OnWaiting(const Pause& pause) override {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(pause.length);
        std::printf("warte: %lld: %s\n", static_cast<long long>(seconds.count()),
                    OneLineText(pause.reply.empty() ? pause.cause : pause.reply).utf8_str().data());
    }

    void OnCounts(const DeliveryCounts& now) override {
        // The first report comes before any command: the repeats left out.
        if (!counted)
            std::printf("doppelt: %zu\n", now.duplicates);
        counted = true;
        counts = now;
    }

    void OnFinished(bool success, const std::string& cause) override {
        finished = true;
        this->success = success;
        this->cause = cause;
    }

    DeliveryCounts counts;
    bool counted = false;
    bool finished = false;
    bool success = false;
    std::string cause;
};

// Block by block, each written before the next is made, as over SMTP.
int Render(MailMessage& message) {
    MessageBlocks blocks(message);
    for (std::string_view block; blocks.Next(block);)
        if (!out.Write(block))
            return kExitFailure;
    if (const MailAttachment* failed = blocks.Failed()) {
        Problem(CutShortText(*failed) + ".");
        return kExitFailure;
    }
    return 0;
}

int ListRecipients(const MailMessage& message) {
    // One write per megabyte, each address copied once into it, so that
    // printing a long list costs little next to reading it.
    constexpr std::size_t flushSize = 1 << 20;
    const std::unique_ptr<char[]> lines(new char[flushSize]);
    std::size_t used = 0;
    // Exactly what RCPT TO carries: every address once.
    EnvelopeWalk walk(message);
    for (std::string_view address; walk.Next(address);) {
        if (address.size() >= flushSize - used) {
            if (!out.Write(std::string_view(lines.get(), used)))
                return kExitFailure;
            used = 0;
            if (address.size() >= flushSize) {
                if (!out.Write(address) || !out.Write("\n"))
                    return kExitFailure;
                continue;
            }
        }
        std::memcpy(lines.get() + used, address.data(), address.size());
        used += address.size();
        lines[used++] = '\n';
    }
    return out.Write(std::string_view(lines.get(), used)) ? 0 : kExitFailure;
}

// One line per recipient of outcome: "tag: ADDRESS" or "tag: ADDRESS: REPLY".
void PrintOutcome(const SmtpClient& client, DeliveryPlan::Outcome outcome, const char* tag) {
    client.Walk(outcome, 0, client.Counts().recipients,
                [tag](std::string_view address, std::string_view reply) {
                    std::printf("%s: %s", tag, DisplayText(std::string(address)).utf8_str().data());
                    if (!reply.empty())
                        std::printf(": %s", OneLineText(std::string(reply)).utf8_str().data());
                    std::putchar('\n');
                });
}

// The mailing's journal (--journal): a new one, or the one of an earlier
// mailing of the same message, whose recipients without a final answer are
// the rest this run sends to.
struct Journal {
    std::unique_ptr<MailingJournal> file;
    Envelope envelope;   // this run's recipients
    JournalSplit split;  // when an earlier mailing was found: what it left out
    bool resumed = false;
};

// Reads the journal at path and makes envelope this run's. exit gets a
// status when the run must end before it sends: 2 for a file that belongs to
// no journal of this message (a usage error), 1 for one that cannot be used.
std::optional<int> OpenJournal(const std::string& path, MailMessage& message, Journal& journal) {
    const std::time_t now = std::time(nullptr);
    const std::string shown = Shown(path);
    const JournalRead earlier = ReadJournal(path);
    std::string problem;
    switch (earlier.kind) {
        case JournalKind::NotJournal:
        case JournalKind::OtherFormat:
            Problem("--journal: " + earlier.problem + ".");
            return kExitUsage;
        case JournalKind::Unreadable:
            Problem(earlier.problem + ".");
            return kExitFailure;
        case JournalKind::Journal: {
            if (earlier.header.fingerprint != MessageFingerprint(message)) {
                Problem("--journal: " + shown +
                        " ist das Journal einer anderen Nachricht; für diese eine neue Datei "
                        "angeben.");
                return kExitUsage;
            }
            // The same message again: its Message-ID, a fresh date.
            MessageStamp stamp = MakeMessageStamp(message.GetSender());
            stamp.messageId = earlier.header.messageId;
            message.SetStamp(stamp);
            journal.split = SplitByJournal(journal.envelope.recipients, earlier);
            journal.envelope.recipients = journal.split.rest;
            journal.resumed = true;
            if (!journal.envelope.recipients.empty())
                journal.file = MailingJournal::Continue(path, now, problem);
            break;
        }
        case JournalKind::Missing:
        case JournalKind::Empty:
            message.SetStamp(MakeMessageStamp(message.GetSender()));
            journal.file = MailingJournal::Begin(path, JournalHeaderOf(message, now), problem);
            break;
    }
    if (!problem.empty()) {
        Problem(problem + ".");
        return kExitFailure;
    }
    return std::nullopt;
}

int Deliver(PreparedMailing& mailing, const Options& options) {
    Journal journal;
    journal.envelope = EnvelopeOf(*mailing.message);
    if (options.journal) {
        if (const std::optional<int> exit =
                OpenJournal(*options.journal, *mailing.message, journal))
            return *exit;
    }
    // A script that cannot read the results gets no mailing either.
    std::printf("gefunden: %lu\n", static_cast<unsigned long>(mailing.validAddressCount));
    if (journal.resumed)
        std::printf("schon: %zu\n", journal.split.LeftOut());
    if (!out.Flush())
        return kExitFailure;
    if (journal.resumed && journal.envelope.recipients.empty()) {
        // The earlier mailing reached everyone it could: nothing is left.
        std::printf("doppelt: %zu\n", journal.envelope.duplicates);
        for (std::string_view address : journal.split.mayHaveIt)
            std::printf("unsicher: %s\n", DisplayText(std::string(address)).utf8_str().data());
        std::printf("versendet: 0\n");
        return 0;
    }

    ConsoleListener listener;
    wxEventLoop loop;
    wxEventLoopActivator activate(&loop);
    {
        SmtpClient client(&listener);
        client.SetServer(mailing.server);
        if (options.timeout)
            client.SetTimeouts(CappedTimeouts(*options.timeout));
        client.SetWaits(options.fields.waits);
        client.SetJournal(journal.file.get());
        client.Start(mailing.message.get(), std::move(journal.envelope));
        // The client's time-outs and its bounded waits end every wait, so this
        // loop ends too. A result line that cannot be written fails the run at
        // the end; the mailing itself goes on, as cutting it would leave it
        // half done.
        while (!listener.finished) {
            loop.DispatchTimeout(1000);
            wxTheApp->ProcessPendingEvents();
            out.Flush();
        }
        // The whole outcome, so that a script can always tell who has the
        // message and who not; those an earlier mailing left uncertain too.
        PrintOutcome(client, DeliveryPlan::Outcome::RefusedForNow, "vorübergehend");
        PrintOutcome(client, DeliveryPlan::Outcome::Open, "offen");
        for (std::string_view address : journal.split.mayHaveIt)
            std::printf("unsicher: %s\n", DisplayText(std::string(address)).utf8_str().data());
        PrintOutcome(client, DeliveryPlan::Outcome::Uncertain, "unsicher");
    }
    // Only what the server confirmed after the final dot.
    std::printf("versendet: %zu\n", listener.counts.delivered);
    if (!listener.success) {
        Problem(listener.cause);
        return kExitFailure;
    }
    return 0;
}

int Run(Options& options) {
    if (options.help) {
        out.Write(HelpText());
        return 0;
    }
    if (options.version) {
        out.Write("zepo-send " ZEPO_VERSION "\n");
        return 0;
    }
    if (options.textFile) {
        const std::string problem = ReadTextFile(*options.textFile, options.fields.text);
        if (!problem.empty()) {
            Problem(problem);
            return kExitFailure;
        }
    }

    StderrReporter reporter;
    PreparedMailing mailing = PrepareMailing(options.fields, reporter);
    if (!mailing.fieldProblem.empty()) {
        Problem(mailing.fieldProblem);
        return kExitFailure;
    }
    if (!mailing.unreadableAttachments.empty() && !options.skipUnreadable) {
        StopForUnreadable(mailing.unreadableAttachments);
        return kExitFailure;
    }
    for (const wxFileName& file : mailing.unreadableAttachments)
        Problem(AttachmentLeftOutText(file));
    switch (options.mode) {
        case Mode::Render:
            return Render(*mailing.message);
        case Mode::Recipients:
            return ListRecipients(*mailing.message);
        case Mode::Deliver:
            break;
    }
    return Deliver(mailing, options);
}

}  // namespace

int main(int argc, char** argv) {
    wxInitializer init;
    if (!init.IsOk()) {
        std::fputs("zepo-send: wxWidgets lässt sich nicht starten.\n", stderr);
        return kExitFailure;
    }
    // The library's own log would otherwise repeat file errors the reader reports.
    wxLog::EnableLogging(false);

    Options options;
    const std::string usageProblem = ParseCommandLine(argc, argv, options);
    if (!usageProblem.empty()) {
        Problem(usageProblem);
        Problem(UsageText());
        return kExitUsage;
    }
    const int status = Run(options);
    if (!out.Flush()) {
        Problem(out.Why());
        return kExitFailure;
    }
    return status;
}
