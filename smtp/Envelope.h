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
// A message holds fewer than 2^32 recipients.
//
// The walk asks its cancel token at the end of every 65,536 places: once it
// is set, the walk ends there, and what it gave is incomplete, for a caller
// that drops it (the lists read off the loop's thread, given up).
#pragma once

#include "CancelToken.h"
#include "HugePages.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

class MailMessage;

struct Envelope {
    std::vector<std::string_view> recipients;
    std::size_t duplicates = 0;  // addresses of the walk left out as repeats
};

Envelope EnvelopeOf(const MailMessage& message, const CancelToken& cancel = CancelToken());

// The envelope's sameness, for whatever must find an address as the envelope
// does (the journal of a mailing): equal but for the letter case of ASCII
// letters, and a hash that every spelling of an address shares.
bool SameEnvelopeAddress(std::string_view a, std::string_view b);
std::uint64_t EnvelopeAddressHash(std::string_view address);

// The same recipients one at a time, for a caller that only passes them on
// (zepo-send --recipients): it holds the table of the addresses seen, 4
// bytes a slot, and no list of its own.
class EnvelopeWalk {
public:
    explicit EnvelopeWalk(const MailMessage& message, CancelToken cancel = CancelToken());

    // The next envelope recipient; false when none is left.
    bool Next(std::string_view& address);
    // Repeats left out so far.
    std::size_t Duplicates() const { return duplicates; }

private:
    // A long list makes a table far larger than the caches: the slot of the
    // address this many places ahead is fetched while this one is looked up.
    static constexpr std::size_t ahead = 16;
    // Places between two looks at the cancel token, a power of two.
    static constexpr std::size_t cancelStride = 1 << 16;

    void HashAhead(std::size_t place);

    const MailMessage& message;
    const CancelToken cancel;
    const std::size_t count;
    std::size_t place = 0;  // the next place of the recipient walk
    std::size_t duplicates = 0;
    std::uint64_t hashes[ahead];  // of the places [place, place + ahead)
    // Open addressing over the kept addresses, at most half full. A slot is 0
    // when empty, else the place plus one in its low indexBits bits and, in
    // the bits above, hash bits that the position in the table does not
    // use: most misses end there, without fetching the address.
    static std::size_t SlotsFor(std::size_t count) {
        std::size_t slots = 16;
        while (slots < 2 * count)
            slots *= 2;
        return slots;
    }
    const std::size_t mask;
    ZeroedSlots table;
    unsigned indexBits = 0;
};
