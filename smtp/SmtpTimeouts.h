// How long the server may take: the one table of every wait of a session.
// Each step's row (the table of states in SmtpState.cpp) names its entry;
// the line connection asks for the one it arms, when it arms it.
#pragma once

#include <chrono>

// RFC 5321 4.5.3.2 for each step, Postfix's smtp_connect_timeout for each
// address of the server's name, and as much for the name's lookup. The answer to QUIT is waited for
// only briefly: the mailing has had its answers by then, and the user or a script is waiting for
// the end.
struct SmtpTimeouts {
    std::chrono::milliseconds connect{std::chrono::seconds(30)};   // the lookup, each address
    std::chrono::milliseconds greeting{std::chrono::minutes(5)};   // 220, from the connection
    std::chrono::milliseconds mail{std::chrono::minutes(5)};       // HELO and MAIL FROM
    std::chrono::milliseconds rcpt{std::chrono::minutes(5)};       // each RCPT TO
    std::chrono::milliseconds dataStart{std::chrono::minutes(2)};  // 354 to DATA
    std::chrono::milliseconds dataBlock{std::chrono::minutes(3)};  // each stall of any write
    std::chrono::milliseconds dataEnd{std::chrono::minutes(10)};   // 250 after the final dot
    std::chrono::milliseconds quit{std::chrono::seconds(1)};       // 221 to QUIT

    // Every entry no longer than cap; shorter ones stay.
    SmtpTimeouts CappedAt(std::chrono::milliseconds cap) const;
};
