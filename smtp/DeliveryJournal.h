// What a mailing keeps of its recipients as their answers come, so that a
// mailing that stopped (a failure, a cancel, a crash) can go on to exactly
// the rest. SmtpClient records; what records it is the caller's (a file of
// the mailing's, send/MailingJournal.h). All calls on the event loop's
// thread.
//
// Each recipient's answer is recorded as it comes (Accepted, RefusedForGood,
// RefusedForNow); what becomes of a transaction's accepted is one entry for
// all of them (FinalDot, then Delivered or Uncertain; or Lost), so that a
// transaction of a million recipients costs one line, not a million, when its
// message goes out and when the server confirms it.
//
// The order is the promise: a transaction's accepted recipients and its
// FinalDot are on disk (Sync) before its final dot goes out, and its Delivered
// is on disk before anyone counts them as having the message. So whenever the
// program ends, the journal names nobody as delivered who did not get the
// message, and forgets nobody who might have it: accepted recipients followed
// by a FinalDot, and no Delivered or Lost after it, read as "may have it";
// accepted ones without a FinalDot read as not having it.
#pragma once

#include <string>
#include <string_view>

class DeliveryJournal {
public:
    enum class Entry {
        // One recipient's answer.
        Accepted,        // in the transaction under way
        RefusedForGood,  // reply: the server's
        RefusedForNow,   // reply: the server's; a later mailing may reach it
        // The transaction under way, for every recipient Accepted in it.
        FinalDot,   // its final dot is about to go out: from now on they may have it
        Delivered,  // the server confirmed the message after its final dot
        Uncertain,  // the final dot went out, no whole answer came: they may have it
        Lost,       // it ended before its final dot went out whole: they do not
    };
    // Whether entry concerns the transaction rather than one recipient.
    static bool OfTransaction(Entry entry) {
        return entry == Entry::FinalDot || entry == Entry::Delivered || entry == Entry::Uncertain ||
               entry == Entry::Lost;
    }

    virtual ~DeliveryJournal() = default;

    // One entry, not yet on disk: a recipient's (its address as bytes on the
    // wire), or the transaction's (recipient empty).
    virtual void Record(Entry entry, std::string_view recipient = {},
                        std::string_view reply = {}) = 0;
    // Everything recorded so far is on disk (written and synced) when this
    // returns true. false: it cannot be written (Problem says why, German,
    // UTF-8, a sentence without its full stop), and what depends on it must
    // not happen.
    virtual bool Sync() = 0;
    virtual std::string Problem() const = 0;
};
