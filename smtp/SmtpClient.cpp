#include "SmtpClient.h"

#include "AddressLiteral.h"
#include "Envelope.h"
#include "MailMessage.h"
#include "MessageBlocks.h"
#include "SmtpListener.h"
#include "SmtpState.h"
#include "WireText.h"
#include "Wording.h"

#include <algorithm>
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
    : state(&WaitConnectState::instance),
      listener(listener ? listener : &SmtpListener::Null()),
      pause([this] { OnPauseOver(); }) {}

SmtpClient::~SmtpClient() = default;

void SmtpClient::SetServer(const wxString& server) {
    this->server = server;
}

void SmtpClient::SetTimeouts(const SmtpTimeouts& timeouts) {
    this->timeouts = timeouts;
}

std::string SmtpClient::ServerText() const {
    return server.utf8_string();
}

DeliveryCounts SmtpClient::Counts() const {
    return plan ? plan->Counts() : DeliveryCounts();
}

void SmtpClient::Start(MailMessage* message) {
    if (message && !this->message)
        Start(message, EnvelopeOf(*message));
}

void SmtpClient::Start(MailMessage* message, Envelope envelope) {
    if (!message || this->message)
        return;
    this->message = message;
    plan =
        std::make_unique<DeliveryPlan>(std::move(envelope.recipients), envelope.duplicates, waits);
    costs.messageBytes = EstimateMessageSize(*message);
    // The first thing the listener hears, before any command.
    Post([this] { listener->OnCounts(plan->Counts()); });
    if (plan->Counts().recipients == 0)
        Fail("Die Nachricht hat keinen Empfänger");
    else
        OpenConnection();
}

void SmtpClient::OpenConnection() {
    wxString host;
    unsigned short port = defaultPort;
    if (!SplitServer(server, host, port)) {
        Fail("Ungültige Portnummer in der Serverangabe „" + ServerText() + "“");
        return;
    }
    connectionStarted = Clock::now();
    switch (ConnectToServer(host, port)) {
        case ConnectResult::Started:
            SetState(WaitConnectState::instance);
            break;
        case ConnectResult::EmptyHost:
            Fail("Kein SMTP-Server angegeben");
            break;
        case ConnectResult::Failed:
            Fail("Keine Verbindung zum Server " + ServerText() +
                 " möglich. Bitte prüfen, ob Name und Port des Servers stimmen (ohne Angabe "
                 "gilt Port 25) und ob dort ein Mailserver läuft");
            break;
    }
}

void SmtpClient::Reconnect() {
    Disconnect();
    SetState(WaitConnectState::instance);
    // From the event loop: the connection that ends here may still be
    // delivering lines further up the stack.
    Post([this] {
        if (state == &WaitConnectState::instance)
            OpenConnection();
    });
}

void SmtpClient::Pause() {
    Disconnect();
    SetState(PauseState::instance);
    SmtpListener::Pause what;
    what.length = plan->WaitTime();
    what.reply = laterReply;
    what.cause = laterCause;
    pause.Arm(what.length);
    listener->OnWaiting(what);
}

void SmtpClient::OnPauseOver() {
    if (state != &PauseState::instance)
        return;
    plan->WaitOver();
    OpenConnection();
}

void SmtpClient::SetState(const SmtpState& next) {
    state = &next;
    RestartReplyWait();
}

std::chrono::milliseconds SmtpClient::Timeout(Wait wait) const {
    switch (wait) {
        case Wait::Connect:
            return timeouts.connect;
        case Wait::Write:
            return timeouts.dataBlock;
        case Wait::Reply:
            break;
    }
    return state->Timeout(timeouts);
}

void SmtpClient::SendCommand(std::string_view command) {
    Send(command);
    replyDue = true;
    commandSent = Clock::now();
    // Without PIPELINING the server answers a command only once it has it:
    // bytes that had come before cannot be that answer.
    staleInput = HasPendingInput();
}

void SmtpClient::SendHelo() {
    std::string name = LocalAddressLiteral(GetSocket());
    if (name.empty())
        name = "localhost";  // a socket without an address: the connection is gone anyway
    SendCommand("HELO " + name + "\r\n");
}

void SmtpClient::SendMailFrom() {
    SendCommand("MAIL FROM:<" + message->GetSender() + ">\r\n");
}

void SmtpClient::BeginTransaction() {
    // The first transaction of a connection: what a new session costs.
    if (!setupMeasured) {
        setupMeasured = true;
        costs.setup =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - connectionStarted);
    }
    UpdateCosts();
    Proceed(plan->BeginTransaction());
}

void SmtpClient::UpdateCosts() {
    plan->SetCosts(costs);
}

void SmtpClient::Proceed(DeliveryPlan::Step step, std::string cause) {
    using Step = DeliveryPlan::Step;
    switch (step) {
        case Step::Recipient: {
            const std::string_view recipient = plan->Current();
            std::string command;
            command.reserve(recipient.size() + 12);
            command += "RCPT TO:<";
            command += recipient;
            command += ">\r\n";
            SendCommand(command);
            return;
        }
        case Step::Data:
            SetState(WaitDataState::instance);
            SendCommand("DATA\r\n");
            return;
        case Step::Mail:
            SetState(WaitMailFromState::instance);
            SendMailFrom();
            return;
        case Step::Reconnect:
        case Step::Wait:
        case Step::Done:
            EndSession(step);
            return;
        case Step::Stop:
            break;
    }
    switch (plan->StopReason()) {
        case DeliveryPlan::Reason::Later: {
            const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(waits.total);
            if (laterReply.empty() && !laterCause.empty()) {
                // No reply asked for the wait: the server could not be
                // reached, or broke off, once it had taken mail.
                cause = waits.total.count() <= 0
                            ? laterCause
                            : "Auch nach " +
                                  CountOf(std::size_t(minutes.count()), "Minute", "Minuten") +
                                  " Warten: " + laterCause;
                break;
            }
            cause = waits.total.count() <= 0
                        ? std::string("Der Server bittet zu warten")
                        : "Der Server bittet nach " +
                              CountOf(std::size_t(minutes.count()), "Minute", "Minuten") +
                              " Warten weiterhin zu warten";
            if (!laterReply.empty())
                cause += ": " + laterReply;
            break;
        }
        case DeliveryPlan::Reason::RefusedInARow:
            cause = "Der Server hat " +
                    CountOf(DeliveryPlan::maxRefusalsInARow, "Empfänger", "Empfänger") +
                    " in Folge und " + CountOf(DeliveryPlan::sampleSize, "weiteren", "weitere") +
                    " aus der ganzen übrigen Liste abgelehnt und noch keinen angenommen; der "
                    "Versand wird abgebrochen. Zuletzt: " +
                    cause;
            break;
        case DeliveryPlan::Reason::NoProgress:
        case DeliveryPlan::Reason::NotConnected:
        case DeliveryPlan::Reason::None:
            break;
    }
    Fail(std::move(cause));
}

void SmtpClient::EndSession(DeliveryPlan::Step next) {
    // A transaction that ends with the session before its message (asked
    // again on the next connection): its accepted do not have it.
    LoseOpenTransaction();
    if (!HasConnection()) {
        AfterSession(next);
        return;
    }
    // RFC 5321 4.1.1.10: the client sends QUIT before it closes, and waits
    // for the answer; without it every server logs the session as lost.
    afterQuit = next;
    SetState(WaitQuitState::instance);
    SendCommand("QUIT\r\n");
}

void SmtpClient::QuitEnded() {
    if (state != &WaitQuitState::instance)
        return;
    Disconnect();
    AfterSession(afterQuit);
}

void SmtpClient::AfterSession(DeliveryPlan::Step next) {
    switch (next) {
        case DeliveryPlan::Step::Reconnect:
            Reconnect();
            return;
        case DeliveryPlan::Step::Wait:
            Pause();
            return;
        default:
            ReportDone();
            return;
    }
}

void SmtpClient::ReportDone() {
    if (plan->Counts().uncertain > 0)
        ReportFinished(false, uncertainCause);
    else if (plan->Counts().delivered == 0)
        ReportFinished(false, "Der Server hat keinen Empfänger angenommen");
    else
        ReportFinished(true, std::string());
}

void SmtpClient::SendMessageText() {
    // The answer to the message is due from now on; one that comes before its
    // end is refused as such by the state.
    replyDue = true;
    messageStarted = Clock::now();
    blocks = std::make_unique<MessageBlocks>(*message);
    StreamOutput();
}

void SmtpClient::EndJournalTransaction(DeliveryJournal::Entry entry) {
    if (journal && journalTransaction != JournalTransaction::None)
        journal->Record(entry);
    journalTransaction = JournalTransaction::None;
}

bool SmtpClient::NextOutputBlock(std::string_view& block) {
    if (!blocks)
        return false;
    const bool made = blocks->Next(block);
    if (const MailAttachment* failed = blocks->Failed()) {
        // The message must not end: it would be delivered without the file,
        // or with the file cut short.
        Fail(CutShortText(*failed) +
             "; der Versand wurde abgebrochen, damit niemand ihn unvollständig erhält");
        return false;
    }
    if (blocks->AtEnd() && journal) {
        // The block with the final dot: from here on these recipients may
        // have the message, and the journal must say so before it goes.
        journal->Record(DeliveryJournal::Entry::FinalDot);
        journalTransaction = JournalTransaction::DotGoing;
        if (!journal->Sync()) {
            Fail(journal->Problem() + "; die Nachricht wurde darum nicht abgeschlossen");
            return false;
        }
    }
    return made && !blocks->AtEnd();
}

void SmtpClient::OnOutputWritten() {
    // Only the message is written while its confirmation is awaited.
    if (state != &WaitDataEndState::instance || progressPosted)
        return;
    progressPosted = true;
    // One report a turn of the loop, with the count as it is by then.
    Post([this] {
        progressPosted = false;
        const StreamProgress now = Streamed();
        listener->OnMessageProgress(now.bytes, now.complete);
    });
}

void SmtpClient::OnRecipientReply(const SmtpReply& reply) {
    const auto roundTrip =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - commandSent);
    // Smoothed as TCP smooths its round trip (RFC 6298): one slow answer
    // does not decide.
    costs.roundTrip =
        costs.roundTrip.count() == 0 ? roundTrip : (7 * costs.roundTrip + roundTrip) / 8;
    UpdateCosts();
    const std::string recipient(plan->Current());
    const DeliveryPlan::Answer answer = plan->OnRecipientReply(reply);
    if (answer.result && journal) {
        if (*answer.result == RecipientResult::Accepted) {
            journal->Record(DeliveryJournal::Entry::Accepted, recipient);
            journalTransaction = JournalTransaction::Open;
        } else if (*answer.result == RecipientResult::RefusedForGood)
            journal->Record(DeliveryJournal::Entry::RefusedForGood, recipient, reply.LastLine());
        else if (*answer.result == RecipientResult::RefusedTemporarily)
            journal->Record(DeliveryJournal::Entry::RefusedForNow, recipient, reply.LastLine());
    }
    // Whatever may lead to a wait says why.
    if (answer.result != RecipientResult::Accepted &&
        answer.result != RecipientResult::RefusedForGood) {
        laterReply = ReplyText(reply);
        laterCause.clear();
    }
    // The next command goes out before the listener hears about this one;
    // the reports are the last thing done here, so the listener may even
    // delete the client.
    Proceed(answer.next, ReplyText(reply));
    if (!answer.result)
        return;
    const std::shared_ptr<const bool> gone = DestroyedFlag();
    listener->OnRecipientResult(recipient, *answer.result, std::string(reply.LastLine()));
    if (!*gone)
        ReportCounts();
}

void SmtpClient::OnMessageAccepted() {
    const double seconds = std::chrono::duration<double>(Clock::now() - messageStarted).count();
    costs.messageBytes = Streamed().bytes;
    if (seconds > 0)
        costs.bytesPerSecond = costs.messageBytes / seconds;
    if (journal) {
        // On disk before anyone counts them as having it.
        EndJournalTransaction(DeliveryJournal::Entry::Delivered);
        if (!journal->Sync()) {
            plan->OnDelivered();
            Fail(journal->Problem());
            return;
        }
    }
    Proceed(plan->OnDelivered());
    ReportCounts();
}

void SmtpClient::MessageUncertain(std::string cause) {
    EndJournalTransaction(DeliveryJournal::Entry::Uncertain);
    if (journal)
        journal->Sync();
    // The plan settles them with the session's end (SessionLost).
    uncertainPending = true;
    if (uncertainCause.empty())
        uncertainCause = std::move(cause);
}

void SmtpClient::MessageRefused(const SmtpReply& reply, std::string cause) {
    LoseOpenTransaction();
    if (reply.code / 100 == 4) {
        laterReply = ReplyText(reply);
        laterCause.clear();
    }
    Disconnect();
    Proceed(plan->OnMessageRefused(reply), std::move(cause));
    if (state != &SessionEndState::instance)
        ReportCounts();
}

void SmtpClient::LoseOpenTransaction() {
    // Recorded as about to have the message, they do not have it after all.
    EndJournalTransaction(DeliveryJournal::Entry::Lost);
}

void SmtpClient::SessionLost(std::string cause) {
    ConnectionEnded([this] { return plan->OnSessionLost(); }, std::move(cause));
}

void SmtpClient::ServerClosed(const SmtpReply& reply, std::string cause) {
    ConnectionEnded([this, &reply] { return plan->OnServerClosed(reply); }, std::move(cause),
                    ReplyText(reply));
}

void SmtpClient::ConnectFailed(std::string cause) {
    ConnectionEnded([this] { return plan->OnConnectFailed(); }, std::move(cause));
}

void SmtpClient::ServerLater(const SmtpReply& reply) {
    std::string cause = std::string(state->Refusal()) + ": " + ReplyText(reply);
    // A 421 closes the connection; any other 4xx leaves it for QUIT.
    if (reply.code == 421) {
        ConnectionEnded([this] { return plan->OnLater(); }, std::move(cause), ReplyText(reply));
        return;
    }
    laterReply = ReplyText(reply);
    laterCause.clear();
    Proceed(plan->OnLater(), std::move(cause));
}

void SmtpClient::ConnectionEnded(const std::function<DeliveryPlan::Step()>& event,
                                 std::string cause, std::string reply) {
    if (state == &SessionEndState::instance)
        return;
    // Should a wait follow, this is why: the last thing that happened, not
    // a reply of an earlier connection.
    laterReply = std::move(reply);
    laterCause = cause;
    Disconnect();
    const std::size_t acceptedBefore = plan->Counts().accepted;
    DeliveryPlan::Step next;
    if (uncertainPending) {
        uncertainPending = false;
        next = plan->OnUncertain();
    } else {
        LoseOpenTransaction();
        next = event();
    }
    Proceed(next, std::move(cause));
    if (acceptedBefore > 0 && state != &SessionEndState::instance)
        ReportCounts();
}

void SmtpClient::ReportCounts() {
    if (state != &SessionEndState::instance)
        listener->OnCounts(plan->Counts());
}

void SmtpClient::Fail(std::string cause) {
    if (plan) {
        LoseOpenTransaction();
        plan->Abandon();
    }
    ReportFinished(false, std::move(cause));
}

void SmtpClient::Cancel() {
    if (!plan || state == &SessionEndState::instance)
        return;
    const bool dotSent = state == &WaitDataEndState::instance && Streamed().complete;
    if (dotSent)
        EndJournalTransaction(DeliveryJournal::Entry::Uncertain);
    else
        LoseOpenTransaction();
    if (journal)
        journal->Sync();
    plan->Cancel(dotSent);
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
    if (state == &SessionEndState::instance)
        return;
    SetState(SessionEndState::instance);
    pause.Clear();
    Disconnect();
    // Every cause is a sentence, and ends like one.
    if (!cause.empty() && cause.back() != '.')
        cause += '.';
    if (!success && plan)
        cause += Outcome(plan->Counts());
    // From the event loop, never from inside Start or a state's step.
    Post([this, success, cause = std::move(cause)] {
        const std::shared_ptr<const bool> gone = DestroyedFlag();
        if (plan) {
            listener->OnCounts(plan->Counts());
            if (*gone)
                return;
        }
        listener->OnFinished(success, cause);
    });
}

void SmtpClient::OnConnect() {
    reply = ReplyCollector();
    setupMeasured = false;
    replyDue = true;  // the greeting
    staleInput = false;
    state->OnConnect(*this);
}

void SmtpClient::OnLine(std::string_view line) {
    switch (reply.Add(line)) {
        case ReplyCollector::Incomplete:
            return;
        case ReplyCollector::TooLong:
            state->OnBrokenReply(*this, "Die Antwort des Servers ist zu lang");
            return;
        case ReplyCollector::Complete:
            break;
    }
    const SmtpReply& complete = reply.Reply();
    if (complete.code == 421) {
        // The server closes the connection, whatever the step (RFC 5321 3.8).
        state->OnClosing(*this, complete);
        return;
    }
    if (!replyDue || staleInput) {
        state->OnStrayReply(*this, complete);
        return;
    }
    replyDue = false;
    state->OnReply(*this, complete);
}

void SmtpClient::OnNotResolved() {
    std::string host = ServerText();
    wxString name;
    unsigned short port = 0;
    if (SplitServer(server, name, port))
        host = name.utf8_string();
    Fail("Der Server " + host +
         " ist nicht erreichbar: der Name ist unbekannt. Bitte prüfen, ob er richtig geschrieben "
         "ist");
}

void SmtpClient::OnLost() {
    state->OnLost(*this);
}

void SmtpClient::OnLineTooLong() {
    state->OnBrokenReply(*this, "Der Server hat eine zu lange Zeile gesendet");
}

void SmtpClient::OnTimeout() {
    state->OnTimeout(*this);
}
