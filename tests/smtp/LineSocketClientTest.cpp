// The line socket client against a scripted loopback peer: lines however
// the reads split them, input that comes before the connection event, a peer
// that resets, a message box and the client's end from an event handler of
// its user's, output beyond what the socket takes, each address of a name in
// turn; and the two ways of the library that the client relies on.
#include "HeldResolver.h"
#include "LineSocketClient.h"
#include "Loopback.h"
#include "ScriptedPeer.h"
#include "SmtpTestSupport.h"

#include <gtest/gtest.h>
#include <wx/evtloop.h>
#include <wx/evtloopsrc.h>
#include <wx/socket.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

unsigned short PortOf(const ScriptedPeer& peer) {
    const std::string server = peer.Server();
    return static_cast<unsigned short>(std::stoi(server.substr(server.rfind(':') + 1)));
}

// What a client was told, in order: "connect", "line TEXT", "lost", "too
// long", "timeout", "not resolved"; and what its handlers add.
struct Log {
    std::vector<std::string> events;

    int Count(const std::string& event) const {
        return static_cast<int>(std::count(events.begin(), events.end(), event));
    }
    bool Ended() const {
        return Count("lost") + Count("too long") + Count("timeout") + Count("not resolved") > 0;
    }
};

// One connection and what it tells its owner, logged; the connections to one
// server share what they learn of its name when given the same known.
class LineClient : public LineConnection::Owner {
public:
    using ConnectResult = LineConnection::ConnectResult;

    explicit LineClient(Log& log) : LineClient(log, ownAddresses) {}
    LineClient(Log& log, KnownAddresses& known) : log(log), socket(*this, known) {}

    ConnectResult ConnectTo(const std::string& host, unsigned short port) {
        return socket.Connect(wxString::FromUTF8(host), port);
    }
    ConnectResult ConnectTo(const ScriptedPeer& peer) {
        return ConnectTo("127.0.0.1", PortOf(peer));
    }
    void Send(std::string_view text) { socket.Send(text); }
    void StreamOutput() { socket.StreamOutput(); }
    StreamProgress Streamed() const { return socket.Streamed(); }

    std::chrono::milliseconds connectTimeout = 5s;
    // Run after the event is logged, from inside the client's call.
    std::function<void()> onConnect;
    std::function<void(std::string_view)> onLine;
    // The stream's blocks, each handed out once, and Streamed() as it was
    // when each was asked for and after each write.
    std::vector<std::string> blocks;
    std::vector<std::uint64_t> streamedWhenAsked;
    std::vector<StreamProgress> streamedAfterWrites;

private:
    std::chrono::milliseconds Timeout(LineConnection::Wait wait) const override {
        return wait == LineConnection::Wait::Connect ? connectTimeout
                                                     : std::chrono::milliseconds(5s);
    }
    void OnConnect() override {
        log.events.push_back("connect");
        if (const auto f = onConnect)
            f();
    }
    void OnNotResolved() override { log.events.push_back("not resolved"); }
    void OnLine(std::string_view line) override {
        log.events.push_back("line " + std::string(line));
        if (const auto f = onLine)
            f(line);
    }
    bool NextOutputBlock(std::string_view& block) override {
        const std::size_t next = streamedWhenAsked.size();
        streamedWhenAsked.push_back(Streamed().bytes);
        block = blocks[next];
        return next + 1 < blocks.size();
    }
    void OnLost() override { log.events.push_back("lost"); }
    void OnLineTooLong() override { log.events.push_back("too long"); }
    void OnTimeout() override { log.events.push_back("timeout"); }
    void OnOutputWritten() override { streamedAfterWrites.push_back(Streamed()); }

    Log& log;
    KnownAddresses ownAddresses;
    LineSocketClient socket;
};

bool RunUntilEnded(const Log& log, std::chrono::milliseconds limit = 10s) {
    return RunLoopUntil([&] { return log.Ended(); }, limit);
}

}  // namespace

// Each piece of the peer's output comes in a read of its own: the client has
// read one before the next is sent.
TEST(LineSocketClient, CutsLinesAtCrLfHoweverTheReadsFall) {
    const struct {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<std::string> lines;
    } cases[] = {
        {"a line split across reads", {"22", "0 ready\r\n"}, {"220 ready"}},
        {"CR at the end of one read, LF at the start of the next",
         {"220 ready\r", "\n"},
         {"220 ready"}},
        {"two lines and a half in one read",
         {"one\r\ntwo\r\nth", "ree\r\n"},
         {"one", "two", "three"}},
        {"every byte a read of its own, a lone CR inside", {"a", "\r", "b", "\r", "\n"}, {"a\rb"}},
        {"an empty line", {"\r\n", "x\r\n"}, {"", "x"}},
        {"a lone LF and a NUL are bytes of the line",
         {std::string("a\nb\0c", 5), "\r\n"},
         {std::string("a\nb\0c", 5)}},
        {"bytes after the last CR LF are no line", {"done\r\npart"}, {"done"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer;
        for (const std::string& piece : c.pieces)
            peer.Send(piece).AwaitRead();
        peer.Close();
        peer.Start();
        Log log;
        LineClient client(log);
        ASSERT_EQ(client.ConnectTo(peer), LineClient::ConnectResult::Started);
        ASSERT_TRUE(RunUntilEnded(log));
        peer.Join();
        EXPECT_EQ(peer.Error(), "");
        std::vector<std::string> expected = {"connect"};
        for (const std::string& line : c.lines)
            expected.push_back("line " + line);
        expected.push_back("lost");  // after the lines that came before the end
        EXPECT_EQ(log.events, expected);
    }
}

// The greeting is there at the first poll, as on loopback it nearly always
// is, and the library reports it before the connection: the client tells
// the connection first, then the line, and goes on talking.
TEST(LineSocketClient, ReadsInputThatCameBeforeTheConnectionEvent) {
    ScriptedPeer peer;
    std::atomic<bool> greeted{false};
    peer.Send("220 hi\r\n")
        .AwaitDelivered()
        .Run([&] { greeted = true; })
        .ReadLine()
        .Send("250 ok\r\n")
        .AwaitRead()
        .Close();
    peer.Start();
    Log log;
    LineClient client(log);
    client.onLine = [&](std::string_view line) {
        if (line == "220 hi")
            client.Send("HELO x\r\n");
    };
    ASSERT_EQ(client.ConnectTo(peer), LineClient::ConnectResult::Started);
    ASSERT_TRUE(WaitUntil([&] { return greeted.load(); }));
    ASSERT_TRUE(RunUntilEnded(log));
    peer.Join();
    EXPECT_EQ(peer.Error(), "");
    EXPECT_EQ(peer.Received(), "HELO x\r\n");
    EXPECT_EQ(log.events,
              (std::vector<std::string>{"connect", "line 220 hi", "line 250 ok", "lost"}));
}

// A reset ends the connection at once, with the lines that came before it.
// One that comes with the greeting before the client's loop has turned once
// is reported as lost too, not waited out while the library reports input
// again and again; the client may or may not have heard of the connection
// by then.
TEST(LineSocketClient, EndsAtOnceWhenThePeerResets) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("before the connection event, round " + std::to_string(round));
        ScriptedPeer peer;
        peer.Send("220 hi\r\n").AwaitDelivered().Reset();
        peer.Start();
        Log log;
        LineClient client(log);
        ASSERT_EQ(client.ConnectTo(peer), LineClient::ConnectResult::Started);
        peer.Join();  // greeting and reset are in before the loop runs
        ASSERT_EQ(peer.Error(), "");
        const std::clock_t cpuBefore = std::clock();
        ASSERT_TRUE(RunUntilEnded(log));
        EXPECT_EQ(log.events.back(), "lost");
        EXPECT_EQ(log.Count("lost"), 1);
        EXPECT_LT(double(std::clock() - cpuBefore) / CLOCKS_PER_SEC, 0.5);
    }
    {
        SCOPED_TRACE("after a line");
        ScriptedPeer peer;
        peer.Send("220 hi\r\n").AwaitRead().Reset();
        peer.Start();
        Log log;
        LineClient client(log);
        client.ConnectTo(peer);
        ASSERT_TRUE(RunUntilEnded(log));
        peer.Join();
        EXPECT_EQ(log.events, (std::vector<std::string>{"connect", "line 220 hi", "lost"}));
    }
    {
        SCOPED_TRACE("while output waits for the socket");
        ScriptedPeer peer;
        peer.ReadBytes(64 << 10).Reset();
        peer.Start();
        Log log;
        LineClient client(log);
        const std::string output = NoiseBytes(MegabytesBeyondSocketBuffers() << 20);
        client.onConnect = [&] { client.Send(output); };
        client.ConnectTo(peer);
        ASSERT_TRUE(RunUntilEnded(log));
        peer.Join();
        EXPECT_EQ(log.events, (std::vector<std::string>{"connect", "lost"}));
    }
}

// A handler queues a message box (CallAfter), as the windows do, and the
// box's event loop runs from the window's own handler while more lines, and
// perhaps the peer's end, come: that loop hands them on, in order, once each,
// and the client goes on talking once the box is closed.
TEST(LineSocketClient, HandsOnWhatComesWhileAMessageBoxOfItsUserIsOpen) {
    for (const bool peerEnds : {false, true}) {
        SCOPED_TRACE(peerEnds ? "the peer ends meanwhile" : "the peer stays");
        ScriptedPeer peer;
        peer.Send("1\r\n").AwaitRead().Send("2\r\n3\r\n");
        if (peerEnds)
            peer.CloseOutput();
        else
            peer.ReadLine().Close();
        peer.Start();

        Log log;
        LineClient client(log);
        wxEvtHandler window;
        client.onLine = [&](std::string_view line) {
            if (line == "1") {
                window.CallAfter([&] {
                    // The box's loop, until what the peer sent is in.
                    RunLoopUntil([&] { return log.Count(peerEnds ? "lost" : "line 3") > 0; });
                    log.events.push_back("box closed");
                    if (!peerEnds)
                        client.Send("done\r\n");
                });
            }
        };
        client.ConnectTo(peer);
        ASSERT_TRUE(RunUntilEnded(log));
        peer.Join();
        EXPECT_EQ(peer.Error(), "");
        const std::vector<std::string> expected =
            peerEnds ? std::vector<std::string>{"connect", "line 1", "line 2",
                                                "line 3",  "lost",   "box closed"}
                     : std::vector<std::string>{"connect", "line 1",     "line 2",
                                                "line 3",  "box closed", "lost"};
        EXPECT_EQ(log.events, expected);
        if (!peerEnds) {
            EXPECT_EQ(peer.Received(), "done\r\n");
        }
    }
}

// The user closes the window while the client is at work: its event handler
// (queued from a handler of the client's, as the windows do) deletes the
// client, also in the middle of a read with more lines and the peer's end
// behind. The connection closes at once, and nothing of the client runs
// afterwards (under the sanitizers: nothing freed is touched).
TEST(LineSocketClient, CanBeDeletedFromAnEventHandlerOfItsUser) {
    const std::vector<std::string> all = {"connect", "line 1", "line 2", "lost"};
    const struct {
        const char* name;
        const char* deleteOn;  // the event whose handler queues the deletion
        bool peerEnds;         // after its two lines, in the same write
    } cases[] = {
        {"on the connection", "connect", false},
        {"on the first of two lines in one read", "line 1", false},
        {"on the last line, with the peer's end behind it", "line 2", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer;
        peer.Send("1\r\n2\r\n");
        if (c.peerEnds)
            peer.CloseOutput();
        peer.ReadToEnd();
        peer.Start();
        Log log;
        auto client = std::make_unique<LineClient>(log);
        wxEvtHandler window;
        std::size_t eventsWhenDeleted = 0;
        auto queueDelete = [&](const std::string& event) {
            if (event == c.deleteOn)
                window.CallAfter([&] {
                    eventsWhenDeleted = log.events.size();
                    client.reset();
                });
        };
        client->onConnect = [&] { queueDelete("connect"); };
        client->onLine = [&](std::string_view line) { queueDelete("line " + std::string(line)); };
        client->ConnectTo(peer);
        ASSERT_TRUE(RunLoopUntil([&] { return !client; }));
        // What the client left to the loop runs, if anything: nothing of it.
        ASSERT_TRUE(RunLoopUntilIdle());
        peer.Join();
        EXPECT_EQ(peer.Error(), "") << "the peer saw the connection closed";
        EXPECT_EQ(log.events.size(), eventsWhenDeleted) << "nothing after the client went";
        // Up to the deletion, what the peer sent, in order.
        ASSERT_LE(log.events.size(), all.size());
        EXPECT_EQ(log.events,
                  std::vector<std::string>(all.begin(), all.begin() + log.events.size()));
        EXPECT_EQ(log.Count(c.deleteOn), 1);
    }
}

// Far more than the socket buffers take, in one Send: it returns at once,
// the rest goes out as the peer reads, and a Send meanwhile goes after it.
TEST(LineSocketClient, WritesMoreThanTheSocketTakesWholeAndInOrder) {
    const std::string output = NoiseBytes(MegabytesBeyondSocketBuffers() << 20);
    ScriptedPeer peer;
    peer.ReadBytes(output.size()).ReadLine().Close();
    peer.ReserveReceived(output.size() + 64);
    peer.Start();
    Log log;
    LineClient client(log);
    client.onConnect = [&] {
        client.Send(output);
        client.Send("after\r\n");
    };
    client.ConnectTo(peer);
    ASSERT_TRUE(RunUntilEnded(log, 30s));
    peer.Join();
    EXPECT_EQ(peer.Error(), "");
    ASSERT_EQ(peer.Received().size(), output.size() + 7);
    EXPECT_TRUE(peer.Received() == output + "after\r\n");
    EXPECT_EQ(log.events, (std::vector<std::string>{"connect", "lost"}));
}

// Block by block: each block is asked for once the one before has gone to
// the socket whole, and the stream is complete once the last byte of the
// last one has.
TEST(LineSocketClient, StreamsBlockByBlock) {
    Log log;
    LineClient client(log);
    for (int i = 0; i < 6; ++i)
        client.blocks.push_back(NoiseBytes(256 << 10, 7919u * (i + 1)));
    client.blocks.push_back(std::string());  // an empty last block ends it too
    const std::string whole =
        std::accumulate(client.blocks.begin(), client.blocks.end(), std::string());
    ScriptedPeer peer;
    peer.ReadBytes(whole.size()).Close();
    peer.Start();
    client.onConnect = [&] { client.StreamOutput(); };
    client.ConnectTo(peer);
    ASSERT_TRUE(RunUntilEnded(log));
    peer.Join();
    EXPECT_EQ(peer.Error(), "");
    EXPECT_TRUE(peer.Received() == whole);
    ASSERT_EQ(client.streamedWhenAsked.size(), client.blocks.size());
    std::uint64_t before = 0;
    for (std::size_t i = 0; i < client.blocks.size(); ++i) {
        EXPECT_EQ(client.streamedWhenAsked[i], before) << "block " << i;
        before += client.blocks[i].size();
    }
    ASSERT_FALSE(client.streamedAfterWrites.empty());
    for (std::size_t i = 0; i + 1 < client.streamedAfterWrites.size(); ++i)
        EXPECT_FALSE(client.streamedAfterWrites[i].complete) << "write " << i;
    EXPECT_TRUE(client.streamedAfterWrites.back().complete);
    EXPECT_EQ(client.Streamed().bytes, whole.size());
    EXPECT_TRUE(client.Streamed().complete) << "kept after the connection ended";
}

// The name is looked up while the event loop goes on; then each of its
// addresses is tried in turn: ::1, where nothing listens, refuses, and
// 127.0.0.1 takes the connection.
TEST(LineSocketClient, TriesEachAddressOfANameInTurn) {
    ScriptedPeer peer;
    peer.Send("hi\r\n").AwaitRead().Close();
    peer.Start();
    HeldResolver resolver({{true, "::1"}, {false, "127.0.0.1"}});
    Log log;
    LineClient client(log);
    ASSERT_EQ(client.ConnectTo("mail.example.test", PortOf(peer)),
              LineClient::ConnectResult::Started);
    ASSERT_TRUE(resolver.WaitUntilAsked(5s));
    int turns = 0;
    RunLoopUntil([&] { return ++turns > 5; });
    EXPECT_TRUE(log.events.empty()) << "the loop turns while the name is looked up";
    resolver.Release();
    ASSERT_TRUE(RunUntilEnded(log));
    peer.Join();
    EXPECT_EQ(peer.Error(), "");
    EXPECT_EQ(log.events, (std::vector<std::string>{"connect", "line hi", "lost"}));
}

// A name whose first address drops packets: that attempt gives way to the
// next address after the connect time-out (the kernel would retry for about
// two minutes), and the next connection starts at the address that worked,
// so that it does not wait again.
TEST(LineSocketClient, LeavesAnAddressThatDropsPacketsAfterTheConnectTimeOut) {
    std::unique_ptr<ScriptedPeer> peer;
    std::unique_ptr<DroppingAddress> dropping;
    for (int attempt = 0; attempt < 5 && !(dropping && dropping->IsDropping()); ++attempt) {
        peer = std::make_unique<ScriptedPeer>();
        dropping = std::make_unique<DroppingAddress>("127.0.0.2", PortOf(*peer));
    }
    ASSERT_TRUE(dropping->IsDropping()) << "127.0.0.2 cannot take the peer's port";
    // Connected through 127.0.0.1: room at 127.0.0.2 from now on, where a
    // connection would now get in, and show.
    peer->Do([&] { dropping->MakeRoom(); }).Send("first\r\n").AwaitRead().Close();
    peer->NextConnection().Send("second\r\n").AwaitRead().Close();
    peer->Start();

    HeldResolver resolver({{false, "127.0.0.2"}, {false, "127.0.0.1"}});
    resolver.Release();
    Log log;
    KnownAddresses known;
    LineClient first(log, known);
    first.connectTimeout = 200ms;
    first.ConnectTo("mail.example.test", PortOf(*peer));
    ASSERT_TRUE(RunUntilEnded(log));
    ASSERT_EQ(log.events, (std::vector<std::string>{"connect", "line first", "lost"}));
    LineClient second(log, known);
    second.connectTimeout = 200ms;
    second.ConnectTo("mail.example.test", PortOf(*peer));
    ASSERT_TRUE(RunLoopUntil([&] { return log.Count("lost") == 2; }));
    peer->Join();
    EXPECT_EQ(peer->Error(), "");
    EXPECT_EQ(peer->Connections(), 2);
    EXPECT_EQ(log.events.back(), "lost");
    EXPECT_EQ(log.Count("line second"), 1);
    EXPECT_FALSE(dropping->HasPendingConnection()) << "the second connection tried 127.0.0.2 first";
    EXPECT_EQ(resolver.TimesAsked(), 1) << "the addresses are kept for the next connection";
}

// A lookup that does not end (a resolver that hangs) has the connect
// time-out too: then the client gives up, and the late answer connects
// nothing.
TEST(LineSocketClient, GivesUpOnALookupAfterTheConnectTimeOut) {
    ScriptedPeer peer;
    HeldResolver resolver({{false, "127.0.0.1"}});
    Log log;
    LineClient client(log);
    client.connectTimeout = 200ms;
    client.ConnectTo("mail.example.test", PortOf(peer));
    ASSERT_TRUE(RunUntilEnded(log));
    EXPECT_EQ(log.events, std::vector<std::string>{"timeout"});
    resolver.Release();
    ASSERT_TRUE(AllJobsEnded());
    ASSERT_TRUE(RunLoopUntilIdle());
    EXPECT_EQ(log.events, std::vector<std::string>{"timeout"});
    EXPECT_FALSE(peer.HasPendingConnection());
}

// Nothing to connect to: the subclass hears so from the event loop, never
// from inside ConnectToServer, and never of a connection.
TEST(LineSocketClient, ReportsANameWithoutAddressesAndAnAddressThatRefuses) {
    {
        SCOPED_TRACE("a name without addresses");
        HeldResolver resolver({});
        resolver.Release();
        Log log;
        LineClient client(log);
        ASSERT_EQ(client.ConnectTo("nowhere.example.test", 2525),
                  LineClient::ConnectResult::Started);
        EXPECT_TRUE(log.events.empty());
        ASSERT_TRUE(RunUntilEnded(log));
        ASSERT_TRUE(RunLoopUntilIdle());
        EXPECT_EQ(log.events, std::vector<std::string>{"not resolved"});
    }
    for (const LoopbackFamily family : {LoopbackFamily::IPv4, LoopbackFamily::IPv6}) {
        RefusingPort refusing(0, family);
        SCOPED_TRACE(refusing.Server());
        Log log;
        LineClient client(log);
        const char* host = family == LoopbackFamily::IPv4 ? "127.0.0.1" : "::1";
        ASSERT_EQ(client.ConnectTo(host, refusing.Port()), LineClient::ConnectResult::Started);
        EXPECT_TRUE(log.events.empty());
        ASSERT_TRUE(RunUntilEnded(log));
        ASSERT_TRUE(RunLoopUntilIdle());
        EXPECT_EQ(log.events, std::vector<std::string>{"lost"});
    }
    Log log;
    LineClient client(log);
    EXPECT_EQ(client.ConnectTo("", 25), LineClient::ConnectResult::EmptyHost);
}

// The client goes while its name is looked up (the window closed): the
// worker thread ends later and finds nobody to tell. Nothing is reported,
// nothing connects, and (under the sanitizers) nothing freed is touched.
TEST(LineSocketClient, GoesSafelyWhileItsNameIsLookedUp) {
    ScriptedPeer peer;
    for (const bool answerQueued : {false, true}) {
        SCOPED_TRACE(answerQueued ? "answer queued, not yet handled" : "answer not yet there");
        HeldResolver resolver({{false, "127.0.0.1"}});
        Log log;
        auto client = std::make_unique<LineClient>(log);
        client->ConnectTo("mail.example.test", PortOf(peer));
        ASSERT_TRUE(resolver.WaitUntilAsked(5s));
        ASSERT_TRUE(RunLoopUntilIdle());
        if (answerQueued) {
            resolver.Release();
            ASSERT_TRUE(WaitUntil([] { return wxTheApp->HasPendingEvents(); }));
        }
        client.reset();
        resolver.Release();
        ASSERT_TRUE(AllJobsEnded());
        ASSERT_TRUE(RunLoopUntilIdle());
        EXPECT_TRUE(log.events.empty());
        EXPECT_FALSE(peer.HasPendingConnection());
    }
}

namespace {

// A wxSocketClient with notifications on, as LineSocketClient sets it up,
// and the events it reports, in order.
struct LibrarySocket : wxEvtHandler {
    wxSocketClient socket{wxSOCKET_NOWAIT};
    std::vector<wxSocketNotify> events;

    explicit LibrarySocket(unsigned short port) {
        Bind(wxEVT_SOCKET,
             [this](wxSocketEvent& event) { events.push_back(event.GetSocketEvent()); });
        socket.SetEventHandler(*this, 1);
        socket.SetNotify(wxSOCKET_INPUT_FLAG | wxSOCKET_CONNECTION_FLAG | wxSOCKET_LOST_FLAG);
        socket.Notify(true);
        wxIPV4address address;
        address.Hostname("127.0.0.1");
        address.Service(port);
        socket.Connect(address, false);
    }
    ~LibrarySocket() override {
        socket.Notify(false);
        socket.Close();
    }
    int Count(wxSocketNotify event) const {
        return static_cast<int>(std::count(events.begin(), events.end(), event));
    }
};

// Counts the turns of the loop in which a descriptor is readable.
struct Readiness : wxEventLoopSourceHandler {
    int fd;
    int readable = 0;
    wxEventLoopSource* source;

    explicit Readiness(int watched) : fd(dup(watched)) {
        source = wxEventLoopBase::AddSourceForFD(fd, this, wxEVENT_SOURCE_INPUT);
    }
    ~Readiness() override {
        delete source;
        close(fd);
    }
    void OnReadWaiting() override { ++readable; }
    void OnWriteWaiting() override {}
    void OnExceptionWaiting() override {}
};

bool SendAll(int fd, const std::string& bytes) {
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
}

}  // namespace

// LineSocketClient reads through a descriptor of its own once the library
// has reported input, because the library then watches the socket no more
// until its own Read: were it to report the unread bytes again, the client
// would have two readers and a busy loop. This fails if the library changes.
TEST(LibrarySocket, WatchesNoMoreOnceItHasReportedInputUntilItsOwnRead) {
    LoopbackListener listener;
    LibrarySocket library(listener.Port());
    const int server = listener.Accept(5s);
    ASSERT_GE(server, 0);
    ASSERT_TRUE(RunLoopUntil([&] { return library.Count(wxSOCKET_CONNECTION) == 1; }));
    ASSERT_TRUE(SendAll(server, "first\r\n"));
    ASSERT_TRUE(RunLoopUntil([&] { return library.Count(wxSOCKET_INPUT) == 1; }));
    {
        // Unread, the bytes keep the socket readable: a descriptor of the
        // test's own on the same socket sees them at every turn of the loop.
        Readiness probe(library.socket.GetSocket());
        ASSERT_TRUE(SendAll(server, "second\r\n"));
        ASSERT_TRUE(RunLoopUntil([&] { return probe.readable >= 5; }));
        EXPECT_EQ(library.Count(wxSOCKET_INPUT), 1) << "the library reported unread input again";
    }
    // Its own Read sets it watching again: it then reports what comes next.
    char buffer[64];
    library.socket.Read(buffer, sizeof buffer);
    EXPECT_EQ(library.socket.LastCount(), 15u);
    ASSERT_TRUE(SendAll(server, "third\r\n"));
    EXPECT_TRUE(RunLoopUntil([&] { return library.Count(wxSOCKET_INPUT) == 2; }));
    close(server);
}

// Input that is there at the first poll is reported before the connection:
// LineSocketClient leaves it unread until the connection is reported. This
// fails if the library changes its order.
TEST(LibrarySocket, ReportsInputThatIsThereBeforeTheConnection) {
    LoopbackListener listener;
    LibrarySocket library(listener.Port());
    const int server = listener.Accept(5s);
    ASSERT_GE(server, 0);
    ASSERT_TRUE(SendAll(server, "220 hi\r\n"));
    ASSERT_TRUE(WaitUntil([&] { return UnacknowledgedBytes(server) == 0; }));
    ASSERT_TRUE(RunLoopUntil([&] { return library.Count(wxSOCKET_CONNECTION) == 1; }));
    ASSERT_GE(library.events.size(), 2u);
    EXPECT_EQ(library.events[0], wxSOCKET_INPUT);
    EXPECT_EQ(library.events[1], wxSOCKET_CONNECTION);
    close(server);
}
