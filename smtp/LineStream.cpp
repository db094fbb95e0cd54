#include "LineStream.h"

#include <wx/evtloop.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Bytes asked for per read. Replies are short, so one read nearly always takes
// everything that has arrived; a full buffer is followed by another read.
constexpr std::size_t readSize = 4096;

// An empty queue keeps a buffer of this size for the next commands; a larger
// one is freed.
constexpr std::size_t keptCapacity = 64 << 10;

}  // namespace

LineStream::LineStream(Owner& owner, wxEvtHandler& posted) : owner(owner), posted(posted) {}

LineStream::~LineStream() {
    Close();
}

void LineStream::Open(int descriptor) {
    fd = descriptor;
    Watch();
    if (stream == Stream::PullDue)
        posted.CallAfter([this] { PullBlock(); });
}

// Also from inside the poll's call of this stream: the poll calls it no more
// once it is not watched, and the object, whose call is still under way,
// goes only with its owner, which never deletes it from inside its calls.
void LineStream::Close() {
    delete source;
    source = nullptr;
    watched = 0;
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
    // What was still to be read or to go goes with the connection; whether a
    // stream was handed over whole stays known.
    lines = LineAssembler();
    std::string().swap(output);
    streamBlock = std::string_view();
}

// The poll reports only what is watched: input once this stream reads it, and
// room for output while some waits (a socket has room nearly always).
void LineStream::Watch() {
    if (!IsOpen())
        return;
    const int flags =
        (input == Input::Watched ? wxEVENT_SOURCE_INPUT | wxEVENT_SOURCE_EXCEPTION : 0) |
        (HasQueuedOutput() ? wxEVENT_SOURCE_OUTPUT : 0);
    if (flags == watched)
        return;
    delete source;
    source = nullptr;
    watched = flags;
    if (flags)
        source = wxEventLoopBase::AddSourceForFD(fd, this, flags);
}

void LineStream::TakeInput() {
    if (!IsOpen() || input != Input::Library)
        return;
    input = Input::Watched;
    Watch();
    ReadLines();
}

void LineStream::OnReadWaiting() {
    if (IsOpen() && input == Input::Watched)
        ReadLines();
}

void LineStream::ReadLines() {
    const bool ended = !ReadAvailable();
    // The lines read before the end come first; the owner may close the
    // stream at any of them.
    std::string_view line;
    while (IsOpen() && lines.Next(line))
        owner.OnStreamLine(line);
    if (!IsOpen())
        return;
    if (lines.Overflowed())
        Fail(End::LineTooLong);
    else if (ended)
        Fail(End::Lost);
}

bool LineStream::ReadAvailable() {
    char buffer[readSize];
    for (;;) {
        const ssize_t count = recv(fd, buffer, readSize, MSG_DONTWAIT);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (count <= 0)
            return false;  // the end of the stream, or an error
        lines.Feed(buffer, static_cast<std::size_t>(count));
        // A short read took all there was. The rest of a full one waits
        // when it would pass the line cap: lines are taken out (or the
        // over-long one refused) before more is read.
        if (static_cast<std::size_t>(count) < readSize ||
            lines.Pending() > LineAssembler::maxLineLength)
            return true;
    }
}

bool LineStream::HasUnsentOutput() const {
    return HasQueuedOutput() || stream == Stream::PullDue || stream == Stream::Writing ||
           stream == Stream::LastWriting;
}

void LineStream::Send(const char* data, std::size_t size) {
    if (size == 0)
        return;
    // Straight from the caller's bytes while nothing waits before them; only
    // what the socket does not take now is copied into the queue.
    std::size_t written = 0;
    if (IsOpen() && !HasQueuedOutput() && !WriteAvailable(data, size, written)) {
        Fail(End::WriteFailed);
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

void LineStream::StartStream() {
    streamedBytes = 0;
    stream = Stream::Writing;
    if (!HasQueuedOutput())
        PostPull();
}

void LineStream::PostPull() {
    const bool due = stream == Stream::PullDue;
    stream = Stream::PullDue;
    if (!due && IsOpen())
        posted.CallAfter([this] { PullBlock(); });
}

void LineStream::PullBlock() {
    if (!IsOpen() || stream != Stream::PullDue || HasQueuedOutput())
        return;
    stream = Stream::Writing;
    std::string_view block;
    const bool more = owner.OnStreamBlock(block);
    if (!IsOpen())
        return;
    if (!more) {
        // Whatever the peer has sent by now came before the end of the
        // output and cannot be the answer to it.
        OnReadWaiting();
        if (!IsOpen())
            return;
        stream = Stream::LastWriting;
    }
    std::size_t written = 0;
    if (!WriteAvailable(block.data(), block.size(), written)) {
        Fail(End::WriteFailed);
        return;
    }
    streamBlock = block;
    streamSent = written;
    streamedBytes += written;
    // An empty last block: now is when the stream's last byte has gone.
    AfterWrite(written > 0 || (block.empty() && !more));
}

void LineStream::OnWriteWaiting() {
    if (!IsOpen())
        return;
    std::size_t written = 0;
    if (streamSent < streamBlock.size()) {
        if (!WriteAvailable(streamBlock.data() + streamSent, streamBlock.size() - streamSent,
                            written)) {
            Fail(End::WriteFailed);
            return;
        }
        streamSent += written;
        streamedBytes += written;
        if (streamSent < streamBlock.size()) {
            AfterWrite(written > 0);
            return;
        }
    }
    std::size_t commands = 0;
    if (!WriteAvailable(output.data() + sent, output.size() - sent, commands)) {
        Fail(End::WriteFailed);
        return;
    }
    sent += commands;
    AfterWrite(written + commands > 0);
}

bool LineStream::WriteAvailable(const char* data, std::size_t size, std::size_t& written) {
    while (written < size) {
        const ssize_t count = send(fd, data + written, size - written, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK;
        written += static_cast<std::size_t>(count);
    }
    return true;
}

void LineStream::AfterWrite(bool progressed) {
    if (!HasQueuedOutput()) {
        ClearOutput();
        if (stream == Stream::LastWriting)
            stream = Stream::HandedOver;
        else if (stream == Stream::Writing)
            PostPull();
    }
    Watch();
    if (progressed)
        owner.OnStreamWritten();
}

void LineStream::ClearOutput() {
    streamBlock = std::string_view();
    streamSent = 0;
    sent = 0;
    if (output.capacity() > keptCapacity)
        std::string().swap(output);
    else
        output.clear();
}

void LineStream::Fail(End end) {
    Close();
    owner.OnStreamEnded(end);
}
