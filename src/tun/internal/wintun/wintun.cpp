/*
 * Wraps the Wintun functions of a loadable library in objects. A Binding ties the functions to
 * their names, its CreateAdapter gives an Adapter, and StartSession on that gives a Session for
 * moving packets. Adapter and Session keep a handle and a pointer to their Binding, which must
 * outlive them. Where a call reports failure by null or zero, the wrapper turns the library's last
 * error into an Error. The functions with the Velkor prefix may be absent, so several methods
 * probe for them first.
 */
#include "tun/internal/wintun/wintun.h"

#include <cerrno>

#include "common/exceptions/exceptions.h"
#include "common/winerror/winerror.h"
#include "tun/internal/wintun/linux_wintun.h"

namespace velkor::tun::internal::wintun {

namespace exceptions = common::exceptions;
namespace winerror = common::winerror;

namespace {

// Nothing is loaded here: names resolve to functions built into the program, which use the native
// calling convention.
class Linux final : public Library {
 public:
  Result<uintptr_t> ProcAddressByName(std::string_view name) override {
    void* p = linuxtun::ProcAddress(name);
    if (!p) return winerror::WinError(winerror::kErrorProcNotFound);
    return reinterpret_cast<uintptr_t>(p);
  }
  uintptr_t Base() const override { return reinterpret_cast<uintptr_t>(&linuxtun::ProcAddress); }
  bool WindowsABI() const override { return false; }
};

// UTF-8 to UTF-16 with a terminator; a NUL inside is refused.
Result<std::u16string> ToUTF16(const std::string& s) {
  // The library reads up to the terminator, so a NUL inside would silently cut the name short.
  if (s.find('\0') != std::string::npos) return exceptions::Errno(EINVAL);
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    uint32_t c = uint8_t(s[i]);
    // n is the number of continuation bytes, read from the lead byte's top bits: 0xE2 >> 4 is 14,
    // so two follow. A stray continuation byte gives -1.
    int n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    if (n < 0 || i + n >= s.size()) return exceptions::New("invalid argument: text is not UTF-8");
    // Keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for n = 1, 2 or 3.
    if (n) c &= 0x3F >> n;
    for (int k = 1; k <= n; ++k) {
      uint8_t b = uint8_t(s[i + k]);
      if ((b >> 6) != 2) return exceptions::New("invalid argument: text is not UTF-8");
      // For E2 82 AC, c goes from 2 to 0x82 to 0x20AC.
      c = c << 6 | (b & 0x3F);
    }
    i += n + 1;
    // Values above 16 bits need a surrogate pair: 0x1F600 becomes 0xF600 after the subtraction,
    // then 0xD83D and 0xDE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out += char16_t(0xD800 + (c >> 10));
      out += char16_t(0xDC00 + (c & 0x3FF));
    } else {
      out += char16_t(c);
    }
  }
  return out;
}

// The functions take and give handles as pointers: a call through a pointer
// of another function type is undefined, even where the two pass alike.
linuxtun::HANDLE HandleArg(uintptr_t h) { return reinterpret_cast<linuxtun::HANDLE>(h); }
uintptr_t HandleValue(linuxtun::HANDLE h) { return reinterpret_cast<uintptr_t>(h); }

}  // namespace

// Has to run right after the failed call, before another call can replace the code.
Error LastError() { return winerror::WinError(linuxtun::GetLastError()); }

std::shared_ptr<Library> LinuxLibrary() { return std::make_shared<Linux>(); }

// The procs take dll_, so it must be declared ahead of them in the class: members are initialised
// in order of declaration, not in the order of this list.
Binding::Binding(std::string name, LibraryLoader loader)
    : dll_(std::move(name), std::move(loader)),
      AllocateSendPacket(dll_, "WintunAllocateSendPacket"),
      EndSession(dll_, "WintunEndSession"),
      GetReadWaitEvent(dll_, "WintunGetReadWaitEvent"),
      ReceivePacket(dll_, "WintunReceivePacket"),
      ReleaseReceivePacket(dll_, "WintunReleaseReceivePacket"),
      SendPacket(dll_, "WintunSendPacket"),
      StartSession(dll_, "WintunStartSession"),
      CreateAdapterProc(dll_, "WintunCreateAdapter"),
      OpenAdapter(dll_, "WintunOpenAdapter"),
      CloseAdapter(dll_, "WintunCloseAdapter"),
      DeleteDriver(dll_, "WintunDeleteDriver"),
      GetAdapterLUID(dll_, "WintunGetAdapterLUID"),
      GetRunningDriverVersion(dll_, "WintunGetRunningDriverVersion"),
      SetAdapterOffload(dll_, "VelkorSetAdapterOffload"),
      GetReceivePacketHeader(dll_, "VelkorGetReceivePacketHeader"),
      SetSendPacketHeader(dll_, "VelkorSetSendPacketHeader"),
      SendPacketPieces(dll_, "VelkorSendPacketPieces"),
      SetSessionQueues(dll_, "VelkorSetSessionQueues"),
      GetSessionQueues(dll_, "VelkorGetSessionQueues"),
      ReceiveQueuePacket(dll_, "VelkorReceiveQueuePacket"),
      GetQueueReadWaitEvent(dll_, "VelkorGetQueueReadWaitEvent") {}

Binding& Default() {
  // Not destroyed at exit, so adapters that outlast main can still close through it.
  static Binding* b = new Binding("wintun.dll", [] { return Result<std::shared_ptr<Library>>(LinuxLibrary()); });
  return *b;
}

Result<std::unique_ptr<Adapter>> CreateAdapter(const std::string& name, const std::string& tunnelType,
                                               const std::array<uint8_t, 16>& requestedGUID) {
  return Default().CreateAdapter(name, tunnelType, requestedGUID);
}

Result<std::unique_ptr<Adapter>> Binding::CreateAdapter(const std::string& name, const std::string& tunnelType,
                                                        const std::array<uint8_t, 16>& requestedGUID) {
  // Looks up the function first, ahead of the checks on the two names.
  CreateAdapterProc.Addr();
  auto n = ToUTF16(name);
  if (!n.Ok()) return n.Err();
  auto t = ToUTF16(tunnelType);
  if (!t.Ok()) return t.Err();
  // n and t own the UTF-16 text, so both must live until the call returns. The GUID is passed as a
  // pointer to its 16 raw bytes.
  auto h = HandleValue(CreateAdapterProc.Call<linuxtun::HANDLE>(n.Value().c_str(), t.Value().c_str(),
                                                                static_cast<const void*>(requestedGUID.data())));
  if (!h) return LastError();
  return std::unique_ptr<Adapter>(new Adapter(this, h));
}

Adapter::~Adapter() {
  // Closes the handle unless Close has already done so.
  if (!closed_) binding_->CloseAdapter.Call<void>(HandleArg(handle_));
}

Error Adapter::Close() {
  if (closed_) return {};
  // Set before the call, so neither a second Close nor the destructor closes the handle again; a
  // repeated Close succeeds.
  closed_ = true;
  binding_->CloseAdapter.Call<void>(HandleArg(handle_));
  return {};
}

uint64_t Adapter::LUID() const {
  uint64_t luid = 0;
  binding_->GetAdapterLUID.Call<void>(HandleArg(handle_), &luid);
  return luid;
}

Result<Session> Adapter::StartSession(uint32_t capacity) {
  auto h = HandleValue(binding_->StartSession.Call<linuxtun::HANDLE>(HandleArg(handle_), capacity));
  if (!h) return LastError();
  return Session(binding_, h);
}

Error Adapter::SetOffload(uint32_t offloads) {
  // All three functions must be present before offload is switched on; otherwise packets could
  // need headers that cannot be read or set.
  for (auto* p : {&binding_->SetAdapterOffload, &binding_->GetReceivePacketHeader, &binding_->SetSendPacketHeader})
    if (Error err = p->Find()) return err;
  if (!binding_->SetAdapterOffload.Call<int>(HandleArg(handle_), offloads)) return LastError();
  return {};
}

void Session::End() { binding_->EndSession.Call<void>(HandleArg(handle_)); }

uintptr_t Session::ReadWaitEvent() const {
  return HandleValue(binding_->GetReadWaitEvent.Call<linuxtun::HANDLE>(HandleArg(handle_)));
}

// The span points into the library's memory and stays valid until it is given back with
// ReleaseReceivePacket. In Wintun's interface a null result can also mean that no packet is
// waiting, which the error code tells apart.
Result<std::span<uint8_t>> Session::ReceivePacket() const {
  uint32_t size = 0;
  auto* p = binding_->ReceivePacket.Call<uint8_t*>(HandleArg(handle_), &size);
  if (!p) return LastError();
  return std::span<uint8_t>(p, size);
}

void Session::ReleaseReceivePacket(std::span<const uint8_t> packet) const {
  // The length is not passed on, so the span must begin exactly where the received one did.
  binding_->ReleaseReceivePacket.Call<void>(HandleArg(handle_), packet.data());
}

// The caller fills the returned memory and then hands it to SendPacket.
Result<std::span<uint8_t>> Session::AllocateSendPacket(uint32_t size) const {
  auto* p = binding_->AllocateSendPacket.Call<uint8_t*>(HandleArg(handle_), size);
  if (!p) return LastError();
  return std::span<uint8_t>(p, size);
}

void Session::SendPacket(std::span<const uint8_t> packet) const {
  // Only the address goes to the library, so passing a shorter span does not shorten the packet.
  binding_->SendPacket.Call<void>(HandleArg(handle_), packet.data());
}

// To be called while the packet is still held, before ReleaseReceivePacket.
Error Session::ReceivePacketHeader(std::span<const uint8_t> packet, std::array<uint8_t, 10>& header) const {
  if (!binding_->GetReceivePacketHeader.Call<int>(HandleArg(handle_), packet.data(), header.data())) return LastError();
  return {};
}

// Belongs between AllocateSendPacket and SendPacket for the same packet.
Error Session::SetSendPacketHeader(std::span<const uint8_t> packet, const std::array<uint8_t, 10>& header) const {
  if (!binding_->SetSendPacketHeader.Call<int>(HandleArg(handle_), packet.data(), header.data())) return LastError();
  return {};
}

// Find gives an Error that is true on failure, hence the negation. A session without a binding
// answers false.
bool Session::CanSendPieces() const { return binding_ && !binding_->SendPacketPieces.Find(); }

Error Session::SendPieces(std::span<const std::span<const uint8_t>> pieces,
                          const std::array<uint8_t, 10>* header) const {
  linuxtun::VelkorPiece p[16];
  if (pieces.size() > 16) return common::exceptions::New("wintun: more than 16 pieces");
  // Copies addresses and lengths, not data, so the pieces must stay valid during the call. The
  // check above keeps the index within the array; exactly 16 pieces still fit.
  for (size_t i = 0; i < pieces.size(); ++i) p[i] = {pieces[i].data(), pieces[i].size()};
  if (!binding_->SendPacketPieces.Call<int>(HandleArg(handle_), static_cast<const linuxtun::VelkorPiece*>(p),
                                            static_cast<uint32_t>(pieces.size()),
                                            header ? header->data() : static_cast<const uint8_t*>(nullptr)))
    return LastError();
  return {};
}

Error Session::SetQueues(uint32_t count) const {
  // The functions for reading the queues are checked before the count is set, so a session is not
  // split into queues that nobody could read.
  for (auto* p : {&binding_->SetSessionQueues, &binding_->GetSessionQueues, &binding_->ReceiveQueuePacket,
                  &binding_->GetQueueReadWaitEvent})
    if (Error err = p->Find()) return err;
  if (!binding_->SetSessionQueues.Call<int>(HandleArg(handle_), count)) return LastError();
  return {};
}

uint32_t Session::Queues() const {
  // A library without queue functions has a single queue, so the answer is 1 and not an error.
  if (binding_->GetSessionQueues.Find()) return 1;
  return binding_->GetSessionQueues.Call<uint32_t>(HandleArg(handle_));
}

Result<std::span<uint8_t>> Session::ReceiveQueuePacket(uint32_t queue) const {
  // Queue 0 goes through the plain function, so it works even where the queue functions are
  // absent.
  if (queue == 0) return ReceivePacket();
  uint32_t size = 0;
  auto* p = binding_->ReceiveQueuePacket.Call<uint8_t*>(HandleArg(handle_), queue, &size);
  if (!p) return LastError();
  return std::span<uint8_t>(p, size);
}

uintptr_t Session::QueueReadWaitEvent(uint32_t queue) const {
  // Matches ReceiveQueuePacket, so waiting and receiving on queue 0 use the same pair of plain
  // functions.
  if (queue == 0) return ReadWaitEvent();
  return HandleValue(binding_->GetQueueReadWaitEvent.Call<linuxtun::HANDLE>(HandleArg(handle_), queue));
}

}  // namespace velkor::tun::internal::wintun
