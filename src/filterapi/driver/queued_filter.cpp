/*
 * Carries diverted packets from the driver through the caller's packet functions and back, on four
 * worker threads. A fixed set of blocks circles through four channels: read, process, write to the
 * stack, write to the adapters, then read again. A block belongs to the stage that took it, so its
 * contents need no lock. mu_ guards the adapter lists, while filterState_, workCtx_ and gate_
 * bring the workers to a stop. A run starts with StartFilter and ends with Close, and Reconfigure
 * is accepted only between runs.
 */
#include "filterapi/driver/queued_filter.h"

#include <algorithm>
#include <cstdio>

#include "common/exceptions/exceptions.h"

namespace velkor::filterapi::driver {

namespace exceptions = common::exceptions;
using Block = UnsortedPacketBlock;

// The records form one zeroed heap array, so the pointers in ReadRequest and the range given to
// CallerMemory stay valid for the life of the block.
UnsortedPacketBlock::UnsortedPacketBlock() : PacketBuffer(new IntermediateBuffer[kBlockRecords]()) {
  for (uint32_t i = 0; i < kBlockRecords; i++) ReadRequest[i] = &PacketBuffer[i];
  memory = system::CallerMemory(PacketBuffer.get(), sizeof(IntermediateBuffer) * kBlockRecords);
}

Result<std::unique_ptr<QueuedMultiInterfacePacketFilter>>
QueuedMultiInterfacePacketFilter::NewQueuedMultiInterfacePacketFilter(runtime::Context ctx,
                                                                      std::shared_ptr<FilterApi> api,
                                                                      const TcpAdapterList& adapters,
                                                                      PacketFilterFunc filterIncomingPacket,
                                                                      PacketFilterFunc filterOutgoingPacket) {
  std::unique_ptr<QueuedMultiInterfacePacketFilter> f(new QueuedMultiInterfacePacketFilter());
  f->packetReadChan_ = std::make_unique<runtime::Chan<Block*>>(kQueueSize);
  f->packetProcessChan_ = std::make_unique<runtime::Chan<Block*>>(kQueueSize);
  f->packetWriteMstcpChan_ = std::make_unique<runtime::Chan<Block*>>(kQueueSize);
  f->packetWriteAdapterChan_ = std::make_unique<runtime::Chan<Block*>>(kQueueSize);
  f->ctx_ = std::move(ctx);
  f->api_ = std::move(api);
  f->adapters_ = adapters;
  f->filterIncomingPacket_ = std::move(filterIncomingPacket);
  f->filterOutgoingPacket_ = std::move(filterOutgoingPacket);
  // One event serves all the adapters. It has to exist before BuildAdapters, which hands it to
  // each of them.
  f->packetEvent_ = SafeEvent::Create(true, false);
  if (!f->packetEvent_.IsValid()) {
    return exceptions::New("error creating event for adapter: ", "not enough memory resources are available");
  }
  std::lock_guard lock(f->mu_);
  f->BuildAdapters();
  return f;
}

QueuedMultiInterfacePacketFilter::~QueuedMultiInterfacePacketFilter() {
  // Close joins the workers, so the event is closed only after its waiter has gone.
  if (GetFilterState() == FilterRunning) (void)Close();
  (void)packetEvent_.Close();
}

// The caller holds mu_. The count is capped at kMaxAdapters before it indexes the list's arrays.
void QueuedMultiInterfacePacketFilter::BuildAdapters() {
  networkInterfaces_.clear();
  uint32_t n = std::min<uint32_t>(adapters_.AdapterCount, lrec::kMaxAdapters);
  for (uint32_t i = 0; i < n; i++) {
    const auto& field = adapters_.AdapterNameList[i];
    std::string name(field.begin(), field.end());
    auto a = netlib::NetworkAdapter::NewNetworkAdapter(api_, name, ConvertWindows2000AdapterName(name),
                                                       adapters_.AdapterMediumList[i], adapters_.MTU[i],
                                                       packetEvent_.Get(), adapters_.AdapterHandle[i],
                                                       adapters_.CurrentAddress[i]);
    if (!a.Ok()) {
      std::printf("error creating network adapter %s\n", a.Err().Text().c_str());
      // A failed adapter is left out, which shifts the later ones: if the second of three fails,
      // position 1 in StartFilter means the third.
      continue;
    }
    networkInterfaces_.push_back(std::move(a).Value());
  }
}

// Changes the selection only, and a name already listed is not added twice. Modes follow when the
// filter state is next applied, by StartFilter or UpdateAdapters.
void QueuedMultiInterfacePacketFilter::FilterNetworkAdapter(const std::string& internalName) {
  std::lock_guard lock(mu_);
  if (std::find(filterAdapterList_.begin(), filterAdapterList_.end(), internalName) == filterAdapterList_.end()) {
    filterAdapterList_.push_back(internalName);
  }
}

void QueuedMultiInterfacePacketFilter::UnfilterNetworkAdapter(const std::string& internalName) {
  std::lock_guard lock(mu_);
  auto it = std::find(filterAdapterList_.begin(), filterAdapterList_.end(), internalName);
  if (it != filterAdapterList_.end()) filterAdapterList_.erase(it);
}

std::vector<std::string> QueuedMultiInterfacePacketFilter::GetFilteredAdapters() {
  std::lock_guard lock(mu_);
  return filterAdapterList_;
}

// Returns a copy of the shared pointers, so the caller's adapters outlive a rebuild of the list.
std::vector<std::shared_ptr<netlib::NetworkAdapter>> QueuedMultiInterfacePacketFilter::GetInterfaceList() {
  std::lock_guard lock(mu_);
  return networkInterfaces_;
}

// The selection is kept by name, so it carries over to the rebuilt adapters, and a running filter
// diverts the selected ones at once.
void QueuedMultiInterfacePacketFilter::UpdateAdapters(const TcpAdapterList& adapters) {
  std::lock_guard lock(mu_);
  adapters_ = adapters;
  BuildAdapters();
  UpdateAdaptersFilterState();
}

void QueuedMultiInterfacePacketFilter::UpdateAdaptersFilterState() {
  // A reader that failed leaves nothing to divert to.
  ApplyFilterState(GetFilterState() == FilterRunning && !readerFailed_.load());
}

// The caller holds mu_. A direction without a packet function is not diverted: with only an
// outgoing function, the mode is kModeSendRedirect alone. Results are ignored, so one adapter's
// failure does not keep the others from being set.
void QueuedMultiInterfacePacketFilter::ApplyFilterState(bool divert) {
  uint32_t mode = (filterOutgoingPacket_ ? kModeSendRedirect : 0) | (filterIncomingPacket_ ? kModeRecvRedirect : 0);
  for (auto& a : networkInterfaces_) {
    bool filtered = std::find(filterAdapterList_.begin(), filterAdapterList_.end(), a->InternalName) !=
                    filterAdapterList_.end();
    if (divert && filtered) {
      (void)a->SetMode(mode);
      (void)a->SetPacketEvent();
    } else {
      (void)a->ResetPacketEvent();
      (void)a->SetMode(0);
    }
  }
}

// Close closes the adapter objects and StartFilter takes the list as it stands, so this is the
// step between two runs that builds new ones.
Error QueuedMultiInterfacePacketFilter::Reconfigure() {
  if (GetFilterState() != FilterStopped) return exceptions::New("filter is not stopped");
  std::lock_guard lock(mu_);
  BuildAdapters();
  return {};
}

Error QueuedMultiInterfacePacketFilter::StartFilter(const std::vector<uint32_t>& positions) {
  uint32_t stopped = FilterStopped;
  // The exchange lets one caller through; a second start gets the error.
  if (!filterState_.compare_exchange_strong(stopped, FilterStarting)) return exceptions::New("filter is not stopped");
  {
    std::lock_guard lock(mu_);
    // Positions count only while nothing is selected. Close keeps the selection, so a later start
    // with other positions still uses the first one. A position past the end matches nothing.
    if (filterAdapterList_.empty()) {
      for (size_t i = 0; i < networkInterfaces_.size(); i++) {
        if (positions.empty()) filterAdapterList_.push_back(networkInterfaces_[i]->InternalName);
        for (uint32_t p : positions) {
          if (p == i) filterAdapterList_.push_back(networkInterfaces_[i]->InternalName);
        }
      }
    }
  }
  readerFailed_.store(false);
  // Must come before the workers start, since their loops end as soon as Running() is false.
  filterState_.store(FilterRunning);
  blocks_.clear();
  for (uint32_t i = 0; i < kBlocks; i++) {
    blocks_.push_back(std::make_unique<Block>());
    Block* b = blocks_.back().get();
    // The result is not looked at, so kQueueSize has to be at least kBlocks; a block that did not
    // fit would never circulate.
    packetReadChan_->TrySend(b);
  }
  // A cancelled context stays done, so each run needs a new one.
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  workCtx_ = ctx;
  cancel_ = cancel;
  workers_.emplace_back([this] { PacketRead(); });
  workers_.emplace_back([this] { PacketProcess(); });
  workers_.emplace_back([this] { PacketWrite(true); });
  workers_.emplace_back([this] { PacketWrite(false); });
  std::lock_guard lock(mu_);
  // Diverting begins last, when the workers are there to take what the driver queues.
  UpdateAdaptersFilterState();
  return {};
}

bool QueuedMultiInterfacePacketFilter::Running() const {
  return filterState_.load() == FilterRunning && !workCtx_.Done().Fired();
}

// The next block of a queue, or nullptr once the workers' context is done.
Block* QueuedMultiInterfacePacketFilter::Take(runtime::Chan<Block*>& from) {
  std::optional<Block*> b;
  runtime::RecvCase<Block*> recv(from, b);
  runtime::SignalCase done(workCtx_.Done());
  if (runtime::Select({&recv, &done}) != 0 || !b) return nullptr;
  return *b;
}

// readAgain outlives the block. With kBlockRecords + 3 packets queued, the first read fills a
// block, the next skips the wait and takes 3, and the one after waits again.
void QueuedMultiInterfacePacketFilter::PacketRead() {
  bool readAgain = false;
  while (Running()) {
    Block* b = Take(*packetReadChan_);
    if (b == nullptr) return;
    for (;;) {
      if (!readAgain) {
        auto [r, err] = packetEvent_.Wait(system::kInfinite);
        if (err || r == system::kWaitFailed) return ReaderFailed(err ? err : exceptions::New("wait failed"));
      }
      // Taken after the wait, not before, so that an idle reader does not hold up Close.
      std::shared_lock gate(gate_);
      if (!Running()) return;
      // Reset comes before the read. The other way round, it could wipe the signal of a packet
      // queued in between, which would then sit there until the next one.
      if (Error err = packetEvent_.Reset()) {
        // ReaderFailed locks mu_ and runs a callback; with the gate still held, Close would have
        // to wait for both.
        gate.unlock();
        return ReaderFailed(err);
      }
      uint32_t n = 0;
      bool ok = api_->ReadPacketsUnsorted(b->ReadRequest.data(), kBlockRecords, &n);
      b->PacketsSuccess = ok ? n : 0;
      // A read cut short by the stop is dropped with its block.
      if (!Running()) return;
      if (ok && n > 0) {
        // More may be queued than one block holds; the event only tells of
        // packets queued after the reset.
        readAgain = n == kBlockRecords;
        packetProcessChan_->TrySend(b);
        break;
      }
      // An empty or failed read keeps the same block and goes back to waiting.
      readAgain = false;
    }
  }
}

void QueuedMultiInterfacePacketFilter::PacketProcess() {
  while (Running()) {
    Block* b = Take(*packetProcessChan_);
    if (b == nullptr) return;
    // Held for the whole block, including the calls to the packet functions. These must not call
    // Close, which would wait for this very lock.
    std::shared_lock gate(gate_);
    b->WriteAdapterCount = b->WriteMstcpCount = 0;
    for (uint32_t i = 0; i < b->PacketsSuccess; i++) {
      // Checked per record so that Close waits for one packet function call at most; the rest of
      // the block is dropped.
      if (filterState_.load(std::memory_order_relaxed) != FilterRunning) return;
      IntermediateBuffer* rec = b->ReadRequest[i];
      bool outgoing = rec->DeviceFlags() == kPacketFlagOnSend;
      const PacketFilterFunc& fn = outgoing ? filterOutgoingPacket_ : filterIncomingPacket_;
      uint32_t verdict = kVerdictPass;
      if (fn) {
        auto [v, handle] = fn(rec->GetAdapter(), *rec);
        verdict = v;
        if (handle) rec->SetAdapter(*handle);
      }
      // Down means out through the adapter, otherwise up to the stack. Pass keeps a record's
      // direction and revert turns it round, so a reverted received packet goes back out. With any
      // other verdict the record joins neither list and is dropped.
      bool down;
      if (verdict == kVerdictPass) down = outgoing;
      else if (verdict == kVerdictRevert) down = rec->DeviceFlags() == kPacketFlagOnReceive;
      else continue;
      if (down) b->WriteAdapterRequest[b->WriteAdapterCount++] = rec;
      else b->WriteMstcpRequest[b->WriteMstcpCount++] = rec;
    }
    if (!Running()) return;
    packetWriteMstcpChan_->TrySend(b);
  }
}

// Two threads run this, one per direction. A block visits the stack writer first and the adapter
// writer second, even with nothing to write, and only the second returns it to the reader.
void QueuedMultiInterfacePacketFilter::PacketWrite(bool mstcp) {
  auto& from = mstcp ? *packetWriteMstcpChan_ : *packetWriteAdapterChan_;
  auto& to = mstcp ? *packetWriteAdapterChan_ : *packetReadChan_;
  while (Running()) {
    Block* b = Take(from);
    if (b == nullptr) return;
    std::shared_lock gate(gate_);
    if (!Running()) return;
    uint32_t& count = mstcp ? b->WriteMstcpCount : b->WriteAdapterCount;
    uint32_t sent = 0;

    // A failed send loses its packets but not the block, which moves on regardless.
    if (count != 0 && mstcp) (void)api_->SendPacketsToMstcpUnsorted(b->WriteMstcpRequest.data(), count, &sent);
    if (count != 0 && !mstcp) (void)api_->SendPacketsToAdaptersUnsorted(b->WriteAdapterRequest.data(), count, &sent);
    count = 0;
    to.TrySend(b);
  }
}

void QueuedMultiInterfacePacketFilter::ReaderFailed(const Error& err) {
  // Adapters left diverting with no reader would black-hole their traffic.
  std::printf("packet filter reader stopped: %s\n", err.Text().c_str());
  // Set before the modes are cleared, so an UpdateAdapters running alongside cannot turn diverting
  // back on. The state stays FilterRunning, and Close is still needed.
  readerFailed_.store(true);
  {
    std::lock_guard lock(mu_);
    ApplyFilterState(false);
  }
  // Runs on the reader thread with mu_ released. It may use the methods that lock mu_ but must not
  // call Close, which joins this thread.
  if (onReaderFailure_) onReaderFailure_(err);
}

// Discards pointers only; blocks_ owns the blocks. The bound of kQueueSize + 1 receives per
// channel keeps the loop finite.
void QueuedMultiInterfacePacketFilter::Drain() {
  for (auto* ch : {packetReadChan_.get(), packetProcessChan_.get(), packetWriteMstcpChan_.get(),
                   packetWriteAdapterChan_.get()}) {
    for (size_t i = 0; i <= kQueueSize && ch->TryRecv(); i++) {
    }
  }
}

Error QueuedMultiInterfacePacketFilter::Close() {
  uint32_t running = FilterRunning;
  if (!filterState_.compare_exchange_strong(running, FilterStopping)) return exceptions::New("filter is not running");
  // Once the gate is taken, no worker is between its check and its work.
  { std::unique_lock gate(gate_); }
  {
    std::lock_guard lock(mu_);
    for (auto& a : networkInterfaces_) a->Close();
  }
  (void)packetEvent_.Signal();  // wakes the reader even with no adapters
  // Wakes the workers that are waiting in Take for a block.
  cancel_();
  Drain();
  for (auto& w : workers_) w.join();
  workers_.clear();
  // The channels are reused by the next run, so no pointer may remain in them when blocks_ frees
  // the blocks.
  Drain();
  blocks_.clear();
  // Stored last, so that StartFilter cannot begin while old threads or blocks are left.
  filterState_.store(FilterStopped);
  return {};
}

}  // namespace velkor::filterapi::driver
