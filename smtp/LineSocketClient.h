// A TCP client for line protocols, driven by the wx event loop.
//
// A subclass connects with ConnectToServer, writes with Send and is told,
// from the event loop, about the connection (OnConnect), every complete line
// received (OnLine), the loss of the connection (OnLost), a line too long to
// take (OnLineTooLong) and a peer that stays silent or stops reading
// (OnTimeout). Nothing here waits for the peer: reads take what has arrived, and
// output goes into a queue that is written as fast as the socket takes it, so
// a large write never blocks the event loop and writes never interleave.
// Output too large to hold at once is streamed: made piece by piece
// (NextOutputPiece), each piece once the one before has gone.
// Lines come out in order, once each, also when a handler runs a nested event
// loop; a handler may delete the client.
#pragma once

#include "LineAssembler.h"

#include <wx/socket.h>
#include <wx/string.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

class LineSocketEventHandler;

class LineSocketClient : public wxSocketClient {
public:
    LineSocketClient();
    ~LineSocketClient() override;

    LineSocketClient(const LineSocketClient&) = delete;
    LineSocketClient& operator=(const LineSocketClient&) = delete;

protected:
    enum class ConnectResult {
        Started,      // OnConnect or OnLost follows
        NotResolved,  // host is no address and no name that resolves
        Failed,       // the attempt failed at once
    };

    // Starts a connection without waiting. host must not be empty. Never
    // connects when the name does not resolve: the library would fall back
    // to 0.0.0.0, which is this machine.
    ConnectResult ConnectToServer(const wxString& host, unsigned short port);

    // Queues bytes behind all earlier output and writes what the socket takes
    // now; the rest follows whenever it takes more. Nothing is appended.
    void Send(const char* data, std::size_t size);
    void Send(std::string_view text) { Send(text.data(), text.size()); }

    // Output made piece by piece: from now on, whenever everything queued has
    // been handed to the socket, NextOutputPiece is asked for the next piece,
    // each time from a turn of the event loop of its own, until it says that
    // none follows. So no more than one piece waits in memory, and the loop
    // turns between pieces. A Send meanwhile goes between two pieces. Before
    // the last piece goes out, the input that has arrived is read and its
    // lines delivered, so that the subclass sees what came before the end.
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
    // write time-out limits each stall of the socket. Zero: none.
    void SetReplyTimeout(std::chrono::milliseconds timeout);
    void SetWriteTimeout(std::chrono::milliseconds timeout) { writeTimeout = timeout; }
    void StopTimeouts();

    // Runs f from the event loop, unless the client is destroyed first.
    void Post(std::function<void()> f);

    // A flag that turns true when this client is destroyed, for code that
    // calls out and must not touch the client afterwards.
    std::shared_ptr<const bool> DestroyedFlag() const { return destroyed; }

    virtual void OnConnect() = 0;
    virtual void OnLine(std::string_view line) = 0;
    // The next piece of a stream into piece (taken over without a copy; may
    // be empty); returns whether more pieces follow. Nothing by default.
    virtual bool NextOutputPiece(std::string& piece);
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

    using Clock = std::chrono::steady_clock;

    void OnSocketEvent(wxSocketEvent& event);
    void OnTimer();
    void HandleConnection();
    bool PeerHungUp();
    void LostBeforeConnection();
    void OnInput();
    void ReadAvailable();
    bool HasQueuedOutput() const { return sent < output.size(); }
    void Flush();
    void PostPull();
    void PullOutput();
    void ClearOutput();
    // Writes from data while the socket takes it, counting in written; false
    // on a write error.
    bool WriteAvailable(const char* data, std::size_t size, std::size_t& written);
    void AfterWrite(bool progressed);
    void WriteFailed();
    void ArmDeadline(std::chrono::milliseconds timeout);
    void StartTimer();

    LineSocketEventHandler* eventHandler;
    std::shared_ptr<bool> destroyed;
    LineAssembler pendingInput;
    std::string output;
    std::size_t sent = 0;
    std::uint64_t bytesWritten = 0;
    bool open = false;
    bool connected = false;
    bool inInput = false;
    bool inputMissed = false;
    bool lostDuringInput = false;
    bool waitingForOutput = false;
    bool streaming = false;
    bool pullPosted = false;
    std::chrono::milliseconds replyTimeout{0};
    std::chrono::milliseconds writeTimeout{0};
    bool deadlineSet = false;
    bool timerRunning = false;
    Clock::time_point deadline;
    Clock::time_point timerDue;
};
