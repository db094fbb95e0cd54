// A TCP client for line protocols, driven by the wx event loop.
//
// A subclass connects with ConnectToServer, writes with Send (or streams
// block by block with StreamOutput) and is told, from the event loop, about
// the connection (OnConnect), a name that has no address (OnNotResolved),
// every complete line received (OnLine), the loss of the connection (OnLost),
// a line too long to take (OnLineTooLong) and a peer that stays silent or
// stops reading (OnTimeout). How long the peer may take it answers itself
// (Timeout), each time a wait begins. Nothing here waits for the peer: reads
// take what has arrived, and output goes into a queue that is written as fast
// as the socket takes it, so a large write never blocks the event loop and
// writes never interleave. Lines come out in order, once each, also when a
// handler runs a nested event loop; a handler may delete the client.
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
#include "LineStream.h"

#include <wx/socket.h>
#include <wx/string.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class LineSocketEventHandler;

class LineSocketClient : public wxSocketClient, private LineStream::Owner {
public:
    LineSocketClient();
    ~LineSocketClient() override;

    LineSocketClient(const LineSocketClient&) = delete;
    LineSocketClient& operator=(const LineSocketClient&) = delete;

protected:
    enum class ConnectResult {
        Started,    // OnConnect, OnNotResolved, OnLost or OnTimeout follows
        EmptyHost,  // nothing to connect to
        Failed,     // every address of an address literal failed at once
    };

    // Starts a connection without waiting: looks host up (HostLookup: a
    // name on a worker thread, the window goes on meanwhile, for as long as
    // the connect time-out), then tries each of its addresses, IPv6 and IPv4
    // in the resolver's order, until one connects; an address that refuses,
    // or does not answer within the connect time-out, gives way to the
    // next. The addresses are kept: a further ConnectToServer to the same
    // host does not look it up again, and starts at the address that
    // connected last. host is a name or an address literal without
    // brackets. Closes a connection that is up.
    ConnectResult ConnectToServer(const wxString& host, unsigned short port);
    // Whether a connection is up: from OnConnect until it is lost or closed.
    bool HasConnection() const { return link == Link::Connected; }

    // Queues bytes behind all earlier output and writes what the socket takes
    // now; the rest follows whenever it takes more. Nothing is appended.
    void Send(const char* data, std::size_t size);
    void Send(std::string_view text) { Send(text.data(), text.size()); }

    // Output made block by block: from now on, whenever everything queued has
    // been handed to the socket, NextOutputBlock is asked for the next block,
    // each time from a turn of the event loop of its own, until it says that
    // none follows. The client holds no copy (LineStream::StartStream), so no
    // more than one block waits, and the loop turns between blocks. Before
    // the last block goes out, the input that has arrived is read and its
    // lines delivered, so that the subclass sees what came before the end.
    void StreamOutput();
    // How far the stream has gone to the socket: the one record of it, kept
    // after the connection ends, until the next StreamOutput.
    StreamProgress Streamed() const { return stream.Streamed(); }
    // Bytes received and not yet delivered as lines.
    bool HasPendingInput() const { return stream.HasPendingInput(); }

    // Closes the connection at once; unsent output is dropped, time-outs
    // stop, and no notification follows.
    void Disconnect();

    enum class Wait {
        Connect,  // the name's lookup, and each address, for the connection
        Reply,    // the peer's next line, from the connection or the last byte of output
        Write,    // each stall of the socket while output waits
    };
    // How long the peer may take; zero: no limit. Asked each time a wait
    // begins, so the subclass keeps the one table of them.
    virtual std::chrono::milliseconds Timeout(Wait wait) const = 0;
    // The reply time-out runs afresh from now (a new step awaits a new
    // reply), unless output waits, whose write time-out runs. Before the
    // connection nothing: the connect time-outs run then.
    void RestartReplyWait();

    // Runs f from the event loop, unless the client is destroyed first.
    void Post(std::function<void()> f);

    // A flag that turns true when this client is destroyed, for code that
    // calls out and must not touch the client afterwards.
    std::shared_ptr<const bool> DestroyedFlag() const { return destroyed; }

    virtual void OnConnect() = 0;
    // The connection is closed: the name has no address.
    virtual void OnNotResolved() = 0;
    virtual void OnLine(std::string_view line) = 0;
    // The next block of a stream into block (may be empty), valid until the
    // next call or the end of the stream; returns whether more blocks follow.
    // Nothing by default.
    virtual bool NextOutputBlock(std::string_view& block);
    // The connection is closed when these three are called. Whether a
    // stream had gone out whole: Streamed().
    virtual void OnLost() = 0;
    virtual void OnLineTooLong() = 0;
    // No reply within the reply time-out, or no progress of the output within
    // the write time-out, or no lookup or address done within the connect
    // one (the last address).
    virtual void OnTimeout() = 0;
    // Some output has just been handed to the socket. Called from inside the
    // write path: it must neither write nor delete the client. Nothing by
    // default.
    virtual void OnOutputWritten() {}

private:
    friend class LineSocketEventHandler;

    // Where the connection stands.
    enum class Link {
        Closed,      // none, and none being made
        LookingUp,   // the name's addresses are being looked up
        Connecting,  // an address is being tried
        // ... and the library has reported input before the connection: it
        // is read once the connection is up.
        InputBeforeConnection,
        Connected,  // from OnConnect until lost or closed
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
    void OnStreamLine(std::string_view line) override { OnLine(line); }
    bool OnStreamBlock(std::string_view& block) override { return NextOutputBlock(block); }
    void OnStreamWritten() override;
    void OnStreamEnded(LineStream::End end) override;

    LineSocketEventHandler* eventHandler;
    std::shared_ptr<bool> destroyed;
    std::unique_ptr<HostLookup> lookup;
    std::string resolvedHost;  // whose addresses these are
    std::vector<HostAddress> addresses;
    std::size_t nextAddress = 0;
    unsigned short port = 0;
    // Each attempt's notifications carry an id of their own, so that one left
    // over from an attempt given up is not taken for the next one's.
    int socketId = 0;
    Link link = Link::Closed;
    LineStream stream;
    Deadline attempt;   // the name's lookup, or the address being tried
    Deadline response;  // the peer's reply, or a stall of the output
};
