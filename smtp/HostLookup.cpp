#include "HostLookup.h"

#include "Ascii.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <utility>

namespace {

std::vector<HostAddress> Resolve(const std::string& host, int flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo* list = nullptr;
    std::vector<HostAddress> found;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0)
        return found;
    for (const addrinfo* a = list; a; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6)
            continue;
        char text[NI_MAXHOST];
        if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) !=
            0)
            continue;
        HostAddress address{a->ai_family == AF_INET6, text};
        const bool seen = std::any_of(found.begin(), found.end(), [&](const HostAddress& f) {
            return f.numeric == address.numeric;
        });
        if (!seen)
            found.push_back(std::move(address));
    }
    freeaddrinfo(list);
    return found;
}

// Letters, digits, '-', '_' and '.', not only digits and dots: anything else
// (a blank, "256.1.1.1") is no name a resolver could answer, and asking
// would only send it out.
bool CanBeName(const std::string& host) {
    bool letter = false;
    for (const char c : host) {
        const bool alpha = IsAsciiLetter(c) || c == '-' || c == '_';
        if (!alpha && !IsAsciiDigit(c) && c != '.')
            return false;
        letter = letter || alpha;
    }
    return letter;
}

std::vector<HostAddress> SystemResolver(const std::string& host) {
    return Resolve(host, 0);
}

std::atomic<HostLookup::Resolver> resolver{SystemResolver};

}  // namespace

HostLookup::Resolver HostLookup::SetResolver(Resolver next) {
    return resolver.exchange(next ? next : SystemResolver);
}

bool HostLookup::ParseLiteral(const std::string& host, std::vector<HostAddress>& found) {
    found = Resolve(host, AI_NUMERICHOST);
    return !found.empty();
}

void HostLookup::Start(const std::string& host, Done done) {
    Cancel();
    std::vector<HostAddress> found;
    if (ParseLiteral(host, found) || !CanBeName(host)) {
        done(std::move(found));
        return;
    }
    job.Start(
        handler, [host, resolve = resolver.load()](const CancelToken&) { return resolve(host); },
        std::move(done));
}
