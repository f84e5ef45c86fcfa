// The coordination schema's records for headers: their names (data/fwd.h),
// the JSON codec's descriptors of each record and of a shared reference to
// one, the JSON form, enumeration names and the text form. Nothing here
// pulls in the generated classes or the Protocol Buffers runtime.
//
// JSON form: keys are the schema's field names as written there; zero
// values, empty lists and maps and absent optional fields and messages are
// left out; a present optional field is written even when zero; enumerations
// and 64-bit integers as plain numbers; bytes as standard Base64; maps as
// objects keyed by the map key.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "common/exceptions/error.h"
#include "data/fwd.h"
#include "json/types.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace velkor::json {
#define VELKOR_DATA_TYPEOF(name)                       \
  template <>                                          \
  const TypeInfo* TypeOf<::data::name>();              \
  template <>                                          \
  const TypeInfo* TypeOf<std::shared_ptr<::data::name>>();
VELKOR_DATA_MESSAGES(VELKOR_DATA_TYPEOF)
#undef VELKOR_DATA_TYPEOF
}  // namespace velkor::json

namespace data {

// Writes a record in the JSON form.
std::string WriteJSON(const google::protobuf::Message& message);

// Reads the JSON form into message (merged over what it holds). Unknown keys
// are skipped, null reads as absent. When list_keys is given it receives the
// key path (dotted for nested records) of every list and map that the text
// carried, empty ones included: the binary form cannot tell an empty list
// from a missing one.
velkor::Error ReadJSON(std::string_view text, google::protobuf::Message* message,
                       std::set<std::string>* list_keys = nullptr);

// Enumeration values by the schema's names; a number the schema does not
// list prints as its decimal digits.
std::string Name(ClientMessage value);
std::string Name(ServerMessage value);
std::string Name(UpdateType value);

// A one-line text form for logs.
std::string Text(const google::protobuf::Message& message);

}  // namespace data
