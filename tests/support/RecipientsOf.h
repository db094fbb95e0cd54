// The recipients of a message place by place, repeats included: what the
// envelope's walk (Envelope.h) starts from.
#pragma once

#include "MailMessage.h"

#include <string>
#include <vector>

inline std::vector<std::string> RecipientsOf(const MailMessage& message) {
    std::vector<std::string> addresses;
    for (std::size_t i = 0; i < message.GetRecipientCount(); ++i)
        addresses.emplace_back(message.RecipientAt(i));
    return addresses;
}
