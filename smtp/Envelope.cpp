#include "Envelope.h"

#include "MailMessage.h"

#include <cstdint>

namespace {

char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// FNV-1a over the lower-cased bytes.
std::uint64_t FoldedHash(std::string_view text) {
    std::uint64_t hash = 14695981039346656037ull;
    for (char c : text) {
        hash ^= static_cast<unsigned char>(LowerAscii(c));
        hash *= 1099511628211ull;
    }
    return hash;
}

bool SameAddress(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i]))
            return false;
    return true;
}

}  // namespace

Envelope EnvelopeOf(const MailMessage& message) {
    Envelope envelope;
    const std::size_t count = message.GetRecipientCount();
    envelope.recipients.reserve(count);
    // Open addressing over the kept addresses: a slot holds the upper half of
    // the hash (most misses end there, without touching the address) and the
    // index of the address plus one, 0 for an empty slot. At most half full.
    std::size_t slots = 16;
    while (slots < 2 * count)
        slots *= 2;
    struct Slot {
        std::uint32_t tag;
        std::uint32_t index;
    };
    std::vector<Slot> table(slots, Slot{0, 0});
    const std::size_t mask = slots - 1;
    for (RecipientIterator walk = message.GetRecipients(); walk.HasMore();) {
        const std::string_view address = walk.NextView();
        const std::uint64_t hash = FoldedHash(address);
        const auto tag = static_cast<std::uint32_t>(hash >> 32);
        std::size_t at = static_cast<std::size_t>(hash) & mask;
        bool repeat = false;
        while (table[at].index != 0) {
            if (table[at].tag == tag &&
                SameAddress(envelope.recipients[table[at].index - 1], address)) {
                repeat = true;
                break;
            }
            at = (at + 1) & mask;
        }
        if (repeat) {
            ++envelope.duplicates;
            continue;
        }
        envelope.recipients.push_back(address);
        table[at] = Slot{tag, static_cast<std::uint32_t>(envelope.recipients.size())};
    }
    return envelope;
}
