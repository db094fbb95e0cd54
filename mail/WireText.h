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

// Replaces every CR and LF by a blank, so that a field can never start a new
// header line or command line.
inline bool IsLineBreak(char c) {
    return c == '\r' || c == '\n';
}
void ReplaceLineBreaks(std::string& text);

// Bytes from outside (a server reply, an address) as text to show: UTF-8
// when they are valid UTF-8, ISO-8859-1 otherwise. Control characters other
// than tab and LF become '?', so that a peer cannot drive a terminal.
wxString DisplayText(const std::string& bytes);
