/*
 * Opens loopback sockets that accept, refuse or drop connections, and reads from the kernel how
 * far the other end of a connection has got. Constructors report failure through their state, not
 * by throwing: LoopbackPort leaves port at 0 and DroppingAddress leaves filler at -1.
 * LoopbackListener starts listening on the socket its base has bound. Descriptors returned by
 * Accept and ConnectToLoopback belong to the caller, while the classes close their own. FarEndOf
 * and IsBeingTried parse the tables under /proc/net, so they need Linux.
 */
#include "Loopback.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace {

// ss_family tells which of the two layouts the kernel filled in; any family but AF_INET6 is read
// as IPv4.
unsigned short PortOf(const sockaddr_storage& address) {
    return ntohs(address.ss_family == AF_INET6
                     ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                     : reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

sockaddr_in LoopbackAddress(unsigned short port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

}  // namespace

LoopbackPort::LoopbackPort(int receiveBuffer, LoopbackFamily family) : family(family) {
    const bool v6 = family == LoopbackFamily::IPv6;
    // Close-on-exec: a child a test starts must not keep the port open.
    fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    if (receiveBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (v6) {
        const int only = 1;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        auto& a6 = reinterpret_cast<sockaddr_in6&>(address);
        a6.sin6_family = AF_INET6;
        a6.sin6_addr = in6addr_loopback;
        length = sizeof a6;
    } else {
        reinterpret_cast<sockaddr_in&>(address) = LoopbackAddress(0);
        length = sizeof(sockaddr_in);
    }
    // The bind asks for port 0, which lets the kernel choose; getsockname then overwrites address
    // with the port it chose. If either call fails, port stays 0.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                        : reinterpret_cast<sockaddr_in&>(address).sin_port);
}

LoopbackPort::~LoopbackPort() {
    Close();
}

void LoopbackPort::Close() {
    if (fd >= 0)
        close(fd);
    // Makes a second call harmless, such as the destructor's after an explicit Close: closing the
    // old number again could hit a descriptor opened since. port keeps its value, so Server still
    // names the address.
    fd = -1;
}

std::string LoopbackPort::Server() const {
    return (family == LoopbackFamily::IPv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port);
}

LoopbackListener::LoopbackListener(int receiveBuffer, LoopbackFamily family)
    : LoopbackPort(receiveBuffer, family) {
    // A failed listen is reported like a failed bind, by port 0, which also makes Accept return -1
    // at once.
    if (port != 0 && listen(fd, 1) != 0)
        port = 0;
}

bool LoopbackListener::HasPendingConnection() const {
    pollfd p{fd, POLLIN, 0};
    return fd >= 0 && poll(&p, 1, 0) > 0;
}

int LoopbackListener::Accept(std::chrono::milliseconds limit) const {
    pollfd p{fd, POLLIN, 0};
    if (port == 0 || poll(&p, 1, static_cast<int>(limit.count())) <= 0)
        return -1;
    return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
}

int ConnectToLoopback(unsigned short port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = LoopbackAddress(port);
    if (s >= 0 && connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return s;
    if (s >= 0)
        close(s);
    return -1;
}

FarEnd FarEndOf(int connection) {
    FarEnd end;
    sockaddr_storage near{}, far{};
    socklen_t nearLength = sizeof near, farLength = sizeof far;
    if (getsockname(connection, reinterpret_cast<sockaddr*>(&near), &nearLength) != 0 ||
        getpeername(connection, reinterpret_cast<sockaddr*>(&far), &farLength) != 0)
        return end;
    // The far end's line: its local port is our remote one, and the other
    // way round.
    const unsigned wantLocal = PortOf(far), wantRemote = PortOf(near);
    // The second table lists IPv6 sockets, among them those that take IPv4 connections too, so a
    // far end missing from the first may be there.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::FILE* f = std::fopen(table, "r");
        if (!f)
            continue;
        char line[512];
        std::fgets(line, sizeof line, f);  // the column names
        while (std::fgets(line, sizeof line, f)) {
            unsigned local = 0, remote = 0, state = 0;
            unsigned long sendQueue = 0, receiveQueue = 0;
            // Starred fields are skipped, which leaves five to count, and the ports are
            // hexadecimal. If this side is port 40000 and the far one 25, the line wanted has
            // local 0019 and remote 9C40; this side's own line has them the other way round and is
            // passed over.
            if (std::sscanf(line, " %*d: %*[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%x %x %lx:%lx", &local,
                            &remote, &state, &sendQueue, &receiveQueue) != 5 ||
                local != wantLocal || remote != wantRemote)
                continue;
            const unsigned established = 0x01, closeWait = 0x08;
            end.exists = true;
            // In close-wait the far end has received our FIN but not yet closed its own side, so
            // it still counts as open.
            end.closed = state != established && state != closeWait;
            end.unread = receiveQueue;
        }
        std::fclose(f);
        if (end.exists)
            break;
    }
    return end;
}

std::size_t UnacknowledgedBytes(int connection) {
    int count = 0;
    // A failed ioctl also gives 0, so 0 alone does not prove that the far end has everything.
    return ioctl(connection, SIOCOUTQ, &count) == 0 && count > 0 ? std::size_t(count) : 0;
}

DroppingAddress::DroppingAddress(const char* text, unsigned short port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (inet_pton(AF_INET, text, &address.sin_addr) != 1)
        return;
    // Kept for IsBeingTried, which looks for this address and port in the kernel's table.
    this->address = address.sin_addr.s_addr;
    this->port = port;
    const sockaddr* at = reinterpret_cast<const sockaddr*>(&address);
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, at, sizeof address) != 0 || listen(fd, 0) != 0)
        return;
    // The handshake is the kernel's: the filler is in the queue once its
    // connect returns.
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s >= 0 && connect(s, at, sizeof address) == 0)
        filler = s;
    else if (s >= 0)
        close(s);
}

DroppingAddress::~DroppingAddress() {
    // Members still at -1 were never opened, so this also cleans up after a constructor that
    // returned early.
    for (int s : {taken, filler, fd})
        if (s >= 0)
            close(s);
}

void DroppingAddress::MakeRoom() {
    // The check on taken lets only the first successful call accept; a later one would take a
    // client's connection instead of the filler.
    if (taken < 0 && fd >= 0)
        taken = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
}

bool DroppingAddress::HasPendingConnection() const {
    pollfd p{fd, POLLIN, 0};
    // Until the filler has been accepted, it is itself what makes fd readable, so taken has to be
    // set before poll's answer means another client.
    return fd >= 0 && taken >= 0 && poll(&p, 1, 0) > 0;
}

bool DroppingAddress::IsBeingTried() const {
    std::FILE* f = std::fopen("/proc/net/tcp", "r");
    if (!f)
        return false;
    bool tried = false;
    char line[512];
    std::fgets(line, sizeof line, f);  // the column names
    while (!tried && std::fgets(line, sizeof line, f)) {
        // The remote address in the kernel's byte order, as s_addr holds it.
        unsigned remoteAddress = 0, remotePort = 0, state = 0;
        const unsigned synSent = 0x02;
        tried = std::sscanf(line, " %*d: %*[0-9A-Fa-f]:%*x %x:%x %x", &remoteAddress, &remotePort,
                            &state) == 3 &&
                remoteAddress == address && remotePort == port && state == synSent;
    }
    std::fclose(f);
    return tried;
}
