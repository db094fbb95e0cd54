/*
 * Makes a shortened copy of the wait table and leaves the original as it is.
 */
#include "SmtpTimeouts.h"

#include <algorithm>
#include <initializer_list>

// A ninth field stops the build here until it joins the list below.
static_assert(sizeof(SmtpTimeouts) == 8 * sizeof(std::chrono::milliseconds),
              "CappedAt caps every entry");

SmtpTimeouts SmtpTimeouts::CappedAt(std::chrono::milliseconds cap) const {
    SmtpTimeouts capped = *this;
    for (std::chrono::milliseconds* wait :
         {&capped.connect, &capped.greeting, &capped.mail, &capped.rcpt, &capped.dataStart,
          &capped.dataBlock, &capped.dataEnd, &capped.quit})
        *wait = std::min(*wait, cap);
    return capped;
}
