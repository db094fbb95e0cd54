// The steps of the SMTP dialogue, one stateless object each.
//
// SmtpClient hands the connection, every complete reply, the loss of the
// connection and a time-out to its current state; the state writes the next
// command through the client and chooses the next state (SetState before the
// command, always). States are named by what they wait for and hold no data:
// the one instance of each serves every client.
//
// Failure texts are German, UTF-8, each a sentence (the client ends it with
// its full stop); the server's reply goes with every refusal.
#pragma once

#include <chrono>

class SmtpClient;
struct SmtpReply;
struct SmtpTimeouts;

class SmtpState {
public:
    // The connection is established. Nothing by default.
    virtual void OnConnect(SmtpClient& client) const;
    // A complete reply. By default the server refused the step: the session
    // fails with Refusal() and the reply.
    virtual void OnReply(SmtpClient& client, const SmtpReply& reply) const;
    // A reply that answers no command: none was due, or it had come before
    // the command went out. By default the session fails.
    virtual void OnStrayReply(SmtpClient& client, const SmtpReply& reply) const;
    // The server ends the session (421, in turn or not). By default the
    // session is lost: the client may connect again.
    virtual void OnClosing(SmtpClient& client, const SmtpReply& reply) const;
    // The connection broke; unsent: output had not all gone out. By default
    // the session is lost, as above.
    virtual void OnLost(SmtpClient& client, bool unsent) const;
    // The server did not answer in time (or, unsent, stopped reading).
    virtual void OnTimeout(SmtpClient& client, bool unsent) const;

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
    void OnConnect(SmtpClient& client) const override;
    void OnLost(SmtpClient& client, bool unsent) const override;
    void OnTimeout(SmtpClient& client, bool unsent) const override;
    std::chrono::milliseconds Timeout(const SmtpTimeouts& timeouts) const override;
    const char* Awaited() const override { return "den Verbindungsaufbau"; }
};

// 220, then HELO.
class WaitGreetingState : public SmtpState {
public:
    static const WaitGreetingState instance;
    void OnReply(SmtpClient& client, const SmtpReply& reply) const override;
    std::chrono::milliseconds Timeout(const SmtpTimeouts& timeouts) const override;
    const char* Awaited() const override { return "die Begrüßung des Servers"; }
    const char* Refusal() const override { return "Der Server verweigert die Sitzung"; }
};

// 250 to HELO, then MAIL FROM.
class WaitHeloState : public SmtpState {
public:
    static const WaitHeloState instance;
    void OnReply(SmtpClient& client, const SmtpReply& reply) const override;
    std::chrono::milliseconds Timeout(const SmtpTimeouts& timeouts) const override;
    const char* Awaited() const override { return "die Antwort auf HELO"; }
    const char* Refusal() const override { return "Der Server hat HELO abgelehnt"; }
};

// 250 to MAIL FROM, then the first RCPT TO of the transaction.
class WaitMailFromState : public SmtpState {
public:
    static const WaitMailFromState instance;
    void OnReply(SmtpClient& client, const SmtpReply& reply) const override;
    std::chrono::milliseconds Timeout(const SmtpTimeouts& timeouts) const override;
    const char* Awaited() const override { return "die Antwort auf MAIL FROM"; }
    const char* Refusal() const override { return "Der Server hat den Absender abgelehnt"; }
};

// The answer to each RCPT TO; the delivery plan says what follows.
class WaitRcptToState : public SmtpState {
public:
    static const WaitRcptToState instance;
    void OnReply(SmtpClient& client, const SmtpReply& reply) const override;
    std::chrono::milliseconds Timeout(const SmtpTimeouts& timeouts) const override;
    const char* Awaited() const override { return "die Antwort auf RCPT TO"; }
};

// 354 to DATA, then the message.
class WaitDataState : public SmtpState {
public:
    static const WaitDataState instance;
    void OnReply(SmtpClient& client, const SmtpReply& reply) const override;
    std::chrono::milliseconds Timeout(const SmtpTimeouts& timeouts) const override;
    const char* Awaited() const override { return "die Antwort auf DATA"; }
    const char* Refusal() const override { return "Der Server hat DATA abgelehnt"; }
};

// 250 after the final dot: the server has taken the message. A loss or
// time-out once the dot has gone out leaves that open; a 421 then refuses it.
class WaitDataEndState : public SmtpState {
public:
    static const WaitDataEndState instance;
    void OnReply(SmtpClient& client, const SmtpReply& reply) const override;
    void OnClosing(SmtpClient& client, const SmtpReply& reply) const override;
    void OnLost(SmtpClient& client, bool unsent) const override;
    void OnTimeout(SmtpClient& client, bool unsent) const override;
    std::chrono::milliseconds Timeout(const SmtpTimeouts& timeouts) const override;
    const char* Awaited() const override { return "die Bestätigung der Nachricht"; }
    const char* Refusal() const override { return "Der Server hat die Nachricht abgelehnt"; }
};

// The 221 to QUIT. Whatever comes instead, the reply, the connection's end or
// the short wait's, the session has ended normally.
class WaitQuitState : public SmtpState {
public:
    static const WaitQuitState instance;
    void OnReply(SmtpClient& client, const SmtpReply& reply) const override;
    void OnStrayReply(SmtpClient& client, const SmtpReply& reply) const override;
    void OnClosing(SmtpClient& client, const SmtpReply& reply) const override;
    void OnLost(SmtpClient& client, bool unsent) const override;
    void OnTimeout(SmtpClient& client, bool unsent) const override;
    std::chrono::milliseconds Timeout(const SmtpTimeouts& timeouts) const override;
    const char* Awaited() const override { return "die Antwort auf QUIT"; }
};

// The session is over: nothing happens any more.
class SessionEndState : public SmtpState {
public:
    static const SessionEndState instance;
    void OnReply(SmtpClient&, const SmtpReply&) const override {}
    void OnStrayReply(SmtpClient&, const SmtpReply&) const override {}
    void OnClosing(SmtpClient&, const SmtpReply&) const override {}
    void OnLost(SmtpClient&, bool) const override {}
    void OnTimeout(SmtpClient&, bool) const override {}
    std::chrono::milliseconds Timeout(const SmtpTimeouts&) const override {
        return std::chrono::milliseconds(0);
    }
    const char* Awaited() const override { return "nichts"; }
};
