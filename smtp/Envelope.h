// The envelope recipients of a message: its recipient walk with every address
// that repeats an earlier one left out, so that nobody gets the message twice
// when the recipients are split over several transactions (a server merges
// repeats only within one).
//
//   const Envelope envelope = EnvelopeOf(message);
//   for (std::string_view address : envelope.recipients) ...  // RCPT TO order
//
// Two addresses are the same when they differ only in the letter case of
// ASCII letters; the first one in the walk stays, spelt as it was. The views
// point into the message, which must stay unchanged while they are used.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

class MailMessage;

struct Envelope {
    std::vector<std::string_view> recipients;
    std::size_t duplicates = 0;  // addresses of the walk left out as repeats
};

Envelope EnvelopeOf(const MailMessage& message);
