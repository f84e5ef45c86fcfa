/*
 * Turns the device options into one sublayer of weighted filters, installed through the lazily
 * bound filter functions. InstallStrictRoute opens the engine and adds the sublayer first, because
 * the engine refuses a filter whose sublayer it does not hold, then passes one spec after another
 * to AddFilter. The outcome for a connection follows from the weights, 13 down to 10, and not from
 * the order of the calls. An error returns at once and leaves the engine open with the filters
 * added so far.
 */
#include "tun/internal/winsys/strict_route.h"

#include <net/if.h>

#include <cerrno>
#include <vector>

#include "common/exceptions/exceptions.h"
#include "tun/internal/winsys/fwpm.h"

namespace velkor::tun::internal::winsys {

namespace exceptions = common::exceptions;

Result<uint32_t> InterfaceIndexByName(const std::string& name) {
  unsigned i = if_nametoindex(name.c_str());
  if (i == 0) return exceptions::Cause(exceptions::Errno(errno), "route ip+net: no such network interface");
  return uint32_t(i);
}

namespace {

struct FilterSpec {
  const char* description;
  const GUID* layer;
  uint8_t weight;
  uint32_t action;
  uint32_t flags;
};

// Fills the platform record from a spec. A null cond gives a filter with no conditions, which
// covers its whole layer. The record holds bare pointers into dd and cond, so both must live until
// the add returns.
Error AddFilter(uintptr_t engine, const GUID& subLayer, const FilterSpec& spec, const FwpmFilterCondition0* cond) {
  DisplayData dd = CreateDisplayData("Velkor", spec.description);
  FwpmFilter0 f;
  f.displayData = dd.Data();
  f.flags = spec.flags;
  f.layerKey = *spec.layer;
  f.subLayerKey = subLayer;
  f.weight.type = kFwpUint8;
  f.weight.uint8 = spec.weight;
  f.numFilterConditions = cond ? 1 : 0;
  f.filterCondition = const_cast<FwpmFilterCondition0*>(cond);
  f.actionType = spec.action;
  uint64_t id = 0;
  if (Error err = FwpmFilterAdd0(engine, &f, nullptr, &id)) return exceptions::Cause(err, "FwpmFilterAdd0");
  return {};
}

}  // namespace

Error InstallStrictRoute(const options::Options& o, uint64_t* engineOut, const InterfaceIndexFunc& indexOf) {
  FwpmSession0 session;
  session.flags = kFwpmSessionFlagDynamic;
  uintptr_t engine = 0;
  if (Error err = FwpmEngineOpen0(nullptr, kRpcCAuthnDefault, nullptr, &session, &engine))
    return exceptions::Cause(err, "FwpmEngineOpen0");
  *engineOut = engine;

  auto key = CoCreateGuid();
  if (!key.Ok()) return exceptions::Cause(key.Err(), "CoCreateGuid");
  DisplayData sdd = CreateDisplayData("Velkor", "auto-route rules");
  FwpmSublayer0 sub;
  sub.subLayerKey = key.Value();
  sub.displayData = sdd.Data();
  // The largest 16-bit weight, so no other sublayer can outrank this one in Decide.
  sub.weight = 0xFFFF;
  if (Error err = FwpmSubLayerAdd0(engine, &sub, nullptr)) return exceptions::Cause(err, "FwpmSubLayerAdd0");

  auto appID = GetCurrentProcessAppID();
  if (!appID.Ok()) return appID.Err();
  // Frees the id on each way out of the function. It must stay alive through both protect filters,
  // because the app condition points into it.
  struct Free {
    FwpByteBlob* blob;
    ~Free() {
      void* p = blob;
      FwpmFreeMemory0(&p);
    }
  } freeAppID{appID.Value()};

  FwpmFilterCondition0 app;
  app.fieldKey = kConditionALEAppID;
  app.matchType = kFwpMatchEqual;
  app.conditionValue.type = kFwpByteBlobType;
  app.conditionValue.byteBlob = appID.Value();
  const GUID& subKey = key.Value();
  // At weight 13 these outrank the rest of the set: this program's own IPv6 connection matches
  // both this permit and the weight 12 block below, and 13 wins.
  if (Error err = AddFilter(engine, subKey,
                            {"protect ipv4", &kLayerALEAuthConnectV4, 13, kFwpActionPermit,
                             kFwpmFilterFlagClearActionRight},
                            &app))
    return err;
  if (Error err = AddFilter(engine, subKey,
                            {"protect ipv6", &kLayerALEAuthConnectV6, 13, kFwpActionPermit,
                             kFwpmFilterFlagClearActionRight},
                            &app))
    return err;
  // No condition is given, so the block takes in IPv6 on the TUN interface as well.
  if (o.Inet6Address.empty()) {
    if (Error err = AddFilter(engine, subKey, {"block ipv6", &kLayerALEAuthConnectV6, 12, kFwpActionBlock, 0}, nullptr))
      return err;
  }

  // Looked up after the filters that need no index. If the name is unknown, an IPv4-only device is
  // left with the two protect filters and the IPv6 block until the engine is closed.
  auto index = indexOf(o.Name);
  if (!index.Ok()) return index.Err();
  FwpmFilterCondition0 iface;
  iface.fieldKey = kConditionLocalInterfaceIndex;
  iface.matchType = kFwpMatchEqual;
  iface.conditionValue.type = kFwpUint32;
  iface.conditionValue.uint32 = index.Value();
  if (!o.Inet4Address.empty()) {
    if (Error err = AddFilter(engine, subKey, {"allow ipv4", &kLayerALEAuthConnectV4, 11, kFwpActionPermit, 0}, &iface))
      return err;
  }
  if (!o.Inet6Address.empty()) {
    if (Error err = AddFilter(engine, subKey, {"allow ipv6", &kLayerALEAuthConnectV6, 11, kFwpActionPermit, 0}, &iface))
      return err;
  }
  if (o.EXP_DisableDNSHijack) return {};

  FwpmFilterCondition0 dns;
  dns.fieldKey = kConditionIPRemotePort;
  dns.matchType = kFwpMatchEqual;
  dns.conditionValue.type = kFwpUint16;
  dns.conditionValue.uint16 = 53;
  // Port 53 over the TUN interface matches both the weight 11 permit and this weight 10 block, so
  // it passes; over another interface just the block matches. Both families are covered whatever
  // addresses the device has.
  if (Error err = AddFilter(engine, subKey, {"block ipv4 dns", &kLayerALEAuthConnectV4, 10, kFwpActionBlock, 0}, &dns))
    return err;
  if (Error err = AddFilter(engine, subKey, {"block ipv6 dns", &kLayerALEAuthConnectV6, 10, kFwpActionBlock, 0}, &dns))
    return err;
  return {};
}

}  // namespace velkor::tun::internal::winsys
