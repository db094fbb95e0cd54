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
// SmtpListener.h. Deleting the client closes the connection at once, also in
// the middle of a send.
#pragma once

#include "DeliveryPlan.h"
#include "Envelope.h"
#include "LineSocketClient.h"
#include "SmtpReply.h"

#include <wx/string.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class MailMessage;
class MailAttachment;
class MessageBlocks;
class wxInputStream;
class SmtpListener;
class SmtpState;

// How long the server may take: RFC 5321 4.5.3.2 for each step, Postfix's
// smtp_connect_timeout for each address of the server's name. The answer to
// QUIT is waited for only briefly: the mailing has had its answers by then,
// and the user or a script is waiting for the end.
struct SmtpTimeouts {
    std::chrono::milliseconds connect{std::chrono::seconds(30)};   // each address of the name
    std::chrono::milliseconds greeting{std::chrono::minutes(5)};   // name, connection and 220
    std::chrono::milliseconds mail{std::chrono::minutes(5)};       // HELO and MAIL FROM
    std::chrono::milliseconds rcpt{std::chrono::minutes(5)};       // each RCPT TO
    std::chrono::milliseconds dataStart{std::chrono::minutes(2)};  // 354 to DATA
    std::chrono::milliseconds dataBlock{std::chrono::minutes(3)};  // each stall of any write
    std::chrono::milliseconds dataEnd{std::chrono::minutes(10)};   // 250 after the final dot
    std::chrono::milliseconds quit{std::chrono::seconds(1)};       // 221 to QUIT

    // Every entry no longer than cap; shorter ones stay.
    SmtpTimeouts CappedAt(std::chrono::milliseconds cap) const;
};

class SmtpClient : public LineSocketClient {
public:
    // A null listener: the shared one that does nothing.
    explicit SmtpClient(SmtpListener* listener);
    ~SmtpClient() override;

    // Kept as given, used by Start.
    void SetServer(const wxString& server);
    void SetTimeouts(const SmtpTimeouts& timeouts);
    // How the message's attachment files are opened: by default the files
    // themselves (tests: one that fails part way).
    void SetAttachmentOpener(
        std::function<std::unique_ptr<wxInputStream>(const MailAttachment&)> open) {
        opener = std::move(open);
    }
    // Starts the session with message, which must outlive it. A null message
    // does nothing at all; so does every Start after the first.
    void Start(MailMessage* message);
    // The same with the message's envelope made already (EnvelopeOf), e.g.
    // on another thread: a long list takes a while.
    void Start(MailMessage* message, Envelope envelope);

    // The steps, for the states (SmtpState.h).
    void SetState(const SmtpState& next);
    void SendHelo();
    void SendMailFrom();
    // MAIL FROM was taken: the first RCPT TO of the transaction.
    void BeginTransaction();
    void SendMessageText();
    // Counts and reports the reply to the last RCPT TO, then sends on.
    void OnRecipientReply(const SmtpReply& reply);
    // The 250 after the final dot: a further transaction, or the end.
    void OnMessageAccepted();
    // The final dot went out and its answer will not come: the recipients of
    // the transaction may have the message; it is never sent to them again.
    void MessageUncertain(std::string cause);
    // The connection broke, or the server ended the session (421), or a new
    // connection could not be made: the plan says whether a new connection
    // follows for the recipients still waiting, or the end with cause.
    void SessionLost(std::string cause);
    void ServerClosed(std::string cause);
    void ConnectFailed(std::string cause);
    // QUIT has had its answer, or the connection ended, or the wait did: the
    // mailing goes on as planned when QUIT was sent.
    void QuitEnded();
    // Commands and message text not yet handed to the socket.
    using LineSocketClient::HasUnsentOutput;
    // Ends the session: OnFinished(false, cause) follows from the event loop.
    void Fail(std::string cause);
    // The server as given, for failure texts (UTF-8).
    std::string ServerText() const;

private:
    void OnConnect() override;
    void OnNotResolved() override;
    void OnLine(std::string_view line) override;
    bool NextOutputBlock(std::string_view& block) override;
    void OnLost(bool unsent) override;
    void OnLineTooLong() override;
    void OnTimeout(bool unsent) override;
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
    std::function<std::unique_ptr<wxInputStream>(const MailAttachment&)> opener;
    std::size_t leftOutReported = 0;  // of blocks->LeftOut()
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

    // This transaction's message: BytesWritten() when it began, how much of
    // it has been handed to the socket, and whether that is all of it.
    std::uint64_t messageStart = 0;
    std::uint64_t messageSent = 0;
    bool messageComplete = false;
    bool progressPosted = false;
};
