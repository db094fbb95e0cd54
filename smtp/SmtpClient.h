// Delivers one MailMessage to all of its recipients over SMTP.
//
//   SmtpClient client(&listener);
//   client.SetServer(server);   // "host" (port 25), "host:port", "[::1]:port"
//   client.SetJournal(&journal);  // optional: what a later mailing goes on from
//   client.Start(&message);     // returns at once
//   ...the event loop runs until the listener hears OnFinished...
//   client.Cancel();            // the user cuts the mailing off
//
// Plain RFC 5321 without extensions: HELO with the connection's local address
// as an address literal, MAIL FROM, one RCPT TO per distinct recipient, DATA,
// the message, and QUIT once a session has done its part. Without PIPELINING
// each command has exactly one reply: a reply that comes when none is due ends
// the session. What a reply concerns, which recipients go into which
// transaction, when a transaction closes early, when to connect again and
// when to wait first is DeliveryPlan's: a refusal of one recipient never ends
// the mailing; too many recipients, or too many refusals, close the
// transaction and the rest go into the next one on the same connection or over
// a new one; a server that asks to come back later (a 4xx to the greeting,
// HELO, MAIL FROM, DATA or the message, a policy or system limit at RCPT TO)
// is waited for on a growing schedule; a server that ends the session or a
// connection that breaks is followed by a new connection for the recipients
// without an answer, as long as each connection gets further. The message is
// the same each time (its Date and Message-ID are fixed by the first
// transaction). The message goes out block by block (MessageBlocks), each made
// once the one before has gone to the socket, so the client holds one block
// whatever the attachments. Every step has a time-out and every failure ends
// the session at once with OnFinished(false, cause). A session that ends
// normally sends QUIT and waits a moment for the 221 before it closes. The
// listener contract is in SmtpListener.h, the time-outs in SmtpTimeouts.h,
// the journal's order in DeliveryJournal.h. Deleting the client closes the
// connection at once, also in the middle of a send.
//
// Where to read one mailing: the states (SmtpState.cpp) read each reply and
// call the steps here; what follows a recipient's reply, a delivered message
// or a lost session is DeliveryPlan's, and Proceed below carries it out.
#pragma once

#include "DeliveryJournal.h"
#include "DeliveryPlan.h"
#include "Envelope.h"
#include "LineSocketClient.h"
#include "SmtpReply.h"
#include "SmtpState.h"
#include "SmtpTimeouts.h"

#include <wx/string.h>

#include <chrono>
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
    // How long to wait when the server asks to; by default up to 31 minutes
    // without progress.
    void SetWaits(const WaitSchedule& waits) { this->waits = waits; }
    // Where the recipients' answers are recorded as they come, in the order
    // DeliveryJournal.h promises; none by default. Must outlive the client's
    // use of it.
    void SetJournal(DeliveryJournal* journal) { this->journal = journal; }
    // Starts the session with message, which must outlive it. A null message
    // does nothing at all; so does every Start after the first.
    void Start(MailMessage* message);
    // The same with the message's envelope made already (EnvelopeOf), e.g.
    // on another thread: a long list takes a while.
    void Start(MailMessage* message, Envelope envelope);
    // Cuts the mailing off at once, without QUIT: a message short of its
    // final dot is dropped by the server, one that has it may be delivered
    // yet. The final counts and OnFinished(false, "Der Versand wurde
    // abgebrochen.") follow from the event loop. Nothing once it has ended.
    void Cancel();

    // Where the mailing stands; the walk lists the recipients of one outcome
    // in pieces (DeliveryPlan::Walk). Both valid from Start on.
    DeliveryCounts Counts() const;
    template <class F>
    std::size_t Walk(DeliveryPlan::Outcome outcome, std::size_t from, std::size_t max, F f) const {
        return plan ? plan->Walk(outcome, from, max, f) : from;
    }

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
    void MessageRefused(const SmtpReply& reply, std::string cause) override;
    void SessionLost(std::string cause) override;
    void ServerClosed(const SmtpReply& reply, std::string cause) override;
    void ConnectFailed(std::string cause) override;
    void ServerLater(const SmtpReply& reply) override;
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
    // reply: the server's, when one ended the connection.
    void ConnectionEnded(const std::function<DeliveryPlan::Step()>& event, std::string cause,
                         std::string reply = std::string());
    // The open transaction ends before its message went whole.
    void LoseOpenTransaction();
    void OnPauseOver();
    // The wait the plan asked for, then a new connection.
    void Pause();
    void ReportDone();
    void ReportCounts();
    void ReportFinished(bool success, std::string cause);
    // The journal's line of the open transaction (Delivered, Uncertain,
    // Lost), when it holds recipients accepted in it.
    void EndJournalTransaction(DeliveryJournal::Entry entry);
    // What the measurements say now, for the plan's choices.
    void UpdateCosts();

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
    WaitSchedule waits;
    DeliveryJournal* journal = nullptr;
    // Where the open transaction stands in the journal: none of it there,
    // recipients accepted in it, its final dot about to go or gone.
    enum class JournalTransaction {
        None,
        Open,
        DotGoing
    } journalTransaction = JournalTransaction::None;
    // What follows the QUIT that ends this session: Reconnect, Wait or Done.
    DeliveryPlan::Step afterQuit = DeliveryPlan::Step::Done;
    // Why a wait follows: the server's last reply on this connection that
    // asked for one, or what ended the connection without such a reply.
    // Each connection starts without either.
    std::string laterReply;
    std::string laterCause;
    Deadline pause;

    // The round trips and the message's throughput, measured as the mailing
    // goes (DeliveryPlan::Costs).
    using Clock = std::chrono::steady_clock;
    Clock::time_point connectionStarted;
    bool setupMeasured = false;  // on this connection
    Clock::time_point commandSent;
    Clock::time_point messageStarted;
    DeliveryPlan::Costs costs;
    // Why the recipients counted uncertain may have the message.
    std::string uncertainCause;
    // The open transaction's final dot went and its answer will not come:
    // the end of the session settles its recipients as uncertain.
    bool uncertainPending = false;
    // A report of the message's progress waits for the next turn of the loop.
    bool progressPosted = false;
};
