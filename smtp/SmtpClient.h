// Delivers one MailMessage to all of its recipients over SMTP.
//
//   SmtpClient client(&listener);
//   client.SetServer(server);   // "host" (port 25) or "host:port"
//   client.Start(&message);     // returns at once
//   ...the event loop runs until the listener hears OnFinished...
//
// Plain RFC 5321 without extensions: HELO, MAIL FROM, one RCPT TO per
// recipient, DATA, the message. Without PIPELINING each command has exactly
// one reply: a reply that comes when none is due ends the session. Recipients that the server
// defers with 452 go into a further transaction on the same connection once the message has been
// taken, as often as needed; the message is the same each time (its Date and Message-ID are fixed
// by the first transaction). The message goes out piece by piece, so that only one attachment is
// held in memory at a time. Every step has a time-out and every failure ends the session with
// OnFinished(false, cause); at the end the connection is closed, without
// QUIT. The listener contract is in SmtpListener.h. Deleting the client
// closes the connection at once, also in the middle of a send.
#pragma once

#include "LineSocketClient.h"
#include "SmtpReply.h"

#include <wx/string.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class MailMessage;
class MessagePieces;
class SmtpListener;
class SmtpState;

// How long the server may take, RFC 5321 4.5.3.2.
struct SmtpTimeouts {
    std::chrono::milliseconds greeting{std::chrono::minutes(5)};   // connection and 220
    std::chrono::milliseconds mail{std::chrono::minutes(5)};       // HELO and MAIL FROM
    std::chrono::milliseconds rcpt{std::chrono::minutes(5)};       // each RCPT TO
    std::chrono::milliseconds dataStart{std::chrono::minutes(2)};  // 354 to DATA
    std::chrono::milliseconds dataBlock{std::chrono::minutes(3)};  // each stall of any write
    std::chrono::milliseconds dataEnd{std::chrono::minutes(10)};   // 250 after the final dot
};

class SmtpClient : public LineSocketClient {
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

    // The recipients this session asks for, once Start has run.
    std::size_t GetRecipientCount() const { return recipientCount; }

    // The steps, for the states (SmtpState.h).
    void SetState(const SmtpState& next);
    void SendHelo();
    void SendMailFrom();
    // The next RCPT TO; DATA when every recipient of this transaction has had
    // one and at least one was accepted; otherwise the session fails.
    void SendNextRecipient();
    void SendMessageText();
    // Counts and reports the reply to the last RCPT TO, then sends on.
    void OnRecipientReply(const SmtpReply& reply);
    // The 250 after the final dot: a further transaction for the deferred
    // recipients, or the end of the session.
    void OnMessageAccepted();
    // Commands and message text not yet handed to the socket.
    using LineSocketClient::HasUnsentOutput;
    // Ends the session: OnFinished(false, cause) follows from the event loop.
    void Fail(std::string cause);
    // The server as given, for failure texts (UTF-8).
    std::string ServerText() const;

private:
    void OnConnect() override;
    void OnLine(std::string_view line) override;
    bool NextOutputPiece(std::string& piece) override;
    void OnLost(bool unsent) override;
    void OnLineTooLong() override;
    void OnTimeout(bool unsent) override;
    void OnOutputWritten() override;
    // Sends a command; its answer is due from now on.
    void SendCommand(std::string_view command);
    // refused: recipients that count as refused only now, reported first.
    void ReportFinished(bool success, std::string cause,
                        std::vector<std::pair<std::string, std::string>> refused = {});

    const SmtpState* state;
    SmtpListener* listener;
    MailMessage* message = nullptr;
    // The message of this transaction as it goes out after 354.
    std::unique_ptr<MessagePieces> pieces;
    wxString server;
    SmtpTimeouts timeouts;
    ReplyCollector reply;
    // A reply is awaited: the greeting, or the answer to the last command or
    // to the message. Any other reply belongs to no command.
    bool replyDue = false;
    // Input that had come before the last command was sent is still there.
    bool staleInput = false;

    // This transaction's recipients, and the next one to get its RCPT TO.
    std::vector<std::string> recipientList;
    std::size_t recipientIndex = 0;
    std::size_t acceptedInTransaction = 0;
    // Deferred with 452 in this transaction, with the server's reply line.
    std::vector<std::pair<std::string, std::string>> deferred;
    // Recipients of earlier transactions whose message the server took.
    std::size_t deliveredCount = 0;
    std::size_t recipientCount = 0;

    // This transaction's message: BytesWritten() when it began, how much of
    // it has been handed to the socket, and whether that is all of it.
    std::uint64_t messageStart = 0;
    std::uint64_t messageSent = 0;
    bool messageComplete = false;
    bool progressPosted = false;
};
