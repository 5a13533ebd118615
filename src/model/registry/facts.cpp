#include "model/registry/facts.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/ascii.h"
#include "base/gofmt.h"

namespace oru::model::registry {

namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

const char* TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    default: return "value";
  }
}

// Walks a parsed document into the records. Every step returns false after recording the
// first error.
class Decoder {
 public:
  explicit Decoder(bool strict) : strict_(strict) {}

  std::optional<base::Error> err;

  bool Fail(std::string message) {
    if (!err) err = base::Error::New(std::move(message));
    return false;
  }
  bool Mismatch(const Json& v, std::string_view where, std::string_view type) {
    std::string what = TypeName(v);
    if (v.is_number()) what += " " + v.dump();
    return Fail(
        fmt::format("json: cannot unmarshal {} into field {} of type {}", what, where, type));
  }
  // A member the records do not define: skipped, or an error when strict.
  bool Unknown(const std::string& key) {
    if (!strict_) return true;
    return Fail(fmt::format("json: unknown field {}", base::Quote(key)));
  }
  bool IsObject(const Json& v, std::string_view where, std::string_view type) {
    if (v.is_object()) return true;
    return Mismatch(v, where, type);
  }

  bool Str(const Json& v, std::string& out, std::string_view where) {
    if (v.is_null()) return true;
    if (!v.is_string()) return Mismatch(v, where, "string");
    out = v.get_ref<const std::string&>();
    return true;
  }
  bool Bool(const Json& v, bool& out, std::string_view where) {
    if (v.is_null()) return true;
    if (!v.is_boolean()) return Mismatch(v, where, "bool");
    out = v.get<bool>();
    return true;
  }
  bool OptBool(const Json& v, std::optional<bool>& out, std::string_view where) {
    if (v.is_null()) return true;
    bool b = false;
    if (!Bool(v, b, where)) return false;
    out = b;
    return true;
  }
  bool Int(const Json& v, int64_t& out, std::string_view where) {
    if (v.is_null()) return true;
    if (v.is_number_unsigned()) {
      const uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Mismatch(v, where, "int64");
      }
      out = static_cast<int64_t>(u);
      return true;
    }
    if (v.is_number_integer()) {
      out = v.get<int64_t>();
      return true;
    }
    return Mismatch(v, where, "int64");
  }
  bool OptInt(const Json& v, std::optional<int64_t>& out, std::string_view where) {
    if (v.is_null()) return true;
    int64_t i = 0;
    if (!Int(v, i, where)) return false;
    out = i;
    return true;
  }
  bool Float(const Json& v, double& out, std::string_view where) {
    if (v.is_null()) return true;
    if (!v.is_number()) return Mismatch(v, where, "float64");
    out = v.get<double>();
    return true;
  }
  bool StrList(const Json& v, std::optional<std::vector<std::string>>& out,
               std::string_view where) {
    if (v.is_null()) return true;
    if (!v.is_array()) return Mismatch(v, where, "[]string");
    std::vector<std::string> list;
    list.reserve(v.size());
    for (const auto& item : v) {
      std::string s;
      if (!Str(item, s, where)) return false;
      list.push_back(std::move(s));
    }
    out = std::move(list);
    return true;
  }
  // Any members, each kept as its JSON text.
  bool Object(const Json& v, std::optional<JsonObject>& out, std::string_view where) {
    if (v.is_null()) return true;
    if (!IsObject(v, where, "map[string]any")) return false;
    JsonObject obj;
    for (const auto& [k, val] : v.items()) obj[k] = base::RawJson::FromJson(val);
    out = std::move(obj);
    return true;
  }
  bool StrMap(const Json& v, std::optional<std::map<std::string, std::string>>& out,
              std::string_view where) {
    if (v.is_null()) return true;
    if (!IsObject(v, where, "map[string]string")) return false;
    std::map<std::string, std::string> m;
    for (const auto& [k, val] : v.items()) {
      std::string s;
      if (!Str(val, s, where)) return false;
      m[k] = std::move(s);
    }
    out = std::move(m);
    return true;
  }

  bool ReasoningOptionRec(const Json& v, ReasoningOption& o) {
    if (v.is_null()) return true;
    if (!IsObject(v, "Model.reasoning_options", "ReasoningOption")) return false;
    for (const auto& [k, val] : v.items()) {
      bool ok = true;
      if (k == "type") {
        ok = Str(val, o.type, "ReasoningOption.type");
      } else if (k == "values") {
        ok = StrList(val, o.values, "ReasoningOption.values");
      } else if (k == "min") {
        ok = OptInt(val, o.min, "ReasoningOption.min");
      } else if (k == "max") {
        ok = OptInt(val, o.max, "ReasoningOption.max");
      } else {
        ok = Unknown(k);
      }
      if (!ok) return false;
    }
    return true;
  }

  bool ModalitiesRec(const Json& v, Modalities& m) {
    if (v.is_null()) return true;
    if (!IsObject(v, "Model.modalities", "Modalities")) return false;
    for (const auto& [k, val] : v.items()) {
      bool ok = true;
      if (k == "input") {
        ok = StrList(val, m.input, "Modalities.input");
      } else if (k == "output") {
        ok = StrList(val, m.output, "Modalities.output");
      } else {
        ok = Unknown(k);
      }
      if (!ok) return false;
    }
    return true;
  }

  bool LimitRec(const Json& v, Limit& l) {
    if (v.is_null()) return true;
    if (!IsObject(v, "Model.limit", "Limit")) return false;
    for (const auto& [k, val] : v.items()) {
      bool ok = true;
      if (k == "context") {
        ok = Int(val, l.context, "Limit.context");
      } else if (k == "output") {
        ok = Int(val, l.output, "Limit.output");
      } else if (k == "input") {
        ok = Int(val, l.input, "Limit.input");
      } else {
        ok = Unknown(k);
      }
      if (!ok) return false;
    }
    return true;
  }

  bool TierRefRec(const Json& v, TierRef& t) {
    if (v.is_null()) return true;
    if (!IsObject(v, "CostTier.tier", "TierRef")) return false;
    for (const auto& [k, val] : v.items()) {
      bool ok = true;
      if (k == "type") {
        ok = Str(val, t.type, "TierRef.type");
      } else if (k == "size") {
        ok = Int(val, t.size, "TierRef.size");
      } else {
        ok = Unknown(k);
      }
      if (!ok) return false;
    }
    return true;
  }

  bool CostTierRec(const Json& v, CostTier& t) {
    if (v.is_null()) return true;
    if (!IsObject(v, "Cost.tiers", "CostTier")) return false;
    for (const auto& [k, val] : v.items()) {
      bool ok = true;
      if (k == "input") {
        ok = Float(val, t.input, "CostTier.input");
      } else if (k == "output") {
        ok = Float(val, t.output, "CostTier.output");
      } else if (k == "cache_read") {
        ok = Float(val, t.cache_read, "CostTier.cache_read");
      } else if (k == "cache_write") {
        ok = Float(val, t.cache_write, "CostTier.cache_write");
      } else if (k == "input_audio") {
        ok = Float(val, t.input_audio, "CostTier.input_audio");
      } else if (k == "reasoning") {
        ok = Float(val, t.reasoning, "CostTier.reasoning");
      } else if (k == "tier") {
        ok = TierRefRec(val, t.tier);
      } else {
        ok = Unknown(k);
      }
      if (!ok) return false;
    }
    return true;
  }

  bool CostRec(const Json& v, std::optional<Cost>& out, std::string_view where) {
    if (v.is_null()) return true;
    if (!IsObject(v, where, "Cost")) return false;
    Cost c;
    for (const auto& [k, val] : v.items()) {
      bool ok = true;
      if (k == "input") {
        ok = Float(val, c.input, "Cost.input");
      } else if (k == "output") {
        ok = Float(val, c.output, "Cost.output");
      } else if (k == "cache_read") {
        ok = Float(val, c.cache_read, "Cost.cache_read");
      } else if (k == "cache_write") {
        ok = Float(val, c.cache_write, "Cost.cache_write");
      } else if (k == "input_audio") {
        ok = Float(val, c.input_audio, "Cost.input_audio");
      } else if (k == "output_audio") {
        ok = Float(val, c.output_audio, "Cost.output_audio");
      } else if (k == "reasoning") {
        ok = Float(val, c.reasoning, "Cost.reasoning");
      } else if (k == "tiers") {
        if (val.is_null()) continue;
        if (!val.is_array()) return Mismatch(val, "Cost.tiers", "[]CostTier");
        std::vector<CostTier> tiers(val.size());
        for (size_t i = 0; i < val.size() && ok; ++i) ok = CostTierRec(val[i], tiers[i]);
        c.tiers = std::move(tiers);
      } else if (k == "context_over_200k") {
        std::optional<Cost> nested;
        ok = CostRec(val, nested, "Cost.context_over_200k");
        if (nested) c.context_over_200k = std::make_shared<const Cost>(std::move(*nested));
      } else {
        ok = Unknown(k);
      }
      if (!ok) return false;
    }
    out = std::move(c);
    return true;
  }

  bool InterleavedRec(const Json& v, std::optional<Interleaved>& out) {
    if (v.is_null()) return true;
    Interleaved il;
    if (v.is_boolean()) {
      il.enabled = v.get<bool>();
    } else if (v.is_object()) {
      // The object form skips extra members even in a strict read.
      if (auto it = v.find("field"); it != v.end() && !it->is_null()) {
        if (!it->is_string()) {
          return Fail(
              fmt::format("interleaved: json: cannot unmarshal {} into field "
                          "Interleaved.field of type string",
                          TypeName(*it)));
        }
        il.field = it->get<std::string>();
      }
      il.enabled = true;
    } else {
      return Fail(
          fmt::format("interleaved: json: cannot unmarshal {} into Interleaved", TypeName(v)));
    }
    out = std::move(il);
    return true;
  }

  bool ModelProviderRec(const Json& v, std::optional<ModelProvider>& out) {
    if (v.is_null()) return true;
    if (!IsObject(v, "Model.provider", "ModelProvider")) return false;
    ModelProvider p;
    for (const auto& [k, val] : v.items()) {
      bool ok = true;
      if (k == "npm") {
        ok = Str(val, p.npm, "ModelProvider.npm");
      } else if (k == "api") {
        ok = Str(val, p.api, "ModelProvider.api");
      } else if (k == "shape") {
        ok = Str(val, p.shape, "ModelProvider.shape");
      } else if (k == "body") {
        ok = Object(val, p.body, "ModelProvider.body");
      } else {
        ok = Unknown(k);
      }
      if (!ok) return false;
    }
    out = std::move(p);
    return true;
  }

  bool RequestProviderRec(const Json& v, std::optional<RequestProvider>& out) {
    if (v.is_null()) return true;
    if (!IsObject(v, "ExperimentalMode.provider", "RequestProvider")) return false;
    RequestProvider p;
    for (const auto& [k, val] : v.items()) {
      bool ok = true;
      if (k == "body") {
        ok = Object(val, p.body, "RequestProvider.body");
      } else if (k == "headers") {
        ok = StrMap(val, p.headers, "RequestProvider.headers");
      } else {
        ok = Unknown(k);
      }
      if (!ok) return false;
    }
    out = std::move(p);
    return true;
  }

  bool ExperimentalRec(const Json& v, std::optional<Experimental>& out) {
    if (v.is_null()) return true;
    if (!IsObject(v, "Model.experimental", "Experimental")) return false;
    Experimental e;
    for (const auto& [k, val] : v.items()) {
      if (k != "modes") {
        if (!Unknown(k)) return false;
        continue;
      }
      if (val.is_null()) continue;
      if (!IsObject(val, "Experimental.modes", "map[string]ExperimentalMode")) return false;
      std::map<std::string, ExperimentalMode> modes;
      for (const auto& [name, mode_val] : val.items()) {
        ExperimentalMode mode;
        if (!mode_val.is_null()) {
          if (!IsObject(mode_val, "Experimental.modes", "ExperimentalMode")) return false;
          for (const auto& [mk, mv] : mode_val.items()) {
            bool ok = true;
            if (mk == "cost") {
              ok = CostRec(mv, mode.cost, "ExperimentalMode.cost");
            } else if (mk == "provider") {
              ok = RequestProviderRec(mv, mode.provider);
            } else {
              ok = Unknown(mk);
            }
            if (!ok) return false;
          }
        }
        modes[name] = std::move(mode);
      }
      e.modes = std::move(modes);
    }
    out = std::move(e);
    return true;
  }

  bool ModelRec(const Json& v, Model& m) {
    if (v.is_null()) return true;
    if (!IsObject(v, "Provider.models", "Model")) return false;
    for (const auto& [k, val] : v.items()) {
      bool ok = true;
      if (k == "id") {
        ok = Str(val, m.id, "Model.id");
      } else if (k == "type") {
        ok = Str(val, m.type, "Model.type");
      } else if (k == "name") {
        ok = Str(val, m.name, "Model.name");
      } else if (k == "description") {
        ok = Str(val, m.description, "Model.description");
      } else if (k == "family") {
        ok = Str(val, m.family, "Model.family");
      } else if (k == "attachment") {
        ok = Bool(val, m.attachment, "Model.attachment");
      } else if (k == "reasoning") {
        ok = Bool(val, m.reasoning, "Model.reasoning");
      } else if (k == "reasoning_options") {
        if (val.is_null()) continue;
        if (!val.is_array()) return Mismatch(val, "Model.reasoning_options", "[]ReasoningOption");
        std::vector<ReasoningOption> options(val.size());
        for (size_t i = 0; i < val.size() && ok; ++i) ok = ReasoningOptionRec(val[i], options[i]);
        m.reasoning_options = std::move(options);
      } else if (k == "tool_call") {
        ok = Bool(val, m.tool_call, "Model.tool_call");
      } else if (k == "structured_output") {
        ok = OptBool(val, m.structured_output, "Model.structured_output");
      } else if (k == "temperature") {
        ok = OptBool(val, m.temperature, "Model.temperature");
      } else if (k == "knowledge") {
        ok = Str(val, m.knowledge, "Model.knowledge");
      } else if (k == "release_date") {
        ok = Str(val, m.release_date, "Model.release_date");
      } else if (k == "last_updated") {
        ok = Str(val, m.last_updated, "Model.last_updated");
      } else if (k == "modalities") {
        ok = ModalitiesRec(val, m.modalities);
      } else if (k == "open_weights") {
        ok = Bool(val, m.open_weights, "Model.open_weights");
      } else if (k == "limit") {
        ok = LimitRec(val, m.limit);
      } else if (k == "cost") {
        ok = CostRec(val, m.cost, "Model.cost");
      } else if (k == "status") {
        ok = Str(val, m.status, "Model.status");
      } else if (k == "interleaved") {
        ok = InterleavedRec(val, m.interleaved);
      } else if (k == "provider") {
        ok = ModelProviderRec(val, m.provider);
      } else if (k == "experimental") {
        ok = ExperimentalRec(val, m.experimental);
      } else if (k == "canonical_model_id") {
        ok = Str(val, m.canonical_model_id, "Model.canonical_model_id");
      } else {
        ok = Unknown(k);
      }
      if (!ok) return false;
    }
    return true;
  }

  bool ProviderRec(const Json& v, Provider& p) {
    if (v.is_null()) return true;
    if (!IsObject(v, "Registry", "Provider")) return false;
    for (const auto& [k, val] : v.items()) {
      bool ok = true;
      if (k == "id") {
        ok = Str(val, p.id, "Provider.id");
      } else if (k == "name") {
        ok = Str(val, p.name, "Provider.name");
      } else if (k == "api") {
        ok = Str(val, p.api, "Provider.api");
      } else if (k == "doc") {
        ok = Str(val, p.doc, "Provider.doc");
      } else if (k == "env") {
        ok = StrList(val, p.env, "Provider.env");
      } else if (k == "npm") {
        ok = Str(val, p.npm, "Provider.npm");
      } else if (k == "models") {
        if (val.is_null()) continue;
        if (!IsObject(val, "Provider.models", "map[string]Model")) return false;
        auto models = std::make_shared<ModelMap>();
        for (const auto& [key, mv] : val.items()) {
          Model m;
          if (!ModelRec(mv, m)) return false;
          models->emplace(key, std::move(m));
        }
        p.models = std::move(models);
      } else {
        ok = Unknown(k);
      }
      if (!ok) return false;
    }
    return true;
  }

  bool Document(const Json& v, Registry& r) {
    if (v.is_null()) return true;
    if (!IsObject(v, "Registry", "map[string]Provider")) return false;
    for (const auto& [k, val] : v.items()) {
      Provider p;
      if (!ProviderRec(val, p)) return false;
      r.providers.emplace(k, std::move(p));
    }
    return true;
  }

 private:
  bool strict_;
};

// Provider ids from their keys, a models map for every provider, model ids from their keys.
void Normalise(Registry& r) {
  for (auto& [key, p] : r.providers) {
    if (p.id.empty()) p.id = key;
    bool needs_ids = false;
    if (p.models) {
      for (const auto& [mk, m] : *p.models) needs_ids = needs_ids || m.id.empty();
    }
    if (!p.models) {
      p.models = std::make_shared<const ModelMap>();
    } else if (needs_ids) {
      auto models = std::make_shared<ModelMap>(*p.models);
      for (auto& [mk, m] : *models) {
        if (m.id.empty()) m.id = mk;
      }
      p.models = std::move(models);
    }
  }
}

// --- encoding ---

OJson Number(double d) {
  if (!std::isfinite(d)) {
    throw std::runtime_error(fmt::format("json: unsupported value: {}", base::FormatFloat(d)));
  }
  if (d == std::trunc(d) && std::fabs(d) < 9007199254740992.0) {
    return OJson(static_cast<int64_t>(d));
  }
  return OJson(d);
}

void PutNumber(OJson& j, const char* key, double d) {
  if (d != 0) j[key] = Number(d);
}

OJson StrList(const std::vector<std::string>& list) {
  OJson a = OJson::array();
  for (const auto& s : list) a.push_back(s);
  return a;
}

OJson ObjectOf(const JsonObject& obj) {
  OJson o = OJson::object();
  for (const auto& [k, raw] : obj) {
    // Nested members come out sorted too, so equal documents give equal bytes.
    // The tolerant parse leaves nothing a dump could throw on.
    auto value = base::ParseJson(raw.Empty() ? std::string_view("null") : raw.Bytes());
    o[k] = value ? OJson::parse(value->dump()) : OJson(nullptr);
  }
  return o;
}

OJson Encode(const Cost& c) {
  OJson j = OJson::object();
  PutNumber(j, "input", c.input);
  PutNumber(j, "output", c.output);
  PutNumber(j, "cache_read", c.cache_read);
  PutNumber(j, "cache_write", c.cache_write);
  PutNumber(j, "input_audio", c.input_audio);
  PutNumber(j, "output_audio", c.output_audio);
  PutNumber(j, "reasoning", c.reasoning);
  if (c.tiers) {
    OJson tiers = OJson::array();
    for (const auto& t : *c.tiers) {
      OJson tj = OJson::object();
      PutNumber(tj, "input", t.input);
      PutNumber(tj, "output", t.output);
      PutNumber(tj, "cache_read", t.cache_read);
      PutNumber(tj, "cache_write", t.cache_write);
      PutNumber(tj, "input_audio", t.input_audio);
      PutNumber(tj, "reasoning", t.reasoning);
      tj["tier"] = OJson{{"type", t.tier.type}, {"size", t.tier.size}};
      tiers.push_back(std::move(tj));
    }
    j["tiers"] = std::move(tiers);
  }
  if (c.context_over_200k) j["context_over_200k"] = Encode(*c.context_over_200k);
  return j;
}

OJson Encode(const Model& m) {
  OJson j = OJson::object();
  j["id"] = m.id;
  if (!m.type.empty()) j["type"] = m.type;
  if (!m.name.empty()) j["name"] = m.name;
  if (!m.description.empty()) j["description"] = m.description;
  if (!m.family.empty()) j["family"] = m.family;
  if (m.attachment) j["attachment"] = true;
  if (m.reasoning) j["reasoning"] = true;
  if (m.reasoning_options) {
    OJson options = OJson::array();
    for (const auto& o : *m.reasoning_options) {
      OJson oj = OJson::object();
      oj["type"] = o.type;
      if (o.values) oj["values"] = StrList(*o.values);
      if (o.min) oj["min"] = *o.min;
      if (o.max) oj["max"] = *o.max;
      options.push_back(std::move(oj));
    }
    j["reasoning_options"] = std::move(options);
  }
  if (m.tool_call) j["tool_call"] = true;
  if (m.structured_output) j["structured_output"] = *m.structured_output;
  if (m.temperature) j["temperature"] = *m.temperature;
  if (!m.knowledge.empty()) j["knowledge"] = m.knowledge;
  if (!m.release_date.empty()) j["release_date"] = m.release_date;
  if (!m.last_updated.empty()) j["last_updated"] = m.last_updated;
  OJson modalities = OJson::object();
  if (m.modalities.input) modalities["input"] = StrList(*m.modalities.input);
  if (m.modalities.output) modalities["output"] = StrList(*m.modalities.output);
  j["modalities"] = std::move(modalities);
  if (m.open_weights) j["open_weights"] = true;
  OJson limit = OJson::object();
  limit["context"] = m.limit.context;
  limit["output"] = m.limit.output;
  if (m.limit.input != 0) limit["input"] = m.limit.input;
  j["limit"] = std::move(limit);
  if (m.cost) j["cost"] = Encode(*m.cost);
  if (!m.status.empty()) j["status"] = m.status;
  if (m.interleaved) j["interleaved"] = OJson::parse(m.interleaved->MarshalJSON());
  if (m.provider) {
    OJson pj = OJson::object();
    if (!m.provider->npm.empty()) pj["npm"] = m.provider->npm;
    if (!m.provider->api.empty()) pj["api"] = m.provider->api;
    if (!m.provider->shape.empty()) pj["shape"] = m.provider->shape;
    if (m.provider->body) pj["body"] = ObjectOf(*m.provider->body);
    j["provider"] = std::move(pj);
  }
  if (m.experimental) {
    OJson ej = OJson::object();
    if (m.experimental->modes) {
      OJson modes = OJson::object();
      for (const auto& [name, mode] : *m.experimental->modes) {
        OJson mj = OJson::object();
        if (mode.cost) mj["cost"] = Encode(*mode.cost);
        if (mode.provider) {
          OJson rp = OJson::object();
          if (mode.provider->body) rp["body"] = ObjectOf(*mode.provider->body);
          if (mode.provider->headers) {
            OJson hj = OJson::object();
            for (const auto& [hk, hv] : *mode.provider->headers) hj[hk] = hv;
            rp["headers"] = std::move(hj);
          }
          mj["provider"] = std::move(rp);
        }
        modes[name] = std::move(mj);
      }
      ej["modes"] = std::move(modes);
    }
    j["experimental"] = std::move(ej);
  }
  if (!m.canonical_model_id.empty()) j["canonical_model_id"] = m.canonical_model_id;
  return j;
}

OJson Encode(const Provider& p) {
  OJson j = OJson::object();
  j["id"] = p.id;
  j["name"] = p.name;
  if (!p.api.empty()) j["api"] = p.api;
  if (!p.doc.empty()) j["doc"] = p.doc;
  if (p.env) j["env"] = StrList(*p.env);
  if (!p.npm.empty()) j["npm"] = p.npm;
  OJson models = OJson::object();
  for (const auto& [key, m] : p.Models()) models[key] = Encode(m);
  j["models"] = std::move(models);
  return j;
}

base::Result<std::string> Dump(const Registry& r, int indent) {
  OJson doc = OJson::object();
  for (const auto& [key, p] : r.providers) doc[key] = Encode(p);
  return base::DumpJson(doc, indent, '\t');
}

}  // namespace

bool Cost::operator==(const Cost& o) const {
  if (input != o.input || output != o.output || cache_read != o.cache_read ||
      cache_write != o.cache_write || input_audio != o.input_audio ||
      output_audio != o.output_audio || reasoning != o.reasoning || tiers != o.tiers) {
    return false;
  }
  if (!context_over_200k || !o.context_over_200k) {
    return !context_over_200k && !o.context_over_200k;
  }
  return *context_over_200k == *o.context_over_200k;
}

const ModelMap& Provider::Models() const {
  static const ModelMap kEmpty;
  return models ? *models : kEmpty;
}

bool Provider::operator==(const Provider& o) const {
  return id == o.id && name == o.name && api == o.api && doc == o.doc && env == o.env &&
         npm == o.npm && static_cast<bool>(models) == static_cast<bool>(o.models) &&
         Models() == o.Models();
}

std::optional<std::string> Provider::ReferenceForID(std::string_view model_id) const {
  if (model_id.empty()) return std::nullopt;
  const ModelMap& all = Models();
  if (all.contains(std::string(model_id))) return std::string(model_id);
  for (const auto& [key, m] : all) {  // ascending keys
    if (m.id == model_id) return key;
  }
  return std::nullopt;
}

base::Result<void> Interleaved::UnmarshalJSON(std::string_view raw) {
  raw = base::ascii::TrimSpace(raw);
  if (raw == "null" || raw == "false") {
    *this = Interleaved{};
    return base::Ok();
  }
  if (raw == "true") {
    *this = Interleaved{.enabled = true, .field = ""};
    return base::Ok();
  }
  auto parsed = base::ParseJsonStrict(raw);
  if (!parsed) return parsed.error().Wrap("interleaved");
  if (!parsed->is_object()) {
    return base::Errorf("interleaved: json: cannot unmarshal {} into Interleaved",
                        TypeName(*parsed));
  }
  Decoder d(false);
  std::optional<Interleaved> out;
  if (!d.InterleavedRec(*parsed, out)) return *d.err;
  *this = out.value_or(Interleaved{});
  return base::Ok();
}

std::string Interleaved::MarshalJSON() const {
  if (enabled && !field.empty()) return OJson{{"field", field}}.dump();
  return enabled ? "true" : "false";
}

std::vector<std::string> Registry::ProviderIDs() const {
  std::vector<std::string> ids;
  ids.reserve(providers.size());
  for (const auto& [key, p] : providers) ids.push_back(key);
  return ids;
}

std::vector<std::string> Registry::ModelIDs(std::string_view provider_id) const {
  std::vector<std::string> ids;
  auto it = providers.find(std::string(provider_id));
  if (it == providers.end()) return ids;
  for (const auto& [key, m] : it->second.Models()) ids.push_back(key);
  return ids;
}

std::optional<Resolved> Registry::Lookup(std::string_view provider_id,
                                         std::string_view model_key) const {
  auto pit = providers.find(std::string(provider_id));
  if (pit == providers.end()) return std::nullopt;
  const ModelMap& models = pit->second.Models();
  auto mit = models.find(std::string(model_key));
  if (mit == models.end()) return std::nullopt;
  Resolved r(pit->second, mit->second);
  if (r.provider.id.empty()) r.provider.id = std::string(provider_id);
  if (r.model.id.empty()) r.model.id = std::string(model_key);
  r.reference_ = std::string(model_key);
  return r;
}

Registry Registry::Merge(const Registry& overlay) const {
  Registry out;
  for (const auto& [key, p] : providers) out.providers.emplace(key, clone(p));
  for (const auto& [key, p] : overlay.providers) {
    auto it = out.providers.find(key);
    if (it != out.providers.end()) {
      it->second = mergeProvider(it->second, p);
    } else {
      out.providers.emplace(key, clone(p));
    }
  }
  Normalise(out);
  return out;
}

base::Result<std::string> Registry::Marshal() const { return Dump(*this, 1); }

base::Result<std::string> Registry::MarshalCompact() const { return Dump(*this, -1); }

namespace internal {

base::Result<Registry> decodeDocument(std::string_view data, bool strict) {
  auto parsed = base::ParseJsonStrict(data);
  if (!parsed) return parsed.error();
  Decoder d(strict);
  Registry r;
  if (!d.Document(*parsed, r)) return *d.err;
  return r;
}

}  // namespace internal

namespace {

base::Result<Registry> ParseWith(std::string_view data, bool strict) {
  auto r = internal::decodeDocument(data, strict);
  if (!r) return r.error().Wrap("registry: parse api.json");
  Normalise(*r);
  return r;
}

}  // namespace

base::Result<Registry> Parse(std::string_view data) { return ParseWith(data, false); }

base::Result<Registry> ParseStrict(std::string_view data) { return ParseWith(data, true); }

base::Result<Registry> LoadFile(std::string_view path) {
  const std::string p(path);
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Registry{};
    return base::Errorf("registry: read {}: open {}: {}", p, p, std::strerror(errno));
  }
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return base::Errorf("registry: read {}: read {}: {}", p, p, std::strerror(e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto r = Parse(data);
  if (!r) return r.error().Wrap(fmt::format("registry: {}", p));
  return r;
}

const std::vector<std::string>& ProviderMemberNames() {
  static const std::vector<std::string> kNames = {"id",  "name", "api",   "doc",
                                                  "env", "npm",  "models"};
  return kNames;
}

const std::vector<std::string>& ModelMemberNames() {
  static const std::vector<std::string> kNames = {"id",
                                                  "type",
                                                  "name",
                                                  "description",
                                                  "family",
                                                  "attachment",
                                                  "reasoning",
                                                  "reasoning_options",
                                                  "tool_call",
                                                  "structured_output",
                                                  "temperature",
                                                  "knowledge",
                                                  "release_date",
                                                  "last_updated",
                                                  "modalities",
                                                  "open_weights",
                                                  "limit",
                                                  "cost",
                                                  "status",
                                                  "interleaved",
                                                  "provider",
                                                  "experimental",
                                                  "canonical_model_id"};
  return kNames;
}

Cost clone(const Cost& c) {
  Cost out = c;  // tiers is copied by value
  if (c.context_over_200k)
    out.context_over_200k = std::make_shared<const Cost>(clone(*c.context_over_200k));
  return out;
}

Model clone(const Model& m) {
  // Every list and optional member is a value here, so a copy is already independent; only
  // the nested cost needs a fresh cell.
  Model out = m;
  if (m.cost) out.cost = clone(*m.cost);
  return out;
}

Provider clone(const Provider& p) {
  Provider out = p;
  auto models = std::make_shared<ModelMap>();
  for (const auto& [key, m] : p.Models()) models->emplace(key, clone(m));
  out.models = std::move(models);
  return out;
}

Provider mergeProvider(const Provider& base, const Provider& over) {
  Provider out = clone(base);
  if (!over.id.empty()) out.id = over.id;
  if (!over.name.empty()) out.name = over.name;
  if (!over.api.empty()) out.api = over.api;
  if (!over.doc.empty()) out.doc = over.doc;
  if (!over.npm.empty()) out.npm = over.npm;
  if (over.env && !over.env->empty()) out.env = *over.env;
  auto models = std::make_shared<ModelMap>(out.Models());
  for (const auto& [key, m] : over.Models()) {
    auto it = models->find(key);
    if (it != models->end()) {
      it->second = mergeModel(it->second, m);
    } else {
      models->emplace(key, clone(m));
    }
  }
  out.models = std::move(models);
  return out;
}

Model mergeModel(const Model& base, const Model& over) {
  Model out = clone(base);
  auto text = [](std::string& dst, const std::string& src) {
    if (!src.empty()) dst = src;
  };
  text(out.id, over.id);
  text(out.type, over.type);
  text(out.name, over.name);
  text(out.description, over.description);
  text(out.family, over.family);
  text(out.knowledge, over.knowledge);
  text(out.release_date, over.release_date);
  text(out.last_updated, over.last_updated);
  text(out.status, over.status);
  text(out.canonical_model_id, over.canonical_model_id);
  // An overlay can state a capability but never take one away.
  out.attachment = out.attachment || over.attachment;
  out.reasoning = out.reasoning || over.reasoning;
  out.tool_call = out.tool_call || over.tool_call;
  out.open_weights = out.open_weights || over.open_weights;
  if (over.reasoning_options && !over.reasoning_options->empty()) {
    out.reasoning_options = over.reasoning_options;
  }
  if (over.structured_output) out.structured_output = over.structured_output;
  if (over.temperature) out.temperature = over.temperature;
  if (over.modalities.input && !over.modalities.input->empty()) {
    out.modalities.input = over.modalities.input;
  }
  if (over.modalities.output && !over.modalities.output->empty()) {
    out.modalities.output = over.modalities.output;
  }
  if (over.limit.context > 0) out.limit.context = over.limit.context;
  if (over.limit.output > 0) out.limit.output = over.limit.output;
  if (over.limit.input > 0) out.limit.input = over.limit.input;
  if (over.cost) out.cost = clone(*over.cost);
  if (over.interleaved) out.interleaved = over.interleaved;
  if (over.provider) out.provider = over.provider;
  if (over.experimental) out.experimental = over.experimental;
  return out;
}

}  // namespace oru::model::registry
