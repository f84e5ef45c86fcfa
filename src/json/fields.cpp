/*
 * Decides which record fields take part in JSON and finds the field for an input key. TypeFields
 * walks a record and its embedded records level by level, sorts the candidates by name to settle
 * conflicts, then puts the survivors back in declaration order. TypeInfo::Fields builds that table
 * once per type and keeps it, and ObjectKeys reads its names from there. AppendFoldedName serves
 * both the table and Lookup, so stored and incoming keys fold alike.
 */
#include "json/fields.h"

#include <algorithm>
#include <map>
#include <set>

#include "json/scanner.h"
#include "json/unicode.h"

namespace velkor::json {

namespace {

// Double quote and backslash are absent, which matters because nameNonEsc places a tag name
// between quotes without escaping it.
std::string_view kTagPunct = "!#$%&()*+-./:;<=>?@[]^_{|}~ ";

bool Quotable(const TypeInfo* t) {
  switch (t->kind) {
    case Kind::kBool:
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kFloat:
    case Kind::kString:
      return true;
    default:
      return false;
  }
}

// The type behind one reference, for embedded records and quoted fields.
const TypeInfo* FollowPointer(const TypeInfo* t) { return t->kind == Kind::kPointer ? t->elem() : t; }

struct Candidate {
  Field field;
  std::vector<const TypeInfo*> records;  // the record at each level of index
};

// Compares step by step, and a prefix comes first: {1}, then {1,0}, then {2}.
bool IndexLess(const std::vector<int>& a, const std::vector<int>& b) {
  for (size_t i = 0; i < a.size(); i++) {
    if (i >= b.size()) return false;
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return a.size() < b.size();
}

}  // namespace

// Options are compared whole and without trimming, so "omit" does not match "omitempty".
bool TagOptions::Contains(std::string_view option) const {
  std::string_view s = list;
  while (!s.empty()) {
    size_t comma = s.find(',');
    std::string_view name = s.substr(0, comma);
    if (name == option) return true;
    if (comma == std::string_view::npos) break;
    s = s.substr(comma + 1);
  }
  return false;
}

// For "port,string" this returns "port" and sets the list to "string". Both are views into tag,
// whose storage must outlive them.
std::string_view ParseTag(std::string_view tag, TagOptions* options) {
  size_t comma = tag.find(',');
  if (comma == std::string_view::npos) {
    options->list = {};
    return tag;
  }
  options->list = tag.substr(comma + 1);
  return tag.substr(0, comma);
}

bool IsValidTag(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size();) {
    size_t n;
    char32_t r = DecodeRune(name.substr(i), &n);
    i += n;
    // The range test must come before the cast: U+2021 cut down to one byte would be 0x21 and pass
    // as '!'.
    if (r < 0x80 && kTagPunct.find(static_cast<char>(r)) != std::string_view::npos) continue;
    if (!IsLetterOrDigit(r)) return false;
  }
  return true;
}

void AppendFoldedName(std::string& dst, std::string_view key) {
  for (size_t i = 0; i < key.size();) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      dst += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
      i++;
      continue;
    }
    size_t n;
    char32_t r = DecodeRune(key.substr(i), &n);
    AppendRune(dst, FoldRune(r));
    i += n;
  }
}

const Field* StructFields::Lookup(std::string_view key) const {
  // Trying the exact name first keeps keys that differ only in case apart when both are fields.
  if (auto it = byExactName.find(key); it != byExactName.end()) return it->second;
  std::string folded;  // short keys fold inside the string's own storage
  AppendFoldedName(folded, key);
  if (auto it = byFoldedName.find(folded); it != byFoldedName.end()) return it->second;
  return nullptr;
}

// The caller receives a newly allocated table. Going breadth first means shallower fields are met
// before deeper ones.
StructFields* TypeFields(const TypeInfo* root) {
  struct Scan {
    const TypeInfo* typ;
    std::vector<int> index;
    std::vector<const TypeInfo*> records;
  };
  std::vector<Scan> current, next{{root, {}, {}}};
  std::map<const TypeInfo*, int> count, next_count;
  std::set<const TypeInfo*> visited;
  std::vector<Candidate> fields;

  while (!next.empty()) {
    current.swap(next);
    next.clear();
    count.swap(next_count);
    next_count.clear();
    for (const Scan& f : current) {
      // A record type is expanded just once, at its shallowest level, which also ends the walk for
      // types that embed themselves.
      if (!visited.insert(f.typ).second) continue;
      for (size_t i = 0; i < f.typ->fields.size(); i++) {
        const FieldDecl& sf = f.typ->fields[i];
        const TypeInfo* declared = sf.type();
        if (sf.embedded) {
          // An embedded record that is not exported stays in, because its own exported fields can
          // still be lifted.
          if (!sf.exported && FollowPointer(declared)->kind != Kind::kRecord) continue;
        } else if (!sf.exported) {
          continue;
        }
        // Only the bare "-" excludes a field; the tag "-," gives it the key "-".
        if (sf.tag == "-") continue;
        TagOptions opts;
        std::string_view name = ParseTag(sf.tag, &opts);
        // A bad name falls back to the declared one, but the tag's options still apply.
        if (!IsValidTag(name)) name = {};
        std::vector<int> index = f.index;
        index.push_back(static_cast<int>(i));
        std::vector<const TypeInfo*> records = f.records;
        records.push_back(f.typ);
        const TypeInfo* ft = FollowPointer(declared);
        bool quoted = opts.Contains("string") && Quotable(ft);

        if (!name.empty() || !sf.embedded || ft->kind != Kind::kRecord) {
          Candidate c;
          c.field.tag = !name.empty();
          c.field.name = name.empty() ? sf.name : std::string(name);
          c.field.index = std::move(index);
          c.field.typ = ft;
          c.field.type = declared;
          c.field.omitEmpty = opts.Contains("omitempty");
          c.field.quoted = quoted;
          c.records = std::move(records);
          fields.push_back(c);
          // The same record twice at one depth: a duplicate makes the
          // dominance step drop the field.
          if (count[f.typ] > 1) fields.push_back(fields.back());
          continue;
        }
        // A type embedded several times at one level is queued once and counted. The count later
        // duplicates its fields so that they cancel out.
        if (++next_count[ft] == 1) next.push_back(Scan{ft, std::move(index), std::move(records)});
      }
    }
  }

  // Within one name the shallowest field comes first, then a tagged one, so the winner, if there
  // is one, heads its group.
  std::sort(fields.begin(), fields.end(), [](const Candidate& a, const Candidate& b) {
    const Field& x = a.field;
    const Field& y = b.field;
    if (x.name != y.name) return x.name < y.name;
    if (x.index.size() != y.index.size()) return x.index.size() < y.index.size();
    if (x.tag != y.tag) return x.tag;
    return IndexLess(x.index, y.index);
  });

  std::vector<Candidate> out;
  for (size_t i = 0, advance = 0; i < fields.size(); i += advance) {
    for (advance = 1; i + advance < fields.size(); advance++) {
      if (fields[i + advance].field.name != fields[i].field.name) break;
    }
    if (advance == 1) {
      out.push_back(fields[i]);
      continue;
    }
    const Field& f0 = fields[i].field;
    const Field& f1 = fields[i + 1].field;
    // Two untagged fields X at the same depth remove the name altogether, including deeper fields
    // called X. If just one of them is tagged, it wins.
    if (f0.index.size() == f1.index.size() && f0.tag == f1.tag) continue;  // equals cancel out
    out.push_back(fields[i]);
  }
  std::sort(out.begin(), out.end(),
            [](const Candidate& a, const Candidate& b) { return IndexLess(a.field.index, b.field.index); });

  auto* table = new StructFields();
  table->list.reserve(out.size());
  for (Candidate& c : out) {
    Field& f = c.field;
    for (size_t k = 0; k < f.index.size(); k++) {
      const FieldDecl& d = c.records[k]->fields[f.index[k]];
      const TypeInfo* dt = d.type();
      bool last = k + 1 == f.index.size();
      // References are followed only between steps; a reference at the last step is left to
      // whoever uses the path.
      f.path.push_back(PathStep{d.offset, !last && dt->kind == Kind::kPointer ? dt : nullptr, d.exported});
    }
    f.nameNonEsc.reserve(f.name.size() + 3);
    f.nameNonEsc += '"';
    f.nameNonEsc += f.name;
    f.nameNonEsc += "\":";
    f.nameEscHTML = "\"";
    AppendHTMLEscape(f.nameEscHTML, f.name);
    f.nameEscHTML += "\":";
    table->list.push_back(std::move(f));
  }
  // The indexes hold addresses of list elements, so they are filled only once the list is
  // complete, and it must not grow or move afterwards.
  for (const Field& f : table->list) {
    table->byExactName.emplace(f.name, &f);
    std::string folded;
    AppendFoldedName(folded, f.name);
    table->byFoldedName.emplace(std::move(folded), &f);  // the first one stays
  }
  return table;
}

const StructFields& TypeInfo::Fields() const {
  // Concurrent first callers wait here until a single build has finished.
  std::call_once(fields_once, [this] { fields_table = TypeFields(this); });
  return *fields_table;
}

std::vector<std::string> ObjectKeys(const TypeInfo* type) {
  while (type->kind == Kind::kPointer) type = type->elem();
  // References are followed to any depth first, so only a type that ends in something other than a
  // record panics.
  if (type->kind != Kind::kRecord) Panic("invalid non-struct input");
  std::vector<std::string> keys;
  for (const Field& f : type->Fields().list) keys.push_back(f.name);
  return keys;
}

}  // namespace velkor::json
