// Base64 (RFC 4648 alphabet and padding, as RFC 2045 uses it) in lines of
// 72 characters: CR LF follows every 72nd character, and nothing else is
// appended, so the text ends with CR LF only when its length is a positive
// multiple of 72.
#pragma once

#include <cstddef>
#include <string>

// The length of the encoding of length bytes, line breaks included.
std::size_t Base64Size(std::size_t length);

std::string EncodeBase64(const unsigned char* data, std::size_t length);

// Appends the encoding to out; out is grown once, up front.
void AppendBase64(std::string& out, const unsigned char* data, std::size_t length);

// Encodes without a second buffer: text has room for Base64Size(length)
// characters, and the length bytes to encode are its last length bytes. On
// return it holds their encoding. The writer never overtakes the reader,
// because every group of output is longer than its input.
void EncodeBase64InPlace(char* text, std::size_t length);
