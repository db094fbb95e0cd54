// The entries of a long mailing's journal, for the benchmarks that read one
// (journal-read) or press "eMail verschicken" with one (send-gap): the
// server took the recipients in transactions of 1,000 (an "angenommen" line
// each, then "schluss" and "versendet"), with every 20th address refused for
// good and every 50th for now instead. address(i) is the ith address of the
// mailing; lines entries are written (and the last transaction closed), or
// fewer when address runs out (returns an empty view).
#pragma once

#include "MailingJournal.h"

#include <cstddef>
#include <string>
#include <string_view>

template <class AddressOf>
bool WriteLongJournal(MailingJournal& journal, std::size_t lines, AddressOf address) {
    using Entry = DeliveryJournal::Entry;
    constexpr std::size_t transaction = 1000;
    std::size_t written = 0;
    bool more = true;
    for (std::size_t next = 0; more && written < lines;) {
        std::size_t accepted = 0;
        for (; accepted < transaction && written < lines; ++next, ++written) {
            const std::string recipient(address(next));
            if (recipient.empty()) {
                more = false;
                break;
            }
            if (next % 20 == 0) {
                journal.Record(Entry::RefusedForGood, recipient, "550 5.1.1 unknown user");
            } else if (next % 50 == 0) {
                journal.Record(Entry::RefusedForNow, recipient, "450 4.2.0 greylisted");
            } else {
                journal.Record(Entry::Accepted, recipient);
                ++accepted;
            }
        }
        // The transaction's final dot, then its confirmation: a line each.
        journal.Record(Entry::FinalDot);
        if (!journal.Sync())
            return false;
        journal.Record(Entry::Delivered);
        written += 2;
        if (!journal.Sync())
            return false;
    }
    return true;
}
