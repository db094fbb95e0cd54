#include "Envelope.h"

#include "Ascii.h"
#include "MailMessage.h"

#include <cstring>
#include <utility>

namespace {

std::uint64_t Word(const char* bytes) {
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

}  // namespace

// Eight bytes a step, each with its 0x20 bit set: that bit is all that
// tells the letter cases of an ASCII letter apart, so every spelling of an
// address hashes alike (so do a few other pairs, such as "@" and "`"; the
// comparison tells those apart). Mixed at the end: addresses that differ in
// a digit or two would otherwise share their low bits and probe long runs.
namespace {

// Inlined into the walk, which hashes every address of a long list.
[[gnu::always_inline]] inline std::uint64_t AddressHash(std::string_view text) {
    constexpr std::uint64_t fold = 0x2020202020202020ull;
    constexpr std::uint64_t odd = 0x9E3779B97F4A7C15ull;
    const char* bytes = text.data();
    const std::size_t length = text.size();
    std::uint64_t hash = length * odd;
    auto step = [&hash](std::uint64_t word) {
        hash = (hash ^ (word | fold)) * odd;
        hash ^= hash >> 32;
    };
    if (length >= sizeof(std::uint64_t)) {
        std::size_t i = 0;
        for (; i + sizeof(std::uint64_t) <= length; i += sizeof(std::uint64_t))
            step(Word(bytes + i));
        // The last bytes as one word that ends with the text.
        if (i < length)
            step(Word(bytes + length - sizeof(std::uint64_t)));
    } else if (length > 0) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes, length);
        step(word);
    }
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdull;
    hash ^= hash >> 33;
    return hash;
}

}  // namespace

std::uint64_t EnvelopeAddressHash(std::string_view text) {
    return AddressHash(text);
}

namespace {

// Eight bytes with their ASCII capitals made small, all at once: a byte
// whose high bit is clear and that lies in 'A'..'Z' gets its 0x20 bit.
std::uint64_t LowerWord(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    const std::uint64_t low7 = word & (0x7F * ones);
    const std::uint64_t fromA = low7 + (0x80 - 'A') * ones;
    const std::uint64_t pastZ = low7 + (0x80 - 'Z' - 1) * ones;
    const std::uint64_t capital = fromA & ~pastZ & ~word & (0x80 * ones);
    return word | (capital >> 2);
}

// Inlined into the walk, which compares every repeat of a long list.
[[gnu::always_inline]] inline bool SameAddress(std::string_view a, std::string_view b) {
    const std::size_t length = a.size();
    if (length != b.size())
        return false;
    if (length < sizeof(std::uint64_t)) {
        std::uint64_t x = 0, y = 0;
        std::memcpy(&x, a.data(), length);
        std::memcpy(&y, b.data(), length);
        return LowerWord(x) == LowerWord(y);
    }
    std::size_t i = 0;
    for (; i + sizeof(std::uint64_t) <= length; i += sizeof(std::uint64_t))
        if (LowerWord(Word(a.data() + i)) != LowerWord(Word(b.data() + i)))
            return false;
    // The last bytes as one word that ends with the text.
    const std::size_t last = length - sizeof(std::uint64_t);
    return i == length || LowerWord(Word(a.data() + last)) == LowerWord(Word(b.data() + last));
}

}  // namespace

bool SameEnvelopeAddress(std::string_view a, std::string_view b) {
    return SameAddress(a, b);
}

EnvelopeWalk::EnvelopeWalk(const MailMessage& message, CancelToken cancel)
    : message(message),
      cancel(std::move(cancel)),
      count(message.GetRecipientCount()),
      mask(SlotsFor(count) - 1),
      table(mask + 1) {
    while (indexBits < 32 && std::uint64_t(1) << indexBits <= count)
        ++indexBits;
    for (std::size_t i = 0; i < ahead && i < count; ++i)
        HashAhead(i);
}

[[gnu::always_inline]] inline void EnvelopeWalk::HashAhead(std::size_t at) {
    const std::uint64_t hash = AddressHash(message.RecipientAt(at));
    hashes[at % ahead] = hash;
    __builtin_prefetch(&table[hash & mask]);
}

bool EnvelopeWalk::Next(std::string_view& address) {
    const std::uint32_t indexMask =
        indexBits == 32 ? ~std::uint32_t(0) : (std::uint32_t(1) << indexBits) - 1;
    while (place < count) {
        const std::size_t at = place++;
        if (at % cancelStride == cancelStride - 1 && cancel.Cancelled()) {
            place = count;
            break;
        }
        const std::uint64_t hash = hashes[at % ahead];
        if (at + ahead < count)
            HashAhead(at + ahead);
        address = message.RecipientAt(at);
        // The top bits of the hash; the position in the table takes the low ones.
        const std::uint32_t tag =
            indexBits == 32 ? 0 : static_cast<std::uint32_t>(hash >> (32 + indexBits)) << indexBits;
        std::size_t slot = hash & mask;
        bool repeat = false;
        for (; table[slot] != 0; slot = (slot + 1) & mask) {
            const std::uint32_t entry = table[slot];
            if ((entry & ~indexMask) == tag &&
                SameAddress(message.RecipientAt((entry & indexMask) - 1), address)) {
                repeat = true;
                break;
            }
        }
        if (repeat) {
            ++duplicates;
            continue;
        }
        table[slot] = tag | static_cast<std::uint32_t>(at + 1);
        return true;
    }
    address = std::string_view();
    return false;
}

Envelope EnvelopeOf(const MailMessage& message, const CancelToken& cancel) {
    Envelope envelope;
    envelope.recipients.reserve(message.GetRecipientCount());
    EnvelopeWalk walk(message, cancel);
    for (std::string_view address; walk.Next(address);)
        envelope.recipients.push_back(address);
    envelope.duplicates = walk.Duplicates();
    return envelope;
}
