// Delivers one MailMessage to all of its recipients over SMTP.
//
//   SmtpClient client(&listener);
//   client.SetServer(server);   // "host" (port 25), "host:port", "[::1]:port"
//   client.Start(&message);     // returns at once
//   ...the event loop runs until the listener hears OnFinished...
//
// Plain RFC 5321 without extensions: HELO with the connection's local address
// as an address literal, MAIL FROM, one RCPT TO per distinct recipient, DATA,
// the message, and QUIT once a session has done its part. Without PIPELINING
// each command has exactly one reply: a reply that comes when none is due ends
// the session. What a reply concerns, which recipients go into which
// transaction, when a transaction closes early and when to connect again is
// DeliveryPlan's: a refusal of one recipient never ends the mailing; too many
// recipients, or too many refusals, close the transaction and the rest go into
// the next one on the same connection or, for a limit per session, over a new
// one; a server that ends the session (421) or a connection that breaks
// before the final dot is followed by a new connection for the recipients
// without an answer, as long as each connection gets further, and a
// connection that cannot be made ends the mailing. The message is the same
// each time (its Date and Message-ID are fixed by the first transaction). The
// message goes out block by block (MessageBlocks), each made once the one
// before has gone to the socket, so the client holds one block whatever the
// attachments. Every step has a time-out and every failure ends the session
// at once with OnFinished(false, cause). A session that ends normally (the
// mailing is done, or goes on over a new connection) sends QUIT and waits a
// moment for the 221 before it closes. The listener contract is in
// SmtpListener.h, the time-outs in SmtpTimeouts.h. Deleting the client closes
// the connection at once, also in the middle of a send.
//
// Where to read one mailing: the states (SmtpState.cpp) read each reply and
// call the steps here; what follows a recipient's reply, a delivered message
// or a lost session is DeliveryPlan's, and Proceed below carries it out.
#pragma once

#include "DeliveryPlan.h"
#include "Envelope.h"
#include "LineSocketClient.h"
#include "SmtpReply.h"
#include "SmtpState.h"
#include "SmtpTimeouts.h"

#include <wx/string.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

class MailMessage;
class MessageBlocks;
class SmtpListener;

// The socket and the steps are its own: its users see the calls below.
class SmtpClient : private LineSocketClient, private SmtpSteps {
public:
    // A null listener: the shared one that does nothing.
    explicit SmtpClient(SmtpListener* listener);
    ~SmtpClient() override;

    // Kept as given, used by Start.
    void SetServer(const wxString& server);
    void SetTimeouts(const SmtpTimeouts& timeouts);
    // Starts the session with message, which must outlive it. A null message
    // does nothing at all; so does every Start after the first.
    void Start(MailMessage* message);
    // The same with the message's envelope made already (EnvelopeOf), e.g.
    // on another thread: a long list takes a while.
    void Start(MailMessage* message, Envelope envelope);

private:
    // SmtpSteps, for the states.
    void SetState(const SmtpState& next) override;
    void SendHelo() override;
    void SendMailFrom() override;
    void BeginTransaction() override;
    void SendMessageText() override;
    void OnRecipientReply(const SmtpReply& reply) override;
    void OnMessageAccepted() override;
    void MessageUncertain(std::string cause) override;
    void SessionLost(std::string cause) override;
    void ServerClosed(std::string cause) override;
    void ConnectFailed(std::string cause) override;
    void QuitEnded() override;
    void Fail(std::string cause) override;
    bool FinalDotSent() const override { return Streamed().complete; }
    std::string ServerText() const override;

    // LineSocketClient
    std::chrono::milliseconds Timeout(Wait wait) const override;
    void OnConnect() override;
    void OnNotResolved() override;
    void OnLine(std::string_view line) override;
    bool NextOutputBlock(std::string_view& block) override;
    void OnLost() override;
    void OnLineTooLong() override;
    void OnTimeout() override;
    void OnOutputWritten() override;

    // Sends a command; its answer is due from now on.
    void SendCommand(std::string_view command);
    // Every connection, the first and each further one, starts here.
    void OpenConnection();
    void Reconnect();
    // Carries out what the plan says comes next; cause: why, for Stop.
    void Proceed(DeliveryPlan::Step step, std::string cause = std::string());
    // Reconnect or Done: QUIT first while the session is up.
    void EndSession(DeliveryPlan::Step next);
    void AfterSession(DeliveryPlan::Step next);
    // The connection is gone; event tells the plan how.
    void ConnectionEnded(DeliveryPlan::Step (DeliveryPlan::*event)(), std::string cause);
    void ReportDone();
    void ReportCounts();
    void ReportFinished(bool success, std::string cause);

    const SmtpState* state;
    SmtpListener* listener;
    MailMessage* message = nullptr;
    // The message of this transaction as it goes out after 354.
    std::unique_ptr<MessageBlocks> blocks;
    wxString server;
    SmtpTimeouts timeouts;
    ReplyCollector reply;
    // A reply is awaited: the greeting, or the answer to the last command or
    // to the message. Any other reply belongs to no command.
    bool replyDue = false;
    // Input that had come before the last command was sent is still there.
    bool staleInput = false;

    std::unique_ptr<DeliveryPlan> plan;
    // What follows the QUIT that ends this session: Reconnect or Done.
    DeliveryPlan::Step afterQuit = DeliveryPlan::Step::Done;
    // Why the recipients counted uncertain may have the message.
    std::string uncertainCause;
    // A report of the message's progress waits for the next turn of the loop.
    bool progressPosted = false;
};
