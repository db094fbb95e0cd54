#include "LineSocketClient.h"

#include "AddressLiteral.h"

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

// NOWAIT: no read or write of the library's ever waits, so no event is
// dispatched from within one.
LineSocketClient::LineSocketClient(LineConnection::Owner& owner, KnownAddresses& known)
    : owner(owner),
      known(known),
      lookup(events),
      socket(wxSOCKET_NOWAIT),
      socketId(firstSocketId),
      stream(*this, events),
      attempt([this] { OnAttemptExpired(); }),
      response([this] { OnResponseExpired(); }) {
    events.Bind(wxEVT_SOCKET, [this](wxSocketEvent& event) { OnSocketEvent(event); });
}

// The pending notifications and posted calls go with the handler.
LineSocketClient::~LineSocketClient() {
    Disconnect();
}

LineSocketClient::ConnectResult LineSocketClient::Connect(const wxString& host,
                                                          unsigned short port) {
    if (host.empty())
        return ConnectResult::EmptyHost;
    this->port = port;
    const std::string name = host.utf8_string();
    std::vector<HostAddress> literal;
    const bool isKnown = name == known.host && !known.list.empty();
    if (isKnown || HostLookup::ParseLiteral(name, literal)) {
        if (!isKnown) {
            known.host = name;
            known.list = std::move(literal);
        }
        link = Link::Connecting;
        if (ConnectNext())
            return ConnectResult::Started;
        Disconnect();
        return ConnectResult::Failed;
    }
    link = Link::LookingUp;
    attempt.Arm(owner.Timeout(Wait::Connect));
    lookup.Start(name, [this, name](std::vector<HostAddress> found) {
        known.host = name;
        known.list = std::move(found);
        OnResolved();
    });
    return ConnectResult::Started;
}

void LineSocketClient::OnResolved() {
    attempt.Clear();
    nextAddress = 0;
    if (known.list.empty()) {
        known.host.clear();
        // Reported from the event loop: Connect may be what called this.
        Post([this] {
            if (link != Link::LookingUp)
                return;
            Disconnect();
            owner.OnNotResolved();
        });
        return;
    }
    link = Link::Connecting;
    if (!ConnectNext()) {
        Post([this] {
            if (link != Link::Connecting)
                return;
            Disconnect();
            owner.OnLost();
        });
    }
}

bool LineSocketClient::ConnectNext() {
    while (nextAddress < known.list.size()) {
        const HostAddress& next = known.list[nextAddress++];
        std::unique_ptr<wxSockAddress> address;
        if (next.ipv6)
            address = std::make_unique<wxIPV6address>();
        else
            address = std::make_unique<wxIPV4address>();
        auto* ip = static_cast<wxIPaddress*>(address.get());
        if (!ip->Hostname(next.numeric) || !ip->Service(port))
            continue;

        socket.Close();
        link = Link::Connecting;
        ++socketId;
        socket.SetEventHandler(events, socketId);
        socket.SetNotify(notifyFlags);
        socket.Notify(true);
        const bool connectedAtOnce = socket.Connect(*address, false);
        if (socket.IsOk()) {
            // Commands are small and each waits for its reply: Nagle's delay of
            // a short write until the last one is acknowledged would only add
            // round trips (delayed ACKs, 40 ms each on Linux).
            const int on = 1;
            socket.SetOption(IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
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
        if (socket.LastError() == wxSOCKET_WOULDBLOCK) {
            attempt.Arm(owner.Timeout(Wait::Connect));
            return true;
        }
    }
    socket.Notify(false);
    socket.Close();
    return false;
}

void LineSocketClient::OnSocketEvent(wxSocketEvent& event) {
    if (link == Link::Closed || link == Link::WriteFailed || event.GetId() != socketId)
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
            owner.OnLost();
            break;
        default:
            break;
    }
}

bool LineSocketClient::PeerHungUp() {
    pollfd fd{socket.GetSocket(), POLLIN, 0};
    return poll(&fd, 1, 0) == 1 && (fd.revents & (POLLHUP | POLLERR)) != 0;
}

void LineSocketClient::PreferConnectedAddress() {
    if (nextAddress == 0 || nextAddress > known.list.size())
        return;
    const auto connectedOne = known.list.begin() + (nextAddress - 1);
    std::rotate(known.list.begin(), connectedOne, connectedOne + 1);
    nextAddress = 1;
}

// The connection was made (the peer sent something) and is gone again: the
// subclass hears of both, so that it can tell this from a refused one.
void LineSocketClient::LostBeforeConnection() {
    link = Link::Connected;
    attempt.Clear();
    owner.OnConnect();
    if (link != Link::Connected)
        return;
    Disconnect();
    owner.OnLost();
}

void LineSocketClient::HandleConnection() {
    if (link == Link::Connected)
        return;
    const bool inputReported = link == Link::InputBeforeConnection;
    const int fd = fcntl(socket.GetSocket(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        Disconnect();
        owner.OnLost();
        return;
    }
    link = Link::Connected;
    attempt.Clear();
    PreferConnectedAddress();
    stream.Open(fd);
    owner.OnConnect();
    if (link != Link::Connected)
        return;
    if (inputReported)
        TakeInput();
}

void LineSocketClient::TakeInput() {
    socket.Notify(false);
    stream.TakeInput();
}

std::string LineSocketClient::LocalAddressLiteral() const {
    return ::LocalAddressLiteral(socket.GetSocket());
}

void LineSocketClient::Send(std::string_view text) {
    if (link != Link::Closed && link != Link::WriteFailed)
        stream.Send(text.data(), text.size());
}

void LineSocketClient::StreamOutput() {
    if (link != Link::Closed && link != Link::WriteFailed)
        stream.StartStream();
}

void LineSocketClient::OnStreamWritten() {
    response.Arm(owner.Timeout(stream.HasUnsentOutput() ? Wait::Write : Wait::Reply));
    owner.OnOutputWritten();
}

void LineSocketClient::OnStreamEnded(LineStream::End end) {
    Disconnect();
    switch (end) {
        case LineStream::End::Lost:
            owner.OnLost();
            break;
        case LineStream::End::LineTooLong:
            owner.OnLineTooLong();
            break;
        case LineStream::End::WriteFailed:
            // Reported from the event loop: the caller of Send goes on first.
            link = Link::WriteFailed;
            Post([this] {
                if (link != Link::WriteFailed)
                    return;
                link = Link::Closed;
                owner.OnLost();
            });
            break;
    }
}

void LineSocketClient::Disconnect() {
    lookup.Cancel();
    link = Link::Closed;
    stream.Close();
    socket.Notify(false);
    socket.Close();
    attempt.Clear();
    response.Clear();
}

void LineSocketClient::RestartReplyWait() {
    if (link == Link::Connected && !stream.HasUnsentOutput())
        response.Arm(owner.Timeout(Wait::Reply));
}

// The address does not answer (a host that drops packets would keep the
// kernel retrying for minutes): the next one, if there is one. A lookup that
// takes as long has no next.
void LineSocketClient::OnAttemptExpired() {
    if (link == Link::LookingUp) {
        Disconnect();
        owner.OnTimeout();
        return;
    }
    if (link != Link::Connecting && link != Link::InputBeforeConnection)
        return;
    if (!ConnectNext()) {
        Disconnect();
        owner.OnTimeout();
    }
}

void LineSocketClient::OnResponseExpired() {
    if (link != Link::Connected)
        return;
    Disconnect();
    owner.OnTimeout();
}

void LineSocketClient::Post(std::function<void()> f) {
    events.CallAfter(std::move(f));
}
