// Base64 (RFC 4648 alphabet and padding, as RFC 2045 uses it) in lines of
// 72 characters: CR LF follows every 72nd character, and nothing else is
// appended, so the text ends with CR LF only when its length is a positive
// multiple of 72.
//
// The encoder uses the processor's vector instructions where it has them
// (AVX-512 VBMI, else AVX2, else SSSE3, chosen when the program starts),
// with the same output byte for byte as the plain one.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// One line: 54 bytes give 72 characters, then CR LF.
constexpr std::size_t base64LineChars = 72;
constexpr std::size_t base64LineBytes = base64LineChars / 4 * 3;
constexpr std::size_t base64LineText = base64LineChars + 2;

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

// The instructions the encoder can be made with; Scalar is plain C++.
enum class Base64Isa { Scalar, Ssse3, Avx2, Avx512Vbmi };

// The ones this processor runs, Scalar first and the best last.
std::vector<Base64Isa> SupportedBase64Isas();
// For tests and measurements: encode with isa from now on, which must be
// supported. Not meant to change while another thread encodes.
void UseBase64Isa(Base64Isa isa);
Base64Isa UsedBase64Isa();
