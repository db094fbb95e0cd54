// The addresses of a host name, found without holding up the event loop.
//
//   HostLookup lookup(handler);
//   lookup.Start("mail.example.org", [](std::vector<HostAddress> found) { ... });
//
// An address literal ("192.0.2.1", "::1") is taken at once, inside Start. A
// name is looked up by a worker thread of its own (the system resolver may
// take its whole time-out, 10 s and more, to give up); its result comes back
// to the event loop's thread through handler's CallAfter, and done runs there.
// Cancel, a new Start or the destructor drops a lookup that is still running:
// its done never runs, and the thread, which holds only the name and a state
// shared with this object, finds nobody to tell when it ends and just quits.
// So the owner may be deleted at any moment, the lookup running or not.
//
// Holds at most one name and its addresses. Start, Cancel and the destructor
// run on the event loop's thread, and so does done; the handler must outlive
// this object.
#pragma once

#include <wx/event.h>

#include <functional>
#include <memory>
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
    ~HostLookup() { Cancel(); }
    HostLookup(const HostLookup&) = delete;
    HostLookup& operator=(const HostLookup&) = delete;

    // done runs inside Start for an address literal or a text that cannot be
    // a host name, otherwise later from the event loop.
    void Start(const std::string& host, Done done);
    void Cancel();
    bool IsRunning() const { return running != nullptr; }

    // The addresses of an address literal; false, and no lookup, for a name.
    static bool ParseLiteral(const std::string& host, std::vector<HostAddress>& found);

    // What looks a name up on the worker thread: the system resolver, or a
    // stand-in (tests: one that blocks until told). Returns the one before.
    using Resolver = std::vector<HostAddress> (*)(const std::string& host);
    static Resolver SetResolver(Resolver resolver);

private:
    struct Shared;

    wxEvtHandler& handler;
    std::shared_ptr<Shared> running;
};
