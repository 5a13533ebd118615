// Token kinds of the syntax colouring, named and nested as Pygments names them: a kind without
// a style of its own takes its parent's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oru::ui::tui::xchroma {

// The single source of the token kinds: a user passes a macro X that receives each row's
// identifier, dotted name and parent identifier. A parent must stand above its children, because
// Theme::Build resolves all kinds in one pass from the top and would otherwise read a parent slot
// that is still empty. Background comes first and names itself as parent, which ends each chain:
// NameBuiltinPseudo goes to NameBuiltin, then Name, then Background. The dotted names are what
// TypeByName matches, so they must stay distinct; with a duplicate, only the upper row would be
// found.
#define ORU_XCHROMA_TOKENS(X)                                     \
  X(Background, "Background", Background)                         \
  X(Text, "Text", Background)                                     \
  X(Whitespace, "Text.Whitespace", Text)                          \
  X(Error, "Error", Background)                                   \
  X(Other, "Other", Background)                                    \
  X(Keyword, "Keyword", Background)                               \
  X(KeywordConstant, "Keyword.Constant", Keyword)                 \
  X(KeywordDeclaration, "Keyword.Declaration", Keyword)           \
  X(KeywordNamespace, "Keyword.Namespace", Keyword)               \
  X(KeywordPseudo, "Keyword.Pseudo", Keyword)                     \
  X(KeywordReserved, "Keyword.Reserved", Keyword)                 \
  X(KeywordType, "Keyword.Type", Keyword)                         \
  X(Name, "Name", Background)                                     \
  X(NameAttribute, "Name.Attribute", Name)                        \
  X(NameBuiltin, "Name.Builtin", Name)                            \
  X(NameBuiltinPseudo, "Name.Builtin.Pseudo", NameBuiltin)        \
  X(NameClass, "Name.Class", Name)                                \
  X(NameConstant, "Name.Constant", Name)                          \
  X(NameDecorator, "Name.Decorator", Name)                        \
  X(NameEntity, "Name.Entity", Name)                              \
  X(NameException, "Name.Exception", Name)                        \
  X(NameFunction, "Name.Function", Name)                          \
  X(NameLabel, "Name.Label", Name)                                \
  X(NameNamespace, "Name.Namespace", Name)                        \
  X(NameOther, "Name.Other", Name)                                \
  X(NameProperty, "Name.Property", Name)                          \
  X(NameTag, "Name.Tag", Name)                                    \
  X(NameVariable, "Name.Variable", Name)                          \
  X(Literal, "Literal", Background)                               \
  X(LiteralDate, "Literal.Date", Literal)                         \
  X(LiteralString, "Literal.String", Literal)                     \
  X(LiteralStringBacktick, "Literal.String.Backtick", LiteralString) \
  X(LiteralStringChar, "Literal.String.Char", LiteralString)      \
  X(LiteralStringDoc, "Literal.String.Doc", LiteralString)        \
  X(LiteralStringDouble, "Literal.String.Double", LiteralString)  \
  X(LiteralStringEscape, "Literal.String.Escape", LiteralString)  \
  X(LiteralStringHeredoc, "Literal.String.Heredoc", LiteralString) \
  X(LiteralStringInterpol, "Literal.String.Interpol", LiteralString) \
  X(LiteralStringOther, "Literal.String.Other", LiteralString)    \
  X(LiteralStringRegex, "Literal.String.Regex", LiteralString)    \
  X(LiteralStringSingle, "Literal.String.Single", LiteralString)  \
  X(LiteralStringSymbol, "Literal.String.Symbol", LiteralString)  \
  X(LiteralNumber, "Literal.Number", Literal)                     \
  X(LiteralNumberBin, "Literal.Number.Bin", LiteralNumber)        \
  X(LiteralNumberFloat, "Literal.Number.Float", LiteralNumber)    \
  X(LiteralNumberHex, "Literal.Number.Hex", LiteralNumber)        \
  X(LiteralNumberInteger, "Literal.Number.Integer", LiteralNumber) \
  X(LiteralNumberOct, "Literal.Number.Oct", LiteralNumber)        \
  X(Operator, "Operator", Background)                             \
  X(OperatorWord, "Operator.Word", Operator)                      \
  X(Punctuation, "Punctuation", Background)                       \
  X(Comment, "Comment", Background)                               \
  X(CommentHashbang, "Comment.Hashbang", Comment)                 \
  X(CommentMultiline, "Comment.Multiline", Comment)               \
  X(CommentPreproc, "Comment.Preproc", Comment)                   \
  X(CommentPreprocFile, "Comment.PreprocFile", CommentPreproc)    \
  X(CommentSingle, "Comment.Single", Comment)                     \
  X(CommentSpecial, "Comment.Special", Comment)                   \
  X(Generic, "Generic", Background)                               \
  X(GenericDeleted, "Generic.Deleted", Generic)                   \
  X(GenericEmph, "Generic.Emph", Generic)                         \
  X(GenericError, "Generic.Error", Generic)                       \
  X(GenericHeading, "Generic.Heading", Generic)                   \
  X(GenericInserted, "Generic.Inserted", Generic)                 \
  X(GenericOutput, "Generic.Output", Generic)                     \
  X(GenericPrompt, "Generic.Prompt", Generic)                     \
  X(GenericStrong, "Generic.Strong", Generic)                     \
  X(GenericSubheading, "Generic.Subheading", Generic)             \
  X(GenericTraceback, "Generic.Traceback", Generic)

// The values follow the row order from 0: kBackground is 0, kText 1, kWhitespace 2. They serve as
// indexes into the info table and the theme arrays, so a row inserted in the middle renumbers the
// kinds below it, and code using these numbers has to be compiled against the same list.
enum class TokenType : uint8_t {
#define ORU_X(id, name, parent) k##id,
  ORU_XCHROMA_TOKENS(ORU_X)
#undef ORU_X
};
// Derived from the last row, whose value is 68, which gives 69 kinds. A row added below
// GenericTraceback has to be named here instead, or the arrays sized by this constant would be too
// short for it.
inline constexpr size_t kTokenTypes = static_cast<size_t>(TokenType::kGenericTraceback) + 1;

// "Literal.String.Escape".
std::string_view TypeName(TokenType t);
// Reverse of TypeName. The whole dotted name must match, including case: "Literal.String" is
// found, while "literal.string" and "String" give nullopt. It scans the table row by row, so the
// cost grows with the number of kinds.
std::optional<TokenType> TypeByName(std::string_view name);
// The kind a kind inherits from; Background is its own parent.
TokenType Parent(TokenType t);

// A lexer's tokens view the text it was given: they live no longer than that text.
struct Token {
  TokenType type = TokenType::kText;
  std::string_view text;
  // Compares the kind and the characters viewed, not where they lie, so tokens from two separate
  // runs over equal text compare equal.
  bool operator==(const Token&) const = default;
};

}  // namespace oru::ui::tui::xchroma
