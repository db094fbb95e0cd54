// One connection of a line protocol, as the protocol on top sees it: made
// when the connection is to be opened, connected once, gone with it; a new
// connection is a new object. Lines come in, output goes out, as a queue or
// block by block, and the protocol is told what happens through its Owner.
// LineSocketClient is the one over TCP; a script may stand in its place
// (the dialogue's fuzz target), since the protocol sees nothing else.
//
// The Owner's calls come from the event loop, one at a time, never from
// inside Connect. In them the owner may send, stream and Disconnect, but runs
// no nested event loop and never deletes the connection: it deletes it
// later, from an event handler of its own. After Disconnect, and once
// OnNotResolved, OnLost, OnLineTooLong or OnTimeout has been called, nothing
// more comes. All calls on the event loop's thread.
#pragma once

#include <wx/string.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// Output made block by block (StreamOutput), as it stands: kept after the
// connection ends.
struct StreamProgress {
    std::uint64_t bytes = 0;  // of the stream, handed to the socket
    bool complete = false;    // the last block's last byte among them
};

class LineConnection {
public:
    enum class ConnectResult {
        Started,    // OnConnect, OnNotResolved, OnLost or OnTimeout follows
        EmptyHost,  // nothing to connect to
        Failed,     // every address of an address literal failed at once
    };

    enum class Wait {
        Connect,  // the name's lookup, and each address, for the connection
        Reply,    // the peer's next line, from the connection or the last byte of output
        Write,    // each stall of the socket while output waits
    };

    class Owner {
    public:
        // How long the peer may take; zero: no limit. Asked each time a wait
        // begins, so the owner keeps the one table of them.
        virtual std::chrono::milliseconds Timeout(Wait wait) const = 0;
        virtual void OnConnect() = 0;
        // The connection is closed: the name has no address.
        virtual void OnNotResolved() = 0;
        // A complete line without its CR LF.
        virtual void OnLine(std::string_view line) = 0;
        // The next block of a stream into block (may be empty), valid until
        // the next call or the end of the stream; returns whether more
        // blocks follow.
        virtual bool NextOutputBlock(std::string_view& block) = 0;
        // The connection is closed when these three are called. Whether a
        // stream had gone out whole: Streamed().
        virtual void OnLost() = 0;
        virtual void OnLineTooLong() = 0;
        // No reply within the reply time-out, or no progress of the output
        // within the write time-out, or no lookup or address done within the
        // connect one (the last address).
        virtual void OnTimeout() = 0;
        // Some output has just been handed to the socket. Called from inside
        // the write path: it must neither write nor disconnect.
        virtual void OnOutputWritten() = 0;

    protected:
        ~Owner() = default;
    };

    virtual ~LineConnection() = default;

    // Starts the connection to host (a name, or an address literal without
    // brackets) at port, without waiting. Once per object.
    virtual ConnectResult Connect(const wxString& host, unsigned short port) = 0;
    // Whether the connection is up: from OnConnect until it is lost or closed.
    virtual bool IsConnected() const = 0;
    // The local end's address as RFC 5321 writes it ("[192.0.2.7]"), for
    // HELO; empty without one.
    virtual std::string LocalAddressLiteral() const = 0;

    // Queues bytes behind all earlier output; the rest of what the socket
    // does not take now follows whenever it takes more. Nothing is appended.
    virtual void Send(std::string_view text) = 0;
    // Output made block by block: from now on, whenever everything queued
    // has been handed over, the owner is asked for the next block
    // (NextOutputBlock), each time from a turn of the event loop of its own,
    // until it says that none follows. No copy is made. Before the last block
    // goes out, the input that has arrived is read and its lines delivered,
    // so that the owner sees what came before the end.
    virtual void StreamOutput() = 0;
    // How far the stream has gone: the one record of it, kept after the
    // connection ends.
    virtual StreamProgress Streamed() const = 0;
    // Bytes received and not yet delivered as lines.
    virtual bool HasPendingInput() const = 0;

    // The reply time-out runs afresh from now (a new step awaits a new
    // reply), unless output waits, whose write time-out runs. Before the
    // connection nothing: the connect time-outs run then.
    virtual void RestartReplyWait() = 0;
    // Closes the connection at once; unsent output is dropped, time-outs
    // stop, and nothing more is told.
    virtual void Disconnect() = 0;

    // Runs f from the event loop, unless the connection is deleted first.
    virtual void Post(std::function<void()> f) = 0;
};
