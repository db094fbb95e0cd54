#include "SmtpClient.h"

#include "MailMessage.h"
#include "SmtpListener.h"
#include "SmtpState.h"
#include "WireText.h"

#include <memory>

namespace {

constexpr unsigned short defaultPort = 25;

// "host" or "host:port", split at the last colon; false for a port that is
// not a number from 1 to 65535.
bool SplitServer(const wxString& server, wxString& host, unsigned short& port) {
    const size_t colon = server.rfind(':');
    if (colon == wxString::npos) {
        host = server;
        port = defaultPort;
        return true;
    }
    host = server.substr(0, colon);
    const wxString digits = server.substr(colon + 1);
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

}  // namespace

SmtpClient::SmtpClient(SmtpListener* listener)
    : state(&WaitConnectState::instance), listener(listener ? listener : &SmtpListener::Null()) {}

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

void SmtpClient::Start(MailMessage* message) {
    if (!message || this->message)
        return;
    this->message = message;
    recipientList.reserve(message->GetRecipientCount());
    for (RecipientIterator walk = message->GetRecipients(); walk.HasMore();)
        recipientList.push_back(walk.Next());
    recipientCount = recipientList.size();
    recipientIndex = 0;
    SetWriteTimeout(timeouts.dataBlock);

    wxString host;
    unsigned short port = defaultPort;
    if (recipientList.empty()) {
        Fail("Die Nachricht hat keinen Empfänger");
    } else if (server.empty()) {
        Fail("Kein SMTP-Server angegeben");
    } else if (!SplitServer(server, host, port)) {
        Fail("Ungültige Portnummer in der Serverangabe " + ServerText());
    } else if (host.empty()) {
        Fail("Kein SMTP-Server angegeben");
    } else {
        switch (ConnectToServer(host, port)) {
            case ConnectResult::Started:
                SetState(WaitConnectState::instance);
                break;
            case ConnectResult::NotResolved:
                Fail("Der Server " + host.utf8_string() +
                     " ist nicht erreichbar: der Name ist unbekannt");
                break;
            case ConnectResult::Failed:
                Fail("Keine Verbindung zum Server " + ServerText() + " möglich");
                break;
        }
    }
}

void SmtpClient::SetState(const SmtpState& next) {
    state = &next;
    SetReplyTimeout(next.Timeout(timeouts));
}

void SmtpClient::SendCommand(std::string_view command) {
    Send(command);
    replyDue = true;
    // Without PIPELINING the server answers a command only once it has it:
    // bytes that had come before cannot be that answer.
    staleInput = HasPendingInput();
}

void SmtpClient::SendHelo() {
    SendCommand("HELO localhost\r\n");
}

void SmtpClient::SendMailFrom() {
    SendCommand("MAIL FROM:<" + message->GetSender() + ">\r\n");
}

void SmtpClient::SendNextRecipient() {
    if (recipientIndex < recipientList.size()) {
        const std::string& recipient = recipientList[recipientIndex++];
        std::string command;
        command.reserve(recipient.size() + 12);
        command += "RCPT TO:<";
        command += recipient;
        command += ">\r\n";
        SendCommand(command);
        return;
    }
    if (acceptedInTransaction > 0) {
        SetState(WaitDataState::instance);
        SendCommand("DATA\r\n");
        return;
    }
    // DATA now would be refused, or worse, taken for nobody. Recipients
    // deferred in a transaction that took none will not fare better in
    // another one: they count as refused.
    std::vector<std::pair<std::string, std::string>> refused = std::move(deferred);
    deferred.clear();
    ReportFinished(false, "Der Server hat keinen Empfänger angenommen", std::move(refused));
}

void SmtpClient::SendMessageText() {
    // The answer to the message is due from now on; one that comes before its
    // end is refused as such by the state.
    replyDue = true;
    pieces = std::make_unique<MessagePieces>(*message);
    messageStart = BytesWritten();
    messageSent = 0;
    messageComplete = false;
    StreamOutput();
}

bool SmtpClient::NextOutputPiece(std::string& piece) {
    if (!pieces || !pieces->Next(piece))
        return false;
    return !pieces->AtEnd();
}

void SmtpClient::OnOutputWritten() {
    // Only the message is written while its confirmation is awaited.
    if (state != &WaitDataEndState::instance)
        return;
    messageSent = BytesWritten() - messageStart;
    messageComplete = !HasUnsentOutput();
    if (progressPosted)
        return;
    progressPosted = true;
    // One report a turn of the loop, with the count as it is by then.
    Post([this] {
        progressPosted = false;
        listener->OnMessageProgress(messageSent, messageComplete);
    });
}

void SmtpClient::OnRecipientReply(const SmtpReply& reply) {
    std::string& recipient = recipientList[recipientIndex - 1];
    if (reply.code == 452) {
        deferred.emplace_back(std::move(recipient), std::string(reply.LastLine()));
        SendNextRecipient();
        return;
    }
    const bool accepted = reply.code == 250 || reply.code == 251;
    if (accepted)
        ++acceptedInTransaction;
    // The next command goes out before the listener hears about this one;
    // the report is the last thing done here, so the listener may even
    // delete the client.
    SendNextRecipient();
    listener->OnRecipientResult(recipient, accepted, std::string(reply.LastLine()));
}

void SmtpClient::OnMessageAccepted() {
    deliveredCount += acceptedInTransaction;
    if (deferred.empty()) {
        ReportFinished(true, std::string());
        return;
    }
    recipientList.clear();
    for (auto& entry : deferred)
        recipientList.push_back(std::move(entry.first));
    deferred.clear();
    recipientIndex = 0;
    acceptedInTransaction = 0;
    SetState(WaitMailFromState::instance);
    SendMailFrom();
}

void SmtpClient::Fail(std::string cause) {
    ReportFinished(false, std::move(cause));
}

void SmtpClient::ReportFinished(bool success, std::string cause,
                                std::vector<std::pair<std::string, std::string>> refused) {
    if (state == &SessionEndState::instance)
        return;
    SetState(SessionEndState::instance);
    Disconnect();
    if (!success && deliveredCount > 0) {
        cause += cause.back() == '.' ? " " : ". ";
        cause += "Die Nachricht wurde vorher schon an " + std::to_string(deliveredCount) +
                 " Empfänger zugestellt; erneutes Senden stellt sie ihnen doppelt zu.";
    }
    // From the event loop, never from inside Start or a state's step.
    Post([this, success, cause = std::move(cause), refused = std::move(refused)] {
        const std::shared_ptr<const bool> gone = DestroyedFlag();
        for (const auto& [recipient, line] : refused) {
            listener->OnRecipientResult(recipient, false, line);
            if (*gone)
                return;
        }
        listener->OnFinished(success, cause);
    });
}

void SmtpClient::OnConnect() {
    reply = ReplyCollector();
    replyDue = true;  // the greeting
    staleInput = false;
    state->OnConnect(*this);
}

void SmtpClient::OnLine(std::string_view line) {
    switch (reply.Add(line)) {
        case ReplyCollector::Incomplete:
            return;
        case ReplyCollector::TooLong:
            Fail("Die Antwort des Servers ist zu lang");
            return;
        case ReplyCollector::Complete:
            break;
    }
    const SmtpReply& complete = reply.Reply();
    if (complete.code == 421) {
        // The server closes the connection, whatever the step (RFC 5321 3.8).
        Fail(std::string("Der Server hat die Sitzung beim Warten auf ") + state->Awaited() +
             " beendet: " + ReplyText(complete));
        return;
    }
    if (!replyDue || staleInput) {
        // Taken as the answer to the next command, it would count a refused
        // recipient as accepted, or a message as delivered.
        Fail("Der Server hat eine Antwort gesendet, die zu keinem Befehl gehört: " +
             ReplyText(complete));
        return;
    }
    replyDue = false;
    state->OnReply(*this, complete);
}

void SmtpClient::OnLost(bool unsent) {
    state->OnLost(*this, unsent);
}

void SmtpClient::OnLineTooLong() {
    Fail("Der Server hat eine zu lange Zeile gesendet");
}

void SmtpClient::OnTimeout(bool unsent) {
    state->OnTimeout(*this, unsent);
}
