// A TCP client for line protocols, driven by the wx event loop.
//
// A subclass connects with ConnectToServer, writes with Send and is told,
// from the event loop, about the connection (OnConnect), a name that has no
// address (OnNotResolved), every complete line received (OnLine), the loss of
// the connection (OnLost), a line too long to take (OnLineTooLong) and a peer
// that stays silent or stops reading (OnTimeout). Nothing here waits for the peer: reads take what
// has arrived, and output goes into a queue that is written as fast as the socket takes it, so a
// large write never blocks the event loop and writes never interleave. Output too large to hold at
// once is streamed: made block by block (NextOutputBlock), each block once the one before has gone
// to the socket. Lines come out in order, once each, also when a handler runs a nested event loop;
// a handler may delete the client.
#pragma once

#include "HostLookup.h"
#include "LineAssembler.h"

#include <wx/socket.h>
#include <wx/string.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class LineSocketEventHandler;
class LineSocketSource;

class LineSocketClient : public wxSocketClient {
public:
    LineSocketClient();
    ~LineSocketClient() override;

    LineSocketClient(const LineSocketClient&) = delete;
    LineSocketClient& operator=(const LineSocketClient&) = delete;

protected:
    enum class ConnectResult {
        Started,    // OnConnect, OnNotResolved or OnLost follows
        EmptyHost,  // nothing to connect to
        Failed,     // every address of an address literal failed at once
    };

    // Starts a connection without waiting: looks host up (HostLookup: a
    // name on a worker thread, the window goes on meanwhile), then tries
    // each of its addresses, IPv6 and IPv4 in the resolver's order, until
    // one connects; an address that refuses, or does not answer within the
    // connect time-out, gives way to the next. The addresses are kept: a
    // further ConnectToServer to the same host does not look it up again,
    // and starts at the address that connected last. host is a name or an
    // address literal without brackets.
    ConnectResult ConnectToServer(const wxString& host, unsigned short port);
    // Whether a connection is up: from OnConnect until it is lost or closed.
    bool HasConnection() const { return connected; }

    // Queues bytes behind all earlier output and writes what the socket takes
    // now; the rest follows whenever it takes more. Nothing is appended.
    void Send(const char* data, std::size_t size);
    void Send(std::string_view text) { Send(text.data(), text.size()); }

    // Output made block by block: from now on, whenever everything queued has
    // been handed to the socket, NextOutputBlock is asked for the next block,
    // each time from a turn of the event loop of its own, until it says that
    // none follows. The client holds no copy: what the socket does not take
    // at once is written from the block itself, which the subclass keeps
    // unchanged until it is asked for the next. So no more than one block
    // waits, and the loop turns between blocks. A Send meanwhile goes after
    // the block that is going out.
    // Before the last block goes out, the input that has arrived is read and
    // its lines delivered, so that the subclass sees what came before the end.
    void StreamOutput();
    // Queued bytes not yet handed to the socket, or a stream not yet ended.
    bool HasUnsentOutput() const { return HasQueuedOutput() || streaming; }
    // Bytes received and not yet delivered as lines.
    bool HasPendingInput() const { return pendingInput.Pending() > 0; }

    // Bytes handed to the socket since the client was made.
    std::uint64_t BytesWritten() const { return bytesWritten; }

    // Closes the connection at once; unsent output is dropped, time-outs
    // stop, and no notification follows.
    void Disconnect();

    // Time-outs. The reply time-out runs from the moment the last byte of
    // output has been handed to the socket; while output is waiting, the
    // write time-out limits each stall of the socket. The connect time-out
    // limits the attempt at each address; when the last one passes it,
    // OnTimeout follows. Zero: none.
    void SetReplyTimeout(std::chrono::milliseconds timeout);
    void SetWriteTimeout(std::chrono::milliseconds timeout) { writeTimeout = timeout; }
    void SetConnectTimeout(std::chrono::milliseconds timeout) { connectTimeout = timeout; }
    void StopTimeouts();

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
    // Runs on the event loop's thread, like every call here. Nothing by
    // default.
    virtual bool NextOutputBlock(std::string_view& block);
    // The connection is closed when these three are called. unsent: output
    // had not all been handed to the socket.
    virtual void OnLost(bool unsent) = 0;
    virtual void OnLineTooLong() = 0;
    virtual void OnTimeout(bool unsent) = 0;
    // Some output has just been handed to the socket. Called from inside the
    // write path: it must neither write nor delete the client. Nothing by
    // default.
    virtual void OnOutputWritten() {}

private:
    friend class LineSocketEventHandler;
    friend class LineSocketSource;

    using Clock = std::chrono::steady_clock;

    void OnSocketEvent(wxSocketEvent& event);
    void OnResolved();
    // Starts the attempt at the next address that does not fail at once;
    // false when none is left.
    bool ConnectNext();
    // The address just connected is tried first next time.
    void PreferConnectedAddress();
    void OnTimer();
    void HandleConnection();
    // The connected socket is watched through a source of its own from here
    // on (LineSocketSource): a read or write is then one system call, with no
    // queued notification and no re-arming around it.
    void WatchSocket();
    void TakeOverInput();
    bool PeerHungUp();
    void LostBeforeConnection();
    void OnInput();
    void ReadAvailable();
    bool HasQueuedOutput() const { return streamSent < streamBlock.size() || sent < output.size(); }
    void Flush();
    void PostPull();
    void PullOutput();
    void ClearOutput();
    // Writes from data while the socket takes it, counting in written; false
    // on a write error.
    bool WriteAvailable(const char* data, std::size_t size, std::size_t& written);
    void AfterWrite(bool progressed);
    void WriteFailed();
    // which is due in timeout from now; none for a timeout of zero.
    void Arm(std::optional<Clock::time_point>& which, std::chrono::milliseconds timeout);
    void StartTimer();

    LineSocketEventHandler* eventHandler;
    LineSocketSource* link = nullptr;  // while connected
    std::shared_ptr<bool> destroyed;
    std::unique_ptr<HostLookup> lookup;
    std::string resolvedHost;  // whose addresses these are
    std::vector<HostAddress> addresses;
    std::size_t nextAddress = 0;
    unsigned short port = 0;
    // Each attempt's notifications carry an id of their own, so that one left
    // over from an attempt given up is not taken for the next one's.
    int socketId = 0;
    LineAssembler pendingInput;
    std::string output;
    std::size_t sent = 0;
    // The stream's block that is going out, written before output.
    std::string_view streamBlock;
    std::size_t streamSent = 0;
    std::uint64_t bytesWritten = 0;
    bool open = false;
    bool connected = false;
    bool inInput = false;
    bool inputMissed = false;
    bool lostDuringInput = false;
    bool inputPaused = false;       // while a nested notification waits for OnInput
    bool libraryInputSeen = false;  // in this attempt
    bool inputTaken = false;        // the source reads from here on
    bool streaming = false;
    bool pullPosted = false;
    std::chrono::milliseconds replyTimeout{0};
    std::chrono::milliseconds writeTimeout{0};
    std::chrono::milliseconds connectTimeout{0};
    std::optional<Clock::time_point> deadline;         // the reply or write time-out
    std::optional<Clock::time_point> attemptDeadline;  // the address being tried
    bool timerRunning = false;
    Clock::time_point timerDue;
};
