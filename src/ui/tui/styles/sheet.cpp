/*
 * Builds the two Markdown sheets and the code token table from a palette, and turns both into
 * text. The sheet builders start from the same uncoloured base and lay palette colours over it as
 * hex strings; only the full one attaches a token table. That table is an array in the order of
 * kChromaKinds, so code that walks it pairs name and style by index. From there it goes two ways:
 * into the JSON of the sheet, or through style entries into the highlighter's notation, from which
 * a theme is built.
 */
#include "ui/tui/styles/sheet.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "ui/tui/styles/internal/sheets.h"
#include "ui/tui/styles/styles.h"

namespace oru::ui::tui::styles {
namespace {

using json = nlohmann::ordered_json;

// Finds the slot of a kind in TokenTable::kinds by linear search, so "Keyword" gives 4. The match
// is exact, case and dots included, and a name outside the list ends the process instead of
// returning a wrong slot.
size_t KindIndex(std::string_view kind) {
  for (size_t i = 0; i < kChromaKinds.size(); ++i) {
    if (kChromaKinds[i] == kind) return i;
  }
  std::abort();  // the tables name only kinds of kChromaKinds
}

// Writes a key only when the value is set, so unset stays distinct from an explicit false or 0: a
// margin of 0 appears as "margin":0, an unset margin not at all.
template <typename T>
void Put(json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

// The ordered JSON type keeps keys in insertion order, so the order of these calls is part of the
// output text. Starting from an object makes a style with nothing set come out as {} and not null.
json ToJson(const StylePrimitive& p) {
  json j = json::object();
  Put(j, "block_prefix", p.block_prefix);
  Put(j, "block_suffix", p.block_suffix);
  Put(j, "prefix", p.prefix);
  Put(j, "suffix", p.suffix);
  Put(j, "color", p.color);
  Put(j, "background_color", p.background_color);
  Put(j, "underline", p.underline);
  Put(j, "bold", p.bold);
  Put(j, "italic", p.italic);
  Put(j, "crossed_out", p.crossed_out);
  Put(j, "format", p.format);
  return j;
}

// The block's own attributes go into the same flat object as those of its primitive, so their key
// names must stay different from the ones written above.
json ToJson(const StyleBlock& b) {
  json j = ToJson(b.p);
  Put(j, "indent", b.indent);
  Put(j, "indent_token", b.indent_token);
  Put(j, "margin", b.margin);
  return j;
}

}  // namespace

// Returns a reference into the table, so an assignment through it changes the stored style.
StylePrimitive& TokenTable::operator[](std::string_view kind) { return kinds[KindIndex(kind)]; }
const StylePrimitive& TokenTable::operator[](std::string_view kind) const {
  return kinds[KindIndex(kind)];
}

// Each field of StyleConfig has to be written here: two sheets that differ only in a field left
// out would give the same text and so the same fingerprint.
std::string SheetJson(const StyleConfig& c) {
  json j = json::object();
  j["document"] = ToJson(c.document);
  j["block_quote"] = ToJson(c.block_quote);
  j["paragraph"] = ToJson(c.paragraph);
  j["list"] = ToJson(c.list.b);
  // This has to follow the line above, which replaces the whole "list" object. The value is a
  // plain int, so it is written even when it is 0.
  j["list"]["level_indent"] = c.list.level_indent;
  j["heading"] = ToJson(c.heading);
  j["h1"] = ToJson(c.h1);
  j["h2"] = ToJson(c.h2);
  j["h3"] = ToJson(c.h3);
  j["h4"] = ToJson(c.h4);
  j["h5"] = ToJson(c.h5);
  j["h6"] = ToJson(c.h6);
  j["text"] = ToJson(c.text);
  j["strikethrough"] = ToJson(c.strikethrough);
  j["emph"] = ToJson(c.emph);
  j["strong"] = ToJson(c.strong);
  j["hr"] = ToJson(c.horizontal_rule);
  j["item"] = ToJson(c.item);
  j["enumeration"] = ToJson(c.enumeration);
  j["task"] = ToJson(c.task.p);
  j["task"]["ticked"] = c.task.ticked;
  j["task"]["unticked"] = c.task.unticked;
  j["link"] = ToJson(c.link);
  j["link_text"] = ToJson(c.link_text);
  j["image"] = ToJson(c.image);
  j["image_text"] = ToJson(c.image_text);
  j["code"] = ToJson(c.code);
  j["code_block"] = ToJson(c.code_block.b);
  Put(j["code_block"], "theme", c.code_block.theme);
  // A sheet without a table gets no "chroma" key, while a table whose kinds set nothing still
  // gives 31 empty objects, so the two cases differ in the text.
  if (c.code_block.chroma) {
    json t = json::object();
    for (size_t i = 0; i < kChromaKinds.size(); ++i) {
      t[std::string(kChromaKinds[i])] = ToJson(c.code_block.chroma->kinds[i]);
    }
    j["code_block"]["chroma"] = std::move(t);
  }
  j["table"] = ToJson(c.table.b);
  Put(j["table"], "center_separator", c.table.center_separator);
  Put(j["table"], "column_separator", c.table.column_separator);
  Put(j["table"], "row_separator", c.table.row_separator);
  j["definition_list"] = ToJson(c.definition_list);
  j["definition_term"] = ToJson(c.definition_term);
  j["definition_description"] = ToJson(c.definition_description);
  j["html_block"] = ToJson(c.html_block);
  j["html_span"] = ToJson(c.html_span);
  // The dump is compact, without white space, and throws if a string is not valid UTF-8, so
  // markers such as the box-drawing separators must be stored as UTF-8.
  return j.dump();
}

namespace {

// What both sheets share: prefixes, suffixes, formats, markers, indentation, separators.
StyleConfig Shared() {
  StyleConfig c;
  c.document.margin = 0;
  c.block_quote.indent = 1;
  c.block_quote.indent_token = "│ ";
  c.list.level_indent = 2;
  c.heading.p.block_suffix = "\n";
  // The first level is padded with a space on both sides where levels two to six show their hash
  // marks.
  c.h1.p.prefix = " ";
  c.h1.p.suffix = " ";
  c.h2.p.prefix = "## ";
  c.h3.p.prefix = "### ";
  c.h4.p.prefix = "#### ";
  c.h5.p.prefix = "##### ";
  c.h6.p.prefix = "###### ";
  c.horizontal_rule.format = "\n--------\n";
  c.item.block_prefix = "• ";
  c.enumeration.block_prefix = ". ";
  c.task.ticked = "[✓] ";
  c.task.unticked = "[ ] ";
  c.image_text.format = "Image: {{.text}} →";
  c.code_block.b.margin = 0;
  c.table.center_separator = "┼";
  c.table.column_separator = "│";
  c.table.row_separator = "─";
  c.definition_description.block_prefix = "\n ";
  return c;
}

}  // namespace

// Only h1 and h6 get colours apart from the common heading style; h2 to h5 keep just the prefixes
// of the base.
StyleConfig markdownConfig(const Palette& p) {
  StyleConfig c = Shared();
  c.block_quote.p.color = Hex(p.Muted);
  c.heading.p.color = Hex(p.Accent);
  c.heading.p.bold = true;
  c.h1.p.color = Hex(p.Text);
  c.h1.p.background_color = Hex(p.SelectedBg);
  c.h1.p.bold = true;
  c.h6.p.color = Hex(p.Muted);
  c.strikethrough.color = Hex(p.Dim);
  c.strikethrough.crossed_out = true;
  c.emph.italic = true;
  c.strong.bold = true;
  c.horizontal_rule.color = Hex(p.Dim);
  c.link.color = Hex(p.Border);
  c.link.underline = true;
  c.link_text.color = Hex(p.Accent);
  c.link_text.bold = true;
  c.image.color = Hex(p.Warning);
  c.image.underline = true;
  c.image_text.color = Hex(p.Muted);
  // The padding widens the background set below beyond the code text; the quiet sheet sets
  // neither.
  c.code.prefix = " ";
  c.code.suffix = " ";
  c.code.color = Hex(p.Accent);
  c.code.background_color = Hex(p.ToolPendingBg);
  c.code_block.b.p.color = Hex(p.Text);
  c.code_block.b.p.background_color = Hex(p.ToolPendingBg);
  // This table is what makes ThemeFromSheet return a theme for this sheet; the quiet sheet leaves
  // it unset and gets null.
  c.code_block.chroma = chromaConfig(p);
  c.table.b.p.color = Hex(p.Text);
  return c;
}

// Nearly everything takes the one Thinking colour; the exceptions are the rule in Dim and inline
// code in Muted. No backgrounds are set, so elements differ by emphasis and markers.
StyleConfig quietMarkdownConfig(const Palette& p) {
  StyleConfig c = Shared();
  std::string thinking = Hex(p.Thinking);
  c.block_quote.p.color = thinking;
  c.heading.p.color = thinking;
  c.heading.p.bold = true;
  c.strikethrough.color = thinking;
  c.strikethrough.crossed_out = true;
  c.emph.italic = true;
  c.strong.bold = true;
  c.horizontal_rule.color = Hex(p.Dim);
  c.link.color = thinking;
  c.link.underline = true;
  c.link_text.color = thinking;
  c.link_text.bold = true;
  c.image.color = thinking;
  c.image.underline = true;
  c.image_text.color = thinking;
  c.code.color = Hex(p.Muted);
  c.code_block.b.p.color = thinking;
  c.table.b.p.color = thinking;
  return c;
}

TokenTable chromaConfig(const Palette& p) {
  TokenTable t;
  // Returns the stored style so that a call can go on to set a further attribute. With nullopt the
  // colour stays unset: "Generic.Emph" ends up with italic alone. A misspelt kind aborts in
  // KindIndex.
  auto set = [&](std::string_view kind, std::optional<Rgb> colour) -> StylePrimitive& {
    auto& s = t[kind];
    if (colour) s.color = Hex(*colour);
    return s;
  };
  set("Text", p.Text);
  set("Error", p.Error).background_color = Hex(p.ToolErrorBg);
  set("Comment", p.Muted);
  set("Comment.Preproc", p.Warning);
  set("Keyword", p.Accent);
  set("Keyword.Reserved", p.Border);
  set("Keyword.Namespace", p.Border);
  set("Keyword.Type", p.Success);
  set("Operator", p.Muted);
  set("Punctuation", p.Dim);
  set("Name", p.Text);
  set("Name.Builtin", p.Accent);
  set("Name.Tag", p.Error);
  set("Name.Attribute", p.Warning);
  set("Name.Class", p.Success).bold = true;
  set("Name.Constant", p.Success);
  set("Name.Decorator", p.Warning);
  set("Name.Exception", p.Error);
  set("Name.Function", p.Border);
  set("Name.Other", p.Text);
  set("Literal", p.Text);
  set("Literal.Number", p.Success);
  set("Literal.Date", p.Success);
  set("Literal.String", p.Warning);
  set("Literal.String.Escape", p.Accent);
  set("Generic.Deleted", p.Error);
  set("Generic.Emph", std::nullopt).italic = true;
  set("Generic.Inserted", p.Success);
  set("Generic.Strong", std::nullopt).bold = true;
  set("Generic.Subheading", p.Muted);
  set("Background", std::nullopt).background_color = Hex(p.ToolPendingBg);
  return t;
}

// Reads the hex strings back into colours. Only the two colours, bold, italic and underline are
// carried over; prefixes, formats and crossed_out are dropped.
xchroma::StyleEntry styleEntry(const StylePrimitive& token) {
  xchroma::StyleEntry e;
  if (token.color) e.colour = xchroma::ParseColour(*token.color);
  if (token.background_color) e.background = xchroma::ParseColour(*token.background_color);
  // Keeps three states, because an explicit false must come out as "nobold", whereas an unset
  // value adds nothing to the notation.
  auto tri = [](const std::optional<bool>& b) {
    return !b ? xchroma::Tri::kUnset : *b ? xchroma::Tri::kYes : xchroma::Tri::kNo;
  };
  e.bold = tri(token.bold);
  e.italic = tri(token.italic);
  e.underline = tri(token.underline);
  return e;
}

std::string ChromaStyle(const xchroma::StyleEntry& e) { return xchroma::FormatStyleEntry(e); }

std::optional<std::map<std::string, std::string>> chromaEntries(const std::optional<TokenTable>& t) {
  if (!t) return std::nullopt;
  std::map<std::string, std::string> out;
  // A kind that sets nothing still gets a key, so the map has 31 entries. They are sorted by name
  // and no longer in the order of kChromaKinds.
  for (size_t i = 0; i < kChromaKinds.size(); ++i) {
    out[std::string(kChromaKinds[i])] = ChromaStyle(styleEntry(t->kinds[i]));
  }
  return out;
}

}  // namespace oru::ui::tui::styles
