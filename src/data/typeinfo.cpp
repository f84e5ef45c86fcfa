// The JSON codec's descriptors of the schema's records: each record is
// written and read through its JSON form, and a shared reference to one is
// an ordinary reference of the codec.
#include "data/records.h"
#include "json/json.h"

namespace {

template <class M>
const velkor::json::TypeInfo* MessageType() {
  auto* t = new velkor::json::TypeInfo();
  t->kind = velkor::json::Kind::kUnsupported;  // written and read only through the hooks
  t->name = "data." + M::descriptor()->name();
  t->new_value = []() -> void* { return new M(); };
  t->delete_value = [](void* p) { delete static_cast<M*>(p); };
  t->zero = [](void* p) { static_cast<M*>(p)->Clear(); };
  t->unmarshal_json = [](void* p, std::string_view raw) {
    auto* m = static_cast<M*>(p);
    m->Clear();
    return data::ReadJSON(raw, m);
  };
  t->marshal_json = [](const void* p) -> velkor::Result<std::string> {
    return data::WriteJSON(*static_cast<const M*>(p));
  };
  t->is_zero = [](const void* p) { return static_cast<const M*>(p)->ByteSizeLong() == 0; };
  return t;
}

}  // namespace

namespace velkor::json {
#define VELKOR_DATA_TYPEOF(name)                                        \
  template <>                                                           \
  const TypeInfo* TypeOf<::data::name>() {                              \
    static const TypeInfo* info = MessageType<::data::name>();          \
    return info;                                                        \
  }                                                                     \
  template <>                                                           \
  const TypeInfo* TypeOf<std::shared_ptr<::data::name>>() {             \
    static const TypeInfo* info = detail::MakeTypeInfo<std::shared_ptr<::data::name>>(); \
    return info;                                                        \
  }
VELKOR_DATA_MESSAGES(VELKOR_DATA_TYPEOF)
#undef VELKOR_DATA_TYPEOF
}  // namespace velkor::json
