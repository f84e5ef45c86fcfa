// The queued multi-interface packet filter. Sixteen blocks of 512 packet
// records circulate through four queues and four workers:
//   reader    waits on the shared packet event, resets it and reads up to 512
//             records from every filtered adapter at once (a read that filled
//             the block is followed by another read before the next wait);
//   processor shows each record to the incoming or outgoing packet function
//             and sorts its address by the verdict into the block's two
//             write lists;
//   stack and adapter writers pass each list on in one unsorted request.
// A block is owned by the one worker that took it from a queue, so records
// need no lock. `mu_` guards the adapter objects and the list of filtered
// adapters. The blocks are made once per start; nothing is allocated per
// packet. Close lets no worker pass on, process or send a record once it
// has begun: workers do their work under a shared gate that Close takes
// exclusively after it marks the filter stopping.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/exceptions/error.h"
#include "filterapi/filterapi.h"
#include "filterapi/netlib/network_adapter.h"
#include "filterapi/safe_event.h"
#include "runtime/chan.h"
#include "runtime/context.h"

namespace velkor::filterapi::driver {

// Verdicts: 0 pass on in the record's own direction, 2 send it back the other
// way, 1 and every other value drop it. A returned handle is written into the
// record's first 8 bytes, so it leaves through that adapter.
inline constexpr uint32_t kVerdictPass = 0, kVerdictDrop = 1, kVerdictRevert = 2;
using PacketFilterFunc = std::function<std::pair<uint32_t, std::optional<Handle>>(Handle, IntermediateBuffer&)>;

enum FilterState : uint32_t { FilterStopped = 0, FilterStarting = 1, FilterRunning = 2, FilterStopping = 3 };

inline constexpr uint32_t kBlockRecords = 512;
inline constexpr uint32_t kBlocks = 16;
inline constexpr size_t kQueueSize = 512;

struct UnsortedPacketBlock {
  UnsortedPacketBlock();
  uint32_t PacketsSuccess = 0;
  std::unique_ptr<IntermediateBuffer[]> PacketBuffer;  // kBlockRecords records
  std::array<IntermediateBuffer*, kBlockRecords> ReadRequest{};
  std::array<IntermediateBuffer*, kBlockRecords> WriteAdapterRequest{}, WriteMstcpRequest{};
  uint32_t WriteAdapterCount = 0, WriteMstcpCount = 0;
  system::CallerMemory memory;  // the records, reachable by the driver
};

class QueuedMultiInterfacePacketFilter {
 public:
  static Result<std::unique_ptr<QueuedMultiInterfacePacketFilter>> NewQueuedMultiInterfacePacketFilter(
      runtime::Context ctx, std::shared_ptr<FilterApi> api, const TcpAdapterList& adapters,
      PacketFilterFunc filterIncomingPacket, PacketFilterFunc filterOutgoingPacket);
  ~QueuedMultiInterfacePacketFilter();
  QueuedMultiInterfacePacketFilter(const QueuedMultiInterfacePacketFilter&) = delete;
  QueuedMultiInterfacePacketFilter& operator=(const QueuedMultiInterfacePacketFilter&) = delete;

  FilterApi& Api() { return *api_; }
  void Lock() { mu_.lock(); }
  bool TryLock() { return mu_.try_lock(); }
  void Unlock() { mu_.unlock(); }

  void FilterNetworkAdapter(const std::string& internalName);
  void UnfilterNetworkAdapter(const std::string& internalName);
  std::vector<std::string> GetFilteredAdapters();
  std::vector<std::shared_ptr<netlib::NetworkAdapter>> GetInterfaceList();
  FilterState GetFilterState() const { return FilterState(filterState_.load()); }
  void UpdateAdapters(const TcpAdapterList& adapters);
  // Reads the two lists without the mutex.
  void UpdateAdaptersFilterState();
  Error Reconfigure();
  Error StartFilter(const std::vector<uint32_t>& positions);
  Error Close();

  // Told, from the reader's task, when a failed wait or reset ended the
  // reader; the adapters are back in mode 0 by then.
  void OnReaderFailure(std::function<void(const Error&)> fn) { onReaderFailure_ = std::move(fn); }

 private:
  QueuedMultiInterfacePacketFilter() = default;
  void BuildAdapters();  // under mu_ or before the workers exist
  void ApplyFilterState(bool divert);
  bool Running() const;
  UnsortedPacketBlock* Take(runtime::Chan<UnsortedPacketBlock*>& from);
  void PacketRead();
  void PacketProcess();
  void PacketWrite(bool mstcp);
  void ReaderFailed(const Error& err);
  void Drain();

  std::shared_ptr<FilterApi> api_;
  std::mutex mu_;
  runtime::Context ctx_;
  TcpAdapterList adapters_;                                            // guarded by mu_
  PacketFilterFunc filterIncomingPacket_, filterOutgoingPacket_;
  std::atomic<uint32_t> filterState_{FilterStopped};
  std::vector<std::shared_ptr<netlib::NetworkAdapter>> networkInterfaces_;  // guarded by mu_
  std::vector<std::string> filterAdapterList_;                         // guarded by mu_
  std::vector<std::thread> workers_;
  runtime::Context workCtx_;
  runtime::CancelFunc cancel_;
  std::unique_ptr<runtime::Chan<UnsortedPacketBlock*>> packetReadChan_, packetProcessChan_, packetWriteMstcpChan_,
      packetWriteAdapterChan_;
  SafeEvent packetEvent_;
  std::vector<std::unique_ptr<UnsortedPacketBlock>> blocks_;
  std::shared_mutex gate_;
  std::atomic<bool> readerFailed_{false};
  std::function<void(const Error&)> onReaderFailure_;
};

}  // namespace velkor::filterapi::driver
