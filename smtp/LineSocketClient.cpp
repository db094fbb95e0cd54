#include "LineSocketClient.h"

#include <wx/event.h>
#include <wx/timer.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <algorithm>
#include <utility>

namespace {

constexpr int SOCKET_ID = 1;
constexpr int TIMER_ID = 2;

// Bytes asked for per read. Replies are short, so one read nearly always takes
// everything that has arrived; a full buffer is followed by another read.
constexpr wxUint32 readSize = 4096;

// The library's Write takes a 32-bit count.
constexpr std::size_t maxWriteSize = 1u << 30;

// An empty queue keeps a buffer of this size for the next commands; a larger
// one, a piece of a stream, is freed before the next piece is made.
constexpr std::size_t keptCapacity = 64 << 10;

// Output notifications are asked for only while output waits for the socket:
// every write re-arms them, and most writes go out whole at once.
constexpr wxSocketEventFlags notifyFlags =
    wxSOCKET_INPUT_FLAG | wxSOCKET_CONNECTION_FLAG | wxSOCKET_LOST_FLAG;

}  // namespace

// Receives the socket's notifications and the time-out timer for the client,
// which is no event handler itself.
class LineSocketEventHandler : public wxEvtHandler {
public:
    explicit LineSocketEventHandler(LineSocketClient* owner)
        : owner(owner), timer(this, TIMER_ID) {}

    LineSocketClient* const owner;
    wxTimer timer;

private:
    void OnSocketEvent(wxSocketEvent& event) { owner->OnSocketEvent(event); }
    void OnTimer(wxTimerEvent&) { owner->OnTimer(); }

    wxDECLARE_EVENT_TABLE();
};

wxBEGIN_EVENT_TABLE(LineSocketEventHandler, wxEvtHandler)
    EVT_SOCKET(SOCKET_ID, LineSocketEventHandler::OnSocketEvent)
    EVT_TIMER(TIMER_ID, LineSocketEventHandler::OnTimer)
wxEND_EVENT_TABLE()

// NOWAIT: no read or write ever waits inside the library, so no event is
// dispatched from within one and a large write cannot hold up the loop.
LineSocketClient::LineSocketClient()
    : wxSocketClient(wxSOCKET_NOWAIT),
      eventHandler(new LineSocketEventHandler(this)),
      destroyed(std::make_shared<bool>(false)) {}

LineSocketClient::~LineSocketClient() {
    *destroyed = true;
    Notify(false);
    Close();
    // Takes its pending events, posted calls and the timer with it.
    delete eventHandler;
}

LineSocketClient::ConnectResult LineSocketClient::ConnectToServer(const wxString& host,
                                                                  unsigned short port) {
    Disconnect();
    // Nothing of an earlier connection is read as part of this one.
    pendingInput = LineAssembler();
    wxIPV4address address;
    // An empty name would trip an assertion in the library.
    if (host.empty() || !address.Hostname(host))
        return ConnectResult::NotResolved;
    address.Service(port);

    SetEventHandler(*eventHandler, SOCKET_ID);
    SetNotify(notifyFlags);
    Notify(true);
    open = true;
    connected = false;
    const bool connectedAtOnce = Connect(address, false);
    if (IsOk()) {
        // Commands are small and each waits for its reply: Nagle's delay of a
        // short write until the last one is acknowledged would only add
        // round trips (delayed ACKs, 40 ms each on Linux).
        const int on = 1;
        SetOption(IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    if (connectedAtOnce) {
        // Connected at once: the library sends no notification for that.
        Post([this] {
            if (open)
                HandleConnection();
        });
        return ConnectResult::Started;
    }
    if (LastError() != wxSOCKET_WOULDBLOCK) {
        Disconnect();
        return ConnectResult::Failed;
    }
    return ConnectResult::Started;
}

void LineSocketClient::OnSocketEvent(wxSocketEvent& event) {
    if (!open)
        return;  // left over from before Disconnect
    switch (event.GetSocketEvent()) {
        case wxSOCKET_CONNECTION:
            HandleConnection();
            break;
        case wxSOCKET_INPUT:
            // Input reported before the connection is not read: a read now would
            // fail and re-arm the notification at once (a busy loop in a console
            // loop that never gets to the connection). Reading waits for it.
            // But a peer that has already hung up or reset the connection is
            // reported as input again and again, and the connection
            // notification never comes: that ends the connection now.
            if (connected)
                OnInput();
            else if (PeerHungUp())
                LostBeforeConnection();
            break;
        case wxSOCKET_OUTPUT:
            if (connected)
                Flush();
            break;
        case wxSOCKET_LOST:
            if (inInput) {
                // Lines already read come first; OnInput reports the loss.
                lostDuringInput = true;
            } else {
                const bool unsent = HasUnsentOutput();
                Disconnect();
                OnLost(unsent);
            }
            break;
        default:
            break;
    }
}

bool LineSocketClient::PeerHungUp() {
    pollfd fd{GetSocket(), POLLIN, 0};
    return poll(&fd, 1, 0) == 1 && (fd.revents & (POLLHUP | POLLERR)) != 0;
}

// The connection was made (the peer sent something) and is gone again: the
// subclass hears of both, so that it can tell this from a refused one.
void LineSocketClient::LostBeforeConnection() {
    connected = true;
    const std::shared_ptr<const bool> gone = destroyed;
    OnConnect();
    if (*gone || !open)
        return;
    const bool unsent = HasUnsentOutput();
    Disconnect();
    OnLost(unsent);
}

void LineSocketClient::HandleConnection() {
    if (connected)
        return;
    connected = true;
    const std::shared_ptr<const bool> gone = destroyed;
    OnConnect();
    if (*gone || !open)
        return;
    // Whatever came before the notification, and input notifications resume.
    OnInput();
}

void LineSocketClient::OnInput() {
    if (inInput) {
        // A nested event loop, run by a handler of a line, got the
        // notification: the running OnInput reads on when that returns.
        inputMissed = true;
        return;
    }
    inInput = true;
    const std::shared_ptr<const bool> gone = destroyed;
    do {
        inputMissed = false;
        ReadAvailable();
        std::string_view line;
        while (open && pendingInput.Next(line)) {
            OnLine(line);
            if (*gone)
                return;
        }
        if (open && pendingInput.Overflowed()) {
            inInput = false;
            Disconnect();
            OnLineTooLong();
            return;
        }
    } while (open && inputMissed);
    inInput = false;
    if (lostDuringInput) {
        lostDuringInput = false;
        if (open) {
            const bool unsent = HasUnsentOutput();
            Disconnect();
            OnLost(unsent);
        }
    }
}

void LineSocketClient::ReadAvailable() {
    char buffer[readSize];
    for (;;) {
        // An end of stream or an error reads 0 bytes; the library then
        // reports the loss with its own notification.
        Read(buffer, readSize);
        const wxUint32 count = LastCount();
        pendingInput.Feed(buffer, count);
        // The rest waits for the next notification: lines are taken out (or
        // the over-long one refused) before more is read.
        if (count < readSize || pendingInput.Pending() > LineAssembler::maxLineLength)
            return;
    }
}

void LineSocketClient::Send(const char* data, std::size_t size) {
    if (!open || size == 0)
        return;
    // Straight from the caller's bytes while nothing waits before them; only
    // what the socket does not take now is copied into the queue.
    std::size_t written = 0;
    if (connected && !HasQueuedOutput() && !WriteAvailable(data, size, written)) {
        WriteFailed();
        return;
    }
    if (written < size) {
        if (sent > 0 && sent >= output.size() / 2) {
            output.erase(0, sent);
            sent = 0;
        }
        output.append(data + written, size - written);
    }
    AfterWrite(written > 0);
}

void LineSocketClient::StreamOutput() {
    if (!open)
        return;
    streaming = true;
    if (!HasQueuedOutput())
        PostPull();
}

bool LineSocketClient::NextOutputPiece(std::string&) {
    return false;
}

void LineSocketClient::PostPull() {
    if (pullPosted)
        return;
    pullPosted = true;
    Post([this] {
        pullPosted = false;
        PullOutput();
    });
}

void LineSocketClient::PullOutput() {
    if (!open || !streaming || HasQueuedOutput())
        return;
    std::string piece;
    const std::shared_ptr<const bool> gone = destroyed;
    const bool more = NextOutputPiece(piece);
    if (*gone || !open)
        return;
    if (!more && connected) {
        // Before the last piece goes: whatever the peer has sent by now came
        // before the end of the output and cannot be the answer to it.
        OnInput();
        if (*gone || !open)
            return;
    }
    streaming = more;
    if (piece.empty()) {
        // Nothing more to hand over: for a stream that ends here, now is
        // when its last byte has gone.
        AfterWrite(!streaming);
        return;
    }
    std::size_t written = 0;
    if (connected && !WriteAvailable(piece.data(), piece.size(), written)) {
        WriteFailed();
        return;
    }
    // The queue is empty: the rest of the piece becomes the queue, no copy.
    if (written < piece.size()) {
        output = std::move(piece);
        sent = written;
    }
    AfterWrite(written > 0);
}

void LineSocketClient::Flush() {
    std::size_t written = 0;
    if (!WriteAvailable(output.data() + sent, output.size() - sent, written)) {
        WriteFailed();
        return;
    }
    sent += written;
    AfterWrite(written > 0);
}

bool LineSocketClient::WriteAvailable(const char* data, std::size_t size, std::size_t& written) {
    while (written < size) {
        const std::size_t piece = std::min(size - written, maxWriteSize);
        Write(data + written, static_cast<wxUint32>(piece));
        const wxUint32 count = LastCount();
        if (count == 0)
            return LastError() == wxSOCKET_WOULDBLOCK;
        written += count;
        bytesWritten += count;
    }
    return true;
}

void LineSocketClient::AfterWrite(bool progressed) {
    const bool queued = HasQueuedOutput();
    if (!queued)
        ClearOutput();
    if (queued != waitingForOutput) {
        waitingForOutput = queued;
        SetNotify(queued ? notifyFlags | wxSOCKET_OUTPUT_FLAG : notifyFlags);
    }
    if (progressed)
        ArmDeadline(HasUnsentOutput() ? writeTimeout : replyTimeout);
    if (!queued && streaming)
        PostPull();
    if (progressed)
        OnOutputWritten();
}

void LineSocketClient::ClearOutput() {
    sent = 0;
    if (output.capacity() > keptCapacity)
        std::string().swap(output);
    else
        output.clear();
}

void LineSocketClient::WriteFailed() {
    Disconnect();
    // Reported from the event loop: the caller of Send goes on first.
    Post([this] { OnLost(true); });
}

void LineSocketClient::Disconnect() {
    open = false;
    connected = false;
    lostDuringInput = false;
    Notify(false);
    Close();
    std::string().swap(output);
    sent = 0;
    streaming = false;
    if (waitingForOutput) {
        waitingForOutput = false;
        SetNotify(notifyFlags);
    }
    StopTimeouts();
}

void LineSocketClient::SetReplyTimeout(std::chrono::milliseconds timeout) {
    replyTimeout = timeout;
    if (!HasUnsentOutput())
        ArmDeadline(timeout);
}

void LineSocketClient::StopTimeouts() {
    deadlineSet = false;
    timerRunning = false;
    eventHandler->timer.Stop();
}

// The deadline moves with every command and every step of a write, so the
// timer is not restarted each time: it fires at the earliest deadline set and
// then sleeps on until the current one.
void LineSocketClient::ArmDeadline(std::chrono::milliseconds timeout) {
    if (timeout.count() <= 0) {
        StopTimeouts();
        return;
    }
    deadline = Clock::now() + timeout;
    deadlineSet = true;
    if (!timerRunning || deadline < timerDue)
        StartTimer();
}

void LineSocketClient::StartTimer() {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    timerDue = deadline;
    timerRunning = true;
    eventHandler->timer.StartOnce(static_cast<int>(std::max<long long>(left.count(), 1)));
}

void LineSocketClient::OnTimer() {
    timerRunning = false;
    if (!open || !deadlineSet)
        return;
    if (Clock::now() < deadline) {
        StartTimer();
        return;
    }
    const bool writing = HasUnsentOutput();
    Disconnect();
    OnTimeout(writing);
}

void LineSocketClient::Post(std::function<void()> f) {
    eventHandler->CallAfter(std::move(f));
}
