/*
 * Loads prompt template files, splits their front matter from the body, and fills the body's
 * placeholders. ReadPromptFile limits what may be read, CutPromptFrontmatter works on the text in
 * memory, and ExpandPromptTemplate relies on ParseCommandArgs for the numbered values. No state is
 * shared, and only the file read can report an error: odd template text is kept as it stands.
 */
#include "ui/tui/templates.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/utf8.h"

namespace oru::ui::tui {

// A quote may open and close inside a word, so x'y z'w is the single argument "xy zw". Inside
// quotes the other quote kind is plain text, a backslash has no meaning, and an unclosed quote
// runs to the end.
std::vector<std::string> ParseCommandArgs(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  char quote = 0;
  for (char c : text) {
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else {
        cur += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // Empty arguments are dropped, so a "" b gives a and b, and $2 is then b.
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string ExpandPromptTemplate(std::string_view tmpl, std::string_view args) {
  constexpr std::string_view kAll = "$ARGUMENTS";
  std::string all(base::utf8::TrimSpace(args));
  auto parsed = ParseCommandArgs(args);
  std::string out;
  out.reserve(tmpl.size());
  for (size_t i = 0; i < tmpl.size();) {
    if (tmpl.substr(i).starts_with(kAll)) {
      out += all;
      i += kAll.size();
      continue;
    }
    // One digit is read: "$12" with the argument a gives "a2". With no such argument the dollar
    // sign is copied below as ordinary text.
    if (tmpl[i] == '$' && i + 1 < tmpl.size() && tmpl[i + 1] >= '1' && tmpl[i + 1] <= '9') {
      auto n = static_cast<size_t>(tmpl[i + 1] - '1');
      if (n < parsed.size()) {
        out += parsed[n];
        i += 2;
        continue;
      }
    }
    out += tmpl[i++];
  }
  return out;
}

PromptFrontmatter CutPromptFrontmatter(std::string_view text) {
  PromptFrontmatter out;
  if (!text.starts_with("---\n")) {
    out.body = std::string(text);
    return out;
  }
  std::string_view rest = text.substr(4);
  // The search starts past the opening line's newline, so "---\n---\n" has no closing marker and
  // stays whole.
  const size_t end = rest.find("\n---");
  if (end == std::string_view::npos) {
    out.body = std::string(text);
    return out;
  }
  std::string_view block = rest.substr(0, end);
  // Only the newline and three dashes are skipped; a "----" line leaves "-" at the start of the
  // body.
  std::string_view body = rest.substr(end + 4);
  if (body.starts_with('\n')) body.remove_prefix(1);
  out.body = std::string(body);
  out.found = true;
  while (!block.empty()) {
    const size_t nl = block.find('\n');
    std::string_view line = base::utf8::TrimSpace(block.substr(0, nl));
    block = nl == std::string_view::npos ? std::string_view{} : block.substr(nl + 1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = base::utf8::TrimSpace(line.substr(0, colon));
    std::string_view value = base::utf8::TrimSpace(line.substr(colon + 1));
    while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    // A repeated key keeps its last value.
    out.fields[std::string(key)] = std::string(value);
  }
  return out;
}

base::Result<std::string> ReadPromptFile(const std::string& path) {
  // A project's prompt folder is outside input: a FIFO or a device must not block the UI, and a
  // link to something endless must not fill memory.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Errorf("open {}: {}", path, std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Errorf("read {}: not a regular file", path);
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may change errno.
      int err = errno;
      ::close(fd);
      return base::Errorf("read {}: {}", path, std::strerror(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // Checked after each read, so a file that grows after fstat overshoots the limit by at most
    // one buffer.
    if (data.size() > kPromptFileLimit) {
      ::close(fd);
      return base::Errorf("read {}: larger than {} bytes", path, kPromptFileLimit);
    }
  }
  ::close(fd);
  return data;
}

}  // namespace oru::ui::tui
