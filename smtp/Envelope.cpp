#include "Envelope.h"

#include "HugePages.h"
#include "MailMessage.h"

#include <cstdint>

namespace {

char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// FNV-1a over the lower-cased bytes, then mixed: addresses that differ in a
// digit or two would otherwise share their low bits and probe long runs.
std::uint64_t FoldedHash(std::string_view text) {
    std::uint64_t hash = 14695981039346656037ull;
    for (char c : text) {
        hash ^= static_cast<unsigned char>(LowerAscii(c));
        hash *= 1099511628211ull;
    }
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdull;
    hash ^= hash >> 33;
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
    // Two walks: the hashes first, so that a slot can be fetched ahead.
    std::vector<std::uint64_t> hashes;
    hashes.reserve(count);
    PreferHugePages(hashes.data(), hashes.capacity() * sizeof hashes[0]);
    for (RecipientIterator walk = message.GetRecipients(); walk.HasMore();)
        hashes.push_back(FoldedHash(walk.NextView()));
    envelope.recipients.reserve(hashes.size());
    PreferHugePages(envelope.recipients.data(),
                    envelope.recipients.capacity() * sizeof envelope.recipients[0]);

    // Open addressing over the kept addresses: a slot holds the upper half of
    // the hash (most misses end there, without touching the address) and the
    // index of the address plus one, 0 for an empty slot. At most half full.
    struct Slot {
        std::uint32_t tag;
        std::uint32_t index;
    };
    std::size_t slots = 16;
    while (slots < 2 * hashes.size())
        slots *= 2;
    std::vector<Slot> table;
    table.reserve(slots);
    PreferHugePages(table.data(), slots * sizeof(Slot));
    table.assign(slots, Slot{0, 0});
    const std::size_t mask = slots - 1;
    // A long list makes a table far larger than the caches: the slot of an
    // address a few places ahead is fetched while this one is looked up.
    constexpr std::size_t ahead = 16;
    RecipientIterator walk = message.GetRecipients();
    for (std::size_t i = 0; i < hashes.size(); ++i) {
        if (i + ahead < hashes.size())
            __builtin_prefetch(&table[static_cast<std::size_t>(hashes[i + ahead]) & mask]);
        const std::string_view address = walk.NextView();
        const auto tag = static_cast<std::uint32_t>(hashes[i] >> 32);
        std::size_t at = static_cast<std::size_t>(hashes[i]) & mask;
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
