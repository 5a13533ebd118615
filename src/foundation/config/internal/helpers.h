// Small helpers shared by the configuration's files: text trimming, addresses, URLs and the
// lexical path checks of the section validators.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "base/error.h"

namespace oru::foundation::config::internal {

// Go's strings.TrimSpace for ASCII white space, and ASCII lower-casing.
using base::ascii::Lower;
using base::ascii::TrimSpace;

// Parses an IPv4 or IPv6 literal (no zone); true and the loopback flag when it is one. IPv4
// addresses embedded as IPv4-mapped IPv6 count with their IPv4 meaning.
std::optional<bool> ParseIPLoopback(std::string_view text);

struct URL {
  std::string scheme;  // lower-cased
  std::string host;    // without port, brackets removed
};
// A lenient URL parser: scheme, then an authority after "//". Fails on control characters,
// a missing scheme before ":", bad brackets or a non-numeric port.
base::Result<URL> ParseURL(std::string_view text);

// Lexical cleaning where both "/" and "\" separate elements; the result uses "/".
std::string CleanBothSeparators(std::string_view path);
// True for "/x", "\x" and drive forms "C:\x", "C:/x".
bool IsAbsoluteAnyPlatform(std::string_view path);
// True when a cleaned relative path climbs out of its base: ".." or "../...".
bool ClimbsOut(std::string_view cleaned);

// The file's bytes, or nullopt when it does not exist; only a regular file of a bounded size
// is read (yaml_doc.h).
base::Result<std::optional<std::string>> ReadFileIfExists(const std::string& path);
// The same, with a missing file an "open" error too.
base::Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace oru::foundation::config::internal
