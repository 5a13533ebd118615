// Tables declared as data: created whole when missing, and given the columns and indexes they
// lack when they exist (nothing is dropped or changed).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/database/sqlite.h"

namespace oru::store::database {

struct ColumnSpec {
  std::string name;
  std::string decl;  // "text NOT NULL DEFAULT ''", "integer PRIMARY KEY AUTOINCREMENT", ...
};

struct IndexSpec {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
};

struct TableSpec {
  std::string name;
  std::vector<ColumnSpec> columns;
  std::vector<std::string> primary_key;  // a table constraint; empty when a column declares it
  std::vector<IndexSpec> indexes;

  const ColumnSpec* Column(std::string_view name) const;
};

// "\"name\"": identifiers are always quoted, so a column may be called trigger.
std::string QuoteIdent(std::string_view name);

// Creates the table with all columns and then each index, or adds the missing columns (at the
// table's end) and the missing indexes of an existing one.
base::Result<void> EnsureTable(Handle& h, const base::Context& ctx, const TableSpec& spec);
// Adds one column of spec when the table lacks it.
base::Result<void> EnsureColumn(Handle& h, const base::Context& ctx, const TableSpec& spec,
                                std::string_view column);
base::Result<void> EnsureIndexes(Handle& h, const base::Context& ctx, const TableSpec& spec);

}  // namespace oru::store::database
