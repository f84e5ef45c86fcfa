// JSON form of the schema's records, by reflection over their descriptors.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "common/base64/base64.h"
#include "common/exceptions/exceptions.h"
#include "data/records.h"
#include "json/json.h"

namespace data {
namespace {

namespace pb = google::protobuf;
using velkor::Error;
namespace ex = velkor::common::exceptions;

// Declared early because WriteScalar calls back into it for nested records, so the recursion goes
// as deep as the records nest.
void WriteMessage(std::string& out, const pb::Message& m);

// JSON has no NaN or infinities: such a value read from the binary form is
// written as 0 (and a singular field holding one is left out, as a zero).
void AppendFloat(std::string& out, double v, int bits) {
  // A float arrives here widened to double, and bits tells the formatter which width it had.
  velkor::json::AppendJSONFloat(out, std::isfinite(v) ? v : 0, bits);
}

// An index of 0 or more reads that element of a repeated field, -1 a singular field. The choice
// must match the field, since protobuf's reflection treats the wrong kind of accessor as a fatal
// error. Keys and values of map entries are singular fields of the entry, so they are read with
// -1.
void WriteScalar(std::string& out, const pb::Message& m, const pb::Reflection* r, const pb::FieldDescriptor* f,
                 int index) {
  bool rep = index >= 0;
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32:
      out += std::to_string(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
      break;
    case pb::FieldDescriptor::CPPTYPE_INT64:
      out += std::to_string(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
      break;
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      out += std::to_string(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
      break;
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      out += std::to_string(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
      break;
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
      AppendFloat(out, rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f), 32);
      break;
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      AppendFloat(out, rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f), 64);
      break;
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      out += (rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? "true" : "false";
      break;
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      out += std::to_string(rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f));
      break;
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      // The reference may point into the message or into scratch, so scratch has to live until the
      // text is appended.
      std::string scratch;
      const std::string& s =
          rep ? r->GetRepeatedStringReference(m, f, index, &scratch) : r->GetStringReference(m, f, &scratch);
      // Texts and bytes share one C++ type, and only the schema type tells them apart.
      if (f->type() == pb::FieldDescriptor::TYPE_BYTES) {
        velkor::json::AppendJSONString(
            out, velkor::common::base64::Encode({reinterpret_cast<const uint8_t*>(s.data()), s.size()}), false);
      } else {
        velkor::json::AppendJSONString(out, s, false);
      }
      break;
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      WriteMessage(out, rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
      break;
  }
}

// Map keys as JSON object keys: texts as they are, numbers and booleans as
// their decimal or literal text.
std::string MapKey(const pb::Message& entry) {
  const pb::FieldDescriptor* k = entry.GetDescriptor()->map_key();
  const pb::Reflection* r = entry.GetReflection();
  // Returned without quotes, because the caller quotes the key. WriteScalar would add a pair of
  // its own here, while a number such as 7 or a boolean comes out of it bare.
  if (k->cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING) return r->GetString(entry, k);
  std::string out;
  WriteScalar(out, entry, r, k, -1);
  return out;
}

// Decides for fields without presence whether they are left out. NaN and infinities count as zero
// to agree with AppendFloat: written as 0, they would read back as 0 and vanish from the next
// text, so writing twice would give two results.
bool IsZero(const pb::Message& m, const pb::Reflection* r, const pb::FieldDescriptor* f) {
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32: return r->GetInt32(m, f) == 0;
    case pb::FieldDescriptor::CPPTYPE_INT64: return r->GetInt64(m, f) == 0;
    case pb::FieldDescriptor::CPPTYPE_UINT32: return r->GetUInt32(m, f) == 0;
    case pb::FieldDescriptor::CPPTYPE_UINT64: return r->GetUInt64(m, f) == 0;
    case pb::FieldDescriptor::CPPTYPE_FLOAT: return r->GetFloat(m, f) == 0 || !std::isfinite(r->GetFloat(m, f));
    case pb::FieldDescriptor::CPPTYPE_DOUBLE: return r->GetDouble(m, f) == 0 || !std::isfinite(r->GetDouble(m, f));
    case pb::FieldDescriptor::CPPTYPE_BOOL: return !r->GetBool(m, f);
    case pb::FieldDescriptor::CPPTYPE_ENUM: return r->GetEnumValue(m, f) == 0;
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      return r->GetStringReference(m, f, &scratch).empty();
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE: return !r->HasField(m, f);
  }
  return true;
}

// Fields come out in the order the schema declares them, which together with sorted map keys gives
// equal records equal text.
void WriteMessage(std::string& out, const pb::Message& m) {
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  out += '{';
  bool first = true;
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    // Repeated fields are sorted out first because HasField must not be asked about them. Of the
    // rest, an optional number set to 0 is written, and a plain number at 0 is skipped.
    if (f->is_repeated()) {
      if (r->FieldSize(m, f) == 0) continue;
    } else if (f->has_presence()) {
      if (!r->HasField(m, f)) continue;
    } else if (IsZero(m, r, f)) {
      continue;
    }
    if (!first) out += ',';
    first = false;
    velkor::json::AppendJSONString(out, f->name(), false);
    out += ':';
    int n = f->is_repeated() ? r->FieldSize(m, f) : 0;
    if (f->is_map()) {
      // Entries sorted by key: the stored order of a map is unspecified.
      std::vector<std::pair<std::string, int>> keys;
      // Reflection shows a map as a list of entry messages. The index stays beside the key so that
      // the entry can be found again after sorting.
      for (int j = 0; j < n; ++j) keys.emplace_back(MapKey(r->GetRepeatedMessage(m, f, j)), j);
      // Keys compare as text, so "10" comes before "9". The stable sort leaves equal keys in their
      // stored order, which settles the one written below.
      std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      out += '{';
      for (size_t j = 0; j < keys.size(); ++j) {
        // Of several entries with one key only the first is written, so the object never repeats a
        // key. Entry 0 is never skipped, which keeps the comma rule right.
        if (j > 0 && keys[j].first == keys[j - 1].first) continue;
        if (j > 0) out += ',';
        velkor::json::AppendJSONString(out, keys[j].first, false);
        out += ':';
        const pb::Message& entry = r->GetRepeatedMessage(m, f, keys[j].second);
        // The value is written without the zero check: dropping it would lose the key as well.
        WriteScalar(out, entry, entry.GetReflection(), f->message_type()->map_value(), -1);
      }
      out += '}';
    } else if (f->is_repeated()) {
      out += '[';
      for (int j = 0; j < n; ++j) {
        if (j > 0) out += ',';
        WriteScalar(out, m, r, f, j);
      }
      out += ']';
    } else {
      WriteScalar(out, m, r, f, -1);
    }
  }
  out += '}';
}

// An exact comparison, so the raw value must come without blanks around it.
bool IsNull(std::string_view raw) { return raw == "null"; }

// Lists, maps and records name the shape they expected rather than the
// codec's types used to read them.
Error Expect(std::string_view raw, char open, std::string_view what) {
  // Only the first character that is not a blank is compared: for an object, "[1]" gives "an
  // object is expected". Text that is not valid JSON passes here on purpose.
  size_t i = raw.find_first_not_of(" \t\r\n");
  if (i != std::string_view::npos && raw[i] == open) return {};
  if (!velkor::json::Valid(raw)) return {};  // the codec reports the syntax error
  return ex::New(what, " is expected");
}

// Reading recurses from ReadMessage to ReadField to ReadValue and back here for a nested record.
Error ReadMessage(std::string_view text, pb::Message* m, const std::string& prefix, std::set<std::string>* keys);

// T is the C++ type of the field, so the codec judges the text against that type and no narrowing
// cast follows. Booleans are read this way too.
template <class T>
Error ReadNumber(std::string_view raw, T* out) {
  return velkor::json::Unmarshal(raw, out);
}

// Reads one value of field f: appended when repeated, set otherwise. A map
// entry message is its own target (key and value fields).
Error ReadValue(std::string_view raw, pb::Message* m, const pb::FieldDescriptor* f, const std::string& path,
                std::set<std::string>* keys) {
  const pb::Reflection* r = m->GetReflection();
  bool rep = f->is_repeated();
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32: {
      int32_t v = 0;
      if (auto err = ReadNumber(raw, &v)) return err;
      rep ? r->AddInt32(m, f, v) : r->SetInt32(m, f, v);
      return {};
    }
    case pb::FieldDescriptor::CPPTYPE_INT64: {
      int64_t v = 0;
      if (auto err = ReadNumber(raw, &v)) return err;
      rep ? r->AddInt64(m, f, v) : r->SetInt64(m, f, v);
      return {};
    }
    case pb::FieldDescriptor::CPPTYPE_UINT32: {
      uint32_t v = 0;
      if (auto err = ReadNumber(raw, &v)) return err;
      rep ? r->AddUInt32(m, f, v) : r->SetUInt32(m, f, v);
      return {};
    }
    case pb::FieldDescriptor::CPPTYPE_UINT64: {
      uint64_t v = 0;
      if (auto err = ReadNumber(raw, &v)) return err;
      rep ? r->AddUInt64(m, f, v) : r->SetUInt64(m, f, v);
      return {};
    }
    case pb::FieldDescriptor::CPPTYPE_FLOAT: {
      float v = 0;
      if (auto err = ReadNumber(raw, &v)) return err;
      rep ? r->AddFloat(m, f, v) : r->SetFloat(m, f, v);
      return {};
    }
    case pb::FieldDescriptor::CPPTYPE_DOUBLE: {
      double v = 0;
      if (auto err = ReadNumber(raw, &v)) return err;
      rep ? r->AddDouble(m, f, v) : r->SetDouble(m, f, v);
      return {};
    }
    case pb::FieldDescriptor::CPPTYPE_BOOL: {
      bool v = false;
      if (auto err = ReadNumber(raw, &v)) return err;
      rep ? r->AddBool(m, f, v) : r->SetBool(m, f, v);
      return {};
    }
    case pb::FieldDescriptor::CPPTYPE_ENUM: {
      // Open enumerations: any 32-bit number is kept.
      int32_t v = 0;
      if (auto err = ReadNumber(raw, &v)) return err;
      rep ? r->AddEnumValue(m, f, v) : r->SetEnumValue(m, f, v);
      return {};
    }
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      std::string v;
      if (auto err = velkor::json::Unmarshal(raw, &v)) return err;
      if (f->type() == pb::FieldDescriptor::TYPE_BYTES) {
        auto decoded = velkor::common::base64::Decode(v);
        // Carries no path, as ReadField adds it on the way out.
        if (!decoded) return ex::New("illegal base64 data");
        v.assign(decoded->begin(), decoded->end());
      }
      rep ? r->AddString(m, f, std::move(v)) : r->SetString(m, f, std::move(v));
      return {};
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
      // A singular record is fetched in place, so the text merges into what it already holds,
      // while a list gets a new element. The element is added before it is read, so a failure
      // leaves it there partly filled.
      pb::Message* target = rep ? r->AddMessage(m, f) : r->MutableMessage(m, f);
      // List elements pass on the list's path without an index, so a list inside any element of
      // "nodes" is recorded under one path, "nodes.<field>".
      return ReadMessage(raw, target, path, keys);
    }
  }
  return {};
}

Error ReadField(std::string_view raw, pb::Message* m, const pb::FieldDescriptor* f, const std::string& path,
                std::set<std::string>* keys) {
  const pb::Reflection* r = m->GetReflection();
  if (f->is_map()) {
    std::map<std::string, velkor::json::RawMessage> entries;
    // Runs before Unmarshal, so a wrong shape is reported in the schema's terms and with the path.
    if (auto err = Expect(raw, '{', "an object")) return ex::Cause(err, path);
    if (auto err = velkor::json::Unmarshal(raw, &entries)) return err;
    // Recorded before the entries are read, so that an empty object counts as well. Without
    // list_keys the pointer is null.
    if (keys) keys->insert(path);
    const pb::FieldDescriptor* kf = f->message_type()->map_key();
    const pb::FieldDescriptor* vf = f->message_type()->map_value();
    for (const auto& [key, value] : entries) {
      pb::Message* entry = r->AddMessage(m, f);
      // A number key arrives as the text of the number.
      std::string key_raw;
      if (kf->cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING) {
        // ReadValue expects JSON text, so a text key is quoted again: en becomes "en". A number
        // key such as 7 is already valid as it stands.
        velkor::json::AppendJSONString(key_raw, key, false);
      } else {
        key_raw = key;
      }
      if (auto err = ReadValue(key_raw, entry, kf, path, nullptr)) return ex::Cause(err, path, "[", key, "]");
      // The entry has its key by now, so a null value leaves the key with the default value. In a
      // list, by contrast, a null item is dropped.
      if (IsNull(value.Bytes())) continue;
      if (auto err = ReadValue(value.Bytes(), entry, vf, path + "." + key, keys))
        return ex::Cause(err, path, "[", key, "]");
    }
    return {};
  }
  if (f->is_repeated()) {
    std::vector<velkor::json::RawMessage> items;
    if (auto err = Expect(raw, '[', "a list")) return ex::Cause(err, path);
    if (auto err = velkor::json::Unmarshal(raw, &items)) return err;
    if (keys) keys->insert(path);
    for (size_t i = 0; i < items.size(); ++i) {
      // Later items move up: [1,null,2] gives two elements. The index in an error still counts
      // positions in the text.
      if (IsNull(items[i].Bytes())) continue;
      if (auto err = ReadValue(items[i].Bytes(), m, f, path, keys))
        return ex::Cause(err, path, "[", std::to_string(i), "]");
    }
    return {};
  }
  // Field errors inside a nested record already carry the full dotted path, so adding it here
  // would name it twice. Other values get their path at this point.
  if (auto err = ReadValue(raw, m, f, path, keys)) return f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE
                                                              ? err
                                                              : ex::Cause(err, path);
  return {};
}

// The prefix is empty only at the top level, where an error has no path to name. The first error
// stops the reading, and fields read before it keep their new values.
Error ReadMessage(std::string_view text, pb::Message* m, const std::string& prefix, std::set<std::string>* keys) {
  std::map<std::string, velkor::json::RawMessage> object;
  if (auto err = Expect(text, '{', "an object")) return prefix.empty() ? err : ex::Cause(err, prefix);
  if (auto err = velkor::json::Unmarshal(text, &object)) return err;
  const pb::Descriptor* d = m->GetDescriptor();
  for (const auto& [key, raw] : object) {
    const pb::FieldDescriptor* f = d->FindFieldByName(key);
    // A null leaves the value already in the message untouched instead of clearing it.
    if (f == nullptr || IsNull(raw.Bytes())) continue;
    // Within the field "update", the key "last_update_at" becomes "update.last_update_at".
    std::string path = prefix.empty() ? key : prefix + "." + key;
    if (auto err = ReadField(raw.Bytes(), m, f, path, keys)) return err;
  }
  return {};
}

}  // namespace

std::string WriteJSON(const google::protobuf::Message& message) {
  std::string out;
  WriteMessage(out, message);
  return out;
}

velkor::Error ReadJSON(std::string_view text, google::protobuf::Message* message, std::set<std::string>* list_keys) {
  // The message is filled directly and not through a copy, so after an error it may hold part of
  // the text.
  if (auto err = ReadMessage(text, message, "", list_keys)) {
    return ex::Cause(err, "read ", message->GetDescriptor()->full_name());
  }
  return {};
}

std::string Text(const google::protobuf::Message& message) { return message.ShortDebugString(); }

namespace {
// Looks the number up in the generated descriptor, so 9999, when no value has that number, prints
// as "9999" instead of failing.
template <class E>
std::string EnumText(const pb::EnumDescriptor* d, E value) {
  const pb::EnumValueDescriptor* v = d->FindValueByNumber(static_cast<int>(value));
  return v ? v->name() : std::to_string(static_cast<int>(value));
}
}  // namespace

std::string Name(ClientMessage value) { return EnumText(ClientMessage_descriptor(), value); }
std::string Name(ServerMessage value) { return EnumText(ServerMessage_descriptor(), value); }
std::string Name(UpdateType value) { return EnumText(UpdateType_descriptor(), value); }

}  // namespace data
