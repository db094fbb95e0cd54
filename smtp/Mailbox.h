// The address check for what the user types as sender and recipient: an
// RFC 5321 Mailbox (4.1.2), so that it goes into MAIL FROM and RCPT TO as
// it stands and cannot carry anything else onto the command line.
//
//   local-part "@" domain-or-literal
//     local-part: a dot-string of atext atoms, or a quoted string of
//                 printable ASCII (quoted pairs included)
//     domain:     labels of letters, digits and inner hyphens, dot-separated
//     literal:    [192.0.2.7], [IPv6:2001:db8::7] or [tag:text]
//
// ASCII only (no SMTPUTF8, which needs an extension) and at most 254 bytes,
// what a path of 256 bytes with its angle brackets leaves (RFC 5321
// 4.5.3.1.3). No display name ("Name <addr>"), no comments, no blanks.
#pragma once

#include <cstddef>
#include <string_view>

constexpr std::size_t maxMailboxLength = 254;

bool IsSmtpMailbox(std::string_view text);
