#include "LineSocketClient.h"

#include <wx/app.h>
#include <wx/event.h>
#include <wx/evtloop.h>
#include <wx/evtloopsrc.h>
#include <wx/timer.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace {

constexpr int TIMER_ID = 1;
// Socket notifications: one id per connection attempt from here on.
constexpr int firstSocketId = 100;

// Bytes asked for per read. Replies are short, so one read nearly always takes
// everything that has arrived; a full buffer is followed by another read.
constexpr wxUint32 readSize = 4096;

// An empty queue keeps a buffer of this size for the next commands; a larger
// one is freed.
constexpr std::size_t keptCapacity = 64 << 10;

// The library's notifications, until the connection is up.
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

// The connected socket in the event loop's own poll, through a descriptor of
// its own (a duplicate: the library's socket stays open, but it watches it no
// more once it has reported input, see TakeOverInput). The loop
// calls it directly, so a reply costs one poll and one read, where the
// library's notifications add a peek, a queued event with its wake-up and two
// re-armings. Output is watched only while output waits.
class LineSocketSource : public wxEventLoopSourceHandler {
public:
    LineSocketSource(LineSocketClient* owner, int fd) : owner(owner), fd(fd) {}
    ~LineSocketSource() override {
        delete source;
        if (fd >= 0)
            close(fd);
    }

    void Watch(int flags) {
        if (flags == watched)
            return;
        delete source;
        source = nullptr;
        watched = flags;
        if (flags)
            source = wxEventLoopBase::AddSourceForFD(fd, this, flags);
    }

    // Stops watching at once; the object itself goes from the event loop,
    // as the poll that is calling it may still hold it.
    static void Release(LineSocketSource* link) {
        link->Watch(0);
        close(link->fd);
        link->fd = -1;
        link->owner = nullptr;
        std::shared_ptr<LineSocketSource> keep(link);
        if (wxTheApp)
            wxTheApp->CallAfter([keep] {});
    }

    void OnReadWaiting() override {
        if (owner)
            owner->OnInput();
    }
    void OnWriteWaiting() override {
        if (owner && owner->connected)
            owner->Flush();
    }
    // An error or hang-up: the read tells which.
    void OnExceptionWaiting() override { OnReadWaiting(); }

    LineSocketClient* owner;
    int fd;

private:
    wxEventLoopSource* source = nullptr;
    int watched = 0;
};

wxBEGIN_EVENT_TABLE(LineSocketEventHandler, wxEvtHandler)
    EVT_SOCKET(wxID_ANY, LineSocketEventHandler::OnSocketEvent)
    EVT_TIMER(TIMER_ID, LineSocketEventHandler::OnTimer)
wxEND_EVENT_TABLE()

// NOWAIT: no read or write ever waits inside the library, so no event is
// dispatched from within one and a large write cannot hold up the loop.
LineSocketClient::LineSocketClient()
    : wxSocketClient(wxSOCKET_NOWAIT),
      eventHandler(new LineSocketEventHandler(this)),
      destroyed(std::make_shared<bool>(false)),
      lookup(std::make_unique<HostLookup>(*eventHandler)),
      socketId(firstSocketId) {}

LineSocketClient::~LineSocketClient() {
    *destroyed = true;
    // Before the handler goes: a lookup still running finds nobody to tell.
    lookup.reset();
    if (link)
        LineSocketSource::Release(link);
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
    if (host.empty())
        return ConnectResult::EmptyHost;
    this->port = port;
    open = true;
    connected = false;
    const std::string name = host.utf8_string();
    std::vector<HostAddress> literal;
    const bool known = name == resolvedHost && !addresses.empty();
    if (known || HostLookup::ParseLiteral(name, literal)) {
        if (!known) {
            resolvedHost = name;
            addresses = std::move(literal);
        }
        nextAddress = 0;
        if (ConnectNext())
            return ConnectResult::Started;
        Disconnect();
        return ConnectResult::Failed;
    }
    lookup->Start(name, [this, name](std::vector<HostAddress> found) {
        resolvedHost = name;
        addresses = std::move(found);
        OnResolved();
    });
    return ConnectResult::Started;
}

void LineSocketClient::OnResolved() {
    nextAddress = 0;
    if (addresses.empty()) {
        resolvedHost.clear();
        // Reported from the event loop: Start may be what called this.
        Post([this] {
            if (!open)
                return;
            Disconnect();
            OnNotResolved();
        });
        return;
    }
    if (!ConnectNext()) {
        Post([this] {
            if (!open)
                return;
            Disconnect();
            OnLost(false);
        });
    }
}

bool LineSocketClient::ConnectNext() {
    while (nextAddress < addresses.size()) {
        const HostAddress& next = addresses[nextAddress++];
        std::unique_ptr<wxSockAddress> address;
        if (next.ipv6)
            address = std::make_unique<wxIPV6address>();
        else
            address = std::make_unique<wxIPV4address>();
        auto* ip = static_cast<wxIPaddress*>(address.get());
        if (!ip->Hostname(next.numeric) || !ip->Service(port))
            continue;

        Close();
        libraryInputSeen = false;
        inputTaken = false;
        ++socketId;
        SetEventHandler(*eventHandler, socketId);
        SetNotify(notifyFlags);
        Notify(true);
        const bool connectedAtOnce = Connect(*address, false);
        if (IsOk()) {
            // Commands are small and each waits for its reply: Nagle's delay of
            // a short write until the last one is acknowledged would only add
            // round trips (delayed ACKs, 40 ms each on Linux).
            const int on = 1;
            SetOption(IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        }
        if (connectedAtOnce) {
            // Connected at once: the library sends no notification for that.
            const int id = socketId;
            Post([this, id] {
                if (open && id == socketId)
                    HandleConnection();
            });
            return true;
        }
        if (LastError() == wxSOCKET_WOULDBLOCK) {
            Arm(attemptDeadline, connectTimeout);
            return true;
        }
    }
    Notify(false);
    Close();
    return false;
}

void LineSocketClient::OnSocketEvent(wxSocketEvent& event) {
    if (!open || event.GetId() != socketId)
        return;  // left over from before Disconnect, or from an attempt given up
    switch (event.GetSocketEvent()) {
        case wxSOCKET_CONNECTION:
            HandleConnection();
            break;
        case wxSOCKET_INPUT:
            // Input reported before the connection is not read: a read now would
            // fail (a busy loop in a console loop that never gets to the
            // connection). Reading waits for it. But a peer that has already
            // hung up or reset the connection is reported as input again and
            // again, and the connection notification never comes: that ends
            // the connection now.
            libraryInputSeen = true;
            if (connected && !inputTaken)
                TakeOverInput();
            else if (!connected && PeerHungUp())
                LostBeforeConnection();
            break;
        case wxSOCKET_LOST:
            if (!connected && ConnectNext())
                break;  // refused: the next address is tried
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

void LineSocketClient::PreferConnectedAddress() {
    if (nextAddress == 0 || nextAddress > addresses.size())
        return;
    const auto connectedOne = addresses.begin() + (nextAddress - 1);
    std::rotate(addresses.begin(), connectedOne, connectedOne + 1);
    nextAddress = 1;
}

// The connection was made (the peer sent something) and is gone again: the
// subclass hears of both, so that it can tell this from a refused one.
void LineSocketClient::LostBeforeConnection() {
    connected = true;
    attemptDeadline.reset();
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
    const int fd = fcntl(GetSocket(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        const bool unsent = HasUnsentOutput();
        Disconnect();
        OnLost(unsent);
        return;
    }
    connected = true;
    attemptDeadline.reset();
    PreferConnectedAddress();
    link = new LineSocketSource(this, fd);
    WatchSocket();
    const std::shared_ptr<const bool> gone = destroyed;
    OnConnect();
    if (*gone || !open)
        return;
    // Input is taken over once the library has reported it (before the
    // connection, as it may, or after it): the library then watches the
    // socket no more, as it only does again after a read of its own.
    if (libraryInputSeen)
        TakeOverInput();
}

void LineSocketClient::TakeOverInput() {
    inputTaken = true;
    Notify(false);
    WatchSocket();
    OnInput();
}

void LineSocketClient::WatchSocket() {
    if (link)
        link->Watch(
            (inputPaused || !inputTaken ? 0 : wxEVENT_SOURCE_INPUT | wxEVENT_SOURCE_EXCEPTION) |
            (HasQueuedOutput() ? wxEVENT_SOURCE_OUTPUT : 0));
}

void LineSocketClient::OnInput() {
    if (!connected || !inputTaken)
        return;
    if (inInput) {
        // A nested event loop, run by a handler of a line, got the
        // notification: the running OnInput reads on when that returns.
        // Till then input is not watched, or the poll would report it again
        // at once, without end.
        inputMissed = true;
        inputPaused = true;
        WatchSocket();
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
    if (inputPaused) {
        inputPaused = false;
        WatchSocket();
    }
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
        const ssize_t count = recv(link->fd, buffer, readSize, MSG_DONTWAIT);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (count <= 0) {
            // The end of the stream, or an error: lines read before it come
            // first, then OnInput reports the loss.
            lostDuringInput = true;
            return;
        }
        pendingInput.Feed(buffer, static_cast<std::size_t>(count));
        // A short read took all there was. The rest of a full one waits
        // when it would pass the line cap: lines are taken out (or the
        // over-long one refused) before more is read.
        if (static_cast<std::size_t>(count) < readSize ||
            pendingInput.Pending() > LineAssembler::maxLineLength)
            return;
    }
}

void LineSocketClient::Send(const char* data, std::size_t size) {
    if (!open || size == 0)
        return;
    // Straight from the caller's bytes while nothing waits before them; only
    // what the socket does not take now is copied into the queue.
    std::size_t written = 0;
    if (link && !HasQueuedOutput() && !WriteAvailable(data, size, written)) {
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

bool LineSocketClient::NextOutputBlock(std::string_view&) {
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
    std::string_view block;
    const std::shared_ptr<const bool> gone = destroyed;
    const bool more = NextOutputBlock(block);
    if (*gone || !open)
        return;
    if (!more && connected) {
        // Before the last block goes: whatever the peer has sent by now came
        // before the end of the output and cannot be the answer to it.
        OnInput();
        if (*gone || !open)
            return;
    }
    streaming = more;
    if (block.empty()) {
        // Nothing more to hand over: for a stream that ends here, now is
        // when its last byte has gone.
        AfterWrite(!streaming);
        return;
    }
    std::size_t written = 0;
    if (link && !WriteAvailable(block.data(), block.size(), written)) {
        WriteFailed();
        return;
    }
    streamBlock = block;
    streamSent = written;
    AfterWrite(written > 0);
}

void LineSocketClient::Flush() {
    std::size_t written = 0;
    if (streamSent < streamBlock.size()) {
        if (!WriteAvailable(streamBlock.data() + streamSent, streamBlock.size() - streamSent,
                            written)) {
            WriteFailed();
            return;
        }
        streamSent += written;
        if (streamSent < streamBlock.size()) {
            AfterWrite(written > 0);
            return;
        }
    }
    std::size_t commands = 0;
    if (!WriteAvailable(output.data() + sent, output.size() - sent, commands)) {
        WriteFailed();
        return;
    }
    sent += commands;
    AfterWrite(written + commands > 0);
}

bool LineSocketClient::WriteAvailable(const char* data, std::size_t size, std::size_t& written) {
    while (written < size) {
        const ssize_t count =
            send(link->fd, data + written, size - written, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK;
        written += static_cast<std::size_t>(count);
        bytesWritten += static_cast<std::size_t>(count);
    }
    return true;
}

void LineSocketClient::AfterWrite(bool progressed) {
    const bool queued = HasQueuedOutput();
    if (!queued)
        ClearOutput();
    WatchSocket();
    if (progressed)
        Arm(deadline, HasUnsentOutput() ? writeTimeout : replyTimeout);
    if (!queued && streaming)
        PostPull();
    if (progressed)
        OnOutputWritten();
}

void LineSocketClient::ClearOutput() {
    streamBlock = std::string_view();
    streamSent = 0;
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
    lookup->Cancel();
    open = false;
    connected = false;
    lostDuringInput = false;
    inputPaused = false;
    inputTaken = false;
    if (link) {
        LineSocketSource::Release(link);
        link = nullptr;
    }
    Notify(false);
    Close();
    std::string().swap(output);
    sent = 0;
    streamBlock = std::string_view();
    streamSent = 0;
    streaming = false;
    StopTimeouts();
}

void LineSocketClient::SetReplyTimeout(std::chrono::milliseconds timeout) {
    replyTimeout = timeout;
    if (!HasUnsentOutput())
        Arm(deadline, timeout);
}

void LineSocketClient::StopTimeouts() {
    deadline.reset();
    attemptDeadline.reset();
    timerRunning = false;
    eventHandler->timer.Stop();
}

// The deadlines move with every command and every step of a write, so the
// timer is not restarted each time: it fires at the earliest deadline set and
// then sleeps on until the earliest one then.
void LineSocketClient::Arm(std::optional<Clock::time_point>& which,
                           std::chrono::milliseconds timeout) {
    if (timeout.count() <= 0) {
        which.reset();
        return;
    }
    which = Clock::now() + timeout;
    if (!timerRunning || *which < timerDue)
        StartTimer();
}

void LineSocketClient::StartTimer() {
    timerDue = !attemptDeadline ? *deadline
               : !deadline      ? *attemptDeadline
                                : std::min(*deadline, *attemptDeadline);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(timerDue - Clock::now());
    timerRunning = true;
    eventHandler->timer.StartOnce(static_cast<int>(std::max<long long>(left.count(), 1)));
}

void LineSocketClient::OnTimer() {
    timerRunning = false;
    if (!open)
        return;
    const Clock::time_point now = Clock::now();
    if (attemptDeadline && now >= *attemptDeadline) {
        // The address does not answer (a host that drops packets would keep
        // the kernel retrying for minutes): the next one, if there is one.
        attemptDeadline.reset();
        if (!ConnectNext()) {
            Disconnect();
            OnTimeout(false);
            return;
        }
    } else if (deadline && now >= *deadline) {
        const bool writing = HasUnsentOutput();
        Disconnect();
        OnTimeout(writing);
        return;
    }
    if (!timerRunning && (deadline || attemptDeadline))
        StartTimer();
}

void LineSocketClient::Post(std::function<void()> f) {
    eventHandler->CallAfter(std::move(f));
}
