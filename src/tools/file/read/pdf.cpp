#include <fmt/format.h>

#include "tools/file/read/read.h"

namespace oru::tools::file::read {

base::Result<std::string> extractPDFPages(const base::Context&, std::string_view,
                                          std::string_view) {
  return base::Error::New("extract PDF pages: this build has no PDF library");
}

}  // namespace oru::tools::file::read
