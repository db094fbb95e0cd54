#include "SendProgress.h"

#include "MailMessage.h"
#include "Wording.h"

#include <wx/filename.h>

#include <algorithm>

namespace {

// A size in kB below a megabyte, else in MB with one decimal (decimal units).
std::string SizeText(std::uint64_t bytes) {
    if (bytes < 1000000)
        return GroupedNumber((bytes + 999) / 1000) + " kB";
    const std::uint64_t tenths = (bytes + 50000) / 100000;
    return GroupedNumber(tenths / 10) + "," + std::to_string(tenths % 10) + " MB";
}

}  // namespace

SendProgress::SendProgress(std::uint64_t estimatedMessageSize)
    : estimate(std::max<std::uint64_t>(estimatedMessageSize, 1)) {}

void SendProgress::Recipients(std::size_t answered, std::size_t all) {
    // Counts that change while the message goes out (or after it) are not
    // new answers: the message stays in view.
    if (answered != this->answered)
        sendingMessage = false;
    this->answered = answered;
    recipients = all;
    counted = true;
}

void SendProgress::MessageProgress(std::uint64_t bytesSent, bool complete) {
    sendingMessage = true;
    this->bytesSent = bytesSent;
    this->complete = complete;
}

int SendProgress::Value() const {
    if (!sendingMessage) {
        if (recipients == 0)
            return 0;
        return static_cast<int>(std::min(answered, recipients) * kRange / recipients);
    }
    if (complete)
        return kRange;
    // Short of the end until the final dot has gone, however far off the
    // estimate is.
    return static_cast<int>(std::min<std::uint64_t>(bytesSent * kRange / estimate, kRange - 1));
}

std::string SendProgress::Text() const {
    if (!counted && !sendingMessage)
        return std::string();
    // The server's answers, named as such: "812 von 10.000 Empfängern
    // beantwortet" read as replies of the recipients themselves.
    if (!sendingMessage)
        return "Antworten des Servers: " + GroupedNumber(std::min(answered, recipients)) + " von " +
               CountOf(recipients, "Empfänger", "Empfängern");
    if (complete)
        return "Nachricht vollständig übertragen (" + SizeText(bytesSent) + ")";
    if (bytesSent >= estimate)
        return "Nachricht: " + SizeText(bytesSent) + " übertragen";
    return "Nachricht: " + SizeText(bytesSent) + " von etwa " + SizeText(estimate) + " übertragen";
}
