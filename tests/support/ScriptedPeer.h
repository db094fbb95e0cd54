// A scripted SMTP peer on 127.0.0.1 for the tests that need exact bytes or a
// server that misbehaves. It listens on an ephemeral port, takes one
// connection and runs its script in a thread of its own; every wait has a
// deadline, so a client that goes quiet fails the test instead of hanging it.
//
//   ScriptedPeer peer;
//   peer.Send("220 ready\r\n").Answer("250 hello\r\n").Answer("250 ok\r\n")...;
//   peer.Start();
//   ...client runs...
//   peer.Join();
//   EXPECT_EQ(peer.Received(), "HELO [127.0.0.1]\r\n...");
#pragma once

#include "Loopback.h"

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

class ScriptedPeer {
public:
    explicit ScriptedPeer(LoopbackFamily family = LoopbackFamily::IPv4);
    ~ScriptedPeer();

    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    // "127.0.0.1:port" or "[::1]:port", for SmtpClient::SetServer.
    std::string Server() const { return listener.Server(); }

    // Script steps, run in order once Start has been called.
    ScriptedPeer& Send(std::string bytes);  // one write
    // Waits until the client has read every byte sent so far: its loop has
    // turned with them. So what follows comes in a read of its own, and
    // what the client does with those bytes it has begun to do.
    ScriptedPeer& AwaitRead();
    // Waits until every byte sent so far has reached the client's socket,
    // read or not.
    ScriptedPeer& AwaitDelivered();
    // Waits, reading nothing, until the client has closed its end: for a
    // server that stays silent, or stops reading, until the client gives up.
    ScriptedPeer& AwaitClose();
    // A server that takes its time; never a wait for the client (AwaitRead,
    // AwaitClose and the reading steps are those).
    ScriptedPeer& Pause(std::chrono::milliseconds time);
    // Runs action on the peer's thread: to tell the test how far it got.
    ScriptedPeer& Run(std::function<void()> action);
    ScriptedPeer& ReadLine();  // one command line with its CR LF
    ScriptedPeer& Answer(std::string reply) { return ReadLine().Send(std::move(reply)); }
    ScriptedPeer& ReadData();  // up to and with the line "."
    ScriptedPeer& ReadBytes(std::size_t count);
    // Reads at about bytesPerSecond until the line "." has come.
    ScriptedPeer& ReadDataSlowly(std::size_t bytesPerSecond);
    // Reads until the client closes the connection.
    ScriptedPeer& ReadToEnd();
    ScriptedPeer& Close();
    // Ends the peer's output: the client reads to the end of the stream,
    // while the peer can still read and see what has reached the client.
    ScriptedPeer& CloseOutput();
    // Aborts the connection: the client sees a TCP reset, not an orderly end.
    ScriptedPeer& Reset();
    // Closes the connection if it is still open and waits for the client's
    // next one; the steps after it run on that. Connections() counts them.
    ScriptedPeer& NextConnection();
    // Stops listening: a further connection is refused.
    ScriptedPeer& StopListening();
    // Runs f in the script's thread, between the steps around it.
    ScriptedPeer& Do(std::function<void()> f);

    // A server by rule rather than by script, for dialogues too long to write
    // out: answers each command line (given without its CR LF) with what
    // reply returns, until it has answered QUIT. After an answer to DATA that
    // begins with 354 it reads the message to its final dot and answers that
    // with reply("."). The client closing before its QUIT fails the script.
    using Rule = std::function<std::string(const std::string& command)>;
    ScriptedPeer& Serve(Rule reply);
    // The same over as many connections as the client opens: each is
    // greeted with greeting and served by reply; an answer that begins with
    // "421" closes the connection after it, as a server that ends the session
    // does. After each connection the peer waits for the next one or for
    // finished() (the test's word that the client has ended), whichever
    // comes first; a client that closes without QUIT must have finished.
    ScriptedPeer& ServeConnections(std::string greeting, Rule reply,
                                   std::function<bool()> finished);

    // Room for bytes of received data, taken before Start, so that the peer
    // allocates nothing while they come: for tests that measure the
    // allocations of the client.
    void ReserveReceived(std::size_t bytes) { received.reserve(bytes); }

    void Start();
    // Waits for the script to end; then the accessors below are safe.
    void Join();

    const std::string& Received() const { return received; }
    // Empty when every step went as scripted.
    const std::string& Error() const { return error; }
    bool Accepted() const { return accepted; }
    int Connections() const { return connections; }
    // Whether a client has connected and waits to be accepted; for a peer
    // whose script was not started.
    bool HasPendingConnection() const { return listener.HasPendingConnection(); }

    // How long a step waits for the client.
    static constexpr std::chrono::milliseconds stepLimit{5000};

private:
    using Step = std::function<bool()>;
    bool ReadSome(std::chrono::milliseconds limit, std::size_t max = 65536);
    // Waits up to stepLimit for done; false, failing the script with what,
    // when it does not come.
    bool Await(const std::function<bool()>& done, const char* what);
    bool Fail(std::string what);
    bool DataEnded(std::size_t begin) const;
    // The steps' reading: one command line, or a message to its final dot.
    bool ReadCommandLine();
    bool ReadMessage();
    bool SendBytes(const std::string& bytes);

    // A fixed receive buffer, inherited by the connection: without it the
    // kernel grows it to tens of MB, and a peer that stops reading would not
    // stop the client's writes.
    LoopbackListener listener;
    int connection = -1;
    std::vector<Step> steps;
    std::thread thread;
    std::string received;
    std::string error;
    bool accepted = false;
    int connections = 0;
};
