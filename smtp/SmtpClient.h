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
// connection at once, also in the middle of a send; not from inside a
// listener's call.
//
// The dialogue on each connection is SmtpConnection's, one object a
// connection; the client is the mailing across them: it opens each
// connection, waits where the plan says, cancels, and reports the end.
#pragma once

#include "DeliveryPlan.h"
#include "Envelope.h"
#include "LineSocketClient.h"
#include "SmtpConnection.h"
#include "SmtpTimeouts.h"

#include <wx/event.h>
#include <wx/string.h>

#include <cstddef>
#include <memory>
#include <string>

class DeliveryJournal;
class MailMessage;
class SmtpListener;

class SmtpClient final : private SmtpConnection::Owner {
public:
    // A null listener: the shared one that does nothing.
    explicit SmtpClient(SmtpListener* listener);
    ~SmtpClient();
    SmtpClient(const SmtpClient&) = delete;
    SmtpClient& operator=(const SmtpClient&) = delete;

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
    // What makes the line connection of each connection: a TCP socket by
    // default (LineSocketClient); a test's script may stand in its place.
    void SetConnector(Connector connector) { this->connector = std::move(connector); }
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
        return mailing ? mailing->plan.Walk(outcome, from, max, f) : from;
    }

private:
    // Where the mailing stands.
    enum class Phase {
        Idle,          // not started
        Connected,     // a connection is open: being made, or in session
        Reconnecting,  // one has ended; the next opens from the event loop
        Paused,        // waiting as the server asked, then a new connection
        Ended,         // OnFinished follows or has come; nothing happens any more
    };

    // SmtpConnection::Owner
    void SessionOver(DeliveryPlan::Step next) override;
    void Failed(std::string cause) override;
    void ReportCounts() override;

    // Every connection, the first and each further one, starts here.
    void OpenConnection();
    // The wait the plan asked for, then a new connection.
    void Pause();
    void OnPauseOver();
    void ReportDone();
    void ReportFinished(bool success, std::string cause);
    bool Finished() const { return phase == Phase::Ended; }

    SmtpListener* listener;
    wxString server;
    SmtpTimeouts timeouts;
    WaitSchedule waits;
    DeliveryJournal* journal = nullptr;
    KnownAddresses addresses;  // of the server's name, for the next connection
    Connector connector;
    Phase phase = Phase::Idle;
    // What the client posts to the event loop: gone with the client.
    wxEvtHandler events;
    std::unique_ptr<SmtpMailing> mailing;  // from Start on
    // The connection under way, or the last one until the next replaces it.
    std::unique_ptr<SmtpConnection> connection;
    Deadline pause;
};
