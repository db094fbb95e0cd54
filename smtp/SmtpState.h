// The steps of the SMTP dialogue on one connection, one stateless object each.
//
// SmtpConnection hands the connection, every complete reply, the loss of the
// connection and a time-out to its current state; the state writes the next
// command through the connection's steps (SmtpSteps, which only the states
// see) and chooses the next state (SetState before the command, always).
// States are named by what they wait for and hold no data but their row of
// the table in SmtpState.cpp: which entry of SmtpTimeouts the server has for
// its answer, what is awaited and what a refusal there is called. The one
// instance of each serves every connection.
//
// Failure texts are German, UTF-8, each a sentence (the client ends it with
// its full stop); the server's reply goes with every refusal.
#pragma once

#include "DeliveryPlan.h"
#include "SmtpReply.h"
#include "SmtpTimeouts.h"

#include <chrono>
#include <string>

class SmtpState;

// What to check when the server cannot be reached, the sentence after the
// failure's own.
extern const char kCheckTheServer[];

// What a state can do with its connection: SmtpConnection carries the steps
// out, the delivery plan behind it decides what follows a recipient's reply,
// a delivered message and the session's end.
class SmtpSteps {
public:
    using End = DeliveryPlan::End;

    // The only way to change the state; the reply time-out of next runs from
    // now.
    virtual void SetState(const SmtpState& next) = 0;
    virtual void SendHelo() = 0;
    virtual void SendMailFrom() = 0;
    // MAIL FROM was taken: the first RCPT TO of the transaction.
    virtual void BeginTransaction() = 0;
    virtual void SendMessageText() = 0;
    // Counts and reports the reply to the last RCPT TO, then sends on.
    virtual void OnRecipientReply(const SmtpReply& reply) = 0;
    // The 250 after the final dot: a further transaction, or the end.
    virtual void OnMessageAccepted() = 0;
    // The session ends as how says (DeliveryPlan::End), with the server's
    // reply where it gave one: a new connection follows for the recipients
    // still waiting, at once or after a wait, or the end with cause. Only a
    // temporary answer that is no 421 (End::Later) leaves the connection up,
    // for QUIT.
    virtual void SessionEnded(End how, std::string cause, const SmtpReply& reply = SmtpReply()) = 0;
    // QUIT has had its answer, or the connection ended, or the wait did: the
    // mailing goes on as planned when QUIT was sent.
    virtual void QuitEnded() = 0;
    // Ends the mailing: OnFinished(false, cause) follows from the event loop.
    virtual void Fail(std::string cause) = 0;

    // Whether this transaction's message has been handed to the socket
    // whole, its final dot included.
    virtual bool FinalDotSent() const = 0;
    // The server as given, for failure texts (UTF-8).
    virtual std::string ServerText() const = 0;

protected:
    ~SmtpSteps() = default;
};

class SmtpState {
public:
    // A state's row of the table.
    struct Row {
        // The entry of SmtpTimeouts for the server's answer here; none: no
        // time-out of the step's own.
        std::chrono::milliseconds SmtpTimeouts::*timeout;
        // What is awaited, for failure texts: "die Antwort auf RCPT TO".
        const char* awaited;
        // The failure text for a refusal: "Der Server hat HELO abgelehnt".
        const char* refusal;
    };

    // The connection is established. Nothing by default.
    virtual void OnConnect(SmtpSteps& client) const;
    // A complete reply. By default the server refused the step: the mailing
    // fails with Refusal() and the reply.
    virtual void OnReply(SmtpSteps& client, const SmtpReply& reply) const;
    // A reply that answers no command: none was due, or it had come before
    // the command went out. By default the mailing fails.
    virtual void OnStrayReply(SmtpSteps& client, const SmtpReply& reply) const;
    // The server ends the session (421, in turn or not). By default
    // End::Closed: the client may connect again.
    virtual void OnClosing(SmtpSteps& client, const SmtpReply& reply) const;
    // The connection broke. By default End::Lost, as above.
    virtual void OnLost(SmtpSteps& client) const;
    // The server did not answer in time, or stopped reading. By default the
    // mailing fails.
    virtual void OnTimeout(SmtpSteps& client) const;
    // A reply or a line too long to take, as cause says. By default the
    // mailing fails.
    virtual void OnBrokenReply(SmtpSteps& client, std::string cause) const;

    // How long the server may take to answer here; zero: no limit.
    std::chrono::milliseconds Timeout(const SmtpTimeouts& timeouts) const {
        return row.timeout ? timeouts.*row.timeout : std::chrono::milliseconds::zero();
    }
    const char* Awaited() const { return row.awaited; }
    const char* Refusal() const { return row.refusal; }

protected:
    constexpr explicit SmtpState(const Row& row) : row(row) {}
    ~SmtpState() = default;

private:
    const Row row;
};

// Until the connection is established; the name's lookup included. A
// connection that cannot be made ends the session as not made.
class WaitConnectState : public SmtpState {
public:
    using SmtpState::SmtpState;
    static const WaitConnectState instance;
    void OnConnect(SmtpSteps& client) const override;
    void OnLost(SmtpSteps& client) const override;
    void OnTimeout(SmtpSteps& client) const override;
};

// 220, then HELO. A 4xx (421 included) here, to HELO and to MAIL FROM asks
// the client to come back later.
class WaitGreetingState : public SmtpState {
public:
    using SmtpState::SmtpState;
    static const WaitGreetingState instance;
    void OnReply(SmtpSteps& client, const SmtpReply& reply) const override;
    void OnClosing(SmtpSteps& client, const SmtpReply& reply) const override;
    // Closed before it greeted: as good as not made.
    void OnLost(SmtpSteps& client) const override;
};

// 250 to HELO, then MAIL FROM.
class WaitHeloState : public SmtpState {
public:
    using SmtpState::SmtpState;
    static const WaitHeloState instance;
    void OnReply(SmtpSteps& client, const SmtpReply& reply) const override;
    void OnClosing(SmtpSteps& client, const SmtpReply& reply) const override;
};

// 250 to MAIL FROM, then the first RCPT TO of the transaction.
class WaitMailFromState : public SmtpState {
public:
    using SmtpState::SmtpState;
    static const WaitMailFromState instance;
    void OnReply(SmtpSteps& client, const SmtpReply& reply) const override;
    void OnClosing(SmtpSteps& client, const SmtpReply& reply) const override;
};

// The answer to each RCPT TO; the delivery plan says what follows.
class WaitRcptToState : public SmtpState {
public:
    using SmtpState::SmtpState;
    static const WaitRcptToState instance;
    void OnReply(SmtpSteps& client, const SmtpReply& reply) const override;
};

// 354 to DATA, then the message.
class WaitDataState : public SmtpState {
public:
    using SmtpState::SmtpState;
    static const WaitDataState instance;
    void OnReply(SmtpSteps& client, const SmtpReply& reply) const override;
};

// 250 after the final dot: the server has taken the message. Any break once
// the dot has gone out (a loss, a time-out, a 421, a reply too long) leaves
// that open.
class WaitDataEndState : public SmtpState {
public:
    using SmtpState::SmtpState;
    static const WaitDataEndState instance;
    void OnReply(SmtpSteps& client, const SmtpReply& reply) const override;
    void OnClosing(SmtpSteps& client, const SmtpReply& reply) const override;
    void OnLost(SmtpSteps& client) const override;
    void OnTimeout(SmtpSteps& client) const override;
    void OnBrokenReply(SmtpSteps& client, std::string cause) const override;
};

// The 221 to QUIT. Whatever comes instead, the reply, the connection's end or
// the short wait's, the session has ended normally.
class WaitQuitState : public SmtpState {
public:
    using SmtpState::SmtpState;
    static const WaitQuitState instance;
    void OnReply(SmtpSteps& client, const SmtpReply& reply) const override;
    void OnStrayReply(SmtpSteps& client, const SmtpReply& reply) const override;
    void OnClosing(SmtpSteps& client, const SmtpReply& reply) const override;
    void OnLost(SmtpSteps& client) const override;
    void OnTimeout(SmtpSteps& client) const override;
    // The answer to QUIT changes nothing, however it comes.
    void OnBrokenReply(SmtpSteps& client, std::string cause) const override;
};
