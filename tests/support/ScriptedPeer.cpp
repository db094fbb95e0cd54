/*
 * Plays a TCP server from a queued script: each builder method appends a closure to steps and
 * returns the object for chaining, and nothing touches the network until Start accepts a client
 * and runs the closures in order on a second thread. A closure that returns false ends the script,
 * and the failure text stays in error. Bytes read from the client, over however many connections,
 * collect in received, and the reading steps note its size at their start to find their own part.
 * No lock guards this state, so steps are queued before Start and results are read after Join.
 */
#include "ScriptedPeer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The listener gets a buffer size of 256 << 10, that is 262144 bytes. Port 0 means that listening
// failed; a constructor has no result to return, so this is left in error for the test to find.
ScriptedPeer::ScriptedPeer(LoopbackFamily family) : listener(256 << 10, family) {
    if (listener.Port() == 0)
        error = "cannot listen on " + listener.Server();
}

// The script's thread uses connection and steps, so it must have ended before the socket is closed
// and the members go. Destroying a std::thread that is still joinable would also terminate the
// process.
ScriptedPeer::~ScriptedPeer() {
    Join();
    if (connection >= 0)
        close(connection);
}

// Keeps the first failure, since later ones tend to be its consequences. The constant false lets a
// step end the script with "return Fail(...)".
bool ScriptedPeer::Fail(std::string what) {
    if (error.empty())
        error = std::move(what);
    return false;
}

// Appends what arrives within limit to received; false on end of stream,
// error or time-out.
bool ScriptedPeer::ReadSome(milliseconds limit, std::size_t max) {
    // One poll and at most one recv, so a call may bring only part of what is wanted and callers
    // loop. It leaves error alone, so that each caller can word the failure itself.
    pollfd p{connection, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(limit.count()));
    if (ready <= 0)
        return false;
    char buffer[65536];
    const ssize_t count = recv(connection, buffer, std::min(max, sizeof buffer), 0);
    if (count <= 0)
        return false;
    received.append(buffer, count);
    return true;
}

// The message that began at received[begin] has come up to its line ".".
bool ScriptedPeer::DataEnded(std::size_t begin) const {
    const std::string_view data = std::string_view(received).substr(begin);
    // The first form is an empty message, whose dot has no line before it in this part of
    // received. A stuffed line "..\r\n" matches neither form. Only the tail is compared, so the
    // client must send nothing beyond the dot before it has its answer.
    return data == ".\r\n" || (data.size() >= 5 && data.substr(data.size() - 5) == "\r\n.\r\n");
}

bool ScriptedPeer::SendBytes(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns writing to a
        // closed connection into an error return; otherwise SIGPIPE would by default end the whole
        // test process.
        const ssize_t count =
            send(connection, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (count <= 0)
            return Fail("send failed: " + bytes);
        done += count;
    }
    return true;
}

ScriptedPeer& ScriptedPeer::Send(std::string bytes) {
    steps.push_back([this, bytes = std::move(bytes)] { return SendBytes(bytes); });
    return *this;
}

bool ScriptedPeer::Await(const std::function<bool()>& done, const char* what) {
    const auto end = Clock::now() + stepLimit;
    while (!done()) {
        if (Clock::now() > end)
            return Fail(what);
        // The kernel tells no one when the far end reads or closes: looked
        // at a millisecond apart, the pause only bounding how late it is seen.
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

ScriptedPeer& ScriptedPeer::AwaitRead() {
    steps.push_back([this] {
        // Acknowledged: in the client's socket; not unread there: taken.
        return Await(
            [this] {
                return UnacknowledgedBytes(connection) == 0 && FarEndOf(connection).unread == 0;
            },
            "the client did not read what was sent");
    });
    return *this;
}

ScriptedPeer& ScriptedPeer::AwaitDelivered() {
    steps.push_back([this] {
        return Await([this] { return UnacknowledgedBytes(connection) == 0; },
                     "the client's socket did not take what was sent");
    });
    return *this;
}

ScriptedPeer& ScriptedPeer::AwaitClose() {
    steps.push_back([this] {
        return Await(
            [this] {
                const FarEnd client = FarEndOf(connection);
                // A client socket that can no longer be found counts as closed, because it may
                // vanish altogether between two looks.
                return !client.exists || client.closed;
            },
            "the client did not close the connection");
    });
    return *this;
}

ScriptedPeer& ScriptedPeer::Pause(milliseconds time) {
    steps.push_back([time] {
        // The server's own pace, not a wait for the client: the time is right.
        std::this_thread::sleep_for(time);
        return true;
    });
    return *this;
}

ScriptedPeer& ScriptedPeer::Run(std::function<void()> action) {
    steps.push_back([action = std::move(action)] {
        action();
        return true;
    });
    return *this;
}

bool ScriptedPeer::ReadCommandLine() {
    // Reads byte by byte so that nothing after the line is taken early.
    const auto end = Clock::now() + stepLimit;
    const std::size_t begin = received.size();
    // Two new bytes are required before the ending is compared. With "HELO\r\n" already in
    // received, begin is 6, and without this check the old CR LF would pass for the end of the new
    // line. It also keeps size() - 2 from wrapping when received is empty.
    while (received.size() < begin + 2 || received.compare(received.size() - 2, 2, "\r\n")) {
        const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
        if (left.count() <= 0 || !ReadSome(left, 1))
            return Fail("no command line after: " + received.substr(begin));
    }
    return true;
}

bool ScriptedPeer::ReadMessage() {
    const auto end = Clock::now() + stepLimit;
    const std::size_t begin = received.size();
    while (!DataEnded(begin)) {
        // The deadline covers the whole message: each read gets only what is left of stepLimit, so
        // a client that trickles bytes still runs out of time.
        const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
        if (left.count() <= 0 || !ReadSome(left))
            return Fail("message without end: " + std::to_string(received.size() - begin) +
                        " bytes");
    }
    return true;
}

ScriptedPeer& ScriptedPeer::ReadLine() {
    steps.push_back([this] { return ReadCommandLine(); });
    return *this;
}

ScriptedPeer& ScriptedPeer::ReadData() {
    steps.push_back([this] { return ReadMessage(); });
    return *this;
}

ScriptedPeer& ScriptedPeer::ReadBytes(std::size_t count) {
    steps.push_back([this, count] {
        const std::size_t goal = received.size() + count;
        while (received.size() < goal) {
            // Asking for no more than is missing leaves any further bytes in the socket for the
            // next step. Here each read has the full stepLimit anew.
            if (!ReadSome(stepLimit, goal - received.size()))
                return Fail("fewer bytes than expected");
        }
        return true;
    });
    return *this;
}

ScriptedPeer& ScriptedPeer::ReadDataSlowly(std::size_t bytesPerSecond) {
    steps.push_back([this, bytesPerSecond] {
        const std::size_t begin = received.size();
        const auto start = Clock::now();
        while (!DataEnded(begin)) {
            if (!ReadSome(stepLimit))
                return Fail("message without end");
            // Sleeps until the bytes so far fit the rate.
            const auto due = start + std::chrono::microseconds((received.size() - begin) * 1000000 /
                                                               bytesPerSecond);
            std::this_thread::sleep_until(due);
        }
        return true;
    });
    return *this;
}

ScriptedPeer& ScriptedPeer::ReadToEnd() {
    steps.push_back([this] {
        for (;;) {
            pollfd p{connection, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(stepLimit.count())) <= 0)
                return Fail("client did not close the connection");
            char buffer[65536];
            const ssize_t count = recv(connection, buffer, sizeof buffer, 0);
            // A reset counts as the end just as an orderly close does. The time limit applies to
            // each silence, not to the whole reading.
            if (count <= 0)
                return true;
            received.append(buffer, count);
        }
    });
    return *this;
}

ScriptedPeer& ScriptedPeer::Close() {
    steps.push_back([this] {
        close(connection);
        // With -1 neither the destructor nor NextConnection closes this number again; by then it
        // could belong to another descriptor of the process.
        connection = -1;
        return true;
    });
    return *this;
}

ScriptedPeer& ScriptedPeer::CloseOutput() {
    steps.push_back([this] { return shutdown(connection, SHUT_WR) == 0 || Fail("shutdown"); });
    return *this;
}

ScriptedPeer& ScriptedPeer::Reset() {
    steps.push_back([this] {
        // A zero linger time makes close() send RST instead of FIN.
        const linger abort{1, 0};
        return setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort, sizeof abort) == 0 ||
               Fail("SO_LINGER");
    });
    // Queues the close as a second step, since the linger option has to be set before it.
    return Close();
}

ScriptedPeer& ScriptedPeer::NextConnection() {
    steps.push_back([this] {
        if (connection >= 0)
            close(connection);
        connection = listener.Accept(stepLimit);
        if (connection < 0)
            return Fail("no further connection");
        ++connections;
        // Without TCP_NODELAY the kernel may hold back a small send until earlier bytes are
        // acknowledged, which would blur the script's timing. It is set anew on each accepted
        // connection.
        const int on = 1;
        setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return true;
    });
    return *this;
}

ScriptedPeer& ScriptedPeer::StopListening() {
    steps.push_back([this] {
        listener.Close();
        return true;
    });
    return *this;
}

ScriptedPeer& ScriptedPeer::Do(std::function<void()> f) {
    steps.push_back([f = std::move(f)] {
        f();
        return true;
    });
    return *this;
}

ScriptedPeer& ScriptedPeer::Serve(Rule reply) {
    steps.push_back([this, reply = std::move(reply)] {
        for (;;) {
            const std::size_t begin = received.size();
            if (!ReadCommandLine())
                return Fail("the client ended without QUIT after: " + received.substr(begin));
            // Cuts off the CR LF: for "NOOP\r\n" read at begin 0 the size is 6, and 6 - 0 - 2
            // leaves the four characters of "NOOP". reply runs on the peer's thread, so state it
            // shares with the test needs its own synchronisation.
            const std::string command = received.substr(begin, received.size() - begin - 2);
            const std::string answer = reply(command);
            if (!SendBytes(answer))
                return false;
            if (command == "QUIT")
                return true;
            // rfind with position 0 tests only the start of the answer. After any other answer to
            // DATA no message follows, and the next line is read as a command again.
            if (command == "DATA" && answer.rfind("354", 0) == 0 &&
                !(ReadMessage() && SendBytes(reply("."))))
                return false;
        }
    });
    return *this;
}

ScriptedPeer& ScriptedPeer::ServeConnections(std::string greeting, Rule reply,
                                             std::function<bool()> finished) {
    steps.push_back([this, greeting = std::move(greeting), reply = std::move(reply),
                     finished = std::move(finished)] {
        for (;;) {
            if (!SendBytes(greeting))
                return false;
            for (;;) {
                const std::size_t begin = received.size();
                if (!ReadCommandLine()) {
                    // A client that fails closes at once, without QUIT.
                    error.clear();
                    if (!Await(finished, "the client ended without QUIT and did not finish"))
                        return false;
                    return true;
                }
                const std::string command = received.substr(begin, received.size() - begin - 2);
                const std::string answer = reply(command);
                if (!SendBytes(answer))
                    return false;
                if (command == "QUIT" || answer.rfind("421", 0) == 0)
                    break;
                if (command == "DATA" && answer.rfind("354", 0) == 0) {
                    if (!ReadMessage())
                        return false;
                    const std::string verdict = reply(".");
                    if (!SendBytes(verdict))
                        return false;
                    // A 421 after the message leaves the dialogue like one after a command, and
                    // the connection is closed below.
                    if (verdict.rfind("421", 0) == 0)
                        break;
                }
            }
            close(connection);
            connection = -1;
            // The next connection, or the client's end.
            if (!Await([&] { return finished() || listener.HasPendingConnection(); },
                       "neither a further connection nor the client's end"))
                return false;
            // The wait ends for either reason, so this tells them apart. If finished() holds but a
            // client is also queued, that connection is still served.
            if (!listener.HasPendingConnection())
                return true;
            connection = listener.Accept(stepLimit);
            if (connection < 0)
                return Fail("no further connection");
            ++connections;
            const int on = 1;
            setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        }
    });
    return *this;
}

void ScriptedPeer::Start() {
    thread = std::thread([this] {
        // Accepting on the new thread lets Start return at once, so the test can go on to run its
        // client. If nobody connects within stepLimit, no step runs and accepted stays false.
        connection = listener.Accept(stepLimit);
        if (connection < 0) {
            Fail("no connection");
            return;
        }
        accepted = true;
        connections = 1;
        const int on = 1;
        setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // The loop refers to the steps in place, so adding one now could move them while they run.
        // After a failed step the connection stays open until the destructor.
        for (const Step& step : steps) {
            if (!step())
                return;
        }
    });
}

void ScriptedPeer::Join() {
    // Not joinable means never started or already joined, so a test may call Join and the
    // destructor may call it again.
    if (thread.joinable())
        thread.join();
}
