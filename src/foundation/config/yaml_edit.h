// A YAML document tree that writes back what it read: untouched parts keep their exact bytes
// (comments, blank lines, quoting, key order), changed and new nodes are rendered in block style
// at the indentation of their neighbours. Covers what configuration files use: block mappings
// and sequences, plain, quoted and block scalars, flow collections, anchors, aliases and tags.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace oru::foundation::config {

enum class YamlKind { kDocument, kSequence, kMapping, kScalar, kAlias };
enum class YamlStyle { kDefault, kDoubleQuoted, kSingleQuoted, kLiteral, kFolded, kFlow };

inline constexpr std::string_view kYamlStrTag = "!!str";
inline constexpr std::string_view kYamlBoolTag = "!!bool";
inline constexpr std::string_view kYamlIntTag = "!!int";
inline constexpr std::string_view kYamlFloatTag = "!!float";
inline constexpr std::string_view kYamlNullTag = "!!null";
inline constexpr std::string_view kYamlSeqTag = "!!seq";
inline constexpr std::string_view kYamlMapTag = "!!map";

// Where a parsed node came from; nodes built by hand have none.
struct YamlOrigin;

struct YamlNode {
  YamlKind kind = YamlKind::kScalar;
  std::string tag;    // resolved ("!!str", "!!int", ...) or as written
  std::string value;  // scalar text; an alias's anchor name
  YamlStyle style = YamlStyle::kDefault;
  std::string anchor;
  // A document has one child, the root; a mapping's children alternate key and value.
  std::vector<std::shared_ptr<YamlNode>> children;
  std::shared_ptr<const YamlOrigin> origin;
};
using YamlNodePtr = std::shared_ptr<YamlNode>;

YamlNodePtr NewYamlScalar(std::string_view tag, std::string value);
YamlNodePtr NewYamlMapping();
YamlNodePtr NewYamlSequence();
YamlNodePtr NewYamlDocument(YamlNodePtr root);

// Parses the first document of text. Text without any node gives a document without child.
// Errors begin with "yaml: " and name the line.
base::Result<YamlNodePtr> ParseYamlDocument(std::string_view text);
// The document's text: parts that still equal what was parsed are copied from the source,
// the rest is rendered (block style; empty collections as {} and []).
base::Result<std::string> SerializeYamlDocument(const YamlNode& document);

// The value under the first key with this exact text, or null.
YamlNodePtr YamlMappingValue(const YamlNode& mapping, std::string_view key);
// Puts value in slot; the old value's anchor (aliases elsewhere name it) and a tag of its own
// pass to the new one.
void YamlReplaceValue(YamlNodePtr& slot, YamlNodePtr value);
// Replaces the value node of the first matching key (the key node and its comments stay, and
// properties pass on as in YamlReplaceValue), or appends a "!!str" key with the value at the end.
void YamlMappingSet(YamlNode& mapping, std::string_view key, YamlNodePtr value);
// Removes the first pair with this key; false when there is none.
bool YamlMappingDelete(YamlNode& mapping, std::string_view key);

// A tree of new nodes for a JSON value: objects in member order, integers "!!int", other
// numbers "!!float" in their shortest form.
YamlNodePtr YamlFromJson(const base::OrderedJson& value);

}  // namespace oru::foundation::config
