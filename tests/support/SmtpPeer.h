// The loopback peers of smtp_peer.py: a real aiosmtpd server that keeps what
// it receives and refuses recipients named "nein...", and a silent peer. One
// process, which ends with this object.
#pragma once

#include "ChildProcess.h"
#include "ScratchDir.h"

#include <string>
#include <vector>

class SmtpPeer {
public:
    // options go to smtp_peer.py as they stand, e.g. {"--rate", "1000000"}.
    explicit SmtpPeer(const std::vector<std::string>& options = {});

    bool IsRunning() const { return smtpPort != 0; }
    // "127.0.0.1:port" of the SMTP server and of the silent peer.
    std::string Server() const;
    std::string SilentServer() const;

    // Whether the peer has reported event ("SILENT CLOSED", "MESSAGE 3"),
    // looking at what has arrived so far without waiting.
    bool Saw(const std::string& event);
    // How often it has reported event so far.
    int Count(const std::string& event);
    // Waits outside any event loop until it has reported event times times,
    // for at most timeoutMs.
    bool WaitFor(const std::string& event, int timeoutMs = 5000, int times = 1);
    // How many connections to the silent peer had ended before now, as a
    // barrier: a connection of the test's own marks the peer's events, and
    // every end the peer saw before it has been reported by then. The mark's
    // own connection has ended, and been reported, when this returns; -1 when
    // the peer did not answer within timeoutMs.
    int SilentClosedBeforeNow(int timeoutMs = 5000);
    // The number of messages the server has accepted so far.
    int MessageCount();

    // The server's n-th message (from 1) as it received it.
    std::string Message(int n);
    // What the server stored for its n-th message: the lines "FROM ...",
    // "TO ..." (accepted recipients only), "SUBJECT ..." and
    // "ATTACHMENT name size", and the decoded text part.
    std::vector<std::string> Envelope(int n) const;
    std::string Text(int n) const;

private:
    void ReadEvents(int timeoutMs);

    ScratchDir dir;
    ChildProcess process;
    int smtpPort = 0;
    int silentPort = 0;
    std::vector<std::string> events;
};
