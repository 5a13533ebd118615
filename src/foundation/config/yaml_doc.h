// Reading configuration documents from disk and parsing them, bounded so that no file can
// make the program block, run out of memory or overflow its stack while it starts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "base/error.h"

namespace oru::foundation::config {

// The largest configuration file read; real files are a few kilobytes.
inline constexpr size_t kMaxConfigFileBytes = 4 << 20;
// Limits of a parsed document with its aliases expanded.
inline constexpr int kMaxYAMLDepth = 64;
inline constexpr size_t kMaxYAMLNodes = 1 << 20;

// The file's bytes, or nullopt when it does not exist. The path (after links) must be a
// regular file of at most kMaxConfigFileBytes; failures read "open <path>: <reason>",
// "read <path>: <reason>", "<path>: not a regular file" or "<path>: larger than 4 MiB".
base::Result<std::optional<std::string>> ReadConfigFileIfExists(const std::string& path);

// Parses one document. Syntax errors read "yaml: line N: <msg>"; a document whose aliases
// nest or expand beyond the limits above is refused.
base::Result<YAML::Node> ParseYAML(std::string_view text);

}  // namespace oru::foundation::config
