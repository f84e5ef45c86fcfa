// The arguments' description the front end's tests read
// (web/contract/calls.json): each bound method's parameters and the schema
// of what the program reads for each, written from the decoders' own types.
// A key the program would skip is not in its record's properties, so a
// page that sends one fails its test, as does a value of the wrong kind.
#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <map>
#include <set>

#include "data/records.h"
#include "desktop/shell/methods.h"
#include "desktop/shell/table.h"
#include "json/fields.h"

namespace velkor::desktop::shell {
namespace {

namespace pb = google::protobuf;

std::string Q(std::string_view s) { return Quote(s); }

// Type("string", true) gives {"type":["string","null"]}, and with false just {"type":"string"}.
std::string Type(const char* name, bool nullable) {
  return nullable ? std::string("{\"type\":[\"") + name + "\",\"null\"]}" : std::string("{\"type\":\"") + name + "\"}";
}
// A reference has no type of its own to widen, so null is offered as an alternative beside it.
std::string OrNull(const std::string& schema) { return "{\"anyOf\":[{\"type\":\"null\"}," + schema + "]}"; }
std::string Ref(const std::string& def) { return "{\"$ref\":\"#/$defs/" + def + "\"}"; }
// A schema that holds only a comment accepts any value, so these arguments are named but not
// checked.
std::string Opaque(const std::string& name) { return "{\"$comment\":" + Q(name + ": read by its own decoder") + "}"; }

// "velkor::adapter::DraftCapture" -> "adapter.DraftCapture".
std::string DefName(std::string name) {
  // Each round replaces the first "::" left; the dot put in its place cannot form a new one, so
  // the loop ends.
  for (size_t at; (at = name.find("::")) != std::string::npos;) name.replace(at, 2, ".");
  if (name.rfind("velkor.", 0) == 0) name = name.substr(7);
  return name;
}

// Turns decoder types into schemas. Scalars are written in place, while records become a $ref
// whose body is collected in defs, so one Writer has to serve all the methods that share the
// output.
class Writer {
 public:
  // nullable: a JSON null is read as absent there.
  std::string Of(const json::TypeInfo* t, bool nullable) {
    using json::Kind;
    // Checked before the kind, since a type with its own decoder may read JSON that its kind does
    // not suggest. Names under "data." are looked up as protobuf messages and described by their
    // fields; the rest stay opaque.
    if (t->HasUnmarshalHook()) {
      if (t->name.rfind("data.", 0) == 0) {
        const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(t->name);
        if (d) {
          std::string r = Ref(Message(d));
          return nullable ? OrNull(r) : r;
        }
      }
      return Opaque(t->name);
    }
    switch (t->kind) {
      case Kind::kBool:
        return Type("boolean", nullable);
      case Kind::kInt:
      case Kind::kUint:
        return Type("integer", nullable);
      case Kind::kFloat:
        return Type("number", nullable);
      case Kind::kString:
        // Some types are stored as text but hold a JSON number; is_number picks those out.
        return Type(t->is_number ? "number" : "string", nullable);
      case Kind::kList:
        // A list accepts null whatever the caller asked for, but its elements do not.
        return "{\"type\":[\"array\",\"null\"],\"items\":" + Of(t->elem(), false) + "}";
      case Kind::kArray: {
        // Equal lower and upper limits fix the length: an array of 2 gets minItems 2 and maxItems
        // 2.
        std::string n = std::to_string(t->array_len);
        return "{\"type\":\"array\",\"minItems\":" + n + ",\"maxItems\":" + n + ",\"items\":" + Of(t->elem(), false) +
               "}";
      }
      case Kind::kMap:
        return "{\"type\":[\"object\",\"null\"],\"additionalProperties\":" + Of(t->elem(), false) + "}";
      case Kind::kPointer:
        // The pointer already brings the null, so its target is described without one to avoid
        // offering null twice.
        return OrNull(Of(t->elem(), false));
      case Kind::kRecord: {
        std::string r = Ref(Record(t));
        return nullable ? OrNull(r) : r;
      }
      case Kind::kAny:
        return "{}";
      case Kind::kUnsupported:
        break;
    }
    return Opaque(t->name);
  }

  // Filled while Of runs and read once all methods are done. Being a map, it comes out sorted by
  // name, which keeps the generated file stable.
  std::map<std::string, std::string> defs;

 private:
  // Its fields as the decoder matches them; a null leaves a field alone.
  std::string Record(const json::TypeInfo* t) {
    std::string name = DefName(t->name);
    if (defs.count(name)) return name;
    // The name is entered before the fields are visited. A record that contains itself then finds
    // it and returns a reference, where it would otherwise recurse without end.
    defs[name] = "";
    std::string props;
    for (const auto& f : t->Fields().list) {
      if (!props.empty()) props += ",";
      // A quoted field travels as a string whatever its declared type is.
      props += Q(f.name) + ":" + (f.quoted ? Type("string", true) : Of(f.type, true));
    }
    defs[name] = "{\"type\":\"object\",\"additionalProperties\":false,\"properties\":{" + props + "}}";
    return name;
  }

  // The schema's record: keys are its field names; a null reads as absent,
  // also inside a list.
  std::string Message(const pb::Descriptor* d) {
    std::string name = "data." + d->name();
    if (defs.count(name)) return name;
    // An empty entry marks the message as begun, so messages that refer to each other end the
    // recursion here as well.
    defs[name] = "";
    std::string props;
    for (int i = 0; i < d->field_count(); i++) {
      const pb::FieldDescriptor* f = d->field(i);
      std::string v;
      // Has to come before the repeated check, because protobuf reports a map field as repeated
      // too.
      if (f->is_map()) {
        v = "{\"type\":[\"object\",\"null\"],\"additionalProperties\":" + Value(f->message_type()->map_value(), true) +
            "}";
      } else if (f->is_repeated()) {
        // Value looks only at the type of one element, so the same field descriptor serves for the
        // items.
        v = "{\"type\":[\"array\",\"null\"],\"items\":" + Value(f, true) + "}";
      } else {
        v = Value(f, true);
      }
      if (!props.empty()) props += ",";
      props += Q(f->name()) + ":" + v;
    }
    defs[name] = "{\"type\":\"object\",\"additionalProperties\":false,\"properties\":{" + props + "}}";
    return name;
  }

  std::string Value(const pb::FieldDescriptor* f, bool nullable) {
    switch (f->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_INT32:
      case pb::FieldDescriptor::CPPTYPE_INT64:
      case pb::FieldDescriptor::CPPTYPE_UINT32:
      case pb::FieldDescriptor::CPPTYPE_UINT64:
      // Enums are described by their number, not by their names.
      case pb::FieldDescriptor::CPPTYPE_ENUM:
        return Type("integer", nullable);
      case pb::FieldDescriptor::CPPTYPE_FLOAT:
      case pb::FieldDescriptor::CPPTYPE_DOUBLE:
        return Type("number", nullable);
      case pb::FieldDescriptor::CPPTYPE_BOOL:
        return Type("boolean", nullable);
      // Protobuf uses this C++ type for bytes fields as well, so both are described as strings.
      case pb::FieldDescriptor::CPPTYPE_STRING:
        return Type("string", nullable);
      case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
        std::string r = Ref(Message(f->message_type()));
        return nullable ? OrNull(r) : r;
      }
    }
    return "{}";
  }
};

}  // namespace

std::string ArgumentSchemas() {
  // Shared by all methods, so a record used by several is described once in $defs.
  Writer w;
  // Sorted by name, so moving an entry within its table does not change the output.
  std::map<std::string, std::string> methods;
  for (const auto& e : table::All()) {
    std::string params, schemas;
    for (const auto& p : e.params) {
      if (!params.empty()) params += ",";
      if (!schemas.empty()) schemas += ",";
      params += Q(p.name);
      std::string s = w.Of(p.type, false);
      // A fixed set of words replaces the plain schema, so the view of SetHelpCenterView is
      // limited to "chat", "list" and "closed".
      if (!p.one_of.empty()) {
        std::string words;
        for (const auto& x : p.one_of) words += (words.empty() ? "" : ",") + Q(x);
        s = "{\"type\":\"string\",\"enum\":[" + words + "]}";
      }
      schemas += s;
    }
    methods[e.name] = "{\"params\":[" + params + "],\"args\":[" + schemas + "]}";
  }
  std::string out =
      "{\n  \"about\": \"Generated from the program's bound-method table (src/desktop/shell/methods_*.cpp); do not "
      "edit. Per method: its parameters and the schema of what the program reads for each argument, in the subset "
      "contract.json describes. A key the program would skip is not among its record's properties.\",\n"
      "  \"methods\": {\n";
  // Counts the entries written so that the last one gets no comma, which JSON does not allow: of
  // two, the first sees 1 < 2 and the second 2 < 2.
  size_t i = 0;
  for (const auto& [name, text] : methods)
    out += "    " + Q(name) + ": " + text + (++i < methods.size() ? ",\n" : "\n");
  out += "  },\n  \"$defs\": {\n";
  i = 0;
  // defs is complete only after the loop over the methods, so it must be written after them.
  for (const auto& [name, text] : w.defs) out += "    " + Q(name) + ": " + text + (++i < w.defs.size() ? ",\n" : "\n");
  return out + "  }\n}\n";
}

}  // namespace velkor::desktop::shell
