#include "LineSocketClient.h"

#include <wx/event.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <utility>

namespace {

// Socket notifications: one id per connection attempt from here on.
constexpr int firstSocketId = 100;

// The library's notifications, until the first input.
constexpr wxSocketEventFlags notifyFlags =
    wxSOCKET_INPUT_FLAG | wxSOCKET_CONNECTION_FLAG | wxSOCKET_LOST_FLAG;

}  // namespace

// Receives the socket's notifications for the client, which is no event
// handler itself, and runs what the client posts.
class LineSocketEventHandler : public wxEvtHandler {
public:
    explicit LineSocketEventHandler(LineSocketClient* owner) : owner(owner) {}

private:
    void OnSocketEvent(wxSocketEvent& event) { owner->OnSocketEvent(event); }

    LineSocketClient* const owner;

    wxDECLARE_EVENT_TABLE();
};

wxBEGIN_EVENT_TABLE(LineSocketEventHandler, wxEvtHandler)
    EVT_SOCKET(wxID_ANY, LineSocketEventHandler::OnSocketEvent)
wxEND_EVENT_TABLE()

// NOWAIT: no read or write of the library's ever waits, so no event is
// dispatched from within one.
LineSocketClient::LineSocketClient()
    : wxSocketClient(wxSOCKET_NOWAIT),
      eventHandler(new LineSocketEventHandler(this)),
      destroyed(std::make_shared<bool>(false)),
      lookup(std::make_unique<HostLookup>(*eventHandler)),
      socketId(firstSocketId),
      stream(*this, *eventHandler),
      attempt([this] { OnAttemptExpired(); }),
      response([this] { OnResponseExpired(); }) {}

LineSocketClient::~LineSocketClient() {
    *destroyed = true;
    // Before the handler goes: a lookup still running finds nobody to tell.
    lookup.reset();
    stream.Close();
    Notify(false);
    Close();
    // Takes its pending events and posted calls with it.
    delete eventHandler;
}

LineSocketClient::ConnectResult LineSocketClient::ConnectToServer(const wxString& host,
                                                                  unsigned short port) {
    Disconnect();
    if (host.empty())
        return ConnectResult::EmptyHost;
    this->port = port;
    const std::string name = host.utf8_string();
    std::vector<HostAddress> literal;
    const bool known = name == resolvedHost && !addresses.empty();
    if (known || HostLookup::ParseLiteral(name, literal)) {
        if (!known) {
            resolvedHost = name;
            addresses = std::move(literal);
        }
        nextAddress = 0;
        link = Link::Connecting;
        if (ConnectNext())
            return ConnectResult::Started;
        Disconnect();
        return ConnectResult::Failed;
    }
    link = Link::LookingUp;
    attempt.Arm(Timeout(Wait::Connect));
    lookup->Start(name, [this, name](std::vector<HostAddress> found) {
        resolvedHost = name;
        addresses = std::move(found);
        OnResolved();
    });
    return ConnectResult::Started;
}

void LineSocketClient::OnResolved() {
    attempt.Clear();
    nextAddress = 0;
    if (addresses.empty()) {
        resolvedHost.clear();
        // Reported from the event loop: Start may be what called this.
        Post([this] {
            if (link != Link::LookingUp)
                return;
            Disconnect();
            OnNotResolved();
        });
        return;
    }
    link = Link::Connecting;
    if (!ConnectNext()) {
        Post([this] {
            if (link != Link::Connecting)
                return;
            Disconnect();
            OnLost();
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
        link = Link::Connecting;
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
                if (link != Link::Closed && id == socketId)
                    HandleConnection();
            });
            return true;
        }
        if (LastError() == wxSOCKET_WOULDBLOCK) {
            attempt.Arm(Timeout(Wait::Connect));
            return true;
        }
    }
    Notify(false);
    Close();
    return false;
}

void LineSocketClient::OnSocketEvent(wxSocketEvent& event) {
    if (link == Link::Closed || event.GetId() != socketId)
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
            if (link == Link::Connected)
                TakeInput();
            else if (PeerHungUp())
                LostBeforeConnection();
            else
                link = Link::InputBeforeConnection;
            break;
        case wxSOCKET_LOST:
            if (link != Link::Connected && ConnectNext())
                break;  // refused: the next address is tried
            // Once the stream reads, it sees the end itself, after the lines
            // that came before it.
            if (stream.ReadsInput())
                break;
            Disconnect();
            OnLost();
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
    link = Link::Connected;
    attempt.Clear();
    const std::shared_ptr<const bool> gone = destroyed;
    OnConnect();
    if (*gone || link != Link::Connected)
        return;
    Disconnect();
    OnLost();
}

void LineSocketClient::HandleConnection() {
    if (link == Link::Connected)
        return;
    const bool inputReported = link == Link::InputBeforeConnection;
    const int fd = fcntl(GetSocket(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        Disconnect();
        OnLost();
        return;
    }
    link = Link::Connected;
    attempt.Clear();
    PreferConnectedAddress();
    stream.Open(fd);
    const std::shared_ptr<const bool> gone = destroyed;
    OnConnect();
    if (*gone || link != Link::Connected)
        return;
    if (inputReported)
        TakeInput();
}

void LineSocketClient::TakeInput() {
    Notify(false);
    stream.TakeInput();
}

void LineSocketClient::Send(const char* data, std::size_t size) {
    if (link != Link::Closed)
        stream.Send(data, size);
}

void LineSocketClient::StreamOutput() {
    if (link != Link::Closed)
        stream.StartStream();
}

bool LineSocketClient::NextOutputBlock(std::string_view&) {
    return false;
}

void LineSocketClient::OnStreamWritten() {
    response.Arm(Timeout(stream.HasUnsentOutput() ? Wait::Write : Wait::Reply));
    OnOutputWritten();
}

void LineSocketClient::OnStreamEnded(LineStream::End end) {
    Disconnect();
    switch (end) {
        case LineStream::End::Lost:
            OnLost();
            break;
        case LineStream::End::LineTooLong:
            OnLineTooLong();
            break;
        case LineStream::End::WriteFailed:
            // Reported from the event loop: the caller of Send goes on first.
            Post([this] { OnLost(); });
            break;
    }
}

void LineSocketClient::Disconnect() {
    lookup->Cancel();
    link = Link::Closed;
    stream.Close();
    Notify(false);
    Close();
    attempt.Clear();
    response.Clear();
}

void LineSocketClient::RestartReplyWait() {
    if (link == Link::Connected && !stream.HasUnsentOutput())
        response.Arm(Timeout(Wait::Reply));
}

// The address does not answer (a host that drops packets would keep the
// kernel retrying for minutes): the next one, if there is one. A lookup that
// takes as long has no next.
void LineSocketClient::OnAttemptExpired() {
    if (link == Link::LookingUp) {
        Disconnect();
        OnTimeout();
        return;
    }
    if (link != Link::Connecting && link != Link::InputBeforeConnection)
        return;
    if (!ConnectNext()) {
        Disconnect();
        OnTimeout();
    }
}

void LineSocketClient::OnResponseExpired() {
    if (link == Link::Closed)
        return;
    Disconnect();
    OnTimeout();
}

void LineSocketClient::Post(std::function<void()> f) {
    eventHandler->CallAfter(std::move(f));
}
