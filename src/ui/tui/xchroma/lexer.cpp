#include "ui/tui/xchroma/lexer.h"

#include <fnmatch.h>

#include <algorithm>

#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/ascii.h"
#include "platform/termui/text.h"
#include "ui/tui/xchroma/internal/regex_lexer.h"

namespace oru::ui::tui::xchroma {
namespace internal {

void Run::Emit(TokenType t, std::string_view s) {
  if (s.empty()) return;
  if (!tokens.empty() && tokens.back().type == t) {
    tokens.back().text.append(s);
  } else {
    tokens.push_back(Token{t, std::string(s)});
  }
}

Rule R(std::string_view pattern, TokenType t, int push) {
  Rule r;
  r.re = std::make_shared<RE2>(pattern);
  r.type = t;
  r.push = push;
  return r;
}

Rule G(std::string_view pattern, std::vector<TokenType> groups, int push) {
  Rule r = R(pattern, TokenType::kText, push);
  r.groups = std::move(groups);
  return r;
}

Rule C(Callback cb) {
  Rule r;
  r.callback = std::move(cb);
  return r;
}

std::string Words(const std::vector<std::string_view>& words) {
  std::string out = "\\b(?:";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += '|';
    out += RE2::QuoteMeta(words[i]);
  }
  return out + ")\\b";
}

namespace {

// After a line break: the bodies of the heredocs that the line announced.
size_t ConsumeHeredocs(Run& run, std::string_view text, size_t pos) {
  size_t start = pos;
  for (const auto& h : run.heredocs) {
    size_t body = pos;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      size_t end = nl == std::string_view::npos ? text.size() : nl;
      std::string_view line = text.substr(pos, end - pos);
      if (h.strip_tabs) {
        while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
      }
      if (line == h.delimiter) {
        run.Emit(TokenType::kLiteralStringHeredoc, text.substr(body, pos - body));
        run.Emit(TokenType::kNameTag, text.substr(pos, end - pos));
        pos = end;
        body = std::string_view::npos;
        break;
      }
      pos = nl == std::string_view::npos ? text.size() : nl + 1;
    }
    if (body != std::string_view::npos) {
      run.Emit(TokenType::kLiteralStringHeredoc, text.substr(body, pos - body));
    }
  }
  run.heredocs.clear();
  return pos - start;
}

}  // namespace

RegexLexer::RegexLexer(LexerDef def) : def_(std::move(def)) {
  RE2::Options opts;
  opts.set_log_errors(false);
  for (const auto& rules : def_.states) {
    std::vector<Step> steps;
    Step cur;
    auto flush = [&] {
      if (cur.rules.empty()) return;
      if (!cur.set->Compile()) cur.set.reset();  // the rules then run one by one
      steps.push_back(std::move(cur));
      cur = Step{};
    };
    for (size_t i = 0; i < rules.size(); ++i) {
      if (rules[i].callback) {
        flush();
        Step cb;
        cb.callback = i;
        steps.push_back(std::move(cb));
        continue;
      }
      if (!cur.set) cur.set = std::make_unique<RE2::Set>(opts, RE2::ANCHOR_START);
      cur.set->Add(rules[i].re->pattern(), nullptr);
      cur.rules.push_back(i);
    }
    flush();
    steps_.push_back(std::move(steps));
  }
}

std::vector<Token> RegexLexer::Tokenise(std::string_view text) const {
  Run run;
  run.tokens.reserve(text.size() / 6 + 1);
  size_t pos = 0;
  re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece groups[10];
  std::vector<int> candidates;
  // Tries one rule at pos; true when it took the text.
  auto apply = [&](const Rule& rule) {
    int ngroups = static_cast<int>(rule.groups.size());
    if (!rule.re->Match(whole, pos, text.size(), RE2::ANCHOR_START, groups, ngroups + 1)) return false;
    size_t len = groups[0].size();
    if (len == 0 && rule.push == kStay) return false;
    if (ngroups == 0) {
      run.Emit(rule.type, groups[0]);
    } else {
      // Text between the groups keeps the first group's kind.
      size_t at = pos;
      for (int g = 0; g < ngroups; ++g) {
        if (groups[g + 1].data() == nullptr) continue;
        size_t gs = static_cast<size_t>(groups[g + 1].data() - text.data());
        if (gs < at) continue;
        if (gs > at) run.Emit(rule.groups[0], text.substr(at, gs - at));
        run.Emit(rule.groups[static_cast<size_t>(g)], groups[g + 1]);
        at = gs + groups[g + 1].size();
      }
      if (pos + len > at) run.Emit(rule.groups[0], text.substr(at, pos + len - at));
    }
    if (rule.push == kPop) {
      if (run.stack.size() > 1) run.stack.pop_back();
    } else if (rule.push > 0) {
      run.stack.push_back(rule.push);
    }
    pos += len;
    return true;
  };
  while (pos < text.size()) {
    const size_t state = static_cast<size_t>(run.stack.back());
    const auto& rules = def_.states[state];
    bool matched = false;
    for (const auto& step : steps_[state]) {
      if (step.rules.empty()) {
        size_t n = rules[step.callback].callback(run, text, pos);
        if (n == 0) continue;
        pos += n;
        matched = true;
        break;
      }
      if (!step.set) {
        for (size_t r : step.rules) {
          if ((matched = apply(rules[r]))) break;
        }
      } else {
        candidates.clear();
        if (!step.set->Match(re2::StringPiece(text.data() + pos, text.size() - pos), &candidates)) continue;
        std::sort(candidates.begin(), candidates.end());
        for (int k : candidates) {
          if ((matched = apply(rules[step.rules[static_cast<size_t>(k)]]))) break;
        }
      }
      if (matched) break;
    }
    if (!matched) {
      size_t next = text[pos] == '\n' ? pos + 1 : platform::termui::NextGrapheme(text, pos);
      if (next <= pos) next = pos + 1;
      run.Emit(TokenType::kText, text.substr(pos, next - pos));
      if (text[pos] == '\n' && run.stack.size() > 1) run.stack.resize(1);
      pos = next;
    }
    if (!run.heredocs.empty() && pos > 0 && text[pos - 1] == '\n') {
      pos += ConsumeHeredocs(run, text, pos);
    }
  }
  return std::move(run.tokens);
}

size_t CppRawString(Run& run, std::string_view text, size_t pos) {
  static const RE2 intro(R"re((?:u8|u|U|L)?R"([^()\\ \t\n"]{0,16})\()re");
  re2::StringPiece m[2];
  if (!intro.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(),
                   RE2::ANCHOR_START, m, 2)) {
    return 0;
  }
  std::string close = ")" + std::string(m[1]) + "\"";
  size_t body = pos + m[0].size();
  size_t end = text.find(close, body);
  end = end == std::string_view::npos ? text.size() : end + close.size();
  run.Emit(TokenType::kLiteralString, text.substr(pos, end - pos));
  return end - pos;
}

size_t RustRawString(Run& run, std::string_view text, size_t pos) {
  size_t i = pos;
  if (i < text.size() && text[i] == 'b') ++i;
  if (i >= text.size() || text[i] != 'r') return 0;
  ++i;
  size_t hashes = 0;
  while (i < text.size() && text[i] == '#') ++hashes, ++i;
  if (i >= text.size() || text[i] != '"') return 0;
  if (pos > 0 && (std::isalnum(static_cast<unsigned char>(text[pos - 1])) || text[pos - 1] == '_')) {
    return 0;
  }
  std::string close = "\"" + std::string(hashes, '#');
  size_t end = text.find(close, i + 1);
  end = end == std::string_view::npos ? text.size() : end + close.size();
  run.Emit(TokenType::kLiteralString, text.substr(pos, end - pos));
  return end - pos;
}

size_t ShellHeredoc(Run& run, std::string_view text, size_t pos) {
  static const RE2 intro(R"re((<<-?)(\s*)(['"]?)\\?([A-Za-z_][A-Za-z_0-9]*)(['"]?))re");
  re2::StringPiece m[6];
  if (!intro.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(),
                   RE2::ANCHOR_START, m, 6)) {
    return 0;
  }
  run.Emit(TokenType::kOperator, m[1]);
  run.Emit(TokenType::kText, m[2]);
  run.Emit(TokenType::kLiteralStringHeredoc, m[3]);
  run.Emit(TokenType::kNameTag, m[4]);
  run.Emit(TokenType::kLiteralStringHeredoc, m[5]);
  run.heredocs.push_back(Heredoc{std::string(m[4]), m[1] == "<<-"});
  return m[0].size();
}

}  // namespace internal

namespace {

struct Registry {
  std::vector<std::unique_ptr<internal::RegexLexer>> lexers;
  internal::RegexLexer plain{internal::LexerDef{
      "plaintext", {"text", "plain", "txt"}, {"*.txt"}, {"root"}, {{}}}};
};

const Registry& Lexers() {
  static const Registry* r = [] {
    auto* reg = new Registry;
    reg->lexers = internal::BuildLexers();
    return reg;
  }();
  return *r;
}

}  // namespace

const Lexer& PlainText() { return Lexers().plain; }

const Lexer* LexerByName(std::string_view name) {
  std::string n = base::ascii::Lower(name);
  if (n.empty()) return nullptr;
  for (const auto& l : Lexers().lexers) {
    if (base::ascii::Lower(l->Def().name) == n) return l.get();
    for (const auto& a : l->Def().aliases) {
      if (a == n) return l.get();
    }
  }
  for (const auto& a : Lexers().plain.Def().aliases) {
    if (a == n) return &Lexers().plain;
  }
  return nullptr;
}

const Lexer* MatchLexer(std::string_view path) {
  static std::shared_mutex mu;
  static std::map<std::string, const Lexer*, std::less<>> cache;
  {
    std::shared_lock lock(mu);
    if (auto it = cache.find(path); it != cache.end()) return it->second;
  }
  std::string base(path.substr(path.find_last_of('/') == std::string_view::npos
                                   ? 0
                                   : path.find_last_of('/') + 1));
  const Lexer* found = &PlainText();
  for (const auto& l : Lexers().lexers) {
    for (const auto& pat : l->Def().filenames) {
      if (fnmatch(pat.c_str(), base.c_str(), 0) == 0) {
        found = l.get();
        break;
      }
    }
    if (found != &PlainText()) break;
  }
  std::unique_lock lock(mu);
  return cache.emplace(std::string(path), found).first->second;
}

}  // namespace oru::ui::tui::xchroma
