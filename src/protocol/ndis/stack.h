// The capture stack of the "ndis" inbound: every adapter bound to the host's
// stack is filtered by the queued packet filter; each outgoing frame is shown
// to the meter and the NAT table and then captured into the adapter's
// userspace TCP/IP stack or passed (possibly moved to another adapter).
// Arriving frames are never captured. What the userspace stacks send goes up
// to the host as packet records.
#pragma once

#include <any>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "adapter/adapter.h"
#include "adapter/router.h"
#include "adapter/views.h"
#include "appnat/table.h"
#include "apptraffic/meter.h"
#include "common/conntrack/tracker.h"
#include "common/netip/addr.h"
#include "filterapi/driver/queued_filter.h"
#include "filterapi/filterapi.h"
#include "process/searcher.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/task.h"
#include "tun/stack/link_endpoint.h"
#include "tun/stack/stack.h"
#include "tun/tun_stack.h"

namespace velkor::protocol::ndis {

namespace fa = ::velkor::filterapi;
using fa::Handle;
using Verdict = std::pair<uint32_t, std::optional<Handle>>;

class Stack;

// The link endpoint of one filtered adapter. Replies take their link
// addresses from the captured frames: the host's address (their source) as
// destination and the next hop's (their destination) as source.
class ndisEndpoint final : public tun::stack::LinkEndpoint {
 public:
  ndisEndpoint(std::weak_ptr<Stack> stack, uint32_t mtu, fa::MacAddress address, Handle defaultAdapter);

  uint32_t MTU() const override { return mtu_.load(); }
  void SetMTU(uint32_t mtu) override { mtu_.store(mtu); }
  uint16_t MaxHeaderLength() const override { return 14; }
  tun::stack::LinkAddress GetLinkAddress() const override;
  void SetLinkAddress(const tun::stack::LinkAddress& a) override;
  uint32_t Capabilities() const override { return tun::stack::kCapabilityNone; }
  void Attach(std::shared_ptr<tun::stack::NetworkDispatcher> dispatcher) override;
  bool IsAttached() const override;
  void Wait() override {}
  uint16_t ARPHardwareType() const override { return 1; }
  void AddHeader(tun::stack::PacketBuffer& pkt) override;
  bool ParseHeader(tun::stack::PacketBuffer& pkt) override;
  tun::stack::WriteResult WritePackets(std::span<const tun::stack::PacketBufferPtr> pkts) override;
  void Close() override {}
  void SetOnCloseAction(std::function<void()>) override {}

  // Hands a captured frame (link header included) to the dispatcher; false
  // without one.
  bool Deliver(std::span<const uint8_t> frame);
  Handle DefaultAdapter() const { return defaultAdapter_; }
  // Where the records of WritePackets go; the packet filter service's
  // handle by default (tests set their own).
  std::function<bool(fa::IntermediateBuffer* record)> sendUp;

 private:
  std::weak_ptr<Stack> stack_;
  std::atomic<uint32_t> mtu_;
  mutable std::mutex mu_;
  fa::MacAddress address_;                                     // guarded by mu_
  std::shared_ptr<tun::stack::NetworkDispatcher> dispatcher_;  // guarded by mu_
  std::atomic<uint64_t> hostMac_{0}, hopMac_{0};               // learned; bit 63: set
  Handle defaultAdapter_;
};

struct sourceDestination {
  common::netip::AddrPort source, destination;
  bool operator==(const sourceDestination&) const = default;
};
struct sourceDestinationHash {
  size_t operator()(const sourceDestination& k) const;
};

struct adapterTraffic {
  std::atomic<int64_t> upload{0}, download{0}, uploadSpeed{0}, downloadSpeed{0};
  int64_t lastUpload = 0, lastDownload = 0;  // under the speed lock
  runtime::MonoTime lastUpdate{};
  std::atomic<apptraffic::Link*> link{nullptr};
  std::mutex speedMu;
  void updateSpeed(runtime::MonoTime now);
};

struct StackConfig {
  runtime::Context ctx;
  adapter::LoggerPtr logger;
  std::shared_ptr<common::conntrack::Tracker> trackerIn, trackerOut;
  std::shared_ptr<adapter::PacketFilter> packetFilter;
  std::shared_ptr<process::Searcher> processSearcher;
  uint32_t processID = 0;
  bool autoRoute = false;
  runtime::Duration udpTimeout = std::chrono::seconds(10);
  std::shared_ptr<apptraffic::Meter> appTraffic;
  std::shared_ptr<appnat::Table> appNat;
  // True for an address of the fake-IP store's ranges; absent: none is.
  std::function<bool(const common::netip::Addr&)> fakeIP;
  runtime::Clock* clock = nullptr;  // the context's clock when null
};

class Stack final : public std::enable_shared_from_this<Stack> {
 public:
  static std::shared_ptr<Stack> New(StackConfig cfg);
  ~Stack();

  void SetHandler(std::shared_ptr<tun::Handler> handler) { handler_ = std::move(handler); }
  void SetTrafficReport(std::function<void(adapter::NetworkTraffic)> report);
  // Before Start only: the packet path reads it unlocked.
  void SetProcessSearcher(std::shared_ptr<process::Searcher> searcher) { cfg_.processSearcher = std::move(searcher); }
  bool HasProcessSearcher() const { return cfg_.processSearcher != nullptr; }

  // Filters every bound adapter and builds a userspace stack for each.
  Error Start();
  // Ends everything Start began. Always no error.
  Error Close();

  Verdict processOut(Handle handle, fa::IntermediateBuffer& record);
  Verdict processIn(Handle handle, fa::IntermediateBuffer& record);
  // True: pass; false: capture. Keeps what it decided for a first IPv4
  // fragment, for the later ones.
  bool filterPacket(std::span<const uint8_t> frame);
  void updateInterfaces(const std::any& value);
  std::string appPath(std::string_view network, const common::netip::AddrPort& source,
                      const common::netip::AddrPort& destination);
  std::optional<process::Info> processOf(std::string_view network, const common::netip::AddrPort& source,
                                         const common::netip::AddrPort& destination);
  std::vector<adapter::InterfaceNetworkTraffic> snapshotTraffic();
  void sweepProcessCache();
  void refreshAdapterNames(const fa::TcpAdapterList& list);
  std::shared_ptr<adapterTraffic> getOrCreateTraffic(Handle handle);
  // A frame the userspace stack of the adapter wrote up to the host.
  void countDelivered(Handle handle, std::span<const uint8_t> frame);

  // Tests and the fuzz target: an endpoint under a handle without a driver.
  void AddEndpointForTesting(Handle handle, std::shared_ptr<ndisEndpoint> endpoint,
                             std::shared_ptr<tun::stack::Stack> stack = nullptr);
  size_t EndpointCount();
  const std::shared_ptr<tun::Handler>& Handler() const { return handler_; }
  runtime::Clock& Clock() const { return *clock_; }

 private:
  struct stackEndpoint {
    std::shared_ptr<ndisEndpoint> endpoint;
    std::shared_ptr<tun::stack::Stack> stack;
    Handle adapterHandle = 0;
  };
  struct processCacheEntry {
    std::optional<process::Info> processInfo;
    runtime::MonoTime expiresAt;
  };
  struct fragmentKey {
    std::array<uint8_t, 4> source, destination;
    uint8_t protocol;
    uint16_t id;
    bool operator==(const fragmentKey&) const = default;
  };

  explicit Stack(StackConfig cfg);
  Verdict passOut(Handle handle, fa::IntermediateBuffer& record);
  bool decide(int version, std::span<const uint8_t> ip, size_t header, uint8_t transport);
  // Under endpointsMutex_ held exclusively.
  void makeStackEntry(Handle handle, const std::string& friendlyName, uint32_t mtu, const fa::MacAddress& mac);
  void loop(runtime::Duration period, const std::function<void()>& tick);

  StackConfig cfg_;
  runtime::Clock* clock_;
  runtime::Context ctx_;
  runtime::CancelFunc cancel_;
  std::shared_ptr<tun::Handler> handler_;
  std::unique_ptr<fa::driver::QueuedMultiInterfacePacketFilter> filter_;
  std::mutex filterMu_;  // Start, updateInterfaces and Close against each other
  std::shared_mutex endpointsMutex_;
  std::unordered_map<Handle, stackEndpoint> stackEndpoints_;
  std::shared_mutex cacheMutex_;
  std::unordered_map<sourceDestination, processCacheEntry, sourceDestinationHash> processCache_;
  std::shared_mutex trafficMutex_;
  std::unordered_map<Handle, std::string> adapterNames_;
  std::unique_ptr<std::unordered_map<Handle, std::shared_ptr<adapterTraffic>>> adapterTraffic_ =
      std::make_unique<std::unordered_map<Handle, std::shared_ptr<adapterTraffic>>>();
  std::mutex reportMu_;
  std::function<void(adapter::NetworkTraffic)> trafficReport_;  // guarded by reportMu_
  std::optional<adapter::AdapterChangeHookHandle> hook_;
  std::mutex fragMu_;
  std::vector<std::pair<fragmentKey, runtime::MonoTime>> capturedFragments_;  // guarded by fragMu_
  std::vector<runtime::Task> tasks_;
};

}  // namespace velkor::protocol::ndis
