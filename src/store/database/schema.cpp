#include "store/database/schema.h"

namespace oru::store::database {

const ColumnSpec* TableSpec::Column(std::string_view col) const {
  for (const auto& c : columns) {
    if (c.name == col) return &c;
  }
  return nullptr;
}

std::string QuoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

namespace {

std::string ColumnList(const std::vector<std::string>& cols) {
  std::string out;
  for (size_t i = 0; i < cols.size(); ++i) {
    if (i > 0) out += ",";
    out += QuoteIdent(cols[i]);
  }
  return out;
}

}  // namespace

base::Result<void> EnsureIndexes(Handle& h, const base::Context& ctx, const TableSpec& spec) {
  for (const auto& idx : spec.indexes) {
    std::string sql = std::string("CREATE ") + (idx.unique ? "UNIQUE " : "") +
                      "INDEX IF NOT EXISTS " + QuoteIdent(idx.name) + " ON " +
                      QuoteIdent(spec.name) + "(" + ColumnList(idx.columns) + ")";
    if (auto r = h.Exec(ctx, sql); !r) return r.error();
  }
  return base::Ok();
}

base::Result<void> EnsureColumn(Handle& h, const base::Context& ctx, const TableSpec& spec,
                                std::string_view column) {
  const ColumnSpec* col = spec.Column(column);
  if (col == nullptr) return base::Errorf("database: table {} has no column {}", spec.name, column);
  auto has = HasColumn(h, ctx, spec.name, column);
  if (!has) return has.error();
  if (*has) return base::Ok();
  auto r = h.Exec(ctx, "ALTER TABLE " + QuoteIdent(spec.name) + " ADD COLUMN " +
                           QuoteIdent(col->name) + " " + col->decl);
  if (!r) return r.error();
  return base::Ok();
}

base::Result<void> EnsureTable(Handle& h, const base::Context& ctx, const TableSpec& spec) {
  auto exists = ObjectExists(h, ctx, "table", spec.name);
  if (!exists) return exists.error();
  if (!*exists) {
    std::string sql = "CREATE TABLE " + QuoteIdent(spec.name) + " (";
    for (size_t i = 0; i < spec.columns.size(); ++i) {
      if (i > 0) sql += ",";
      sql += QuoteIdent(spec.columns[i].name) + " " + spec.columns[i].decl;
    }
    if (!spec.primary_key.empty()) sql += ",PRIMARY KEY (" + ColumnList(spec.primary_key) + ")";
    sql += ")";
    if (auto r = h.Exec(ctx, sql); !r) return r.error();
  } else {
    for (const auto& col : spec.columns) {
      if (auto r = EnsureColumn(h, ctx, spec, col.name); !r) return r.error();
    }
  }
  return EnsureIndexes(h, ctx, spec);
}

}  // namespace oru::store::database
