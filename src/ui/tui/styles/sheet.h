// The Markdown style sheet: per Markdown element the colours, emphasis, prefixes and indentation
// the terminal Markdown renderer draws it with, and a token table for fenced code.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/termui/msg.h"
#include "ui/tui/xchroma/theme.h"

namespace oru::ui::tui::styles {

struct StylePrimitive {
  std::optional<std::string> block_prefix, block_suffix, prefix, suffix;
  std::optional<std::string> color, background_color;
  std::optional<bool> underline, bold, italic, crossed_out;
  std::optional<std::string> format;
  bool operator==(const StylePrimitive&) const = default;
};

struct StyleBlock {
  StylePrimitive p;
  std::optional<int> indent;
  std::optional<std::string> indent_token;
  std::optional<int> margin;
  bool operator==(const StyleBlock&) const = default;
};

struct StyleList {
  StyleBlock b;
  int level_indent = 0;
  bool operator==(const StyleList&) const = default;
};

struct StyleTask {
  StylePrimitive p;
  std::string ticked, unticked;
  bool operator==(const StyleTask&) const = default;
};

struct StyleTable {
  StyleBlock b;
  std::optional<std::string> center_separator, column_separator, row_separator;
  bool operator==(const StyleTable&) const = default;
};

// The 31 token kinds that the full sheet colours, in the highlighter's dotted names.
inline constexpr std::array<std::string_view, 31> kChromaKinds = {
    "Text",           "Error",         "Comment",          "Comment.Preproc",
    "Keyword",        "Keyword.Reserved", "Keyword.Namespace", "Keyword.Type",
    "Operator",       "Punctuation",   "Name",             "Name.Builtin",
    "Name.Tag",       "Name.Attribute", "Name.Class",      "Name.Constant",
    "Name.Decorator", "Name.Exception", "Name.Function",   "Name.Other",
    "Literal",        "Literal.Number", "Literal.Date",    "Literal.String",
    "Literal.String.Escape", "Generic.Deleted", "Generic.Emph", "Generic.Inserted",
    "Generic.Strong", "Generic.Subheading", "Background"};

// One token style per kind of kChromaKinds, same order.
struct TokenTable {
  std::array<StylePrimitive, kChromaKinds.size()> kinds;
  StylePrimitive& operator[](std::string_view kind);
  const StylePrimitive& operator[](std::string_view kind) const;
  bool operator==(const TokenTable&) const = default;
};

struct StyleCodeBlock {
  StyleBlock b;
  std::optional<std::string> theme;
  std::optional<TokenTable> chroma;
  bool operator==(const StyleCodeBlock&) const = default;
};

struct StyleConfig {
  StyleBlock document, block_quote, paragraph;
  StyleList list;
  StyleBlock heading, h1, h2, h3, h4, h5, h6;
  StylePrimitive text, strikethrough, emph, strong, horizontal_rule, item, enumeration;
  StyleTask task;
  StylePrimitive link, link_text, image, image_text, code;
  StyleCodeBlock code_block;
  StyleTable table;
  StyleBlock definition_list;
  StylePrimitive definition_term, definition_description;
  StyleBlock html_block, html_span;
  bool operator==(const StyleConfig&) const = default;
};

// The sheet as JSON text (keys in snake_case, unset attributes left out): what the renderer
// pool fingerprints.
std::string SheetJson(const StyleConfig& c);

}  // namespace oru::ui::tui::styles
