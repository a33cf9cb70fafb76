// The strcode text form of bytes. Pure: no Windows headers, so it builds
// natively and is fuzzed.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t kStrcodeMaxText = 4096;  // characters encoded per send
constexpr uint32_t kStrcodeMaxReceive = 1u << 20;  // bytes asked for per receive, at most
constexpr std::size_t kStrcodeCharsPerByte = 4;  // "[xx]"

// Encodes the first n characters of text into bytes (room for n) and returns
// how many were written. text must be NUL-terminated: a bracket token near the
// n-th character may read up to three characters beyond it.
std::size_t EncodeStrcode(const char* text, std::size_t n, uint8_t* bytes);

// Writes each byte as "[xx]" (lower-case hexadecimal) and a NUL into text,
// which holds 4 * count + 1 characters.
void DecodeStrcode(const uint8_t* bytes, std::size_t count, char* text);
