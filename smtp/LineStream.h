// The connected half of a LineSocketClient: the socket read and written
// through a descriptor of its own, in the event loop's own poll. Bytes in are
// cut into lines; bytes out go into a queue that is written as fast as the
// socket takes it, or are made block by block. Not used on its own: the
// client opens it once its connection is up and closes it with the
// connection, and hears from it through Owner. One stream a connection.
//
// Nothing here waits: a read takes what has arrived, a write what the socket
// takes now. Lines come out in order, once each. The owner's calls run no
// nested event loop and never delete the stream (they may close it): the
// poll that calls the stream holds it until the call returns, and a stream
// closed meanwhile is merely no longer watched. All calls on the event
// loop's thread.
#pragma once

#include "LineAssembler.h"
#include "LineConnection.h"

#include <wx/event.h>
#include <wx/evtloopsrc.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class LineStream : private wxEventLoopSourceHandler {
public:
    enum class End {
        Lost,         // the peer closed or broke the connection
        LineTooLong,  // a line longer than LineAssembler::maxLineLength came
        WriteFailed,  // the socket refused a write: the connection is broken
    };

    class Owner {
    public:
        // A complete line without its CR LF. The owner may close the stream.
        virtual void OnStreamLine(std::string_view line) = 0;
        // The next block of the stream into block (may be empty), valid until
        // the next call; returns whether more blocks follow.
        virtual bool OnStreamBlock(std::string_view& block) = 0;
        // Some output has just been handed to the socket, or the stream is
        // complete. From inside the write path: neither write nor delete.
        virtual void OnStreamWritten() = 0;
        // The stream has closed for end; a WriteFailed comes from inside Send.
        virtual void OnStreamEnded(End end) = 0;

    protected:
        ~Owner() = default;
    };

    // posted runs what must wait for a turn of the loop (the next block).
    LineStream(Owner& owner, wxEvtHandler& posted);
    ~LineStream() override;
    LineStream(const LineStream&) = delete;
    LineStream& operator=(const LineStream&) = delete;

    // fd: a duplicate of the connected socket, owned from now on. Once per
    // stream. Output queued before goes out now; input is read from TakeInput
    // on.
    void Open(int fd);
    // The library watches the socket for input no more: this stream does.
    // Reads what has arrived at once. Once; later calls do nothing.
    void TakeInput();
    // Whether this stream reads the input (TakeInput): it then sees the
    // peer's end or a broken connection itself.
    bool ReadsInput() const { return IsOpen() && input != Input::Library; }
    // Drops queued output and pending input, stops watching the socket and
    // closes the descriptor; nothing is told any more, and the stream is done
    // with (the next connection has a stream of its own).
    void Close();
    bool IsOpen() const { return fd >= 0; }

    // Bytes behind all earlier output; what the socket does not take now
    // waits. Before Open they wait for it.
    void Send(const char* data, std::size_t size);
    // From now on, whenever everything queued has gone to the socket, the
    // owner is asked for the next block, from a turn of the loop of its own,
    // until it says that none follows. No copy is made: what the socket does
    // not take at once is written from the block itself, which the owner
    // keeps unchanged until it is asked for the next. Before the last block
    // goes out, the input that has arrived is read, so that the owner sees
    // what came before the end.
    void StartStream();
    StreamProgress Streamed() const { return {streamedBytes, stream == Stream::HandedOver}; }
    // Queued output, or blocks of a stream, not yet handed to the socket.
    bool HasUnsentOutput() const;
    // Bytes received and not yet delivered as lines.
    bool HasPendingInput() const { return lines.Pending() > 0; }

private:
    // Where the input stands.
    enum class Input {
        Library,  // the library watches the socket until it reports input
        Watched,  // this stream watches it in the event loop's poll
    };
    // Where output made block by block stands.
    enum class Stream {
        None,         // no stream: output is what Send queued
        PullDue,      // a turn of the loop will ask for the next block
        Writing,      // a block, and more follow
        LastWriting,  // the last block
        HandedOver,   // every byte of the stream has gone to the socket
    };

    // wxEventLoopSourceHandler: the poll calls these.
    void OnReadWaiting() override;
    void OnWriteWaiting() override;
    // An error or hang-up: the read tells which.
    void OnExceptionWaiting() override { OnReadWaiting(); }

    void ReadLines();
    // Reads what has arrived into lines; false once the peer has ended.
    bool ReadAvailable();
    bool HasQueuedOutput() const { return streamSent < streamBlock.size() || sent < output.size(); }
    void PostPull();
    void PullBlock();
    // Writes from data while the socket takes it, counting in written;
    // false on a write error.
    bool WriteAvailable(const char* data, std::size_t size, std::size_t& written);
    void AfterWrite(bool progressed);
    void ClearOutput();
    void Fail(End end);
    // Watches the socket for what is awaited now: input once taken, room for
    // output while some waits.
    void Watch();

    Owner& owner;
    wxEvtHandler& posted;
    int fd = -1;
    // The descriptor in the poll, while open, and what it is watched for.
    wxEventLoopSource* source = nullptr;
    int watched = 0;

    Input input = Input::Library;
    LineAssembler lines;

    std::string output;
    std::size_t sent = 0;
    Stream stream = Stream::None;
    // The stream's block that is going out, written before output.
    std::string_view streamBlock;
    std::size_t streamSent = 0;
    std::uint64_t streamedBytes = 0;
};
