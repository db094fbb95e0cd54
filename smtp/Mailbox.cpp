/*
 * Splits the text at its last "@" and accepts it when each half fits one of two forms: dot-string
 * or quoted string on the left, domain or bracketed literal on the right. The helpers keep no
 * state, and each trims only its own copy of the view, so a form that fails leaves the text whole
 * for the next. The length is checked before any of them runs.
 */
#include "Mailbox.h"

#include "Ascii.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

namespace {

bool IsLetDig(char c) {
    return IsAsciiLetter(c) || IsAsciiDigit(c);
}

// RFC 5322 atext.
bool IsAtext(char c) {
    // strchr also finds the terminator of its list, so without the first test a NUL byte would
    // pass.
    return IsLetDig(c) || (c != '\0' && std::strchr("!#$%&'*+-/=?^_`{|}~", c));
}

bool IsDotString(std::string_view text) {
    if (text.empty())
        return false;
    // True wherever an atom must begin: "a..b" fails at the second dot, and "a." leaves it true at
    // the end.
    bool atomStart = true;
    for (char c : text) {
        if (c == '.') {
            if (atomStart)
                return false;  // leading or doubled dot
            atomStart = true;
        } else if (IsAtext(c)) {
            atomStart = false;
        } else {
            return false;
        }
    }
    return !atomStart;  // no trailing dot
}

bool IsQuotedString(std::string_view text) {
    // A lone quote is both front and back, hence the minimum of two.
    if (text.size() < 2 || text.front() != '"' || text.back() != '"')
        return false;
    text = text.substr(1, text.size() - 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Bytes above 127 fail whether char is signed or not: as negative numbers or as more than
        // 126.
        if (c < 32 || c > 126)
            return false;
        // The increment steps over the escaped character, so an escaped quote does not reach the
        // test for a bare one.
        if (c == '\\') {
            // quoted-pairSMTP: a backslash and any printable character
            if (++i == text.size() || text[i] < 32 || text[i] > 126)
                return false;
        } else if (c == '"') {
            return false;
        }
    }
    return true;
}

// sub-domain *("." sub-domain), each Let-dig [Ldh-str].
bool IsDomain(std::string_view text) {
    if (text.empty())
        return false;
    std::size_t labelStart = 0;
    // Runs one past the last character, so that the end closes a label as a dot does: "a.b" checks
    // "a" at 1 and "b" at 3.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != '.') {
            if (!IsLetDig(text[i]) && text[i] != '-')
                return false;
            continue;
        }
        const std::string_view label = text.substr(labelStart, i - labelStart);
        if (label.empty() || !IsLetDig(label.front()) || !IsLetDig(label.back()))
            return false;
        labelStart = i + 1;
    }
    return true;
}

// Snum 3("." Snum), each a decimal from 0 to 255 of at most three digits.
bool IsIpv4Literal(std::string_view text) {
    int parts = 0;
    while (parts < 4) {
        std::size_t digits = 0;
        unsigned value = 0;
        // Reads up to four digits, so that a fourth shows as too long while value stays at most
        // 9999.
        while (digits < text.size() && IsAsciiDigit(text[digits]) && digits < 4)
            value = value * 10 + unsigned(text[digits++] - '0');
        if (digits == 0 || digits > 3 || value > 255)
            return false;
        text.remove_prefix(digits);
        if (++parts < 4) {
            if (text.empty() || text.front() != '.')
                return false;
            text.remove_prefix(1);
        }
    }
    return text.empty();
}

bool IsAddressLiteral(std::string_view text) {
    if (text.size() < 3 || text.front() != '[' || text.back() != ']')
        return false;
    text = text.substr(1, text.size() - 2);
    if (IsIpv4Literal(text))
        return true;
    // Only the first colon separates; later ones belong to the content.
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return false;
    const std::string_view tag = text.substr(0, colon);
    const std::string_view content = text.substr(colon + 1);
    if (tag == "IPv6") {
        in6_addr address;
        return inet_pton(AF_INET6, std::string(content).c_str(), &address) == 1;
    }
    // General-address-literal: Standardized-tag ":" 1*dcontent
    if (tag.empty() || !IsLetDig(tag.back()) || content.empty())
        return false;
    for (char c : tag)
        if (!IsLetDig(c) && c != '-')
            return false;
    for (char c : content)
        if (c < 33 || c > 126 || c == '[' || c == '\\' || c == ']')
            return false;
    return true;
}

}  // namespace

bool IsSmtpMailbox(std::string_view text) {
    if (text.size() > maxMailboxLength)
        return false;
    // A quoted local part may hold "@" itself: the domain follows the last.
    const std::size_t at = text.rfind('@');
    if (at == std::string_view::npos)
        return false;
    const std::string_view local = text.substr(0, at);
    // Empty when the "@" comes last, which both domain forms refuse.
    const std::string_view domain = text.substr(at + 1);
    return (IsDotString(local) || IsQuotedString(local)) &&
           (IsDomain(domain) || IsAddressLiteral(domain));
}
