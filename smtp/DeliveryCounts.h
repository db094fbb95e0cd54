// Where the recipients of a mailing stand, and what a reply to RCPT TO
// decided for one of them. DeliveryPlan keeps the counts (Counts()); the
// listener is shown a copy (SmtpListener::OnCounts). No socket in here.
#pragma once

#include <cstddef>

// Every distinct recipient is in at most one of delivered, accepted, refused,
// refusedTemporarily and uncertain; the rest have no answer yet (or, at the
// end, never got one: Unsent).
struct DeliveryCounts {
    std::size_t recipients = 0;          // distinct envelope recipients
    std::size_t duplicates = 0;          // addresses left out as repeats of an earlier one
    std::size_t delivered = 0;           // the server confirmed the message after its final dot
    std::size_t accepted = 0;            // accepted in the transaction under way, not yet delivered
    std::size_t refused = 0;             // refused for good
    std::size_t refusedTemporarily = 0;  // refused for this mailing; a later one may reach them
    std::size_t uncertain = 0;           // the final dot went out, the answer never came
    std::size_t Unsent() const {
        return recipients - delivered - accepted - refused - refusedTemporarily - uncertain;
    }
};

enum class RecipientResult { Accepted, RefusedTemporarily, RefusedForGood };
