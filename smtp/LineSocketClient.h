// One TCP connection of a line protocol, driven by the wx event loop: the
// LineConnection over a socket. Made for one connection and connected once
// (Connect); a new connection is a new object, which learns from the ones
// before through KnownAddresses.
//
// Nothing here waits for the peer: reads take what has arrived, and output
// goes into a queue that is written as fast as the socket takes it, so a
// large write never blocks the event loop and writes never interleave.
//
// Two halves behind this one face: this file connects (the name's lookup on
// a worker thread, each of its addresses in turn, the library's socket
// events, the connect time-out of the lookup and of each address) and keeps
// the time-outs; LineStream reads and writes the connected socket.
//
// Until the connection is made only the connect time-out runs: the lookup
// has one, and so does each address, each from its own start, so a name
// whose first address drops packets goes on to the next. The reply
// time-out begins with the connection (the greeting's wait).
//
// What the library does that this relies on: once the socket (a
// wxSocketClient, notifications on) has reported input, the library watches
// it no more until its own Read is called, which this client never does; and
// it may report input before the connection. So the library's notifications
// serve until the first input, which is left unread while the connection is
// not yet reported; from the first input on, LineStream reads through a
// descriptor of its own, and the library stays silent. LineSocketClientTest
// pins both.
#pragma once

#include "Deadline.h"
#include "HostLookup.h"
#include "LineConnection.h"
#include "LineStream.h"

#include <wx/event.h>
#include <wx/socket.h>
#include <wx/string.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// What the connections to one server learn of its name, for the next one:
// its addresses, the one that connected last first. A further connection to
// the same host does not look it up again, and does not wait again for an
// address that drops packets.
struct KnownAddresses {
    std::string host;  // whose addresses these are
    std::vector<HostAddress> list;
};

class LineSocketClient final : public LineConnection, private LineStream::Owner {
public:
    // known must outlive the client.
    LineSocketClient(LineConnection::Owner& owner, KnownAddresses& known);
    ~LineSocketClient() override;

    LineSocketClient(const LineSocketClient&) = delete;
    LineSocketClient& operator=(const LineSocketClient&) = delete;

    // Looks host up (HostLookup: a name on a worker thread, the window goes
    // on meanwhile, for as long as the connect time-out), unless known has
    // its addresses, then tries each of them, IPv6 and IPv4 in the
    // resolver's order, until one connects; an address that refuses, or does
    // not answer within the connect time-out, gives way to the next.
    ConnectResult Connect(const wxString& host, unsigned short port) override;
    bool IsConnected() const override { return link == Link::Connected; }
    std::string LocalAddressLiteral() const override;

    void Send(std::string_view text) override;
    void StreamOutput() override;
    StreamProgress Streamed() const override { return stream.Streamed(); }
    bool HasPendingInput() const override { return stream.HasPendingInput(); }

    void RestartReplyWait() override;
    void Disconnect() override;
    void Post(std::function<void()> f) override;

private:
    // Where the connection stands.
    enum class Link {
        Closed,      // none, and none being made
        LookingUp,   // the name's addresses are being looked up
        Connecting,  // an address is being tried
        // ... and the library has reported input before the connection: it
        // is read once the connection is up.
        InputBeforeConnection,
        Connected,  // from OnConnect until lost or closed
        // The socket refused a write: the loss is told from the event loop,
        // unless the owner disconnects first.
        WriteFailed,
    };

    void OnSocketEvent(wxSocketEvent& event);
    void OnResolved();
    // Starts the attempt at the next address that does not fail at once;
    // false when none is left.
    bool ConnectNext();
    // The address just connected is tried first next time.
    void PreferConnectedAddress();
    bool PeerHungUp();
    void LostBeforeConnection();
    void HandleConnection();
    // The library has reported input and watches the socket no more: the
    // stream reads from here on.
    void TakeInput();
    void OnAttemptExpired();
    void OnResponseExpired();

    // LineStream::Owner
    void OnStreamLine(std::string_view line) override { owner.OnLine(line); }
    bool OnStreamBlock(std::string_view& block) override { return owner.NextOutputBlock(block); }
    void OnStreamWritten() override;
    void OnStreamEnded(LineStream::End end) override;

    LineConnection::Owner& owner;
    KnownAddresses& known;
    // The socket's notifications and what is posted: gone with the client,
    // with all that is still pending.
    wxEvtHandler events;
    HostLookup lookup;
    std::size_t nextAddress = 0;  // in known.list
    unsigned short port = 0;
    wxSocketClient socket;
    // Each attempt's notifications carry an id of their own, so that one left
    // over from an attempt given up is not taken for the next one's.
    int socketId;
    Link link = Link::Closed;
    LineStream stream;
    Deadline attempt;   // the name's lookup, or the address being tried
    Deadline response;  // the peer's reply, or a stall of the output
};
