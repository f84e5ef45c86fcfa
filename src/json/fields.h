// Record field tables: which fields of a record take part in JSON, under
// which keys, in which order and with which options, and how input keys are
// matched back to fields (exact first, then case-folded).
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/types.h"

namespace velkor::json {

// One hop on the way from a record to a (possibly lifted) field: the field
// sits at offset; when deref is set the value there is a reference of that
// type to the next embedded record.
struct PathStep {
  size_t offset;
  const TypeInfo* deref;
  bool settable;  // the embedded reference is public
};

struct Field {
  std::string name;
  std::string nameNonEsc;   // "name":
  std::string nameEscHTML;  // the same with HTML characters escaped
  bool tag = false;
  std::vector<int> index;
  const TypeInfo* typ = nullptr;   // declared type, a reference followed once
  const TypeInfo* type = nullptr;  // declared type, as declared
  bool omitEmpty = false;
  bool quoted = false;
  std::vector<PathStep> path;
};

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};
using FieldIndex = std::unordered_map<std::string, const Field*, StringHash, std::equal_to<>>;

struct StructFields {
  std::vector<Field> list;
  FieldIndex byExactName;
  FieldIndex byFoldedName;

  const Field* Lookup(std::string_view key) const;
};

// Builds a table (the cached form is TypeInfo::Fields()).
StructFields* TypeFields(const TypeInfo* record);

// The tag name and its options.
struct TagOptions {
  std::string_view list;
  bool Contains(std::string_view option) const;
};
std::string_view ParseTag(std::string_view tag, TagOptions* options);
bool IsValidTag(std::string_view name);
void AppendFoldedName(std::string& dst, std::string_view key);

}  // namespace velkor::json
