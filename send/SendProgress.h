// How far a send has got, as the send window shows it: first the recipients
// answered out of all, then the message's bytes handed to the socket.
//
// The message is made while it goes out, so its size is not known before:
// EstimateMessageSize (MessageBlocks.h) gives it from the text and the
// attachments' file sizes, and the progress reaches its end only when the
// client says the final dot has gone, however far off the estimate was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class SendProgress {
public:
    static constexpr int kRange = 1000;

    explicit SendProgress(std::uint64_t estimatedMessageSize);

    // Where the recipients stand: answered (with a final answer, or accepted
    // in the transaction under way) out of all. A change of answered shows
    // the recipients again.
    void Recipients(std::size_t answered, std::size_t all);
    // The message of the current transaction, as SmtpListener reports it.
    void MessageProgress(std::uint64_t bytesSent, bool complete);

    // The final dot of the transaction under way has gone to the socket: its
    // accepted recipients may have the message from now on.
    bool MessageComplete() const { return sendingMessage && complete; }

    // From 0 to kRange.
    int Value() const;
    // The same in words (UTF-8, German), e.g. "Antworten des Servers: 3 von
    // 10 Empfängern" or "Nachricht: 3,2 MB von etwa 10,5 MB übertragen";
    // empty before the first counts.
    std::string Text() const;

private:
    std::uint64_t estimate;
    std::size_t recipients = 0;
    std::size_t answered = 0;
    bool counted = false;
    bool sendingMessage = false;
    std::uint64_t bytesSent = 0;
    bool complete = false;
};
