// The addresses of a host name, found without holding up the event loop.
//
//   HostLookup lookup(handler);
//   lookup.Start("mail.example.org", [](std::vector<HostAddress> found) { ... });
//
// An address literal ("192.0.2.1", "::1") is taken at once, inside Start. A
// name is looked up by a BackgroundJob (the system resolver may take its
// whole time-out, 10 s and more, to give up); its result comes back to the
// event loop's thread, and done runs there. Cancel, a new Start or the
// destructor drops a lookup that is still running: its done never runs, and
// its worker, which holds only the name, ends when the resolver answers (the
// end of the program waits for that: BackgroundJob::WaitForAll). So the
// owner may be deleted at any moment, the lookup running or not.
//
// Holds at most one name and its addresses. Start, Cancel and the destructor
// run on the event loop's thread, and so does done; the handler must outlive
// this object.
#pragma once

#include "BackgroundJob.h"

#include <wx/event.h>

#include <functional>
#include <string>
#include <vector>

struct HostAddress {
    bool ipv6 = false;
    std::string numeric;  // "192.0.2.1" or "2001:db8::1"
};

class HostLookup {
public:
    // found is empty when the name has no address (or is none).
    using Done = std::function<void(std::vector<HostAddress> found)>;

    explicit HostLookup(wxEvtHandler& handler) : handler(handler) {}

    // done runs inside Start for an address literal or a text that cannot be
    // a host name, otherwise later from the event loop.
    void Start(const std::string& host, Done done);
    void Cancel() { job.Cancel(); }

    // The addresses of an address literal; false, and no lookup, for a name.
    static bool ParseLiteral(const std::string& host, std::vector<HostAddress>& found);

    // What looks a name up on the worker thread: the system resolver, or a
    // stand-in (tests: one that blocks until told). Returns the one before.
    using Resolver = std::vector<HostAddress> (*)(const std::string& host);
    static Resolver SetResolver(Resolver resolver);

private:
    wxEvtHandler& handler;
    BackgroundJob job;
};
