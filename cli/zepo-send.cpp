// zepo-send: one mailing from the command line, over the same core as the
// desktop program. --render prints the message as it would follow DATA,
// --recipients the envelope recipients; otherwise the message is delivered.
#include "CommandLine.h"
#include "Envelope.h"
#include "Files.h"
#include "MailMessage.h"
#include "Mailing.h"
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
    void OnRecipientResult(const std::string& recipient, RecipientResult result,
                           const std::string& reply) override {
        if (result == RecipientResult::Accepted)
            return;
        std::printf("%s: %s: %s\n",
                    result == RecipientResult::RefusedTemporarily ? "vorübergehend" : "abgelehnt",
                    DisplayText(recipient).utf8_str().data(), OneLineText(reply).utf8_str().data());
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
    // One write per megabyte and no copy per address, so that printing a long
    // list costs little next to reading it.
    constexpr std::size_t flushSize = 1 << 20;
    std::string lines;
    lines.reserve(flushSize + 1024);
    // Exactly what RCPT TO carries: every address once.
    EnvelopeWalk walk(message);
    for (std::string_view address; walk.Next(address);) {
        lines += address;
        lines += '\n';
        if (lines.size() >= flushSize) {
            if (!out.Write(lines))
                return kExitFailure;
            lines.clear();
        }
    }
    return out.Write(lines) ? 0 : kExitFailure;
}

int Deliver(PreparedMailing& mailing, const std::optional<std::chrono::seconds>& timeout) {
    // A script that cannot read the results gets no mailing either.
    std::printf("gefunden: %lu\n", static_cast<unsigned long>(mailing.validAddressCount));
    if (!out.Flush())
        return kExitFailure;

    ConsoleListener listener;
    wxEventLoop loop;
    wxEventLoopActivator activate(&loop);
    {
        SmtpClient client(&listener);
        client.SetServer(mailing.server);
        if (timeout)
            client.SetTimeouts(CappedTimeouts(*timeout));
        client.Start(mailing.message.get());
        // The client's time-outs end every wait, so this loop ends too. A
        // result line that cannot be written fails the run at the end; the
        // mailing itself goes on, as cutting it would leave it half done.
        while (!listener.finished) {
            loop.DispatchTimeout(1000);
            wxTheApp->ProcessPendingEvents();
            out.Flush();
        }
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
    return Deliver(mailing, options.timeout);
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
