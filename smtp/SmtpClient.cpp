#include "SmtpClient.h"

#include "Envelope.h"
#include "MailMessage.h"
#include "MessageBlocks.h"
#include "SmtpListener.h"
#include "Wording.h"

#include <memory>
#include <utility>

namespace {

constexpr unsigned short defaultPort = 25;

// A port of 1 to 65535 in decimal digits.
bool ParsePort(const wxString& digits, unsigned short& port) {
    if (digits.empty() || digits.length() > 5)
        return false;
    unsigned long value = 0;
    for (wxUniChar c : digits) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c.GetValue() - '0');
    }
    if (value == 0 || value > 65535)
        return false;
    port = static_cast<unsigned short>(value);
    return true;
}

// "host", "host:port", "[v6 literal]" or "[v6 literal]:port"; a text with
// more than one colon and no brackets is a v6 literal alone. false for a
// port that is not a number from 1 to 65535, or a bracket left open.
bool SplitServer(const wxString& server, wxString& host, unsigned short& port) {
    port = defaultPort;
    if (server.StartsWith("[")) {
        const size_t close = server.find(']');
        if (close == wxString::npos)
            return false;
        host = server.substr(1, close - 1);
        const wxString rest = server.substr(close + 1);
        return rest.empty() || (rest[0] == ':' && ParsePort(rest.substr(1), port));
    }
    const size_t colon = server.rfind(':');
    if (colon == wxString::npos || server.find(':') != colon) {
        host = server;
        return true;
    }
    host = server.substr(0, colon);
    return ParsePort(server.substr(colon + 1), port);
}

}  // namespace

SmtpClient::SmtpClient(SmtpListener* listener)
    : listener(listener ? listener : &SmtpListener::Null()),
      connector([this](LineConnection::Owner& owner) {
          return std::make_unique<LineSocketClient>(owner, addresses);
      }),
      pause([this] { OnPauseOver(); }) {}

// The connection closes with its object.
SmtpClient::~SmtpClient() = default;

void SmtpClient::SetServer(const wxString& server) {
    this->server = server;
}

void SmtpClient::SetTimeouts(const SmtpTimeouts& timeouts) {
    this->timeouts = timeouts;
}

DeliveryCounts SmtpClient::Counts() const {
    return mailing ? mailing->plan.Counts() : DeliveryCounts();
}

void SmtpClient::Start(MailMessage* message) {
    if (message && !mailing)
        Start(message, EnvelopeOf(*message));
}

void SmtpClient::Start(MailMessage* message, Envelope envelope) {
    if (!message || mailing)
        return;
    mailing = std::make_unique<SmtpMailing>(
        *message, *listener, journal,
        DeliveryPlan(std::move(envelope.recipients), envelope.duplicates, waits), timeouts, waits,
        server.utf8_string());
    mailing->costs.messageBytes = EstimateMessageSize(*message);
    // The first thing the listener hears, before any command.
    events.CallAfter([this] { listener->OnCounts(mailing->plan.Counts()); });
    if (mailing->plan.Counts().recipients == 0)
        Failed("Die Nachricht hat keinen Empfänger");
    else
        OpenConnection();
}

void SmtpClient::OpenConnection() {
    wxString host;
    unsigned short port = defaultPort;
    if (!SplitServer(server, host, port)) {
        Failed("Ungültige Portnummer in der Serverangabe „" + mailing->server + "“");
        return;
    }
    phase = Phase::Connected;
    // The one before has closed, and none of its calls is under way: it goes
    // here, from the event loop.
    connection.reset(new SmtpConnection(*mailing, *this, connector));
    switch (connection->Open(host, port)) {
        case LineConnection::ConnectResult::Started:
            break;
        case LineConnection::ConnectResult::EmptyHost:
            Failed("Kein SMTP-Server angegeben");
            break;
        case LineConnection::ConnectResult::Failed:
            Failed("Keine Verbindung zum Server " + mailing->server + " möglich. " +
                   kCheckTheServer);
            break;
    }
}

void SmtpClient::SessionOver(DeliveryPlan::Step next) {
    switch (next) {
        case DeliveryPlan::Step::Reconnect:
            phase = Phase::Reconnecting;
            // From the event loop: the connection that ended is still
            // delivering its lines further up the stack.
            events.CallAfter([this] {
                if (phase == Phase::Reconnecting)
                    OpenConnection();
            });
            return;
        case DeliveryPlan::Step::Wait:
            Pause();
            return;
        default:
            ReportDone();
            return;
    }
}

void SmtpClient::Pause() {
    phase = Phase::Paused;
    SmtpListener::Pause what;
    what.length = mailing->plan.WaitTime();
    what.reply = mailing->laterReply;
    what.cause = mailing->laterCause;
    pause.Arm(what.length);
    listener->OnWaiting(what);
}

void SmtpClient::OnPauseOver() {
    if (phase != Phase::Paused)
        return;
    mailing->plan.WaitOver();
    OpenConnection();
}

void SmtpClient::ReportDone() {
    const DeliveryCounts counts = mailing->plan.Counts();
    if (counts.uncertain > 0)
        ReportFinished(false, mailing->uncertainCause);
    else if (counts.delivered == 0)
        ReportFinished(false, "Der Server hat keinen Empfänger angenommen");
    else
        ReportFinished(true, std::string());
}

void SmtpClient::ReportCounts() {
    if (!Finished())
        listener->OnCounts(mailing->plan.Counts());
}

void SmtpClient::Failed(std::string cause) {
    mailing->plan.Abandon();
    ReportFinished(false, std::move(cause));
}

void SmtpClient::Cancel() {
    if (!mailing || Finished())
        return;
    if (phase == Phase::Connected) {
        connection->Cancel();
    } else {
        // Between connections no transaction is open.
        mailing->plan.Cancel(false);
        if (mailing->journal)
            mailing->journal->Sync();
    }
    ReportFinished(false, "Der Versand wurde abgebrochen");
}

namespace {

// What the recipients have of the message when a mailing ends early.
std::string Outcome(const DeliveryCounts& counts) {
    std::string text;
    if (const std::size_t n = counts.delivered)
        text += " Der Server hat die Nachricht für " + CountOf(n, "Empfänger", "Empfänger") +
                " angenommen; " + (n == 1 ? "dieser erhielte" : "diese erhielten") +
                " sie bei einem erneuten Versand an alle doppelt.";
    if (const std::size_t n = counts.uncertain)
        text += " Ob " + CountOf(n, "weiterer Empfänger", "weitere Empfänger") + " sie " +
                (n == 1 ? "erhalten hat" : "erhalten haben") + ", ist offen.";
    if (const std::size_t n = counts.Unsent(); n > 0 && n < counts.recipients)
        text += " " + CountOf(n, "Empfänger hat", "Empfänger haben") + " sie nicht erhalten.";
    return text;
}

}  // namespace

void SmtpClient::ReportFinished(bool success, std::string cause) {
    if (Finished())
        return;
    phase = Phase::Ended;
    pause.Clear();
    if (connection)
        connection->Close();
    // Every cause is a sentence, and ends like one.
    if (!cause.empty() && cause.back() != '.')
        cause += '.';
    if (!success)
        cause += Outcome(mailing->plan.Counts());
    // From the event loop, never from inside Start or a step of the dialogue.
    events.CallAfter([this, success, cause = std::move(cause)] {
        listener->OnCounts(mailing->plan.Counts());
        listener->OnFinished(success, cause);
    });
}
