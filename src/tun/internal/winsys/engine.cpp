// The in-memory filter engine behind the "fwpuclnt.dll" stand-in, and the
// binding over it. One mutex guards every engine; nothing foreign runs
// under it except the nftables mirror, which only reads the copied rules.
#include <linux/limits.h>
#include <net/if.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "common/exceptions/exceptions.h"
#include "common/winerror/winerror.h"
#include "tun/internal/wintun/dll.h"
#include "tun/internal/winsys/fwpm.h"

namespace velkor::tun::internal::winsys {

namespace exceptions = common::exceptions;
namespace winerror = common::winerror;

const GUID kLayerALEAuthConnectV4 = {0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
const GUID kLayerALEAuthConnectV6 = {0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
const GUID kConditionALEAppID = {0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};
const GUID kConditionLocalInterfaceIndex = {
    0x667fd755, 0xd695, 0x434a, {0x8a, 0xf5, 0xd3, 0x83, 0x5a, 0x12, 0x59, 0xbc}};
const GUID kConditionIPRemotePort = {0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};

namespace {

constexpr uint32_t kFwpEAlreadyExists = 0x80320009;
constexpr uint32_t kFwpESubLayerNotFound = 0x80320007;
constexpr uint32_t kFwpEInvalidWeight = 0x80320025;
constexpr uint32_t kFwpEInvalidCondition = 0x80320023;

// Works one UTF-16 unit at a time: a null pointer gives an empty string, ASCII passes through, and
// a unit from 0x80 up becomes '?', so a character stored as a surrogate pair turns into two of
// them.
std::string Narrow(const char16_t* s) {
  std::string out;
  for (; s && *s; ++s) out += *s < 0x80 ? char(*s) : '?';
  return out;
}

// A condition copied out of the caller's record. Integer operands of 8, 16 or 32 bits are widened
// into value and a byte blob goes into blob; the one not used keeps its empty default.
struct Condition {
  GUID field;
  uint32_t type = 0;
  uint32_t value = 0;
  std::vector<uint8_t> blob;
};

struct Filter {
  engine::FilterInfo info;
  std::vector<Condition> conditions;
};

// Sublayers are kept as key and weight pairs. A filter holds just the key, and SubLayerWeight
// looks the weight up when filters are ranked.
struct Engine {
  bool dynamic = false;
  std::vector<std::pair<GUID, uint16_t>> subLayers;
  std::vector<Filter> filters;
};

std::mutex mu;  // guards engines, next_handle, next_filter
// Handles grow with each open, so walking the map visits engines in the order they were opened.
// Decide, Filters and SyncNftables share this order, which is what makes equal weights resolve
// alike in the model and in the mirror.
std::map<uintptr_t, Engine> engines;
uintptr_t next_handle = 0x1000;
uint64_t next_filter = 1;
std::atomic<bool> nft_backing{false};
std::vector<uint8_t> own_app_id;  // set by the first GetCurrentProcessAppID

// The 0 for an unknown key is a fallback: FilterAdd refuses a filter whose sublayer is not in the
// same engine, and sublayers leave only with their engine.
uint16_t SubLayerWeight(const Engine& e, const GUID& key) {
  for (const auto& [k, w] : e.subLayers)
    if (k == key) return w;
  return 0;
}

// The nftables mirror of every open dynamic engine, rebuilt whole.
uint32_t SyncNftables() {
  // Each entry is sublayer weight, filter weight, running number and rule text; the first two are
  // the sort keys.
  std::vector<std::tuple<uint16_t, uint8_t, size_t, std::string>> rules;
  size_t order = 0;
  bool any = false;
  for (const auto& [h, e] : engines) {
    if (!e.dynamic) continue;
    any = true;
    for (const auto& f : e.filters) {
      std::string r = f.info.layer == kLayerALEAuthConnectV4 ? "meta nfproto ipv4" : "meta nfproto ipv6";
      bool expressible = true;
      for (const auto& c : f.conditions) {
        if (c.field == kConditionALEAppID) {
          // nftables cannot match an executable's path, so this process's own id is expressed
          // through its user id. An id of another program has no such counterpart and marks the
          // filter as not expressible.
          if (c.blob != own_app_id) expressible = false;
          r += " meta skuid " + std::to_string(getuid());
        } else if (c.field == kConditionLocalInterfaceIndex) {
          r += " oif " + std::to_string(c.value);
        } else if (c.field == kConditionIPRemotePort) {
          r += " meta l4proto { tcp, udp } th dport " + std::to_string(c.value);
        }
      }
      // The whole filter is left out, because a rule without its application condition would apply
      // to other programs too.
      if (!expressible) continue;
      // Limits the rule to the packet that starts a connection, as the connect layers judge
      // connections and not packets. Later packets match no rule and fall to the chain's accept
      // policy.
      r += " ct state new ";
      r += f.info.action == kFwpActionPermit ? "accept" : "drop";
      rules.emplace_back(SubLayerWeight(e, f.info.subLayer), f.info.weight, order++, r);
    }
  }
  // An nftables chain stops at the first accept or drop it hits, so the heaviest filter must come
  // first to give the answer Decide gives. With one sublayer, the weight 13 accept is written
  // before the weight 12 drop. The stable sort keeps equal weights in the order added, matching
  // Decide, where the earlier filter wins a tie.
  std::stable_sort(rules.begin(), rules.end(), [](const auto& a, const auto& b) {
    return std::get<0>(a) != std::get<0>(b) ? std::get<0>(a) > std::get<0>(b) : std::get<1>(a) > std::get<1>(b);
  });
  // Declaring the table first lets the delete succeed even when no table exists. nft applies a
  // script as one transaction, so the old rules are replaced with no moment in between without
  // them.
  std::string script = "table inet velkor_strict\ndelete table inet velkor_strict\n";
  // With no dynamic engine open the script ends after the delete, which is how the last close
  // removes the table.
  if (any) {
    script += "table inet velkor_strict {\n chain connect {\n  type filter hook output priority 0; policy accept;\n";
    for (const auto& r : rules) script += "  " + std::get<3>(r) + "\n";
    script += " }\n}\n";
  }
  // The child inherits the network namespace of the calling thread, so adds and closes have to run
  // in the namespace whose table they are meant to change.
  FILE* f = popen("nft -f - >/dev/null 2>&1", "w");
  if (!f) return winerror::kErrorGenFailure;
  fwrite(script.data(), 1, script.size(), f);
  // pclose waits for nft to finish, so the rules are in force when this returns 0. Its output is
  // discarded and a failure reaches the caller as one general code.
  return pclose(f) == 0 ? 0 : winerror::kErrorGenFailure;
}

// The stand-in library's functions, in the Windows shapes.
uint32_t EngineOpen(const char16_t*, uint32_t, void*, const FwpmSession0* session, uintptr_t* handle) {
  std::lock_guard lock(mu);
  // Numbers are not reused, so a handle that was closed stays invalid instead of naming a later
  // engine.
  uintptr_t h = next_handle++;
  // Of the session only the dynamic flag is kept, and a null session opens a non-dynamic engine.
  // Filters of such an engine count in Decide but are not mirrored.
  engines[h].dynamic = session && (session->flags & kFwpmSessionFlagDynamic);
  *handle = h;
  return 0;
}

uint32_t EngineClose(uintptr_t handle) {
  std::lock_guard lock(mu);
  auto it = engines.find(handle);
  if (it == engines.end()) return winerror::kErrorInvalidHandle;
  // Read before the erase, which invalidates the iterator. The sync has to follow the erase, since
  // it rebuilds the table from the engines still in the map.
  bool mirrored = it->second.dynamic && nft_backing.load();
  engines.erase(it);
  if (mirrored) (void)SyncNftables();
  return 0;
}

uint32_t SubLayerAdd(uintptr_t handle, const FwpmSublayer0* s, void*) {
  std::lock_guard lock(mu);
  auto it = engines.find(handle);
  if (it == engines.end()) return winerror::kErrorInvalidHandle;
  // Keys must be unique across all open engines, not just within this one.
  for (const auto& [h, e] : engines)
    for (const auto& [k, w] : e.subLayers)
      if (k == s->subLayerKey) return kFwpEAlreadyExists;
  it->second.subLayers.emplace_back(s->subLayerKey, s->weight);
  return 0;
}

uint32_t FilterAdd(uintptr_t handle, const FwpmFilter0* f, void*, uint64_t* id) {
  std::lock_guard lock(mu);
  auto it = engines.find(handle);
  if (it == engines.end()) return winerror::kErrorInvalidHandle;
  Engine& e = it->second;
  // A sublayer must be added before its filters and through the same handle; one that belongs to
  // another engine is not found here.
  if (std::none_of(e.subLayers.begin(), e.subLayers.end(), [&](auto& s) { return s.first == f->subLayerKey; }))
    return kFwpESubLayerNotFound;
  if (f->weight.type != kFwpUint8) return kFwpEInvalidWeight;
  // The filter is built aside and stored last, so a condition refused halfway leaves the engine as
  // it was.
  Filter out;
  out.info = {Narrow(f->displayData.name), Narrow(f->displayData.description), f->layerKey, f->subLayerKey,
              f->weight.uint8, f->actionType, f->flags};
  for (uint32_t i = 0; i < f->numFilterConditions; ++i) {
    const auto& c = f->filterCondition[i];
    if (c.matchType != kFwpMatchEqual) return kFwpEInvalidCondition;
    Condition k{c.fieldKey, c.conditionValue.type, 0, {}};
    switch (c.conditionValue.type) {
      case kFwpUint8: k.value = c.conditionValue.uint8; break;
      case kFwpUint16: k.value = c.conditionValue.uint16; break;
      case kFwpUint32: k.value = c.conditionValue.uint32; break;
      case kFwpByteBlobType: {
        const FwpByteBlob* b = c.conditionValue.byteBlob;
        if (!b) return kFwpEInvalidCondition;
        // The bytes are copied, so the caller may free its blob as soon as the add returns.
        k.blob.assign(b->data, b->data + b->size);
        break;
      }
      default: return kFwpEInvalidCondition;
    }
    out.conditions.push_back(std::move(k));
  }
  e.filters.push_back(std::move(out));
  if (id) *id = next_filter++;
  // The filter must already be in the list, because the sync reads the rules from there. If nft
  // refuses the script, the previous table stays in force, and taking the filter out again brings
  // the model back in step with it.
  if (e.dynamic && nft_backing.load()) {
    if (uint32_t err = SyncNftables()) {
      e.filters.pop_back();
      return err;
    }
  }
  return 0;
}

// Undoes the two allocations of AppIdFromFileName and clears the caller's pointer, so a second
// call does nothing. The cast fits just the blobs made there; a pointer to another kind of object
// must not be passed.
void FreeMemory(void** p) {
  if (!p || !*p) return;
  auto* b = static_cast<FwpByteBlob*>(*p);
  delete[] b->data;
  delete b;
  *p = nullptr;
}

uint32_t AppIdFromFileName(const char16_t* name, FwpByteBlob** out) {
  std::string path = Narrow(name);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return winerror::kErrorFileNotFound;
  std::u16string wide(path.begin(), path.end());
  auto* b = new FwpByteBlob;
  // The size is in bytes and includes the terminating zero: "/a" has two units, so (2 + 1) * 2 =
  // 6. The copy below relies on c_str() supplying that last unit.
  b->size = uint32_t((wide.size() + 1) * 2);
  b->data = new uint8_t[b->size];
  std::memcpy(b->data, wide.c_str(), b->size);
  *out = b;
  return 0;
}

class Fwpuclnt final : public wintun::Library {
 public:
  // A plain search by exact name. The names here must agree with those the binding functions below
  // hand to Proc, or the lookup fails with the procedure-not-found error.
  Result<uintptr_t> ProcAddressByName(std::string_view name) override {
    static const std::pair<std::string_view, void*> table[] = {
        {"FwpmEngineOpen0", reinterpret_cast<void*>(&EngineOpen)},
        {"FwpmEngineClose0", reinterpret_cast<void*>(&EngineClose)},
        {"FwpmSubLayerAdd0", reinterpret_cast<void*>(&SubLayerAdd)},
        {"FwpmFilterAdd0", reinterpret_cast<void*>(&FilterAdd)},
        {"FwpmFreeMemory0", reinterpret_cast<void*>(&FreeMemory)},
        {"FwpmGetAppIdFromFileName0", reinterpret_cast<void*>(&AppIdFromFileName)},
    };
    for (const auto& [n, fn] : table)
      if (n == name) return reinterpret_cast<uintptr_t>(fn);
    return winerror::WinError(winerror::kErrorProcNotFound);
  }
  uintptr_t Base() const override { return reinterpret_cast<uintptr_t>(&EngineOpen); }
  bool WindowsABI() const override { return false; }
};

// Created on first use and deliberately not deleted, so calls made while static objects are being
// destroyed still find it.
wintun::LazyDLL& DLL() {
  static auto* d = new wintun::LazyDLL("fwpuclnt.dll", [] {
    return Result<std::shared_ptr<wintun::Library>>(std::make_shared<Fwpuclnt>());
  });
  return *d;
}

// Keeps one LazyProc per name for the life of the process. The lock is separate from mu, and each
// binding function holds its result in a static reference, so the map is consulted once per
// function.
wintun::LazyProc& Proc(const char* name) {
  static std::mutex procs_mu;
  static std::map<std::string, wintun::LazyProc*> procs;
  std::lock_guard lock(procs_mu);
  auto& p = procs[name];
  if (!p) p = new wintun::LazyProc(DLL(), name);
  return *p;
}

Error Status(uint32_t code) { return code ? winerror::WinError(code) : Error(); }

}  // namespace

Error FwpmEngineOpen0(const char16_t* serverName, uint32_t authnService, void* authIdentity,
                      const FwpmSession0* session, uintptr_t* engineHandle) {
  static auto& p = Proc("FwpmEngineOpen0");
  return Status(p.Call<uint32_t>(serverName, authnService, authIdentity, session, engineHandle));
}
Error FwpmEngineClose0(uintptr_t engineHandle) {
  static auto& p = Proc("FwpmEngineClose0");
  return Status(p.Call<uint32_t>(engineHandle));
}
Error FwpmSubLayerAdd0(uintptr_t engineHandle, const FwpmSublayer0* subLayer, void* sd) {
  static auto& p = Proc("FwpmSubLayerAdd0");
  return Status(p.Call<uint32_t>(engineHandle, subLayer, sd));
}
Error FwpmFilterAdd0(uintptr_t engineHandle, const FwpmFilter0* filter, void* sd, uint64_t* id) {
  static auto& p = Proc("FwpmFilterAdd0");
  return Status(p.Call<uint32_t>(engineHandle, filter, sd, id));
}
void FwpmFreeMemory0(void** ptr) {
  static auto& p = Proc("FwpmFreeMemory0");
  p.Call<void>(ptr);
}
Error FwpmGetAppIdFromFileName0(const char16_t* fileName, FwpByteBlob** appId) {
  static auto& p = Proc("FwpmGetAppIdFromFileName0");
  return Status(p.Call<uint32_t>(fileName, appId));
}

DisplayData CreateDisplayData(const std::string& name, const std::string& description) {
  // FwpmDisplayData0 carries bare pointers with no length, so a NUL inside would silently cut the
  // text short.
  if (name.find('\0') != std::string::npos || description.find('\0') != std::string::npos)
    Panic("display data text contains NUL");
  return {std::u16string(name.begin(), name.end()), std::u16string(description.begin(), description.end())};
}

// Besides returning the blob, this records the id in own_app_id. Call it before adding a filter on
// that id with the mirror on, since SyncNftables compares against the record and leaves out
// filters that differ.
Result<FwpByteBlob*> GetCurrentProcessAppID() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return exceptions::Errno(errno);
  // readlink does not terminate the buffer, so the string is built from the returned length.
  std::string path(buf, size_t(n));
  std::u16string wide(path.begin(), path.end());
  FwpByteBlob* blob = nullptr;
  if (Error err = FwpmGetAppIdFromFileName0(wide.c_str(), &blob)) return err;
  {
    std::lock_guard lock(mu);
    own_app_id.assign(blob->data, blob->data + blob->size);
  }
  return blob;
}

Result<GUID> CoCreateGuid() {
  uint8_t b[16];
  if (getrandom(b, sizeof b, 0) != sizeof b) return winerror::WinError(winerror::kErrorGenFailure);
  b[7] = (b[7] & 0x0F) | 0x40;  // version 4 in Data3's high nibble
  // Sets the top two bits to 10, the RFC 4122 variant: 0xFF becomes 0xBF and 0x00 becomes 0x80.
  b[8] = (b[8] & 0x3F) | 0x80;
  GUID g;
  std::memcpy(&g, b, sizeof g);
  return g;
}

namespace engine {

Verdict Decide(const Connection& c) {
  std::lock_guard lock(mu);
  const GUID& layer = c.v6 ? kLayerALEAuthConnectV6 : kLayerALEAuthConnectV4;
  // Starting at -1 lets a filter of weight 0 in a sublayer of weight 0 still win when nothing else
  // matches.
  int best_sub = -1;
  int best_weight = -1;
  Verdict verdict = Verdict::None;
  for (const auto& [h, e] : engines) {
    for (const auto& f : e.filters) {
      if (!(f.info.layer == layer)) continue;
      // A filter without conditions matches each connection of its layer, since all_of is true for
      // an empty list. A condition on a field not listed here makes the filter match nothing.
      bool match = std::all_of(f.conditions.begin(), f.conditions.end(), [&](const Condition& k) {
        if (k.field == kConditionALEAppID) return k.blob == c.appID;
        if (k.field == kConditionLocalInterfaceIndex) return k.value == c.interfaceIndex;
        if (k.field == kConditionIPRemotePort) return k.value == c.remotePort;
        return false;
      });
      if (!match) continue;
      int sub = SubLayerWeight(e, f.info.subLayer);
      // Sublayer weight is compared first and filter weight just breaks ties within it: a weight 1
      // filter in a sublayer of 0xFFFF beats a weight 13 filter in a sublayer of 5. On a full tie
      // the earlier filter stays.
      if (sub > best_sub || (sub == best_sub && f.info.weight > best_weight)) {
        best_sub = sub;
        best_weight = f.info.weight;
        verdict = f.info.action == kFwpActionPermit ? Verdict::Permit : Verdict::Block;
      }
    }
  }
  return verdict;
}

std::vector<FilterInfo> Filters() {
  std::lock_guard lock(mu);
  std::vector<FilterInfo> out;
  for (const auto& [h, e] : engines)
    for (const auto& f : e.filters) out.push_back(f.info);
  return out;
}

size_t SubLayerCount() {
  std::lock_guard lock(mu);
  size_t n = 0;
  for (const auto& [h, e] : engines) n += e.subLayers.size();
  return n;
}

size_t OpenEngines() {
  std::lock_guard lock(mu);
  return engines.size();
}

void SetNftablesBacking(bool on) {
  std::lock_guard lock(mu);
  bool was = nft_backing.exchange(on);
  if (!on || was) return;
  // No filter of this process is mirrored yet: whatever table there is was
  // left by one that died, and the sync with no dynamic engine removes it.
  for (const auto& [h, e] : engines) {
    // With a dynamic engine already open nothing is written now; the next filter added or dynamic
    // engine closed rebuilds the table whole.
    if (e.dynamic) return;
  }
  (void)SyncNftables();
}

}  // namespace engine

}  // namespace velkor::tun::internal::winsys
