// The steps of the SMTP dialogue, one stateless object each.
//
// SmtpClient hands the connection, every complete reply, the loss of the
// connection and a time-out to its current state; the state writes the next
// command through the client's steps (SmtpSteps, which only the states see)
// and chooses the next state (SetState before the command, always). States
// are named by what they wait for and hold no data: the one instance of each
// serves every client.
//
// Failure texts are German, UTF-8, each a sentence (the client ends it with
// its full stop); the server's reply goes with every refusal.
#pragma once

#include <chrono>
#include <string>

class SmtpState;
struct SmtpReply;
struct SmtpTimeouts;

// What a state can do with its client: SmtpClient carries the steps out, the
// delivery plan behind it decides what follows a recipient's reply, a
// delivered message and a lost session.
class SmtpSteps {
public:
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
    // The final dot went out and its answer will not come whole: the
    // recipients of the transaction may have the message; it is never sent
    // to them again.
    virtual void MessageUncertain(std::string cause) = 0;
    // DATA or the message refused: for now (4xx, after a wait) or for good.
    virtual void MessageRefused(const SmtpReply& reply, std::string cause) = 0;
    // The connection broke, or the server ended the session (421), or a new
    // connection could not be made: a new connection follows for the
    // recipients still waiting, at once or after a wait, or the end with
    // cause.
    virtual void SessionLost(std::string cause) = 0;
    virtual void ServerClosed(const SmtpReply& reply, std::string cause) = 0;
    virtual void ConnectFailed(std::string cause) = 0;
    // A temporary answer to the greeting, HELO or MAIL FROM: come back later.
    virtual void ServerLater(const SmtpReply& reply) = 0;
    // QUIT has had its answer, or the connection ended, or the wait did: the
    // mailing goes on as planned when QUIT was sent.
    virtual void QuitEnded() = 0;
    // Ends the session: OnFinished(false, cause) follows from the event loop.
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
    // The connection is established. Nothing by default.
    virtual void OnConnect(SmtpSteps& client) const;
    // A complete reply. By default the server refused the step: the session
    // fails with Refusal() and the reply.
    virtual void OnReply(SmtpSteps& client, const SmtpReply& reply) const;
    // A reply that answers no command: none was due, or it had come before
    // the command went out. By default the session fails.
    virtual void OnStrayReply(SmtpSteps& client, const SmtpReply& reply) const;
    // The server ends the session (421, in turn or not). By default the
    // session is lost: the client may connect again.
    virtual void OnClosing(SmtpSteps& client, const SmtpReply& reply) const;
    // The connection broke. By default the session is lost, as above.
    virtual void OnLost(SmtpSteps& client) const;
    // The server did not answer in time, or stopped reading.
    virtual void OnTimeout(SmtpSteps& client) const;
    // A reply or a line too long to take, as cause says. By default the
    // session fails.
    virtual void OnBrokenReply(SmtpSteps& client, std::string cause) const;

    // How long the server may take to answer here; zero: no limit.
    virtual std::chrono::milliseconds Timeout(const SmtpTimeouts& timeouts) const = 0;
    // What is awaited, for failure texts: "die Antwort auf RCPT TO".
    virtual const char* Awaited() const = 0;
    // The failure text for any other reply: "Der Server hat HELO abgelehnt".
    virtual const char* Refusal() const;

protected:
    ~SmtpState() = default;
};

// Until the connection is established; the name's lookup included. A
// connection that cannot be made ends the mailing, also when an earlier one
// got far.
class WaitConnectState : public SmtpState {
public:
    static const WaitConnectState instance;
    void OnConnect(SmtpSteps& client) const override;
    void OnLost(SmtpSteps& client) const override;
    void OnTimeout(SmtpSteps& client) const override;
    std::chrono::milliseconds Timeout(const SmtpTimeouts& timeouts) const override;
    const char* Awaited() const override { return "den Verbindungsaufbau"; }
};

// 220, then HELO. A 4xx (421 included) here, to HELO and to MAIL FROM asks
// the client to come back later.
class WaitGreetingState : public SmtpState {
public:
    static const WaitGreetingState instance;
    void OnReply(SmtpSteps& client, const SmtpReply& reply) const override;
    void OnClosing(SmtpSteps& client, const SmtpReply& reply) const override;
    // Closed before it greeted: as good as not made.
    void OnLost(SmtpSteps& client) const override;
    std::chrono::milliseconds Timeout(const SmtpTimeouts& timeouts) const override;
    const char* Awaited() const override { return "die Begrüßung des Servers"; }
    const char* Refusal() const override { return "Der Server verweigert die Sitzung"; }
};

// 250 to HELO, then MAIL FROM.
class WaitHeloState : public SmtpState {
public:
    static const WaitHeloState instance;
    void OnReply(SmtpSteps& client, const SmtpReply& reply) const override;
    void OnClosing(SmtpSteps& client, const SmtpReply& reply) const override;
    std::chrono::milliseconds Timeout(const SmtpTimeouts& timeouts) const override;
    const char* Awaited() const override { return "die Antwort auf HELO"; }
    const char* Refusal() const override { return "Der Server hat HELO abgelehnt"; }
};

// 250 to MAIL FROM, then the first RCPT TO of the transaction.
class WaitMailFromState : public SmtpState {
public:
    static const WaitMailFromState instance;
    void OnReply(SmtpSteps& client, const SmtpReply& reply) const override;
    void OnClosing(SmtpSteps& client, const SmtpReply& reply) const override;
    std::chrono::milliseconds Timeout(const SmtpTimeouts& timeouts) const override;
    const char* Awaited() const override { return "die Antwort auf MAIL FROM"; }
    const char* Refusal() const override { return "Der Server hat den Absender abgelehnt"; }
};

// The answer to each RCPT TO; the delivery plan says what follows.
class WaitRcptToState : public SmtpState {
public:
    static const WaitRcptToState instance;
    void OnReply(SmtpSteps& client, const SmtpReply& reply) const override;
    std::chrono::milliseconds Timeout(const SmtpTimeouts& timeouts) const override;
    const char* Awaited() const override { return "die Antwort auf RCPT TO"; }
};

// 354 to DATA, then the message.
class WaitDataState : public SmtpState {
public:
    static const WaitDataState instance;
    void OnReply(SmtpSteps& client, const SmtpReply& reply) const override;
    std::chrono::milliseconds Timeout(const SmtpTimeouts& timeouts) const override;
    const char* Awaited() const override { return "die Antwort auf DATA"; }
    const char* Refusal() const override { return "Der Server hat DATA abgelehnt"; }
};

// 250 after the final dot: the server has taken the message. Any break once
// the dot has gone out (a loss, a time-out, a 421, a reply too long) leaves
// that open.
class WaitDataEndState : public SmtpState {
public:
    static const WaitDataEndState instance;
    void OnReply(SmtpSteps& client, const SmtpReply& reply) const override;
    void OnClosing(SmtpSteps& client, const SmtpReply& reply) const override;
    void OnLost(SmtpSteps& client) const override;
    void OnTimeout(SmtpSteps& client) const override;
    void OnBrokenReply(SmtpSteps& client, std::string cause) const override;
    std::chrono::milliseconds Timeout(const SmtpTimeouts& timeouts) const override;
    const char* Awaited() const override { return "die Bestätigung der Nachricht"; }
    const char* Refusal() const override { return "Der Server hat die Nachricht abgelehnt"; }
};

// The 221 to QUIT. Whatever comes instead, the reply, the connection's end or
// the short wait's, the session has ended normally.
class WaitQuitState : public SmtpState {
public:
    static const WaitQuitState instance;
    void OnReply(SmtpSteps& client, const SmtpReply& reply) const override;
    void OnStrayReply(SmtpSteps& client, const SmtpReply& reply) const override;
    void OnClosing(SmtpSteps& client, const SmtpReply& reply) const override;
    void OnLost(SmtpSteps& client) const override;
    void OnTimeout(SmtpSteps& client) const override;
    std::chrono::milliseconds Timeout(const SmtpTimeouts& timeouts) const override;
    const char* Awaited() const override { return "die Antwort auf QUIT"; }
};

// No connection: the client waits as the server asked, then connects again.
class PauseState : public SmtpState {
public:
    static const PauseState instance;
    void OnReply(SmtpSteps&, const SmtpReply&) const override {}
    void OnStrayReply(SmtpSteps&, const SmtpReply&) const override {}
    void OnClosing(SmtpSteps&, const SmtpReply&) const override {}
    void OnLost(SmtpSteps&) const override {}
    void OnTimeout(SmtpSteps&) const override {}
    std::chrono::milliseconds Timeout(const SmtpTimeouts&) const override {
        return std::chrono::milliseconds(0);
    }
    const char* Awaited() const override { return "das Ende der Wartezeit"; }
};

// The session is over: nothing happens any more.
class SessionEndState : public SmtpState {
public:
    static const SessionEndState instance;
    void OnReply(SmtpSteps&, const SmtpReply&) const override {}
    void OnStrayReply(SmtpSteps&, const SmtpReply&) const override {}
    void OnClosing(SmtpSteps&, const SmtpReply&) const override {}
    void OnLost(SmtpSteps&) const override {}
    void OnTimeout(SmtpSteps&) const override {}
    void OnBrokenReply(SmtpSteps&, std::string) const override {}
    std::chrono::milliseconds Timeout(const SmtpTimeouts&) const override {
        return std::chrono::milliseconds(0);
    }
    const char* Awaited() const override { return "nichts"; }
};
