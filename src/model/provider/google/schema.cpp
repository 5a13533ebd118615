#include "model/provider/google/schema.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace oru::model::provider::google {

namespace {

using OJson = nlohmann::ordered_json;

constexpr int kMaxDepth = 16;

// Formats the service accepts, by type.
bool KnownFormat(std::string_view type, std::string_view format) {
  if (type == "string") return format == "enum" || format == "date-time";
  if (type == "number") return format == "float" || format == "double";
  if (type == "integer") return format == "int32" || format == "int64";
  return false;
}

const OJson* Resolve(const OJson& root, const std::string& ref) {
  for (std::string_view prefix : {"#/$defs/", "#/definitions/"}) {
    if (!ref.starts_with(prefix)) continue;
    std::string name = ref.substr(prefix.size());
    const char* folder = prefix == "#/$defs/" ? "$defs" : "definitions";
    auto defs = root.find(folder);
    if (defs == root.end() || !defs->is_object()) return nullptr;
    auto it = defs->find(name);
    return it == defs->end() ? nullptr : &*it;
  }
  return nullptr;
}

std::string EnumText(const OJson& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// The Type enum by its name, as the official clients write it ("object" becomes "OBJECT").
std::string TypeName(std::string_view type) {
  std::string out(type);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

OJson Convert(const OJson& root, const OJson& in, int depth) {
  if (!in.is_object() || depth > kMaxDepth) return OJson{{"type", "STRING"}};
  if (auto ref = in.find("$ref"); ref != in.end() && ref->is_string()) {
    const OJson* target = Resolve(root, ref->get<std::string>());
    OJson out = target != nullptr ? Convert(root, *target, depth + 1) : OJson{{"type", "OBJECT"}};
    if (auto d = in.find("description"); d != in.end() && d->is_string()) out["description"] = *d;
    return out;
  }
  if (auto all = in.find("allOf"); all != in.end() && all->is_array() && all->size() == 1) {
    OJson merged = (*all)[0];
    for (const auto& [k, v] : in.items()) {
      if (k != "allOf") merged[k] = v;
    }
    return Convert(root, merged, depth + 1);
  }
  OJson out = OJson::object();
  std::string type;
  bool nullable = false;
  std::vector<std::string> types;
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  if (auto t = in.find("type"); t != in.end()) {
    if (t->is_string()) {
      types.push_back(lower(t->get<std::string>()));
    } else if (t->is_array()) {
      for (const auto& x : *t) {
        if (x.is_string()) types.push_back(lower(x.get<std::string>()));
      }
    }
  }
  std::erase_if(types,
                [&](const std::string& x) { return x == "null" ? (nullable = true) : false; });
  if (types.size() > 1) {
    OJson any = OJson::array();
    for (const auto& x : types) {
      OJson copy = in;
      copy["type"] = x;
      any.push_back(Convert(root, copy, depth + 1));
    }
    out["anyOf"] = std::move(any);
    if (nullable) out["nullable"] = true;
    return out;
  }
  if (!types.empty()) type = types[0];
  for (const auto& [key, value] : in.items()) {
    if (key == "type") {
      if (!type.empty()) out["type"] = TypeName(type);
    } else if (key == "properties" && value.is_object()) {
      OJson props = OJson::object();
      for (const auto& [name, sub] : value.items()) props[name] = Convert(root, sub, depth + 1);
      if (!props.empty()) out["properties"] = std::move(props);
    } else if (key == "items") {
      const OJson& item = value.is_array() && !value.empty() ? value[0] : value;
      out["items"] = Convert(root, item, depth + 1);
    } else if ((key == "anyOf" || key == "oneOf") && value.is_array()) {
      OJson any = OJson::array();
      for (const auto& sub : value) {
        if (sub.is_object() && sub.value("type", "") == "null" && sub.size() == 1) {
          nullable = true;
          continue;
        }
        any.push_back(Convert(root, sub, depth + 1));
      }
      if (any.size() == 1) {
        for (const auto& [k, v] : any[0].items()) out[k] = v;
      } else if (!any.empty()) {
        out["anyOf"] = std::move(any);
      }
    } else if (key == "enum" && value.is_array()) {
      OJson values = OJson::array();
      for (const auto& v : value) {
        if (!v.is_null()) values.push_back(EnumText(v));
      }
      out["enum"] = std::move(values);
      out["type"] = "STRING";  // the service takes enums of strings only
    } else if (key == "const") {
      out["enum"] = OJson::array({EnumText(value)});
      out["type"] = "STRING";
    } else if (key == "format") {
      if (value.is_string() && KnownFormat(type, value.get<std::string>())) out["format"] = value;
    } else if (key == "required" || key == "propertyOrdering") {
      if (value.is_array()) out[key] = value;
    } else if (key != "nullable" && IsSchemaField(key)) {
      out[key] = value;
    }
  }
  if (auto req = out.find("required"); req != out.end()) {
    OJson kept = OJson::array();
    auto props = out.find("properties");
    for (const auto& name : *req) {
      if (name.is_string() && props != out.end() && props->contains(name.get<std::string>()))
        kept.push_back(name);
    }
    if (kept.empty()) {
      out.erase("required");
    } else {
      *req = std::move(kept);
    }
  }
  // Properties belong to an object, and the service wants that said.
  if (out.contains("properties") && !out.contains("type")) out["type"] = "OBJECT";
  if (nullable) out["nullable"] = true;
  return out;
}

}  // namespace

bool IsSchemaField(std::string_view name) {
  static constexpr std::string_view kFields[] = {
      "type",      "format",    "title",      "description", "nullable",      "enum",
      "maxItems",  "minItems",  "properties", "required",    "minProperties", "maxProperties",
      "minLength", "maxLength", "pattern",    "example",     "anyOf",         "propertyOrdering",
      "default",   "items",     "minimum",    "maximum",
  };
  return std::find(std::begin(kFields), std::end(kFields), name) != std::end(kFields);
}

std::optional<OJson> GeminiSchema(const OJson& schema) {
  if (!schema.is_object()) return std::nullopt;
  OJson out = Convert(schema, schema, 0);
  if (out.value("type", "OBJECT") == "OBJECT" && !out.contains("properties") &&
      !out.contains("anyOf")) {
    return std::nullopt;
  }
  return out;
}

}  // namespace oru::model::provider::google
