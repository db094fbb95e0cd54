#include "SmtpState.h"

#include <string>
#include <utility>

const char kCheckTheServer[] =
    "Bitte prüfen, ob Name und Port des Servers stimmen (ohne Angabe gilt Port 25) und ob dort "
    "ein Mailserver läuft";

namespace {

const char unexpected[] = "Unerwartete Antwort des Servers";

}  // namespace

// Every step of the dialogue: the entry of SmtpTimeouts that the server has
// for its answer, what the step waits for and what a refusal there is called.
// The connection's own wait has no row: the name's lookup and each address
// have the connect time-out of their own (LineSocketClient), and the
// greeting's wait begins with the connection.
// clang-format off
const WaitConnectState WaitConnectState::instance({nullptr, "den Verbindungsaufbau", unexpected});
const WaitGreetingState WaitGreetingState::instance({&SmtpTimeouts::greeting, "die Begrüßung des Servers", "Der Server verweigert die Sitzung"});
const WaitHeloState WaitHeloState::instance({&SmtpTimeouts::mail, "die Antwort auf HELO", "Der Server hat HELO abgelehnt"});
const WaitMailFromState WaitMailFromState::instance({&SmtpTimeouts::mail, "die Antwort auf MAIL FROM", "Der Server hat den Absender abgelehnt"});
const WaitRcptToState WaitRcptToState::instance({&SmtpTimeouts::rcpt, "die Antwort auf RCPT TO", unexpected});
const WaitDataState WaitDataState::instance({&SmtpTimeouts::dataStart, "die Antwort auf DATA", "Der Server hat DATA abgelehnt"});
const WaitDataEndState WaitDataEndState::instance({&SmtpTimeouts::dataEnd, "die Bestätigung der Nachricht", "Der Server hat die Nachricht abgelehnt"});
const WaitQuitState WaitQuitState::instance({&SmtpTimeouts::quit, "die Antwort auf QUIT", unexpected});
// clang-format on

namespace {

using End = SmtpSteps::End;

// RFC 5321 4.5.3.2.6: once the final dot has gone out, a silence or a broken
// connection does not mean that the message was refused.
const char uncertainDelivery[] =
    "Der Server hat die Nachricht möglicherweise trotzdem angenommen; an diese Empfänger geht "
    "sie darum nicht noch einmal.";

// A 4xx before the transaction: the server is busy, or limits this client
// for now (too many connections, too much mail); it is asked again later.
bool AsksForLater(const SmtpReply& reply) {
    return reply.code / 100 == 4;
}

void Later(const SmtpState& state, SmtpSteps& client, const SmtpReply& reply) {
    client.SessionEnded(End::Later, std::string(state.Refusal()) + ": " + ReplyText(reply), reply);
}

}  // namespace

void SmtpState::OnConnect(SmtpSteps&) const {}

// Refusal() is virtual, so a state that falls back to this still names its own step: a 502 in
// WaitHeloState gives "Der Server hat HELO abgelehnt: 502 ...".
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
    client.SessionEnded(End::Closed,
                        std::string("Der Server hat die Sitzung beim Warten auf ") + Awaited() +
                            " beendet: " + ReplyText(reply),
                        reply);
}

void SmtpState::OnLost(SmtpSteps& client) const {
    client.SessionEnded(End::Lost, std::string("Die Verbindung zum Server wurde beim Warten auf ") +
                                       Awaited() + " unterbrochen");
}

// A server that has gone silent ends the session, not the mailing: as a
// broken connection, the next one goes on, at once or after a wait.
void SmtpState::OnTimeout(SmtpSteps& client) const {
    client.SessionEnded(End::Lost, std::string("Zeitüberschreitung beim Warten auf ") + Awaited());
}

void SmtpState::OnBrokenReply(SmtpSteps& client, std::string cause) const {
    client.Fail(std::move(cause));
}

// Nothing is sent yet, because in SMTP the server speaks first.
void WaitConnectState::OnConnect(SmtpSteps& client) const {
    client.SetState(WaitGreetingState::instance);
}

// The library does not tell a refusal from an unreachable host.
void WaitConnectState::OnLost(SmtpSteps& client) const {
    client.SessionEnded(End::NotMade, "Keine Verbindung zum Server " + client.ServerText() +
                                          " möglich: abgelehnt oder nicht erreichbar. " +
                                          kCheckTheServer);
}

void WaitConnectState::OnTimeout(SmtpSteps& client) const {
    client.SessionEnded(End::NotMade, "Zeitüberschreitung beim Verbindungsaufbau zu " +
                                          client.ServerText() + ". " + kCheckTheServer);
}

void WaitGreetingState::OnReply(SmtpSteps& client, const SmtpReply& reply) const {
    if (AsksForLater(reply))
        return Later(*this, client, reply);
    if (reply.code != 220)
        return SmtpState::OnReply(client, reply);
    client.SetState(WaitHeloState::instance);
    client.SendHelo();
}

void WaitGreetingState::OnClosing(SmtpSteps& client, const SmtpReply& reply) const {
    Later(*this, client, reply);
}

void WaitGreetingState::OnLost(SmtpSteps& client) const {
    client.SessionEnded(
        End::NotMade, std::string("Die Verbindung zum Server wurde beim Warten auf ") + Awaited() +
                          " unterbrochen");
}

void WaitHeloState::OnReply(SmtpSteps& client, const SmtpReply& reply) const {
    if (AsksForLater(reply))
        return Later(*this, client, reply);
    if (reply.code != 250)
        return SmtpState::OnReply(client, reply);
    client.SetState(WaitMailFromState::instance);
    client.SendMailFrom();
}

void WaitHeloState::OnClosing(SmtpSteps& client, const SmtpReply& reply) const {
    Later(*this, client, reply);
}

// A 5xx is the sender refused; a 4xx (a message rate limit, a full queue)
// only asks for a wait.
void WaitMailFromState::OnReply(SmtpSteps& client, const SmtpReply& reply) const {
    if (AsksForLater(reply))
        return Later(*this, client, reply);
    if (reply.code != 250)
        return SmtpState::OnReply(client, reply);
    client.SetState(WaitRcptToState::instance);
    client.BeginTransaction();
}

void WaitMailFromState::OnClosing(SmtpSteps& client, const SmtpReply& reply) const {
    Later(*this, client, reply);
}

void WaitRcptToState::OnReply(SmtpSteps& client, const SmtpReply& reply) const {
    // No code is checked and no state set here. A 550 for one recipient must not reach
    // SmtpState::OnReply, which would fail the mailing for the others too, and this state stays
    // current while one RCPT TO follows another.
    client.OnRecipientReply(reply);
}

void WaitDataState::OnReply(SmtpSteps& client, const SmtpReply& reply) const {
    if (reply.code / 100 == 4 || reply.code / 100 == 5)
        return client.SessionEnded(End::MessageRefused,
                                   std::string(Refusal()) + ": " + ReplyText(reply), reply);
    if (reply.code != 354)
        return SmtpState::OnReply(client, reply);
    client.SetState(WaitDataEndState::instance);
    client.SendMessageText();
}

namespace {

// Once the final dot has gone, a break of any kind leaves the server's
// verdict open: its recipients may have the message; the others go on.
void Uncertain(SmtpSteps& client, const std::string& what) {
    client.SessionEnded(End::Uncertain, what + ". " + uncertainDelivery);
}

}  // namespace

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
        return client.SessionEnded(End::MessageRefused,
                                   std::string(Refusal()) + ": " + ReplyText(reply), reply);
    // Neither taken nor refused: the message may have been taken all the same.
    Uncertain(client, "Der Server hat das Ende der Nachricht weder bestätigt noch abgelehnt: " +
                          ReplyText(reply));
}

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
        client.SessionEnded(
            End::Lost,
            "Die Verbindung zum Server wurde beim Übertragen der Nachricht unterbrochen");
        return;
    }
    Uncertain(client,
              "Die Verbindung zum Server wurde nach dem Ende der Nachricht unterbrochen, bevor der "
              "Server den Empfang bestätigt hat");
}

void WaitDataEndState::OnTimeout(SmtpSteps& client) const {
    if (!client.FinalDotSent()) {
        client.SessionEnded(
            End::Lost,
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

// The code is ignored: a 500 to QUIT ends the session just as a 221 does, since the outcome was
// settled before QUIT was sent.
void WaitQuitState::OnReply(SmtpSteps& client, const SmtpReply&) const {
    client.QuitEnded();
}

// The inherited version would turn a session that has done its part into a failure.
void WaitQuitState::OnStrayReply(SmtpSteps& client, const SmtpReply&) const {
    client.QuitEnded();
}

void WaitQuitState::OnClosing(SmtpSteps& client, const SmtpReply&) const {
    client.QuitEnded();
}

// A server may close without sending its 221. The inherited version would report a lost session
// here, as it would for a 421 above.
void WaitQuitState::OnLost(SmtpSteps& client) const {
    client.QuitEnded();
}

// Running out of time is a normal end here, so the inherited Fail must not be reached.
void WaitQuitState::OnTimeout(SmtpSteps& client) const {
    client.QuitEnded();
}

void WaitQuitState::OnBrokenReply(SmtpSteps& client, std::string) const {
    client.QuitEnded();
}
