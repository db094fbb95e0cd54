// The loopback peers of smtp_peer.py for the send window's tests: a real
// aiosmtpd server that refuses recipients named "nein..." and a silent peer.
// One process serves a whole test program; it ends with this object.
#pragma once

#include <wx/string.h>

#include <sys/types.h>
#include <string>
#include <vector>

#include "ScratchDir.h"

class SmtpPeer {
public:
    SmtpPeer();
    ~SmtpPeer();
    SmtpPeer(const SmtpPeer&) = delete;
    SmtpPeer& operator=(const SmtpPeer&) = delete;

    bool IsRunning() const { return smtpPort != 0; }
    // "127.0.0.1:port" of the SMTP server and of the silent peer.
    wxString Server() const;
    wxString SilentServer() const;

    // Whether the peer has reported event ("SILENT CLOSED", "MESSAGE 3"),
    // looking at what has arrived so far without waiting.
    bool Saw(const std::string& event);
    // Waits outside any event loop until Saw(event), for at most timeoutMs.
    bool WaitFor(const std::string& event, int timeoutMs = 5000);
    // The number of messages the server has accepted so far.
    int MessageCount();

    // What the server stored for its n-th message (from 1): the lines
    // "FROM ...", "TO ..." (accepted recipients only), "SUBJECT ..." and
    // "ATTACHMENT name size", and the decoded text part.
    std::vector<std::string> Envelope(int n) const;
    std::string Text(int n) const;

private:
    void ReadEvents(int timeoutMs);

    ScratchDir dir;
    pid_t pid = -1;
    int toPeer = -1;
    int fromPeer = -1;
    int smtpPort = 0;
    int silentPort = 0;
    std::string partial;
    std::vector<std::string> events;
};
