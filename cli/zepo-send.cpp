// zepo-send: one mailing from the command line, over the same core as the
// desktop program. --render prints the message as it would follow DATA,
// --recipients the envelope recipients; otherwise the message is delivered.
#include "Envelope.h"
#include "MailMessage.h"
#include "Mailing.h"
#include "RecipientFile.h"
#include "SmtpClient.h"
#include "SmtpListener.h"
#include "WireText.h"

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/ffile.h>
#include <wx/filename.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/wfstream.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "usage: zepo-send --from ADDR --to ADDR [--subject TEXT] [--text-file FILE]\n"
    "                 [--attach FILE]... [--list FILE]... [--server HOST[:PORT]]\n"
    "                 [--timeout SECONDS] [--render | --recipients]\n"
    "       zepo-send --help | --version\n"
    "\n"
    "  --render      write the message as it would follow DATA to standard output\n"
    "  --recipients  write the envelope recipients, one per line, in RCPT TO order\n"
    "                (every address once, the first spelling of it)\n"
    "  otherwise     deliver through --server (default localhost, port 25)\n"
    "  --timeout     wait no longer than SECONDS for the server at any step\n"
    "                (default: the time-outs of RFC 5321, 2 to 10 minutes)\n";

enum class Mode { Deliver, Render, Recipients };

struct Options {
    MailingFields fields;
    std::optional<std::string> textFile;
    std::optional<std::chrono::seconds> timeout;
    Mode mode = Mode::Deliver;
    bool help = false;
    bool version = false;
};

// A whole number of seconds from 1 to a day.
std::optional<std::chrono::seconds> ParseSeconds(const std::string& text) {
    constexpr long kMax = 24 * 60 * 60;
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const long value = std::stol(text);
    if (value < 1 || value > kMax)
        return std::nullopt;
    return std::chrono::seconds(value);
}

// Every wait no longer than cap; shorter defaults stay.
SmtpTimeouts CappedTimeouts(std::chrono::milliseconds cap) {
    return SmtpTimeouts().CappedAt(cap);
}

// Parses argv into options; returns false after printing why on a usage error.
bool ParseArguments(int argc, char** argv, Options& options) {
    bool haveFrom = false;
    bool haveTo = false;
    options.fields.server = "localhost";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--render" || arg == "--recipients") {
            const Mode mode = arg == "--render" ? Mode::Render : Mode::Recipients;
            if (options.mode != Mode::Deliver && options.mode != mode) {
                std::fputs("zepo-send: --render and --recipients exclude each other\n", stderr);
                return false;
            }
            options.mode = mode;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            return true;
        }
        if (arg == "--version") {
            options.version = true;
            return true;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "zepo-send: %s needs a value\n", arg.c_str());
            return false;
        }
        const wxString value = wxString::FromUTF8(argv[++i]);
        if (value.empty() && argv[i][0] != '\0') {
            std::fprintf(stderr, "zepo-send: the value of %s is not UTF-8\n", arg.c_str());
            return false;
        }
        if (arg == "--from") {
            options.fields.sender = value;
            haveFrom = true;
        } else if (arg == "--to") {
            options.fields.recipient = value;
            haveTo = true;
        } else if (arg == "--subject") {
            options.fields.subject = value;
        } else if (arg == "--text-file") {
            options.textFile = argv[i];
        } else if (arg == "--attach") {
            options.fields.attachments.emplace_back(value);
        } else if (arg == "--list") {
            options.fields.recipientFiles.emplace_back(value);
        } else if (arg == "--server") {
            options.fields.server = value;
        } else if (arg == "--timeout") {
            options.timeout = ParseSeconds(argv[i]);
            if (!options.timeout) {
                std::fprintf(stderr, "zepo-send: --timeout takes whole seconds from 1 to 86400\n");
                return false;
            }
        } else {
            std::fprintf(stderr, "zepo-send: unknown option %s\n", arg.c_str());
            return false;
        }
    }
    if (!haveFrom || !haveTo) {
        std::fputs("zepo-send: --from and --to are required\n", stderr);
        return false;
    }
    return true;
}

// Reads the UTF-8 message text; on failure returns false with why in error.
bool ReadTextFile(const std::string& path, wxString& text, std::string& error) {
    const wxString name = wxString::FromUTF8(path.c_str());
    // Only a regular file: a FIFO would block for ever, /dev/zero never end.
    if (!wxFileName::FileExists(name)) {
        error = wxFileName::Exists(name) ? path + " is not a regular file"
                                         : "cannot read " + path + ": no such file";
        return false;
    }
    error = "cannot read " + path;
    wxFFile file(name, "rb");
    if (!file.IsOpened())
        return false;
    std::string bytes;
    char buffer[65536];
    size_t n;
    while ((n = file.Read(buffer, sizeof buffer)) > 0)
        bytes.append(buffer, n);
    if (file.Error())
        return false;
    text = wxString::FromUTF8(bytes.data(), bytes.size());
    if (text.empty() && !bytes.empty()) {
        error = path + " is not UTF-8";
        return false;
    }
    return true;
}

// Recipient-list problems do not stop the mailing, as in the window.
class StderrReporter : public RecipientFileReporter {
public:
    void Report(RecipientFileProblem, const wxString& text) override {
        std::fprintf(stderr, "%s\n", text.utf8_str().data());
    }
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

    void OnAttachmentLeftOut(const wxFileName& file) override {
        std::fprintf(stderr, "%s\n", AttachmentLeftOutText(file).utf8_str().data());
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
        std::fwrite(block.data(), 1, block.size(), stdout);
    const bool written = std::fflush(stdout) == 0 && !std::ferror(stdout);
    for (const MailAttachment* attachment : blocks.LeftOut())
        std::fprintf(stderr, "%s\n",
                     AttachmentLeftOutText(attachment->GetFileName()).utf8_str().data());
    if (const MailAttachment* failed = blocks.Failed()) {
        std::fprintf(stderr, "zepo-send: %s\n", CutShortText(*failed).c_str());
        return kExitFailure;
    }
    return written ? 0 : kExitFailure;
}

int ListRecipients(const MailMessage& message) {
    // One write per megabyte and no copy per address, so that printing a long
    // list costs little next to reading it.
    constexpr std::size_t flushSize = 1 << 20;
    std::string lines;
    lines.reserve(flushSize + 1024);
    // Exactly what RCPT TO carries: every address once.
    for (std::string_view address : EnvelopeOf(message).recipients) {
        lines += address;
        lines += '\n';
        if (lines.size() >= flushSize) {
            std::fwrite(lines.data(), 1, lines.size(), stdout);
            lines.clear();
        }
    }
    std::fwrite(lines.data(), 1, lines.size(), stdout);
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : kExitFailure;
}

int Deliver(PreparedMailing& mailing, const std::optional<std::chrono::seconds>& timeout) {
    std::printf("gefunden: %lu\n", static_cast<unsigned long>(mailing.validAddressCount));
    std::fflush(stdout);

    ConsoleListener listener;
    wxEventLoop loop;
    wxEventLoopActivator activate(&loop);
    {
        SmtpClient client(&listener);
        client.SetServer(mailing.server);
        if (timeout)
            client.SetTimeouts(CappedTimeouts(*timeout));
        client.Start(mailing.message.get());
        // The client's time-outs end every wait, so this loop ends too.
        while (!listener.finished) {
            loop.DispatchTimeout(1000);
            wxTheApp->ProcessPendingEvents();
        }
    }
    // Only what the server confirmed after the final dot.
    std::printf("versendet: %zu\n", listener.counts.delivered);
    std::fflush(stdout);
    if (!listener.success) {
        std::fprintf(stderr, "zepo-send: %s\n", listener.cause.c_str());
        return kExitFailure;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    wxInitializer init;
    if (!init.IsOk()) {
        std::fputs("zepo-send: wxWidgets could not be initialised\n", stderr);
        return kExitFailure;
    }
    // The library's own log would otherwise repeat file errors the reader reports.
    wxLog::EnableLogging(false);

    Options options;
    if (!ParseArguments(argc, argv, options)) {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    if (options.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (options.version) {
        std::puts("zepo-send " ZEPO_VERSION);
        return 0;
    }
    std::string error;
    if (options.textFile && !ReadTextFile(*options.textFile, options.fields.text, error)) {
        std::fprintf(stderr, "zepo-send: %s\n", error.c_str());
        return kExitFailure;
    }

    StderrReporter reporter;
    PreparedMailing mailing = PrepareMailing(options.fields, reporter);
    if (!mailing.fieldProblem.empty()) {
        std::fprintf(stderr, "zepo-send: %s\n", mailing.fieldProblem.utf8_str().data());
        return kExitFailure;
    }
    for (const wxString& text : mailing.unreadableAttachments)
        std::fprintf(stderr, "%s\n", text.utf8_str().data());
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
