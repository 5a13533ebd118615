// One formatted line of a command's output, flushed at once.
#pragma once

#include <ostream>
#include <utility>

#include <fmt/format.h>

namespace oru::cmd::manage {

template <typename... Args>
void line(std::ostream& out, fmt::format_string<Args...> format, Args&&... args) {
  out << fmt::format(format, std::forward<Args>(args)...) << "\n";
  out.flush();
}

}  // namespace oru::cmd::manage
