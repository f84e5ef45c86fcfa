// libFuzzer target for what arrives from outside: server envelopes and their
// payloads in the binary form, and the JSON form the front end hands in
// (built with VELKOR_BUILD_FUZZ; fuzz_seed_test.cpp replays seeds). The
// first byte picks the reading. Properties: nothing crashes; a parsed
// envelope re-serialises to bytes that parse to the same envelope; the JSON
// form of every parsed record reads back and writes the same text again;
// the in-place envelope reading gives the same envelope and payload as
// protobuf's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "data/records.h"

namespace {

void CheckJSON(const google::protobuf::Message& m) {
  std::string text = data::WriteJSON(m);
  std::unique_ptr<google::protobuf::Message> back(m.New());
  if (data::ReadJSON(text, back.get())) std::abort();
  if (data::WriteJSON(*back) != text) std::abort();
}

std::unique_ptr<google::protobuf::Message> PayloadFor(int pick) {
  switch (pick % 12) {
    case 0: return std::make_unique<data::ErrorPayload>();
    case 1: return std::make_unique<data::CredentialsPayload>();
    case 2: return std::make_unique<data::UserData>();
    case 3: return std::make_unique<data::NodesDataPayload>();
    case 4: return std::make_unique<data::RegionsDataPayload>();
    case 5: return std::make_unique<data::TitlesDataPayload>();
    case 6: return std::make_unique<data::ProfilesDataPayload>();
    case 7: return std::make_unique<data::GeoipOverridesDataPayload>();
    case 8: return std::make_unique<data::ServerVersionDataPayload>();
    case 9: return std::make_unique<data::RoutesPayload>();
    case 10: return std::make_unique<data::NodeGroupsDataPayload>();
    default: return std::make_unique<data::ClientSettings>();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  int pick = bytes[0];
  std::string_view rest(reinterpret_cast<const char*>(bytes + 1), size - 1);
  if (pick < 128) {
    data::SMCMessage envelope;
    if (!envelope.ParseFromArray(rest.data(), static_cast<int>(rest.size()))) return 0;
    std::string again = envelope.SerializeAsString();
    data::SMCMessage back;
    if (!back.ParseFromString(again) || back.SerializeAsString() != again) std::abort();
    (void)data::Name(envelope.type());
    CheckJSON(envelope);
    auto payload = PayloadFor(pick);
    if (payload->ParseFromString(envelope.payload())) CheckJSON(*payload);
    // The in-place reading agrees with protobuf's.
    data::SMCMessage head;
    std::string_view view;
    if (!data::DecodeEnvelope(rest, &head, &view) || view != envelope.payload()) std::abort();
    head.set_payload(std::string(view));
    if (head.SerializeAsString() != envelope.SerializeAsString()) std::abort();
  } else if (pick >= 0xf0) {  // any bytes: in-place and protobuf's reading fail alike
    data::SMCMessage head;
    std::string_view view;
    data::SMCMessage plain;
    if (data::DecodeEnvelope(rest, &head, &view) != plain.ParseFromArray(rest.data(), static_cast<int>(rest.size())))
      std::abort();
  } else {
    auto record = PayloadFor(pick);
    if (!data::ReadJSON(rest, record.get())) CheckJSON(*record);
  }
  return 0;
}
