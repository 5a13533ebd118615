// The JSON form of configuration records, walked from their field lists (fields.h): keys in
// list order, durations as integer nanoseconds (texts where a field says so), markers never
// written or read, a field left out when zero unless it is always written.
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/gofmt.h"
#include "foundation/config/fields.h"

namespace oru::foundation::config {

using OrderedJson = nlohmann::ordered_json;

template <class T>
inline constexpr bool kIsContainer = false;
template <class T>
inline constexpr bool kIsContainer<std::vector<T>> = true;
template <class K, class T>
inline constexpr bool kIsContainer<std::map<K, T>> = true;
template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

class JsonWriter {
 public:
  OrderedJson out = OrderedJson::object();
  // Whether every field visited so far was zero.
  bool zero = true;

  template <class T>
  void operator()(const char* key, const T& field, const FieldOpts& opts = {}) {
    if (opts.yaml_only) return;
    // An absent optional value is never written; "always" writes a present one even when empty.
    if constexpr (kIsOptional<T>) {
      if (!field) return;
    }
    OrderedJson value;
    bool is_zero;
    if constexpr (std::is_same_v<T, base::Duration>) {
      if (opts.text_duration) {
        is_zero = field <= base::Duration::zero();
        if (!is_zero) out[key] = base::FormatDuration(field);
        zero = zero && is_zero;
        return;
      }
    }
    is_zero = Write(field, value);
    zero = zero && is_zero;
    if (opts.always || !is_zero) out[key] = std::move(value);
  }

  template <class Fn>
  void Sub(const char* key, const FieldOpts& opts, Fn fn) {
    OrderedJson outer = std::move(out);
    bool outer_zero = zero;
    out = OrderedJson::object();
    zero = true;
    fn(*this);
    OrderedJson sub = std::move(out);
    bool sub_zero = zero;
    out = std::move(outer);
    zero = outer_zero && sub_zero;
    if (opts.always || !sub_zero) out[key] = std::move(sub);
  }

  // Writes value into j; true when the value is zero.
  static bool Write(const std::string& v, OrderedJson& j) {
    j = v;
    return v.empty();
  }
  template <class Tag>
  static bool Write(const standard::TypedString<Tag>& v, OrderedJson& j) {
    return Write(v.String(), j);
  }
  static bool Write(bool v, OrderedJson& j) {
    j = v;
    return !v;
  }
  static bool Write(int64_t v, OrderedJson& j) {
    j = v;
    return v == 0;
  }
  static bool Write(uint64_t v, OrderedJson& j) {
    j = v;
    return v == 0;
  }
  static bool Write(double v, OrderedJson& j) {
    j = v;
    return v == 0;
  }
  static bool Write(base::Duration v, OrderedJson& j) {
    j = v.count();
    return v == base::Duration::zero();
  }
  static bool Write(const std::vector<std::string>& v, OrderedJson& j) {
    j = v;
    return v.empty();
  }
  // A plain secret never leaves the record: "***" stands in for it.
  static bool Write(const SecretSetting& s, OrderedJson& j);
  static bool Write(const standard::ModelRef& m, OrderedJson& j);
  static bool Write(const standard::ModelOverride& m, OrderedJson& j);

  template <class T>
  static bool Write(const std::optional<T>& v, OrderedJson& j) {
    if (!v) return true;
    bool empty = Write(*v, j);
    return kIsContainer<T> && empty;
  }
  template <class K, class T>
  static bool Write(const std::map<K, T>& m, OrderedJson& j) {
    j = OrderedJson::object();
    for (const auto& [k, v] : m) {
      OrderedJson e;
      Write(v, e);
      j[Key(k)] = std::move(e);
    }
    return m.empty();
  }
  template <class T>
  static bool Write(const std::vector<T>& list, OrderedJson& j) {
    j = OrderedJson::array();
    for (const auto& v : list) {
      OrderedJson e;
      Write(v, e);
      j.push_back(std::move(e));
    }
    return list.empty();
  }
  // A record: its fields; zero when all of them are.
  template <class T>
  static bool Write(const T& record, OrderedJson& j) {
    JsonWriter w;
    Fields(w, const_cast<T&>(record));
    j = std::move(w.out);
    return w.zero;
  }

 private:
  static std::string Key(const std::string& k) { return k; }
  template <class Tag>
  static std::string Key(const standard::TypedString<Tag>& k) {
    return k.String();
  }
};

class JsonReader {
 public:
  // path names the record for messages of text durations ("bot").
  JsonReader(const nlohmann::json& obj, std::string path) : obj_(&obj), path_(std::move(path)) {}

  std::optional<base::Error> err;

  template <class T>
  void operator()(const char* key, T& field, const FieldOpts& opts = {}) {
    if (opts.yaml_only || err) return;
    const nlohmann::json* v = Get(key);
    if (v == nullptr) return;
    if constexpr (std::is_same_v<T, base::Duration>) {
      if (opts.text_duration) return ReadText(*v, key, field);
    }
    Within(key, *obj_, [&] { Read(*v, key, field); });
  }

  template <class Fn>
  void Sub(const char* key, const FieldOpts&, Fn fn) {
    const nlohmann::json* v = Get(key);
    if (v == nullptr) return;
    if (!v->is_object()) return Fail(key, "an object");
    Within(key, *v, [&] { fn(*this); });
  }

  void Fail(const char* key, const char* want) {
    if (!err) err = base::Errorf("json: member {} must be {}", base::Quote(key), want);
  }

 private:
  const nlohmann::json* Get(const char* key) const {
    if (!obj_->is_object()) return nullptr;
    auto it = obj_->find(key);
    if (it == obj_->end() || it->is_null()) return nullptr;
    return &*it;
  }

  template <class Fn>
  void Within(const char* key, const nlohmann::json& obj, Fn fn) {
    const nlohmann::json* outer = obj_;
    size_t outer_size = path_.size();
    if (!path_.empty()) path_ += '.';
    path_ += key;
    obj_ = &obj;
    fn();
    obj_ = outer;
    path_.resize(outer_size);
  }

  void ReadText(const nlohmann::json& v, const char* key, base::Duration& out);
  void Read(const nlohmann::json& v, const char* key, std::string& out);
  template <class Tag>
  void Read(const nlohmann::json& v, const char* key, standard::TypedString<Tag>& out) {
    std::string s;
    Read(v, key, s);
    out = standard::TypedString<Tag>(std::move(s));
  }
  void Read(const nlohmann::json& v, const char* key, bool& out);
  void Read(const nlohmann::json& v, const char* key, int64_t& out);
  void Read(const nlohmann::json& v, const char* key, uint64_t& out);
  void Read(const nlohmann::json& v, const char* key, double& out);
  void Read(const nlohmann::json& v, const char* key, base::Duration& out);
  void Read(const nlohmann::json& v, const char* key, std::vector<std::string>& out);
  void Read(const nlohmann::json& v, const char* key, SecretSetting& out);
  void Read(const nlohmann::json& v, const char* key, standard::ModelRef& out);
  void Read(const nlohmann::json& v, const char* key, standard::ModelOverride& out);

  template <class T>
  void Read(const nlohmann::json& v, const char* key, std::optional<T>& out) {
    T value{};
    Read(v, key, value);
    out = std::move(value);
  }
  template <class K, class T>
  void Read(const nlohmann::json& v, const char* key, std::map<K, T>& out) {
    if (!v.is_object()) return Fail(key, "an object");
    std::map<K, T> result;
    for (const auto& [name, e] : v.items()) {
      if (err) return;
      if constexpr (std::is_same_v<T, std::string>) {
        if (!e.is_string()) return Fail(key, "an object of strings");
      }
      Read(e, name.c_str(), result[K(name)]);
    }
    out = std::move(result);
  }
  template <class T>
  void Read(const nlohmann::json& v, const char* key, std::vector<T>& out) {
    if (!v.is_array()) return Fail(key, "an array");
    std::vector<T> result;
    for (const auto& e : v) {
      if (err) return;
      T& entry = result.emplace_back();
      if (!e.is_null()) Read(e, key, entry);
    }
    out = std::move(result);
  }
  template <class T>
  void Read(const nlohmann::json& v, const char* key, T& out) {
    if (!v.is_object()) return Fail(key, "an object");
    T fresh{};
    const nlohmann::json* outer = obj_;
    obj_ = &v;
    Fields(*this, fresh);
    obj_ = outer;
    out = std::move(fresh);
  }

  const nlohmann::json* obj_;
  std::string path_;
};

// The record's JSON object.
template <class T>
OrderedJson WriteJsonRecord(const T& record) {
  OrderedJson j;
  JsonWriter::Write(record, j);
  return j;
}

// Reads a JSON object into a fresh record (absent members zero) and moves it into target
// only on success; path names the record in messages.
template <class T>
base::Result<void> ReadJsonRecord(const nlohmann::json& j, T& target, std::string path = "") {
  if (!j.is_null() && !j.is_object()) return base::Error::New("json: expected an object");
  T fresh{};
  JsonReader r(j, std::move(path));
  Fields(r, fresh);
  if (r.err) return *r.err;
  target = std::move(fresh);
  return base::Ok();
}

// to_json and from_json of a record with a field list, for nlohmann's conversions; from_json
// reads into the record as it is and throws std::invalid_argument on a member of the wrong kind.
template <class T>
void RecordToJson(nlohmann::json& j, const T& record) {
  j = nlohmann::json::parse(WriteJsonRecord(record).dump());
}
template <class T>
void RecordFromJson(const nlohmann::json& j, T& record) {
  JsonReader r(j, "");
  Fields(r, record);
  if (r.err) throw std::invalid_argument(r.err->Message());
}

}  // namespace oru::foundation::config
