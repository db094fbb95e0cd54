// The recipients of a message as its RecipientIterator walks them.
#pragma once

#include "MailMessage.h"

#include <string>
#include <vector>

inline std::vector<std::string> RecipientsOf(const MailMessage& message) {
    std::vector<std::string> addresses;
    for (RecipientIterator it = message.GetRecipients(); it.HasMore();)
        addresses.push_back(it.Next());
    return addresses;
}
