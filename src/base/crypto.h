// Small cryptographic helpers over OpenSSL.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace oru::base {

// Cryptographically secure random bytes (aborts on an RNG failure: there is no safe fallback).
std::string RandomBytes(size_t n);
// Lower-case hex of n random bytes.
std::string RandomHex(size_t n);
// A random version-4 UUID, 36 lower-case characters with hyphens.
std::string NewUUIDv4();

std::string HexEncode(std::string_view bytes);
Result<std::string> HexDecode(std::string_view hex);

// Raw 32-byte digests and their lower-case hex.
std::string Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);
// Constant-time equality for secrets.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

std::string Base64Encode(std::string_view bytes);  // standard, padded
std::string Base64UrlEncode(std::string_view bytes, bool pad = false);
Result<std::string> Base64Decode(std::string_view text);     // standard, padding optional
Result<std::string> Base64UrlDecode(std::string_view text);  // URL-safe, padding optional

}  // namespace oru::base
