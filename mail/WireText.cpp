/*
 * Converts in two directions: text to bytes for the wire, and outside bytes to text for display.
 * Outgoing text is only encoded here; blanking its control characters is a separate call on the
 * resulting bytes. Incoming bytes are decoded first and filtered by code point afterwards, so a
 * control is caught in either encoding.
 */
#include "WireText.h"

#include <algorithm>
#include <utility>

std::string ToWireText(const wxString& text, bool* isLatin1) {
    // Empty text counts as ISO-8859-1.
    const bool latin1 =
        std::all_of(text.begin(), text.end(), [](wxUniChar c) { return c.GetValue() < 0x100; });
    if (isLatin1)
        *isLatin1 = latin1;
    if (!latin1) {
        const wxScopedCharBuffer utf8 = text.utf8_str();
        // The explicit length keeps text after an embedded NUL.
        return std::string(utf8.data(), utf8.length());
    }
    std::string bytes;
    bytes.reserve(text.length());
    // The cast loses nothing, as each value is below 0x100: U+00E4 becomes the byte E4.
    for (wxUniChar c : text)
        bytes.push_back(static_cast<char>(c.GetValue()));
    return bytes;
}

// Bytes from 0x80 up stay, so UTF-8 sequences remain whole.
void BlankControlCharacters(std::string& text) {
    std::replace_if(text.begin(), text.end(), IsControlCharacter, ' ');
}

namespace {

// U+202A to U+202E (embeddings, overrides) and U+2066 to U+2069 (isolates).
bool IsBidiControl(wxUint32 c) {
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// C0, DEL and C1.
bool IsControl(wxUint32 c) {
    return c < 0x20 || (c >= 0x7F && c < 0xA0);
}

wxString DecodedText(const std::string& bytes) {
    // FromUTF8 gives nothing for bytes that are no UTF-8.
    wxString text = wxString::FromUTF8(bytes.data(), bytes.size());
    // A lone byte E4 lands here and becomes U+00E4.
    if (text.empty())
        text = wxString::From8BitData(bytes.data(), bytes.size());
    return text;
}

}  // namespace

wxString DisplayText(const std::string& bytes) {
    return DisplayText(DecodedText(bytes));
}

wxString DisplayText(wxString text) {
    for (wxString::iterator it = text.begin(); it != text.end(); ++it) {
        const wxUint32 c = (*it).GetValue();
        if ((IsControl(c) && c != '\t' && c != '\n') || IsBidiControl(c))
            *it = '?';
    }
    return text;
}

wxString OneLineText(const std::string& bytes) {
    wxString text = DecodedText(bytes);
    for (wxString::iterator it = text.begin(); it != text.end(); ++it) {
        const wxUint32 c = (*it).GetValue();
        // CR LF gives two blanks.
        if (IsControl(c))
            *it = ' ';
        else if (IsBidiControl(c))
            *it = '?';
    }
    return text;
}
