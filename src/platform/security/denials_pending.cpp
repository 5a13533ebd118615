// Stand-in until the mandatory denial lists are written: it adds no denials. The real
// definitions replace this file (both in one build fail to link, so it cannot be forgotten).
#include "platform/security/denials.h"

namespace oru::platform::security {

std::vector<std::string> MandatoryDenyRoots(const std::vector<std::string>&) { return {}; }

std::vector<std::string> MandatoryDenyReadRoots(const std::vector<std::string>&) { return {}; }

GitProtectedRoots ResolveGitProtectedRoots(const std::vector<std::string>&) { return {}; }

std::vector<std::string> ExpandGlobDenies(std::string_view, const std::vector<std::string>&,
                                          int) {
  return {};
}

}  // namespace oru::platform::security
