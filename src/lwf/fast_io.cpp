// Fast I/O: up to sixteen sections of the client's memory that take the
// records the packet path would have queued. Registration, release and
// delivery are serialised by the adapter-list lock (one writer); the client
// reads concurrently, coordinated only by the two header words, which the
// driver changes with compare-exchange.
#include <cstring>

#include "lwf/globals.h"
#include "lwf/records/le.h"

namespace velkor::lwf {

namespace {
constexpr NTSTATUS STATUS_ADDRESS_ALREADY_EXISTS = static_cast<NTSTATUS>(0xC000020A);
constexpr uint32_t kSlots = 16;
constexpr int32_t kMaxSecondary = 15;
constexpr uint32_t kWriting = 1u << 16;
// Retries per record before it is dropped, so a reader that keeps changing
// the header never holds the packet path.
constexpr int kRetries = 64;

struct Section {
  MDL* Mdl = nullptr;
  uint8_t* Va = nullptr;
  uint32_t Capacity = 0;
};

struct FastIoState {
  FILE_OBJECT* Owner = nullptr;  // changed by compare-exchange
  int32_t Secondary = 0;         // 0 to 15, raised under the adapter-list lock
  Section Slots[kSlots];         // guarded by the adapter-list lock
  uint32_t Active = 0;           // slot 0 holds a section
};
FastIoState gFastIo;

FILE_OBJECT* CompareExchangeOwner(FILE_OBJECT* desired, FILE_OBJECT* expected) {
  std::atomic_ref<FILE_OBJECT*>(gFastIo.Owner).compare_exchange_strong(expected, desired);
  return expected;
}

// Describes, locks and maps a section named by a 12-byte (or longer) input.
NTSTATUS MapSection(const uint8_t* in, Section* out) {
  uint64_t address = records::Get64(in);
  uint32_t size = records::Get32(in + 8);
  // The header words are changed atomically in place.
  if (address % 4 != 0) return STATUS_INVALID_PARAMETER;
  MDL* mdl = IoAllocateMdl(reinterpret_cast<void*>(address), size);
  if (mdl == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS s = MmProbeAndLockPages(mdl);
  if (!NT_SUCCESS(s)) {
    IoFreeMdl(mdl);
    return s;
  }
  uint8_t* va = MmGetSystemAddressForMdlSafe(mdl);
  if (va == nullptr) {
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  out->Mdl = mdl;
  out->Va = va;
  out->Capacity = size < records::kFastIOHeaderSize ? 0 : (size - records::kFastIOHeaderSize) / kRecordSize;
  return STATUS_SUCCESS;
}

void Unmap(Section* s) {
  if (s->Mdl != nullptr) {
    MmUnlockPages(s->Mdl);
    IoFreeMdl(s->Mdl);
  }
  *s = Section{};
}

// Writes one record into the section; false when the section is full or the
// reader holds it (*busy then tells which).
bool WriteOne(const Section& s, FILTER_MODULE* m, PacketRecord* r, bool* busy) {
  std::atomic_ref<uint32_t> word(*reinterpret_cast<uint32_t*>(s.Va + records::kFioWriteUnion));
  std::atomic_ref<uint32_t> reading(*reinterpret_cast<uint32_t*>(s.Va + records::kFioReadInProgress));
  *busy = false;
  for (int attempt = 0; attempt < kRetries; attempt++) {
    if (reading.load() != 0) {
      *busy = true;
      return false;
    }
    uint32_t u = word.load();
    uint32_t n = u & 0xFFFF;
    if (n >= s.Capacity) return false;
    if (!word.compare_exchange_strong(u, kWriting | (n + 1))) continue;
    uint8_t* dst = s.Va + records::kFioPackets + size_t(n) * kRecordSize;
    std::memcpy(dst, r, kRecordSize);
    std::memset(dst, 0, records::kIbQLinkSize);
    records::Put64(dst, m->Handle);
    uint32_t writing = kWriting | (n + 1);
    if (word.compare_exchange_strong(writing, n + 1)) return true;
  }
  return false;
}
}  // namespace

NTSTATUS FastIoInitialize(FILE_OBJECT* fo, const uint8_t* in, uint32_t inLength) {
  if (inLength < 12 || in == nullptr) return STATUS_INVALID_PARAMETER;
  FILE_OBJECT* prev = CompareExchangeOwner(fo, nullptr);
  if (prev != nullptr && prev != fo) return STATUS_ADDRESS_ALREADY_EXISTS;
  // Only an owner this call made is cleared on failure: a failed second
  // registration keeps the owner of the sections already in place.
  auto fail = [&](NTSTATUS s) {
    if (prev == nullptr) CompareExchangeOwner(nullptr, fo);
    return s;
  };
  Section sec;
  NTSTATUS s = MapSection(in, &sec);
  if (!NT_SUCCESS(s)) return fail(s);
  NdisAcquireSpinLock(&Globals.AdapterListLock);
  bool taken = gFastIo.Slots[0].Va != nullptr;
  if (!taken) {
    gFastIo.Slots[0] = sec;
    InterlockedExchangeU(&gFastIo.Active, 1);
  }
  NdisReleaseSpinLock(&Globals.AdapterListLock);
  if (taken) {
    Unmap(&sec);
    return fail(STATUS_ADDRESS_ALREADY_EXISTS);
  }
  return STATUS_SUCCESS;
}

NTSTATUS FastIoAddSecondary(FILE_OBJECT* fo, const uint8_t* in, uint32_t inLength) {
  if (inLength < 12 || in == nullptr) return STATUS_INVALID_PARAMETER;
  // Owner and bound first; the count is raised only once the slot is filled.
  if (std::atomic_ref<FILE_OBJECT*>(gFastIo.Owner).load() != fo || ReadAcquire(&gFastIo.Secondary) >= kMaxSecondary) {
    return STATUS_ADDRESS_ALREADY_EXISTS;
  }
  Section sec;
  NTSTATUS s = MapSection(in, &sec);
  if (!NT_SUCCESS(s)) return s;
  NdisAcquireSpinLock(&Globals.AdapterListLock);
  int32_t c = ReadAcquire(&gFastIo.Secondary);
  bool ok = c < kMaxSecondary && gFastIo.Slots[c + 1].Va == nullptr &&
            InterlockedCompareExchange(&gFastIo.Secondary, c + 1, c) == c;
  if (ok) gFastIo.Slots[c + 1] = sec;
  NdisReleaseSpinLock(&Globals.AdapterListLock);
  if (!ok) {
    Unmap(&sec);
    return STATUS_ADDRESS_ALREADY_EXISTS;
  }
  return STATUS_SUCCESS;
}

bool FastIoOwnerIs(FILE_OBJECT* fo) { return fo != nullptr && std::atomic_ref<FILE_OBJECT*>(gFastIo.Owner).load() == fo; }

void FastIoCloseOwner(FILE_OBJECT* fo) {
  if (CompareExchangeOwner(nullptr, fo) == fo) FastIoRelease();
}

void FastIoRelease() {
  NdisAcquireSpinLock(&Globals.AdapterListLock);
  InterlockedExchangeU(&gFastIo.Active, 0);
  for (Section& s : gFastIo.Slots) Unmap(&s);
  InterlockedExchange(&gFastIo.Secondary, 0);
  NdisReleaseSpinLock(&Globals.AdapterListLock);
}

void FastIoUnload() {
  FastIoRelease();
  std::atomic_ref<FILE_OBJECT*>(gFastIo.Owner).store(nullptr);
}

bool FastIoDeliver(FILTER_MODULE* m, RecordList* recs) {
  if (ReadAcquireU(&gFastIo.Active) == 0) return false;
  NdisAcquireSpinLock(&Globals.AdapterListLock);
  if (gFastIo.Slots[0].Va == nullptr) {
    NdisReleaseSpinLock(&Globals.AdapterListLock);
    return false;
  }
  const int32_t last = ReadAcquire(&gFastIo.Secondary);
  for (int32_t i = 0; i <= last && recs->Head != nullptr; i++) {
    const Section& s = gFastIo.Slots[i];
    if (s.Va == nullptr) continue;
    std::atomic_ref<uint32_t> reading(*reinterpret_cast<uint32_t*>(s.Va + records::kFioReadInProgress));
    // A reader that let go meanwhile gives the section another pass, once.
    for (int pass = 0; pass < 2 && recs->Head != nullptr; pass++) {
      bool busy = false;
      while (recs->Head != nullptr && WriteOne(s, m, recs->Head, &busy)) ReturnRecord(PopHead(recs));
      if (recs->Head == nullptr || !busy) break;
      uint32_t one = 1;
      if (reading.compare_exchange_strong(one, 2) || one != 0) break;
    }
  }
  NdisReleaseSpinLock(&Globals.AdapterListLock);
  // What found no room is dropped.
  while (PacketRecord* r = PopHead(recs)) ReturnRecord(r);
  return true;
}

}  // namespace velkor::lwf
