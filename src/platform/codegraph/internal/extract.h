// What the index keeps of one source file beyond the syntax engine's outline: the names it
// mentions (calls and other uses), the modules it imports, and whether it is a test file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/syntax/syntax.h"

namespace oru::platform::codegraph::internal {

struct Mention {
  std::string name;
  bool call = false;  // followed by an argument list
  int64_t line = 0;
};

// Identifiers outside comments and string literals, keywords left out, in source order.
std::vector<Mention> ScanMentions(std::string_view language, std::string_view source);
// The modules, packages or headers the file imports, as written.
std::vector<std::string> ScanImports(std::string_view language, std::string_view source);
// By the usual naming of test files and test folders.
bool IsTestPath(std::string_view path);
// The method specs of an interface whose outline has none (Go's method specs are no
// declarations to the syntax engine): "Name(" at the start of a line within [start, end].
std::vector<syntax::Symbol> InterfaceMethods(std::string_view source, int64_t start_line,
                                             int64_t end_line);
// The receiver type of a Go method's signature ("func (s *Server) Run()" -> "Server").
std::string GoReceiver(std::string_view signature);

}  // namespace oru::platform::codegraph::internal
