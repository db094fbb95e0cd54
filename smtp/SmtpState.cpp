#include "SmtpState.h"

#include "SmtpReply.h"
#include "SmtpTimeouts.h"

#include <string>
#include <utility>

namespace {

// RFC 5321 4.5.3.2.6: once the final dot has gone out, a silence or a broken
// connection does not mean that the message was refused.
const char uncertainDelivery[] =
    "Der Server hat die Nachricht möglicherweise trotzdem angenommen; an diese Empfänger geht "
    "sie darum nicht noch einmal.";

}  // namespace

const WaitConnectState WaitConnectState::instance;
const WaitGreetingState WaitGreetingState::instance;
const WaitHeloState WaitHeloState::instance;
const WaitMailFromState WaitMailFromState::instance;
const WaitRcptToState WaitRcptToState::instance;
const WaitDataState WaitDataState::instance;
const WaitDataEndState WaitDataEndState::instance;
const WaitQuitState WaitQuitState::instance;
const PauseState PauseState::instance;
const SessionEndState SessionEndState::instance;

void SmtpState::OnConnect(SmtpSteps&) const {}

void SmtpState::OnReply(SmtpSteps& client, const SmtpReply& reply) const {
    client.Fail(std::string(Refusal()) + ": " + ReplyText(reply));
}

// Taken as the answer to the next command, it would count a refused
// recipient as accepted, or a message as delivered.
void SmtpState::OnStrayReply(SmtpSteps& client, const SmtpReply& reply) const {
    client.Fail("Der Server hat eine Antwort gesendet, die zu keinem Befehl gehört: " +
                ReplyText(reply));
}

void SmtpState::OnClosing(SmtpSteps& client, const SmtpReply& reply) const {
    client.ServerClosed(reply, std::string("Der Server hat die Sitzung beim Warten auf ") +
                                   Awaited() + " beendet: " + ReplyText(reply));
}

void SmtpState::OnLost(SmtpSteps& client) const {
    client.SessionLost(std::string("Die Verbindung zum Server wurde beim Warten auf ") + Awaited() +
                       " unterbrochen");
}

void SmtpState::OnTimeout(SmtpSteps& client) const {
    client.Fail(std::string("Zeitüberschreitung beim Warten auf ") + Awaited());
}

void SmtpState::OnBrokenReply(SmtpSteps& client, std::string cause) const {
    client.Fail(std::move(cause));
}

const char* SmtpState::Refusal() const {
    return "Unerwartete Antwort des Servers";
}

void WaitConnectState::OnConnect(SmtpSteps& client) const {
    client.SetState(WaitGreetingState::instance);
}

// The library does not tell a refusal from an unreachable host.
void WaitConnectState::OnLost(SmtpSteps& client) const {
    client.ConnectFailed("Keine Verbindung zum Server " + client.ServerText() +
                         " möglich: abgelehnt oder nicht erreichbar. Bitte prüfen, ob Name und "
                         "Port des Servers stimmen (ohne Angabe gilt Port 25) und ob dort ein "
                         "Mailserver läuft");
}

void WaitConnectState::OnTimeout(SmtpSteps& client) const {
    client.ConnectFailed("Zeitüberschreitung beim Verbindungsaufbau zu " + client.ServerText() +
                         ". Bitte prüfen, ob Name und Port des Servers stimmen (ohne Angabe gilt "
                         "Port 25) und ob dort ein Mailserver läuft");
}

// None: the name's lookup and each address have the connect time-out of
// their own (LineSocketClient), and the greeting's wait begins with the
// connection.
std::chrono::milliseconds WaitConnectState::Timeout(const SmtpTimeouts&) const {
    return std::chrono::milliseconds::zero();
}

namespace {

// A 4xx before the transaction: the server is busy, or limits this client
// for now (too many connections, too much mail); it is asked again later.
bool AsksForLater(const SmtpReply& reply) {
    return reply.code / 100 == 4;
}

}  // namespace

void WaitGreetingState::OnReply(SmtpSteps& client, const SmtpReply& reply) const {
    if (AsksForLater(reply))
        return client.ServerLater(reply);
    if (reply.code != 220)
        return SmtpState::OnReply(client, reply);
    client.SetState(WaitHeloState::instance);
    client.SendHelo();
}

void WaitGreetingState::OnClosing(SmtpSteps& client, const SmtpReply& reply) const {
    client.ServerLater(reply);
}

void WaitGreetingState::OnLost(SmtpSteps& client) const {
    client.ConnectFailed(std::string("Die Verbindung zum Server wurde beim Warten auf ") +
                         Awaited() + " unterbrochen");
}

std::chrono::milliseconds WaitGreetingState::Timeout(const SmtpTimeouts& timeouts) const {
    return timeouts.greeting;
}

void WaitHeloState::OnReply(SmtpSteps& client, const SmtpReply& reply) const {
    if (AsksForLater(reply))
        return client.ServerLater(reply);
    if (reply.code != 250)
        return SmtpState::OnReply(client, reply);
    client.SetState(WaitMailFromState::instance);
    client.SendMailFrom();
}

void WaitHeloState::OnClosing(SmtpSteps& client, const SmtpReply& reply) const {
    client.ServerLater(reply);
}

std::chrono::milliseconds WaitHeloState::Timeout(const SmtpTimeouts& timeouts) const {
    return timeouts.mail;
}

// A 5xx is the sender refused; a 4xx (a message rate limit, a full queue)
// only asks for a wait.
void WaitMailFromState::OnReply(SmtpSteps& client, const SmtpReply& reply) const {
    if (AsksForLater(reply))
        return client.ServerLater(reply);
    if (reply.code != 250)
        return SmtpState::OnReply(client, reply);
    client.SetState(WaitRcptToState::instance);
    client.BeginTransaction();
}

void WaitMailFromState::OnClosing(SmtpSteps& client, const SmtpReply& reply) const {
    client.ServerLater(reply);
}

std::chrono::milliseconds WaitMailFromState::Timeout(const SmtpTimeouts& timeouts) const {
    return timeouts.mail;
}

void WaitRcptToState::OnReply(SmtpSteps& client, const SmtpReply& reply) const {
    client.OnRecipientReply(reply);
}

std::chrono::milliseconds WaitRcptToState::Timeout(const SmtpTimeouts& timeouts) const {
    return timeouts.rcpt;
}

void WaitDataState::OnReply(SmtpSteps& client, const SmtpReply& reply) const {
    if (reply.code / 100 == 4 || reply.code / 100 == 5)
        return client.MessageRefused(reply, std::string(Refusal()) + ": " + ReplyText(reply));
    if (reply.code != 354)
        return SmtpState::OnReply(client, reply);
    client.SetState(WaitDataEndState::instance);
    client.SendMessageText();
}

std::chrono::milliseconds WaitDataState::Timeout(const SmtpTimeouts& timeouts) const {
    return timeouts.dataStart;
}

void WaitDataEndState::OnReply(SmtpSteps& client, const SmtpReply& reply) const {
    if (!client.FinalDotSent()) {
        // Whatever it says, it cannot be about a message it has not had.
        client.Fail("Der Server hat geantwortet, bevor die Nachricht vollständig übertragen war: " +
                    ReplyText(reply));
        return;
    }
    if (reply.code == 250)
        return client.OnMessageAccepted();
    if (reply.code / 100 == 4 || reply.code / 100 == 5)
        return client.MessageRefused(reply, std::string(Refusal()) + ": " + ReplyText(reply));
    SmtpState::OnReply(client, reply);
}

namespace {

// Once the final dot has gone, a break of any kind leaves the server's
// verdict open: its recipients may have the message; the others go on.
void Uncertain(SmtpSteps& client, const std::string& what) {
    std::string cause = what + ". ";
    cause += uncertainDelivery;
    client.MessageUncertain(cause);
    client.SessionLost(std::move(cause));
}

}  // namespace

void WaitDataEndState::OnClosing(SmtpSteps& client, const SmtpReply& reply) const {
    // Before the final dot the transaction is simply lost.
    if (!client.FinalDotSent())
        return SmtpState::OnClosing(client, reply);
    Uncertain(client,
              "Der Server hat die Sitzung nach dem Ende der Nachricht beendet, ohne den "
              "Empfang zu bestätigen: " +
                  ReplyText(reply));
}

void WaitDataEndState::OnLost(SmtpSteps& client) const {
    if (!client.FinalDotSent()) {
        client.SessionLost(
            "Die Verbindung zum Server wurde beim Übertragen der Nachricht unterbrochen");
        return;
    }
    Uncertain(client,
              "Die Verbindung zum Server wurde nach dem Ende der Nachricht unterbrochen, bevor der "
              "Server den Empfang bestätigt hat");
}

void WaitDataEndState::OnTimeout(SmtpSteps& client) const {
    if (!client.FinalDotSent()) {
        client.Fail(
            "Zeitüberschreitung beim Übertragen der Nachricht: der Server nimmt nichts mehr an");
        return;
    }
    Uncertain(client, "Zeitüberschreitung beim Warten auf die Bestätigung der Nachricht");
}

void WaitDataEndState::OnBrokenReply(SmtpSteps& client, std::string cause) const {
    if (!client.FinalDotSent())
        return SmtpState::OnBrokenReply(client, std::move(cause));
    Uncertain(client, cause + ", statt den Empfang der Nachricht zu bestätigen");
}

std::chrono::milliseconds WaitDataEndState::Timeout(const SmtpTimeouts& timeouts) const {
    return timeouts.dataEnd;
}

void WaitQuitState::OnReply(SmtpSteps& client, const SmtpReply&) const {
    client.QuitEnded();
}

void WaitQuitState::OnStrayReply(SmtpSteps& client, const SmtpReply&) const {
    client.QuitEnded();
}

void WaitQuitState::OnClosing(SmtpSteps& client, const SmtpReply&) const {
    client.QuitEnded();
}

void WaitQuitState::OnLost(SmtpSteps& client) const {
    client.QuitEnded();
}

void WaitQuitState::OnTimeout(SmtpSteps& client) const {
    client.QuitEnded();
}

std::chrono::milliseconds WaitQuitState::Timeout(const SmtpTimeouts& timeouts) const {
    return timeouts.quit;
}
