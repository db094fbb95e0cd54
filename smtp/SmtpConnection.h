// One connection of a mailing and the SMTP dialogue on it, from its start
// (the name's lookup, the connect) to its close. It owns all that belongs to
// that connection and nothing else: the line connection below it, the step
// the dialogue stands at, the reply being gathered and whether one is due,
// what the plan knows of the connection, the message going out, what comes
// after QUIT, and the times measured on it. SmtpClient makes one for each
// connection, and the next one replaces it: nothing of a connection is reset
// by hand, and nothing of it outlives it but what it told the mailing.
//
// Where to read one mailing: the states (SmtpState.cpp) read each reply and
// call the steps here; what follows a recipient's reply, a delivered message
// or the session's end is the plan's (DeliveryPlan.cpp), and Proceed below
// carries it out. Once the session has done its part, its owner hears what
// follows (a new connection, a wait, the end); a failure ends the mailing.
#pragma once

#include "DeliveryJournal.h"
#include "DeliveryPlan.h"
#include "LineConnection.h"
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

// What the connections of one mailing share: SmtpClient holds it from Start
// to its end.
struct SmtpMailing {
    SmtpMailing(MailMessage& message, SmtpListener& listener, DeliveryJournal* journal,
                DeliveryPlan plan, const SmtpTimeouts& timeouts, const WaitSchedule& waits,
                std::string server)
        : message(message),
          listener(listener),
          journal(journal),
          plan(std::move(plan)),
          timeouts(timeouts),
          waits(waits),
          server(std::move(server)) {}

    MailMessage& message;
    SmtpListener& listener;
    DeliveryJournal* journal;  // none: nothing is recorded
    DeliveryPlan plan;
    SmtpTimeouts timeouts;
    WaitSchedule waits;
    std::string server;  // as given, for failure texts (UTF-8)
    // The round trips and the message's throughput, measured as the mailing
    // goes, for the plan's choices.
    DeliveryPlan::Costs costs;
    // Why a wait follows: the server's last reply that asked for one, or
    // what ended the last connection, with the 421 that closed it.
    std::string laterReply;
    std::string laterCause;
    // Why the recipients counted uncertain may have the message.
    std::string uncertainCause;
};

// Makes the line connection for each of a mailing's connections.
using Connector = std::function<std::unique_ptr<LineConnection>(LineConnection::Owner& owner)>;

class SmtpConnection final : private SmtpSteps, private LineConnection::Owner {
public:
    // What the connection tells its mailing, SmtpClient; from the
    // connection's own calls, which the owner does not delete it in.
    class Owner {
    public:
        // The session has done its part and its connection is closed: next
        // is Reconnect, Wait or Done.
        virtual void SessionOver(DeliveryPlan::Step next) = 0;
        // The mailing ends with cause (a sentence without its full stop):
        // the owner closes the connection.
        virtual void Failed(std::string cause) = 0;
        // The counts have changed; nothing once the mailing has ended.
        virtual void ReportCounts() = 0;

    protected:
        ~Owner() = default;
    };

    SmtpConnection(SmtpMailing& mailing, Owner& owner, const Connector& connector);
    ~SmtpConnection();
    SmtpConnection(const SmtpConnection&) = delete;
    SmtpConnection& operator=(const SmtpConnection&) = delete;

    LineConnection::ConnectResult Open(const wxString& host, unsigned short port);
    // The user cuts the mailing off: the open transaction's recipients may
    // have the message once its final dot is gone, before it they do not.
    void Cancel();
    // The mailing has ended: closes at once, and nothing more happens.
    void Close();

private:
    // SmtpSteps, for the states.
    void SetState(const SmtpState& next) override;
    void SendHelo() override;
    void SendMailFrom() override;
    void BeginTransaction() override;
    void SendMessageText() override;
    void OnRecipientReply(const SmtpReply& reply) override;
    void OnMessageAccepted() override;
    void SessionEnded(End how, std::string cause, const SmtpReply& reply) override;
    void QuitEnded() override;
    void Fail(std::string cause) override;
    bool FinalDotSent() const override { return link->Streamed().complete; }
    std::string ServerText() const override { return mailing.server; }

    // LineConnection::Owner
    std::chrono::milliseconds Timeout(LineConnection::Wait wait) const override;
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
    // Carries out what the plan says comes next; cause: why, for Stop.
    void Proceed(DeliveryPlan::Step step, std::string cause = std::string());
    // Reconnect, Wait or Done: QUIT first while the session is up.
    void EndSession(DeliveryPlan::Step next);
    // The open transaction ends before its message went whole.
    void LoseOpenTransaction();
    // OnMessageProgress with the bytes handed over by now.
    void ReportProgress();
    // The journal's line of the open transaction (Delivered, Uncertain,
    // Lost), when it holds recipients accepted in it.
    void EndJournalTransaction(DeliveryJournal::Entry entry);

    SmtpMailing& mailing;
    DeliveryPlan& plan;
    Owner& owner;
    std::unique_ptr<LineConnection> link;
    std::string host;  // as connected to, for failure texts
    const SmtpState* state = &WaitConnectState::instance;
    ReplyCollector reply;
    // A reply is awaited: the greeting, or the answer to the last command or
    // to the message. Any other reply belongs to no command.
    bool replyDue = false;
    // Input that had come before the last command was sent is still there.
    bool staleInput = false;
    DeliveryPlan::Connection planned;
    // What follows the QUIT that ends this session: Reconnect, Wait or Done.
    DeliveryPlan::Step afterQuit = DeliveryPlan::Step::Done;
    // The message of this transaction as it goes out after 354.
    std::unique_ptr<MessageBlocks> blocks;
    // Where the open transaction stands in the journal: none of it there,
    // recipients accepted in it, its final dot about to go or gone.
    enum class JournalTransaction {
        None,
        Open,
        DotGoing
    } journalTransaction = JournalTransaction::None;
    // A report of the message's progress waits for the next turn of the loop.
    bool progressPosted = false;

    using Clock = std::chrono::steady_clock;
    const Clock::time_point started = Clock::now();
    Clock::time_point commandSent;
    Clock::time_point messageStarted;
};
