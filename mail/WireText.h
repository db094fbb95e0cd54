// The user's text as bytes on the wire.
//
// The fields of the main window are Unicode. On the wire they are ISO-8859-1
// when every character fits (one byte a character), and UTF-8 otherwise: a
// conversion to ISO-8859-1 that meets one character outside it would lose the
// whole text.
#pragma once

#include <wx/string.h>

#include <string>

// ISO-8859-1 bytes when every character of text is below U+0100, else UTF-8.
// isLatin1, when given, tells which of the two it is.
std::string ToWireText(const wxString& text, bool* isLatin1 = nullptr);

// The ASCII control characters but tab (C0 and DEL): in a header line or a
// command they could end the line early (CR, LF) or drive the terminal of
// whoever reads the message (ESC, BEL).
inline bool IsControlCharacter(char c) {
    const unsigned char byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
}
// Replaces every control character by a blank.
void BlankControlCharacters(std::string& text);

// Bytes from outside (a server reply, a file name) as text to show: UTF-8
// when they are valid UTF-8, ISO-8859-1 otherwise. Control characters other
// than tab and LF become '?', so that a peer cannot drive a terminal, and so
// do the Unicode bidirectional controls, which could show a text reversed.
wxString DisplayText(const std::string& bytes);
// The same for text that came from outside as a string (a file name).
wxString DisplayText(wxString text);

// Text from a server, shown on one line wherever it is shown: as DisplayText,
// but every control character, CR, LF and tab too, becomes a blank, so that a
// reply cannot add a line of its own to what a user or a script reads.
wxString OneLineText(const std::string& bytes);
