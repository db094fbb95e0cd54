#include "SmtpState.h"

#include "SmtpReply.h"
#include "SmtpTimeouts.h"

#include <string>
#include <utility>

namespace {

// RFC 5321 4.5.3.2.6: once the final dot has gone out, a silence or a broken
// connection does not mean that the message was refused.
const char uncertainDelivery[] =
    "Der Server hat die Nachricht möglicherweise trotzdem angenommen; wird sie erneut "
    "versendet, kann sie doppelt ankommen.";

}  // namespace

const WaitConnectState WaitConnectState::instance;
const WaitGreetingState WaitGreetingState::instance;
const WaitHeloState WaitHeloState::instance;
const WaitMailFromState WaitMailFromState::instance;
const WaitRcptToState WaitRcptToState::instance;
const WaitDataState WaitDataState::instance;
const WaitDataEndState WaitDataEndState::instance;
const WaitQuitState WaitQuitState::instance;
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
    client.ServerClosed(std::string("Der Server hat die Sitzung beim Warten auf ") + Awaited() +
                        " beendet: " + ReplyText(reply));
}

void SmtpState::OnLost(SmtpSteps& client) const {
    client.SessionLost(std::string("Die Verbindung zum Server wurde beim Warten auf ") + Awaited() +
                       " unterbrochen");
}

void SmtpState::OnTimeout(SmtpSteps& client) const {
    client.Fail(std::string("Zeitüberschreitung beim Warten auf ") + Awaited());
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

void WaitGreetingState::OnReply(SmtpSteps& client, const SmtpReply& reply) const {
    if (reply.code != 220)
        return SmtpState::OnReply(client, reply);
    client.SetState(WaitHeloState::instance);
    client.SendHelo();
}

std::chrono::milliseconds WaitGreetingState::Timeout(const SmtpTimeouts& timeouts) const {
    return timeouts.greeting;
}

void WaitHeloState::OnReply(SmtpSteps& client, const SmtpReply& reply) const {
    if (reply.code != 250)
        return SmtpState::OnReply(client, reply);
    client.SetState(WaitMailFromState::instance);
    client.SendMailFrom();
}

std::chrono::milliseconds WaitHeloState::Timeout(const SmtpTimeouts& timeouts) const {
    return timeouts.mail;
}

void WaitMailFromState::OnReply(SmtpSteps& client, const SmtpReply& reply) const {
    if (reply.code != 250)
        return SmtpState::OnReply(client, reply);
    client.SetState(WaitRcptToState::instance);
    client.BeginTransaction();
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
    if (reply.code != 250)
        return SmtpState::OnReply(client, reply);
    client.OnMessageAccepted();
}

void WaitDataEndState::OnClosing(SmtpSteps& client, const SmtpReply& reply) const {
    // Before the final dot the transaction is simply lost; after it, this is
    // the server's answer to the message.
    if (!client.FinalDotSent())
        SmtpState::OnClosing(client, reply);
    else
        SmtpState::OnReply(client, reply);
}

void WaitDataEndState::OnLost(SmtpSteps& client) const {
    if (!client.FinalDotSent()) {
        client.SessionLost(
            "Die Verbindung zum Server wurde beim Übertragen der Nachricht unterbrochen");
        return;
    }
    std::string cause(
        "Die Verbindung zum Server wurde nach dem Ende der Nachricht unterbrochen, bevor der "
        "Server den Empfang bestätigt hat. ");
    cause += uncertainDelivery;
    client.MessageUncertain(cause);
    client.SessionLost(std::move(cause));
}

void WaitDataEndState::OnTimeout(SmtpSteps& client) const {
    if (!client.FinalDotSent()) {
        client.Fail(
            "Zeitüberschreitung beim Übertragen der Nachricht: der Server nimmt nichts mehr an");
        return;
    }
    std::string cause("Zeitüberschreitung beim Warten auf die Bestätigung der Nachricht. ");
    cause += uncertainDelivery;
    client.MessageUncertain(cause);
    client.Fail(std::move(cause));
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
