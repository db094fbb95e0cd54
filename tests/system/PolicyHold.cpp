/*
 * Answers Postfix policy requests on a loopback port from one background thread, and can keep a
 * chosen answer back while the test does something else. Serve splits what each connection sends
 * into requests and passes them to Holds, which blocks that thread while a request is held, so
 * other connections wait too. The test's calls and the thread meet in the fields guarded by lock,
 * and changed signals each change of held. HoldAt has to come before the request it is meant to
 * catch.
 */
#include "PolicyHold.h"

#include "Loopback.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <vector>

// The listening socket, for poll.
struct PolicyHold::Listener : LoopbackListener {
    int Fd() const { return fd; }
};

// Lines "name=value", ended by an empty line.
std::string PolicyAttribute(const std::string& request, const std::string& name) {
    const std::string key = name + "=";
    for (std::size_t at = 0; at < request.size();) {
        const std::size_t end = request.find('\n', at);
        // Compared at the start of a line only, with the "=" included: "recipient" does not match
        // "recipient_count=0". On a last line without a newline, end is npos and substr stops at
        // the end of the text.
        if (request.compare(at, key.size(), key) == 0)
            return request.substr(at + key.size(), end - at - key.size());
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return std::string();
}

PolicyHold::PolicyHold() : listener(std::make_unique<Listener>()) {
    if (listener->Port() == 0 || pipe2(wake, O_CLOEXEC) != 0)
        return;
    thread = std::thread([this] { Serve(); });
}

PolicyHold::~PolicyHold() {
    // Serve may be blocked in Holds, where it cannot see the wake byte; without this the join
    // could take up to a minute.
    Release();
    if (thread.joinable()) {
        const char stop = 0;
        if (write(wake[1], &stop, 1) == 1)
            thread.join();
        else
            thread.detach();
    }
    for (int fd : wake)
        if (fd >= 0)
            close(fd);
}

std::string PolicyHold::Service() const {
    if (!thread.joinable())
        return std::string();
    return "inet:127.0.0.1:" + std::to_string(listener->Port());
}

void PolicyHold::HoldAt(const std::string& stage, int count, const std::string& recipient) {
    const std::lock_guard<std::mutex> hold(lock);
    this->stage = stage;
    this->recipient = recipient;
    left = count;
    heldRequest.clear();
}

bool PolicyHold::WaitHeld(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(lock);
    // The predicate is tested before waiting, so a request held before this call counts at once.
    return changed.wait_for(hold, limit, [this] { return held; });
}

void PolicyHold::Release() {
    const std::lock_guard<std::mutex> hold(lock);
    held = false;
    left = 0;
    changed.notify_all();
}

std::string PolicyHold::Held() {
    const std::lock_guard<std::mutex> hold(lock);
    return heldRequest;
}

bool PolicyHold::Holds(const std::string& request) {
    std::unique_lock<std::mutex> hold(lock);
    // The order matters: --left runs only for a request that matches stage and recipient. With
    // count 2, the first match takes left to 1 and passes, the second takes it to 0 and is held;
    // at 0 later requests pass.
    if (left == 0 || PolicyAttribute(request, "protocol_state") != stage ||
        (!recipient.empty() && PolicyAttribute(request, "recipient") != recipient) || --left > 0)
        return false;
    held = true;
    heldRequest = request;
    changed.notify_all();
    // Until Release: a HoldAt right after it must not keep this one held.
    changed.wait_for(hold, std::chrono::minutes(1), [this] { return !held; });
    held = false;
    return true;
}

void PolicyHold::Serve() {
    // Each smtpd process keeps a connection of its own; several may be open.
    std::map<int, std::string> clients;  // descriptor: what has come and is not answered
    for (;;) {
        std::vector<pollfd> fds = {{wake[0], POLLIN, 0}, {listener->Fd(), POLLIN, 0}};
        for (const auto& client : clients)
            fds.push_back({client.first, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0)
            continue;
        if (fds[0].revents)
            break;
        if (fds[1].revents) {
            const int client = accept4(listener->Fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0)
                clients[client];
        }
        // Walks the fds snapshot, so erasing from clients is harmless here; a client accepted
        // above is polled from the next round.
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            const int fd = fds[i].fd;
            std::string& pending = clients[fd];
            char buffer[4096];
            const ssize_t got = read(fd, buffer, sizeof buffer);
            if (got <= 0) {
                close(fd);
                clients.erase(fd);
                continue;
            }
            pending.append(buffer, std::size_t(got));
            for (std::size_t end; (end = pending.find("\n\n")) != std::string::npos;) {
                // Keeps the last attribute's newline and drops the empty line: for "a=b\n\n", end
                // is 3, the request is "a=b\n" and 5 characters go.
                const std::string request = pending.substr(0, end + 1);
                pending.erase(0, end + 2);
                Holds(request);
                const std::string answer = "action=DUNNO\n\n";
                if (send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) != ssize_t(answer.size()))
                    break;
            }
        }
    }
    for (const auto& client : clients)
        close(client.first);
}
