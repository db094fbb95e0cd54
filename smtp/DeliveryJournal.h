// What a mailing keeps of its recipients as their answers come, so that a
// mailing that stopped (a failure, a cancel, a crash) can go on to exactly
// the rest. SmtpClient records; what records it is the caller's (a file of
// the mailing's, send/MailingJournal.h). All calls on the event loop's
// thread.
//
// The order is the promise: a transaction's accepted recipients are recorded
// and on disk (Sync) before its final dot goes out, and their delivery is on
// disk before anyone counts them as having the message. So whenever the
// program ends, the journal names nobody as delivered who did not get the
// message, and forgets nobody who might have it: an Accepted without a later
// Delivered, Lost or Uncertain reads as "may have it".
#pragma once

#include <string>
#include <string_view>

class DeliveryJournal {
public:
    enum class Entry {
        Accepted,        // in a transaction whose final dot is about to go
        Delivered,       // the server confirmed the message after its final dot
        RefusedForGood,  // reply: the server's
        RefusedForNow,   // reply: the server's; a later mailing may reach it
        Uncertain,       // the final dot went out, no answer came: may have it
        Lost,            // Accepted, but the transaction ended before its final dot went whole
    };

    virtual ~DeliveryJournal() = default;

    // One recipient's entry, as bytes on the wire; not yet on disk.
    virtual void Record(Entry entry, std::string_view recipient, std::string_view reply = {}) = 0;
    // Everything recorded so far is on disk (written and synced) when this
    // returns true. false: it cannot be written (Problem says why, German,
    // UTF-8, a sentence without its full stop), and what depends on it must
    // not happen.
    virtual bool Sync() = 0;
    virtual std::string Problem() const = 0;
};
