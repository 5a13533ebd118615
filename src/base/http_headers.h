// HTTP header fields shared by the client and the server: an ordered list of fields whose names
// compare case-insensitively.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.h"

namespace oru::base {

// ASCII case-insensitive equality, as header names compare.
using ascii::EqualFold;

class HttpHeaders {
 public:
  using Field = std::pair<std::string, std::string>;

  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<Field> fields);

  // The first value of name; empty when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces every field of that name with one field.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }
  size_t Size() const { return fields_.size(); }
  void Clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

// A token as RFC 9110 defines it (header names, methods).
bool ValidHttpToken(std::string_view s);
// No CR, LF or NUL: a value that cannot split the header block.
bool ValidHttpHeaderValue(std::string_view s);

}  // namespace oru::base
