// libFuzzer target of the account record body of "/data" (built with
// VELKOR_BUILD_FUZZ; account_test.cpp replays seeds). Properties: nothing
// crashes; an accepted record's encoding reads back to the same encoding
// and hash, and the administrator test agrees with the abilities.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "coordinator/account.h"

int AccountFuzzOne(const uint8_t* bytes, size_t size) {
  using namespace velkor::coordinator;
  auto record = ParseAccountRecord(std::string_view(reinterpret_cast<const char*>(bytes), size));
  if (!record.Ok()) return 0;
  auto text = EncodeAccountRecord(*record);
  if (!text.Ok()) std::abort();
  auto again = ParseAccountRecord(*text);
  if (!again.Ok()) std::abort();
  auto text2 = EncodeAccountRecord(*again);
  if (!text2.Ok() || *text2 != *text || AccountHash(*again) != AccountHash(*record)) std::abort();
  bool admin = false;
  if (record->Abilities) {
    for (const auto& a : *record->Abilities) admin = admin || a == "admin";
  }
  if (HasAdminAbility(*record) != admin) std::abort();
  return 0;
}

#ifdef VELKOR_FUZZ_MAIN
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) { return AccountFuzzOne(bytes, size); }
#endif
