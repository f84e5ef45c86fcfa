// The static filter table and the flow and fragment decision caches. Rules
// are kept as the client's 184-byte records (little-endian fields read by
// offset); packet fields are big-endian. Lock order: flow lock, table lock,
// fragment lock. The packet path takes memory from lookaside lists only.
#include <cstring>

#include "lwf/globals.h"
#include "lwf/records/le.h"

namespace velkor::lwf {

namespace {
using records::Get16;
using records::Get32;
using records::Get64;

// The answer when no rule decides: the table is empty, nothing matches, or the matching rule has
// action 0. A rule may carry action 3 itself; then the answer is the same but FilterID holds that
// rule's index.
constexpr uint32_t kNoMatch = 3;
constexpr uint32_t kTagFilters = Tag("NTFT");
constexpr uint32_t kTagFlows = Tag("FTCC");
constexpr uint32_t kTagFragments = Tag("NTFG");
constexpr uint32_t kBuckets = 256;
// Seconds a cache entry may stay unused: at an age of 15 it stays, at 16 the next purge takes it.
constexpr uint32_t kMaxAge = 15;

uint16_t BE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t BE32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// ---- Frame walk.
struct Parsed {
  // The pointers in this struct lead into the packet record, so it must not outlive the record.
  const uint8_t* frame = nullptr;
  uint32_t length = 0;
  // link means 14 bytes of link header are present; v4 and v6 mean the type agrees and the fixed
  // IP header of 20 or 40 bytes is complete.
  bool link = false, v4 = false, v6 = false;
  // Set for any frame with a link header, whatever its type, so check v4 or v6 before reading
  // through it.
  const uint8_t* ip = nullptr;
  uint8_t proto = 0;             // IPv4 protocol or IPv6 upper-layer protocol
  const uint8_t* l4 = nullptr;   // upper-layer header, nullptr when none
  uint32_t l4Length = 0;         // bytes of frame from l4 on
  const uint8_t* frag6 = nullptr;  // IPv6 fragment header (8 bytes present)
};

// Walks the IPv6 header chain from offset 40 and fills proto, l4 and frag6. data is the number of
// bytes from the IP header on and must be at least 40. It stops at the first header that is not
// type 0, 43 or 60, or at a fragment header.
void FindUpperLayerHeader(Parsed* p, uint32_t data) {
  const uint8_t* ip = p->ip;
  uint8_t next = ip[6];
  uint32_t pos = 40;
  // Four bytes cover everything read before the next check: the next-header byte, the length byte
  // and the fragment offset at 2 and 3.
  while (pos + 4 <= data) {
    if (next == 0 || next == 43 || next == 60) {
      // The length byte counts 8-byte units beyond the first, so 0 means 8 bytes and 9 means 80.
      // The step is at least 8, so the loop moves forward and ends.
      uint32_t step = (uint32_t(ip[pos + 1]) + 1) * 8;
      next = ip[pos];
      pos += step;
      continue;
    }
    if (next == 44) {
      p->proto = ip[pos];
      if (pos + 8 <= data) p->frag6 = ip + pos;
      // The low three bits are not part of the offset. Masked this way the value is in bytes: an
      // offset of 100 units reads as 800.
      uint16_t offset = BE16(ip + pos + 2) & 0xFFF8;
      // Only a fragment at offset 0 begins with the upper-layer header. For later ones l4 stays
      // null, so port and ICMP rules do not match them, while proto still serves protocol rules.
      if (offset == 0 && pos + 8 <= data) {
        p->l4 = ip + pos + 8;
        p->l4Length = data - pos - 8;
      }
      return;
    }
    p->proto = next;
    p->l4 = ip + pos;
    p->l4Length = data - pos;
    return;
  }
  // The data ran out inside the chain. The last announced type is kept as the protocol, and l4
  // stays null.
  p->proto = next;
}

Parsed Parse(const PacketRecord* r) {
  Parsed p;
  p.frame = r->Buffer;
  // Length comes with the record, so it is cut to the buffer's size before any pointer or
  // remaining length is derived from it.
  p.length = r->Length > kMaxFrame ? kMaxFrame : r->Length;
  if (p.length < 14) return p;
  p.link = true;
  uint16_t type = BE16(p.frame + 12);
  uint32_t data = p.length - 14;
  p.ip = p.frame + 14;
  if (type == 0x0800 && data >= 20) {
    p.v4 = true;
    p.proto = p.ip[9];
    // The low half of the first byte counts 4-byte words: 5 gives 20 bytes, 6 gives 24 with
    // options. A value below 20 or beyond the data leaves l4 null, but the addresses and protocol
    // can still be matched.
    uint32_t ihl = uint32_t(p.ip[0] & 0x0F) * 4;
    if (ihl >= 20 && ihl <= data) {
      p.l4 = p.ip + ihl;
      p.l4Length = data - ihl;
    }
  } else if (type == 0x86DD && data >= 40) {
    p.v6 = true;
    FindUpperLayerHeader(&p, data);
  }
  return p;
}

// Requires the full 20-byte header, which is what lets RuleMatches read the ports and the flags
// byte at 13 without a check of its own.
bool HasTcp(const Parsed& p) { return p.l4 != nullptr && p.proto == 6 && p.l4Length >= 20; }
bool HasUdp(const Parsed& p) { return p.l4 != nullptr && p.proto == 17 && p.l4Length >= 8; }
// The protocol number has to fit the IP version: 1 counts as ICMP in IPv4 only, and 58 in IPv6
// only.
bool HasIcmp(const Parsed& p) {
  return p.l4 != nullptr && p.l4Length >= 4 && ((p.v4 && p.proto == 1) || (p.v6 && p.proto == 58));
}

// ---- Rule matching.
bool InRange16(uint16_t v, const uint8_t* range) { return Get16(range) <= v && v <= Get16(range + 2); }

// a points to a rule's 12-byte address block: the type, then either address and mask or first and
// last address. Types other than 1 and 2 put no condition on the packet.
bool MatchV4Address(const uint8_t* a, const uint8_t* packet) {
  switch (Get32(a)) {
    case 1: {
      // Bytes as they stand: equal under the mask, whatever the order.
      for (int i = 0; i < 4; i++) {
        if ((a[4 + i] & a[8 + i]) != (packet[i] & a[8 + i])) return false;
      }
      return true;
    }
    case 2: {
      // Host-order values, so the first address byte is the most significant.
      uint32_t x = BE32(packet);
      return BE32(a + 4) <= x && x <= BE32(a + 8);
    }
    default:
      return true;
  }
}

// Works like the IPv4 version on a 36-byte block: the type, the first address at 4 and the mask or
// range end at 20.
bool MatchV6Address(const uint8_t* a, const uint8_t* packet) {
  switch (Get32(a)) {
    case 1:
      for (int i = 0; i < 16; i++) {
        if ((a[4 + i] & a[20 + i]) != (packet[i] & a[20 + i])) return false;
      }
      return true;
    case 2:
      // As 128-bit big-endian numbers, which byte order compares directly.
      return std::memcmp(a + 4, packet, 16) <= 0 && std::memcmp(packet, a + 20, 16) <= 0;
    default:
      return true;
  }
}

// Tells whether one 184-byte rule takes the packet. The conditions it switches on must all hold,
// and the first that fails ends the check. A section whose bit is set but whose selector has
// another value is passed over, so a rule without conditions takes any frame in its direction,
// even one too short to parse.
bool RuleMatches(const uint8_t* f, uint64_t adapter, const PacketRecord* r, const Parsed& p) {
  using namespace records;
  uint64_t ra = Get64(f + kSfAdapter);
  // Adapter 0 in a rule stands for all adapters.
  if (ra != 0 && ra != adapter) return false;
  // A shared bit is enough, so a rule with both bits set serves sent and received packets. One
  // with no direction bits matches nothing.
  if ((Get32(f + kSfDirection) & r->DeviceFlags) == 0) return false;
  const uint32_t valid = Get32(f + kSfValid);
  if ((valid & 1) && Get32(f + kSfDataLink) == 1) {
    const uint8_t* e = f + kSfDataLink;
    uint32_t ev = Get32(e + kEthValid);
    // A frame under 14 bytes has no link fields to compare. Refusing it here also keeps the reads
    // below inside the frame's data.
    if (ev != 0 && !p.link) return false;
    if ((ev & 1) && std::memcmp(p.frame + 6, e + kEthSource, 6) != 0) return false;
    if ((ev & 2) && std::memcmp(p.frame, e + kEthDest, 6) != 0) return false;
    // The packet's type is big-endian and the rule's little-endian, so both are brought to host
    // order first. The addresses above are plain bytes and compare directly.
    if ((ev & 4) && BE16(p.frame + 12) != Get16(e + kEthProtocol)) return false;
  }
  if (valid & 2) {
    const uint8_t* n = f + kSfNetwork + kNetUnion;
    uint32_t sel = Get32(f + kSfNetwork);
    if (sel == 1) {
      // A rule with an IPv4 section refuses other frames even when it names no address or
      // protocol; the IPv6 branch does the same for its family.
      if (!p.v4) return false;
      uint32_t nv = Get32(n + kV4Valid);
      if ((nv & 1) && !MatchV4Address(n + kV4Source, p.ip + 12)) return false;
      if ((nv & 2) && !MatchV4Address(n + kV4Dest, p.ip + 16)) return false;
      if ((nv & 4) && n[kV4Protocol] != p.proto) return false;
    } else if (sel == 2) {
      if (!p.v6) return false;
      uint32_t nv = Get32(n + kV6Valid);
      if ((nv & 1) && !MatchV6Address(n + kV6Source, p.ip + 8)) return false;
      if ((nv & 2) && !MatchV6Address(n + kV6Dest, p.ip + 24)) return false;
      if ((nv & 4) && n[kV6Protocol] != p.proto) return false;
    }
  }
  if (valid & 4) {
    const uint8_t* t = f + kSfTransport + kTrUnion;
    uint32_t sel = Get32(f + kSfTransport);
    if (sel == 1) {
      bool tcp = HasTcp(p);
      // Either protocol will do for port conditions. Both checks also make sure l4 is set and long
      // enough for the two ports.
      if (!tcp && !HasUdp(p)) return false;
      uint32_t tv = Get32(t + kTuValid);
      if ((tv & 1) && !InRange16(BE16(p.l4), t + kTuSource)) return false;
      if ((tv & 2) && !InRange16(BE16(p.l4 + 2), t + kTuDest)) return false;
      // The flags byte must be equal as a whole: a rule for SYN (0x02) does not take SYN-ACK
      // (0x12). UDP has no such byte, so the condition is passed over for it.
      if ((tv & 4) && tcp && t[kTuFlags] != p.l4[13]) return false;
    } else if (sel == 2) {
      if (!HasIcmp(p)) return false;
      uint32_t tv = Get32(t + kIcValid);
      // Type and code ranges are pairs of single bytes, low then high, both inclusive.
      if ((tv & 1) && !(t[kIcType] <= p.l4[0] && p.l4[0] <= t[kIcType + 1])) return false;
      if ((tv & 2) && !(t[kIcCode] <= p.l4[1] && p.l4[1] <= t[kIcCode + 1])) return false;
    }
  }
  return true;
}

// ---- Generic hash table: 256 buckets of chains in descending key order.
struct HashNode {
  uint8_t* Entry;
  HashNode* Next;
};
static_assert(sizeof(HashNode) == 16);

// Maps a key to an entry that begins with that key. Entries and chain nodes come from two
// lookaside lists and go back together. The table takes no lock itself: callers hold FlowLock or
// FragmentLock, and changes to a flow table need the write side.
struct HashTable {
  HashNode** Buckets = nullptr;
  uint32_t Count = 0;
  uint32_t KeyLength = 0;  // bytes compared from the entry's start
  uint32_t (*Hash)(const uint8_t* key) = nullptr;
  uint32_t Tag = 0;
  NPAGED_LOOKASIDE_LIST Entries, Nodes;
  bool Lists = false;
  uint32_t LastPurge = 0;
};

// The bucket array is allocated before the lists are set up, so a failure here leaves Lists false
// and TableFree has nothing to delete. keyLength may be less than the size of the key struct.
bool TableInit(HashTable* t, uint32_t keyLength, size_t entrySize, uint32_t (*hash)(const uint8_t*), uint32_t tag) {
  t->KeyLength = keyLength;
  t->Hash = hash;
  t->Tag = tag;
  t->Count = 0;
  t->LastPurge = 0;
  t->Buckets = static_cast<HashNode**>(ExAllocatePoolWithTag(sizeof(HashNode*) * kBuckets, tag));
  if (t->Buckets == nullptr) return false;
  ExInitializeNPagedLookasideList(&t->Entries, entrySize, tag, 0);
  ExInitializeNPagedLookasideList(&t->Nodes, sizeof(HashNode), tag, 0);
  t->Lists = true;
  return true;
}

// The link that holds the key's node, or where it would go; *found tells.
HashNode** TableSlot(HashTable* t, const uint8_t* key, bool* found) {
  // Returns the address of the link, not the node, so the caller can insert before or unlink the
  // node without a special case for the head of a chain.
  HashNode** pp = &t->Buckets[t->Hash(key) % kBuckets];
  *found = false;
  for (; *pp != nullptr; pp = &(*pp)->Next) {
    // Chains run from the largest key down. A negative result means this node is already smaller
    // than the key, so the key is absent and belongs right here.
    int c = std::memcmp((*pp)->Entry, key, t->KeyLength);
    if (c == 0) {
      *found = true;
      break;
    }
    if (c < 0) break;
  }
  return pp;
}

uint8_t* TableFind(HashTable* t, const uint8_t* key) {
  bool found;
  HashNode** pp = TableSlot(t, key, &found);
  return found ? (*pp)->Entry : nullptr;
}

enum class Insert { Added, Present, NoMemory };
// On Present, *present is the entry already there.
Insert TableInsert(HashTable* t, uint8_t* entry, uint8_t** present) {
  bool found;
  HashNode** pp = TableSlot(t, entry, &found);
  if (found) {
    *present = (*pp)->Entry;
    return Insert::Present;
  }
  auto* n = static_cast<HashNode*>(ExAllocateFromNPagedLookasideList(&t->Nodes));
  if (n == nullptr) return Insert::NoMemory;
  n->Entry = entry;
  n->Next = *pp;
  *pp = n;
  t->Count++;
  return Insert::Added;
}

// Gives back the entry as well as its node, so pointers obtained from TableFind are dead
// afterwards. Anything needed from the entry has to be copied out first.
void TableUnlink(HashTable* t, HashNode** pp) {
  HashNode* n = *pp;
  *pp = n->Next;
  ExFreeToNPagedLookasideList(&t->Entries, n->Entry);
  ExFreeToNPagedLookasideList(&t->Nodes, n);
  t->Count--;
}

void TableRemove(HashTable* t, const uint8_t* key) {
  bool found;
  HashNode** pp = TableSlot(t, key, &found);
  if (found) TableUnlink(t, pp);
}

// Removes entries whose last-used seconds (at `stampOffset`) are more than
// 15 seconds before `now`; every entry when `all`.
void TablePurge(HashTable* t, size_t stampOffset, uint32_t now, bool all) {
  // Lets the flush and free paths call this for a table whose bucket array does not exist.
  if (t->Buckets == nullptr) return;
  for (uint32_t b = 0; b < kBuckets; b++) {
    // Unlinking puts the next node into *pp, so the loop steps on only when the node stays;
    // stepping after a removal would skip one.
    for (HashNode** pp = &t->Buckets[b]; *pp != nullptr;) {
      // The stamp lies at different offsets in flow and fragment entries, hence the parameter.
      // With all set its value has no influence, which is why the flushes can pass offset 0.
      uint32_t used = std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>((*pp)->Entry + stampOffset)).load();
      if (all || now - used > kMaxAge) TableUnlink(t, pp);
      else pp = &(*pp)->Next;
    }
  }
}

// Entries go back to the lookaside lists before those are deleted. The buckets and the lists are
// checked separately, so this also works on a table whose setup failed or did not begin.
void TableFree(HashTable* t) {
  if (t->Buckets != nullptr) {
    TablePurge(t, 0, 0, true);
    ExFreePoolWithTag(t->Buckets, t->Tag);
    t->Buckets = nullptr;
  }
  if (t->Lists) {
    ExDeleteNPagedLookasideList(&t->Entries);
    ExDeleteNPagedLookasideList(&t->Nodes);
    t->Lists = false;
  }
}

// Lazy purge, at most once per second per table.
void MaybePurge(HashTable* t, size_t stampOffset, uint32_t now) {
  // Within one second the first caller walks all 256 buckets and the others return at once. The
  // caller must hold the lock exclusively, since entries may be unlinked.
  if (now > t->LastPurge) {
    t->LastPurge = now;
    TablePurge(t, stampOffset, now, false);
  }
}

// Combines the eight 16-bit parts of an IPv6 address, so the result stays below 65536.
uint32_t Fold16(const uint8_t* a) {
  uint32_t x = 0;
  for (int i = 0; i < 16; i += 2) x ^= Get16(a + i);
  return x;
}

// Keys and entries. Values are the packet's bytes as they stand; the u32
// fields after the key are host-order.
struct alignas(4) FlowKey4 {
  // Protocol is followed by bytes that pad the key to 16. They take part in the comparison, so
  // keys must be zeroed before they are filled.
  uint8_t Local[4], Remote[4], LocalPort[2], RemotePort[2], Protocol, Zero[3];
};
struct alignas(4) FlowKey6 {
  uint8_t Local[16], Remote[16], LocalPort[2], RemotePort[2], Protocol, Zero;
};
struct alignas(4) FragKey4 {
  uint8_t Source[4], Destination[4], Protocol, Zero, Id[2];
};
struct alignas(4) FragKey6 {
  uint8_t Source[16], Destination[16], NextHeader, Zero[3], Id[4];
};
static_assert(sizeof(FlowKey4) == 16 && sizeof(FlowKey6) == 40 && sizeof(FragKey4) == 12 && sizeof(FragKey6) == 40);
// The fields of FlowKey6 end at 32 + 4 + 2 = 38; the last two of its 40 bytes are alignment
// padding with no defined content and must stay out of the comparison.
constexpr uint32_t kFlowKey6Compared = 38;

struct FlowEntry4 {
  FlowKey4 Key;
  uint32_t LastUsed, Action, Index;
};
struct FlowEntry6 {
  FlowKey6 Key;
  uint32_t LastUsed, Action, Index;
};
// Action 0 means the first fragment has been seen but no rule has decided it yet; later fragments
// then go to the rules themselves.
struct FragEntry4 {
  FragKey4 Key;
  uint32_t Action, Index, LastUsed;
};
struct FragEntry6 {
  FragKey6 Key;
  uint32_t Action, Index, LastUsed;
};
static_assert(sizeof(FlowEntry4) == 28 && sizeof(FlowEntry6) == 52 && sizeof(FragEntry4) == 24 &&
              sizeof(FragEntry6) == 52);

// Swapping the two sides gives the same hash. Such keys share a bucket and are told apart by the
// full comparison in TableSlot.
uint32_t HashFlow4(const uint8_t* k) {
  auto* f = reinterpret_cast<const FlowKey4*>(k);
  return Get32(f->Local) ^ Get32(f->Remote) ^ Get16(f->LocalPort) ^ Get16(f->RemotePort) ^ f->Protocol;
}
uint32_t HashFlow6(const uint8_t* k) {
  auto* f = reinterpret_cast<const FlowKey6*>(k);
  return Fold16(f->Local) ^ (Fold16(f->Remote) << 16) ^ Get16(f->LocalPort) ^ Get16(f->RemotePort) ^ f->Protocol;
}
uint32_t HashFrag4(const uint8_t* k) {
  auto* f = reinterpret_cast<const FragKey4*>(k);
  return Get32(f->Source) ^ Get32(f->Destination) ^ f->Protocol ^ Get16(f->Id);
}
uint32_t HashFrag6(const uint8_t* k) {
  auto* f = reinterpret_cast<const FragKey6*>(k);
  return Fold16(f->Source) ^ (Fold16(f->Destination) << 16) ^ f->NextHeader ^ Get32(f->Id);
}

// ---- Driver-wide state.
struct FilterEntry {
  FilterEntry* Flink;
  FilterEntry* Blink;
  // The counters inside the record, at 24 to 48, are changed by 64-bit interlocked operations and
  // need 8-byte alignment.
  alignas(8) uint8_t Filter[records::kStaticFilterSize];
};
static_assert(sizeof(FilterEntry) == 200);

// State shared by all adapters and packet paths. Rules sit in a doubly linked list whose order is
// both the match order and the index reported as FilterID. The two enable flags and the clock
// value are accessed with interlocked and acquire operations, because packets read them without a
// lock.
struct TableState {
  NDIS_RW_LOCK_EX TableLock;
  FilterEntry* Head = nullptr;  // guarded by TableLock
  FilterEntry* Tail = nullptr;
  int32_t Count = 0;
  NPAGED_LOOKASIDE_LIST FilterBlocks;
  // Tells Reset and Free whether there is anything to work on; both return at once when it is
  // false.
  bool Built = false;

  NDIS_RW_LOCK_EX FlowLock;
  HashTable Flow4, Flow6;  // guarded by FlowLock
  uint32_t FlowEnabled = 0;
  NDIS_SPIN_LOCK FragmentLock;
  HashTable Frag4, Frag6;  // guarded by FragmentLock
  uint32_t FragmentEnabled = 0;
  uint32_t SecondsSince1980 = 0;
};
TableState gTable;

// The clock as last stored by RefreshSeconds. Reading it costs no system call, but it moves only
// when something refreshes it.
uint32_t Seconds() { return ReadAcquireU(&gTable.SecondsSince1980); }

void RefreshSeconds() {
  int64_t now;
  KeQuerySystemTime(&now);
  uint32_t s = 0;
  // A time that does not fit the conversion leaves the previous value in place.
  if (RtlTimeToSecondsSince1980(now, &s)) InterlockedExchangeU(&gTable.SecondsSince1980, s);
}

// Empties the rule list. Needs the write side of TableLock, as do the link helpers below, because
// packets walk the list under the read side.
void GiveBackAll() {
  while (FilterEntry* e = gTable.Head) {
    gTable.Head = e->Flink;
    ExFreeToNPagedLookasideList(&gTable.FilterBlocks, e);
  }
  gTable.Tail = nullptr;
  gTable.Count = 0;
}

void LinkTail(FilterEntry* e) {
  e->Flink = nullptr;
  e->Blink = gTable.Tail;
  if (gTable.Tail) gTable.Tail->Flink = e;
  else gTable.Head = e;
  gTable.Tail = e;
  gTable.Count++;
}

// A null prev means the front of the list. Otherwise the new entry takes the index after prev, and
// the rules behind it move up by one.
void LinkAfter(FilterEntry* prev, FilterEntry* e) {
  if (prev == nullptr) {
    e->Blink = nullptr;
    e->Flink = gTable.Head;
    if (gTable.Head) gTable.Head->Blink = e;
    else gTable.Tail = e;
    gTable.Head = e;
  } else {
    e->Blink = prev;
    e->Flink = prev->Flink;
    if (prev->Flink) prev->Flink->Blink = e;
    else gTable.Tail = e;
    prev->Flink = e;
  }
  gTable.Count++;
}

FilterEntry* EntryAt(int32_t index) {
  // Walks from the head, so the cost grows with the index. Past the end the result is null.
  FilterEntry* e = gTable.Head;
  for (int32_t i = 0; e != nullptr && i < index; i++) e = e->Flink;
  return e;
}

FilterEntry* NewEntry(const uint8_t* filter) {
  auto* e = static_cast<FilterEntry*>(ExAllocateFromNPagedLookasideList(&gTable.FilterBlocks));
  if (e == nullptr) return nullptr;
  // Copies the client's record whole, counters included. The links stay unset until LinkTail or
  // LinkAfter puts the entry in the list.
  std::memcpy(e->Filter, filter, records::kStaticFilterSize);
  return e;
}

// ---- Fragment cache (table lock held shared).
enum class Frag { None, First, Later };
// Carries the fragment lookup's result through the rule walk. The key is kept instead of a pointer
// to the entry, because the fragment lock is released in between and the entry may be freed.
struct FragResult {
  Frag kind = Frag::None;
  uint32_t action = 0, index = 0;
  FragKey4 key4{};
  FragKey6 key6{};
};

// Registers a first fragment with action 0 before its rules are checked; StoreFirst fills in the
// decision. Failing to get memory is tolerated: later fragments then find no entry and are judged
// by the rules.
void NoteFirst(HashTable* t, const uint8_t* key, size_t keySize, size_t entrySize, size_t stampOffset) {
  auto* e = static_cast<uint8_t*>(ExAllocateFromNPagedLookasideList(&t->Entries));
  if (e == nullptr) return;
  std::memset(e, 0, entrySize);
  std::memcpy(e, key, keySize);
  *reinterpret_cast<uint32_t*>(e + stampOffset) = Seconds();
  uint8_t* present = nullptr;
  // If the key is already there, the old entry stays and the new one goes back to its list.
  if (TableInsert(t, e, &present) != Insert::Added) ExFreeToNPagedLookasideList(&t->Entries, e);
}

template <typename Entry>
void Later(HashTable* t, const uint8_t* key, bool last, FragResult* out) {
  // Set even when no entry is found. The caller tells the two apart by action, which then stays 0.
  out->kind = Frag::Later;
  if (auto* e = reinterpret_cast<Entry*>(TableFind(t, key))) {
    out->action = e->Action;
    out->index = e->Index;
    // The last fragment ends the datagram, so its entry is removed, but not before action and
    // index have been copied, since removal frees it.
    if (last) TableRemove(t, key);
  }
}

FragResult FragmentCacheLookupIpv4(const Parsed& p) {
  FragResult out;
  uint16_t field = BE16(p.ip + 6);
  uint16_t offset = field & 0x1FFF;
  bool more = (field & 0x2000) != 0;
  // Offset 0 with no more to come is a whole datagram, which stays out of the cache. The offset is
  // the low 13 bits of the field, in units of 8 bytes, and 0x2000 is the more-fragments flag.
  if (offset == 0 && !more) return out;
  FragKey4& k = out.key4;
  std::memcpy(k.Source, p.ip + 12, 4);
  std::memcpy(k.Destination, p.ip + 16, 4);
  k.Protocol = p.ip[9];
  std::memcpy(k.Id, p.ip + 4, 2);
  NdisAcquireSpinLock(&gTable.FragmentLock);
  // Purging before the search keeps a stale entry from an earlier datagram with the same id from
  // answering for this one.
  MaybePurge(&gTable.Frag4, offsetof(FragEntry4, LastUsed), Seconds());
  if (offset == 0) {
    out.kind = Frag::First;
    NoteFirst(&gTable.Frag4, reinterpret_cast<uint8_t*>(&k), sizeof k, sizeof(FragEntry4), offsetof(FragEntry4, LastUsed));
  } else {
    Later<FragEntry4>(&gTable.Frag4, reinterpret_cast<uint8_t*>(&k), !more, &out);
  }
  NdisReleaseSpinLock(&gTable.FragmentLock);
  return out;
}

FragResult FragmentCacheLookupIpv6(const Parsed& p) {
  FragResult out;
  // Without a fragment header there is nothing to look up. With one, offset 0 counts as first
  // whatever the more-fragments bit says, unlike in the IPv4 version.
  if (p.frag6 == nullptr) return out;
  uint16_t offset = BE16(p.frag6 + 2) & 0xFFF8;
  bool more = (p.frag6[3] & 1) != 0;
  FragKey6& k = out.key6;
  std::memcpy(k.Source, p.ip + 8, 16);
  std::memcpy(k.Destination, p.ip + 24, 16);
  k.NextHeader = p.ip[6];
  std::memcpy(k.Id, p.frag6 + 4, 4);
  NdisAcquireSpinLock(&gTable.FragmentLock);
  MaybePurge(&gTable.Frag6, offsetof(FragEntry6, LastUsed), Seconds());
  if (offset == 0) {
    out.kind = Frag::First;
    NoteFirst(&gTable.Frag6, reinterpret_cast<uint8_t*>(&k), sizeof k, sizeof(FragEntry6), offsetof(FragEntry6, LastUsed));
  } else {
    Later<FragEntry6>(&gTable.Frag6, reinterpret_cast<uint8_t*>(&k), !more, &out);
  }
  NdisReleaseSpinLock(&gTable.FragmentLock);
  return out;
}

// Stores a first fragment's decision by its key: the entry may have gone
// (purged, or a last fragment seen) since it was noted.
void StoreFirst(const Parsed& p, const FragResult& f, uint32_t action, uint32_t index) {
  NdisAcquireSpinLock(&gTable.FragmentLock);
  if (p.v4) {
    if (auto* e = reinterpret_cast<FragEntry4*>(TableFind(&gTable.Frag4, reinterpret_cast<const uint8_t*>(&f.key4)))) {
      e->Action = action;
      e->Index = index;
    }
  } else if (auto* e = reinterpret_cast<FragEntry6*>(TableFind(&gTable.Frag6, reinterpret_cast<const uint8_t*>(&f.key6)))) {
    e->Action = action;
    e->Index = index;
  }
  NdisReleaseSpinLock(&gTable.FragmentLock);
}

// Judges a parsed packet by the fragment cache and then by the rules, first match wins. Returns
// the rule's action or kNoMatch and sets FilterID when a rule or cached decision applies. The
// table lock is held shared throughout, so indexes cannot shift between the match and StoreFirst.
uint32_t StaticFilterMatchParsed(FILTER_MODULE* m, PacketRecord* r, const Parsed& p) {
  NdisAcquireRWLockRead(&gTable.TableLock);
  if (gTable.Count == 0) {
    NdisReleaseRWLockRead(&gTable.TableLock);
    return kNoMatch;
  }
  FragResult frag;
  if (ReadAcquireU(&gTable.FragmentEnabled) != 0) {
    if (p.v4) frag = FragmentCacheLookupIpv4(p);
    else if (p.v6) frag = FragmentCacheLookupIpv6(p);
    // A later fragment with a stored decision takes its first fragment's action and index. It
    // skips the walk, so it appears in no rule's counters.
    if (frag.kind == Frag::Later && frag.action != 0) {
      NdisReleaseRWLockRead(&gTable.TableLock);
      r->FilterID = frag.index;
      return frag.action;
    }
  }
  uint32_t answer = 0;
  uint32_t i = 0;
  bool matched = false;
  // Without a module the adapter is 0, so rules bound to an adapter do not match.
  const uint64_t adapter = m != nullptr ? m->Handle : 0;
  for (FilterEntry* e = gTable.Head; e != nullptr; e = e->Flink, i++) {
    if (!RuleMatches(e->Filter, adapter, r, p)) continue;
    matched = true;
    answer = Get32(e->Filter + records::kSfAction);
    const bool in = r->DeviceFlags == records::kPacketFlagOnReceive;
    auto* counters = reinterpret_cast<int64_t*>(e->Filter + (in ? records::kSfPacketsIn : records::kSfPacketsOut));
    // Other packets count under the same shared lock, so the additions must be interlocked. The
    // byte counter follows its packet counter directly, at 24 and 32 or at 40 and 48, hence
    // counters + 1.
    InterlockedAdd64(counters, 1);
    InterlockedAdd64(counters + 1, r->Length);
    r->FilterID = i;
    if (frag.kind == Frag::First) StoreFirst(p, frag, answer, i);
    break;
  }
  NdisReleaseRWLockRead(&gTable.TableLock);
  // A matching rule with action 0 has ended the walk, been counted and set FilterID, yet the
  // caller gets kNoMatch.
  return !matched || answer == 0 ? kNoMatch : answer;
}

// ---- Flow cache.
bool FlowKeyOf(const Parsed& p, const PacketRecord* r, FlowKey4* k4, FlowKey6* k6) {
  if (p.l4 == nullptr || p.l4Length < 4 || (p.proto != 6 && p.proto != 17)) return false;
  // Fragments are left to the rules and the fragment cache: a later one
  // carries no ports, and a cached first one would keep its decision from
  // the fragment cache.
  const bool out = r->DeviceFlags == records::kPacketFlagOnSend;
  if (p.v4) {
    // The mask covers the more-fragments flag and the offset but leaves out don't-fragment
    // (0x4000), so ordinary packets with that bit are still cached.
    if ((BE16(p.ip + 6) & 0x3FFF) != 0) return false;
    std::memcpy(k4->Local, p.ip + (out ? 12 : 16), 4);
    std::memcpy(k4->Remote, p.ip + (out ? 16 : 12), 4);
    std::memcpy(k4->LocalPort, p.l4 + (out ? 0 : 2), 2);
    std::memcpy(k4->RemotePort, p.l4 + (out ? 2 : 0), 2);
    k4->Protocol = p.proto;
    return true;
  }
  if (!p.v6 || p.frag6 != nullptr) return false;
  std::memcpy(k6->Local, p.ip + (out ? 8 : 24), 16);
  std::memcpy(k6->Remote, p.ip + (out ? 24 : 8), 16);
  std::memcpy(k6->LocalPort, p.l4 + (out ? 0 : 2), 2);
  std::memcpy(k6->RemotePort, p.l4 + (out ? 2 : 0), 2);
  k6->Protocol = p.proto;
  return true;
}

template <typename Entry, typename Key>
uint32_t FlowCacheLookupIn(HashTable* t, FILTER_MODULE* m, PacketRecord* r, const Parsed& p, const Key& key) {
  const auto* kb = reinterpret_cast<const uint8_t*>(&key);
  // A cached flow's decision, under either lock.
  auto cached = [&](Entry* e) {
    // Hits run side by side under the read lock, so the stamp is written with an interlocked
    // exchange. Action and Index are left as they were when the entry was stored.
    InterlockedExchangeU(&e->LastUsed, Seconds());
    r->FilterID = e->Index;
    return e->Action;
  };
  // Hits need just the shared lock. A miss releases it and takes the exclusive one, which leaves a
  // gap, so the key has to be looked up again.
  NdisAcquireRWLockRead(&gTable.FlowLock);
  if (auto* e = reinterpret_cast<Entry*>(TableFind(t, kb))) {
    uint32_t a = cached(e);
    NdisReleaseRWLockRead(&gTable.FlowLock);
    return a;
  }
  NdisReleaseRWLockRead(&gTable.FlowLock);
  NdisAcquireRWLockWrite(&gTable.FlowLock);
  // A packet of the same flow on another path may have added it meanwhile:
  // matching again would count the flow's first packet twice.
  if (auto* e = reinterpret_cast<Entry*>(TableFind(t, kb))) {
    uint32_t a = cached(e);
    NdisReleaseRWLockWrite(&gTable.FlowLock);
    return a;
  }
  // Matching under the flow lock keeps old decisions from outliving a rule change. The change
  // flushes this cache after it has altered the table, and that flush has to wait until this
  // packet's entry is stored, so it removes it.
  uint32_t answer = StaticFilterMatchParsed(m, r, p);
  uint32_t now = Seconds();
  MaybePurge(t, offsetof(Entry, LastUsed), now);
  // Without memory the packet still gets its answer; the flow is simply judged again next time. An
  // answer of kNoMatch is stored like any other.
  if (auto* e = static_cast<Entry*>(ExAllocateFromNPagedLookasideList(&t->Entries))) {
    std::memset(e, 0, sizeof *e);
    e->Key = key;
    e->LastUsed = now;
    e->Action = answer;
    e->Index = r->FilterID;
    uint8_t* present = nullptr;
    if (TableInsert(t, reinterpret_cast<uint8_t*>(e), &present) != Insert::Added) {
      ExFreeToNPagedLookasideList(&t->Entries, e);
    }
  }
  NdisReleaseRWLockWrite(&gTable.FlowLock);
  return answer;
}

uint32_t FlowCacheLookup(FILTER_MODULE* m, PacketRecord* r, const Parsed& p) {
  FlowKey4 k4{};
  FlowKey6 k6{};
  if (!FlowKeyOf(p, r, &k4, &k6)) return StaticFilterMatchParsed(m, r, p);
  if (p.v4) return FlowCacheLookupIn<FlowEntry4>(&gTable.Flow4, m, r, p, k4);
  return FlowCacheLookupIn<FlowEntry6>(&gTable.Flow6, m, r, p, k6);
}

// Callers must not hold TableLock: the packet path takes the flow lock first and the table lock
// second, and the reverse order could deadlock.
void FlowCacheFlush() {
  NdisAcquireRWLockWrite(&gTable.FlowLock);
  TablePurge(&gTable.Flow4, 0, 0, true);
  TablePurge(&gTable.Flow6, 0, 0, true);
  NdisReleaseRWLockWrite(&gTable.FlowLock);
}

void FragmentCacheFlush() {
  // Turned off before it is emptied. The fragment lock comes last in the lock order, so this may
  // be called with TableLock held, as StaticFiltersReset does.
  InterlockedExchangeU(&gTable.FragmentEnabled, 0);
  NdisAcquireSpinLock(&gTable.FragmentLock);
  TablePurge(&gTable.Frag4, 0, 0, true);
  TablePurge(&gTable.Frag6, 0, 0, true);
  NdisReleaseSpinLock(&gTable.FragmentLock);
}
}  // namespace

NTSTATUS StaticFiltersInitialize() {
  gTable.Head = gTable.Tail = nullptr;
  gTable.Count = 0;
  gTable.FlowEnabled = gTable.FragmentEnabled = 0;
  ExInitializeNPagedLookasideList(&gTable.FilterBlocks, sizeof(FilterEntry), kTagFilters, 0);
  // Set before the hash tables are built, because StaticFiltersFree does nothing without it and
  // must clean up when one of them fails. The chain of && stops at the first failure; tables after
  // it stay untouched.
  gTable.Built = true;
  bool ok = TableInit(&gTable.Flow4, sizeof(FlowKey4), sizeof(FlowEntry4), HashFlow4, kTagFlows) &&
            TableInit(&gTable.Flow6, kFlowKey6Compared, sizeof(FlowEntry6), HashFlow6, kTagFlows) &&
            TableInit(&gTable.Frag4, sizeof(FragKey4), sizeof(FragEntry4), HashFrag4, kTagFragments) &&
            TableInit(&gTable.Frag6, sizeof(FragKey6), sizeof(FragEntry6), HashFrag6, kTagFragments);
  if (!ok) {
    StaticFiltersFree();
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

// Drops all rules and cached decisions and turns both caches off, while the memory structures stay
// ready for new rules. The flow cache is handled after TableLock is released, to keep the lock
// order.
void StaticFiltersReset() {
  if (!gTable.Built) return;
  NdisAcquireRWLockWrite(&gTable.TableLock);
  GiveBackAll();
  FragmentCacheFlush();
  NdisReleaseRWLockWrite(&gTable.TableLock);
  InterlockedExchangeU(&gTable.FlowEnabled, 0);
  FlowCacheFlush();
}

// Gives the rules back before their lookaside list is deleted. Clearing Built at the end makes a
// second call harmless.
void StaticFiltersFree() {
  if (!gTable.Built) return;
  NdisAcquireRWLockWrite(&gTable.TableLock);
  GiveBackAll();
  NdisReleaseRWLockWrite(&gTable.TableLock);
  gTable.FlowEnabled = gTable.FragmentEnabled = 0;
  for (HashTable* t : {&gTable.Flow4, &gTable.Flow6, &gTable.Frag4, &gTable.Frag6}) TableFree(t);
  ExDeleteNPagedLookasideList(&gTable.FilterBlocks);
  gTable.Built = false;
}

uint32_t ApplyStaticFilters(FILTER_MODULE* m, PacketRecord* r) {
  // The flag is read once, so a change halfway cannot split the decision for this packet. The
  // clock is refreshed only when a cache is on, since nothing else in matching needs it.
  const bool flow = ReadAcquireU(&gTable.FlowEnabled) != 0;
  if (flow || ReadAcquireU(&gTable.FragmentEnabled) != 0) RefreshSeconds();
  Parsed p = Parse(r);
  return flow ? FlowCacheLookup(m, r, p) : StaticFilterMatchParsed(m, r, p);
}

// Goes straight to the rules without the flow cache. It does not refresh the clock, so fragment
// entries are stamped with the last stored second.
uint32_t StaticFilterMatch(FILTER_MODULE* m, PacketRecord* r) { return StaticFilterMatchParsed(m, r, Parse(r)); }

NTSTATUS StaticFilterAdd(const uint8_t* filter, bool front) {
  NdisAcquireRWLockWrite(&gTable.TableLock);
  FilterEntry* e = NewEntry(filter);
  if (e != nullptr) {
    if (front) LinkAfter(nullptr, e);
    else LinkTail(e);
  }
  NdisReleaseRWLockWrite(&gTable.TableLock);
  if (e == nullptr) return STATUS_UNSUCCESSFUL;
  // A new rule can change the answer for flows already cached. The flush comes after the table
  // lock is released, as the lock order demands.
  FlowCacheFlush();
  return STATUS_SUCCESS;
}

NTSTATUS StaticFilterInsert(uint32_t position, const uint8_t* filter) {
  NdisAcquireRWLockWrite(&gTable.TableLock);
  NTSTATUS s = STATUS_INVALID_PARAMETER;
  // A position equal to the count is allowed and appends. Since larger ones are refused,
  // EntryAt(position - 1) finds an entry for every position other than 0.
  if (position <= uint32_t(gTable.Count)) {
    FilterEntry* e = NewEntry(filter);
    if (e == nullptr) {
      s = STATUS_UNSUCCESSFUL;
    } else {
      LinkAfter(position == 0 ? nullptr : EntryAt(int32_t(position) - 1), e);
      s = STATUS_SUCCESS;
    }
  }
  NdisReleaseRWLockWrite(&gTable.TableLock);
  if (NT_SUCCESS(s)) FlowCacheFlush();
  return s;
}

NTSTATUS StaticFilterRemove(uint32_t index) {
  NdisAcquireRWLockWrite(&gTable.TableLock);
  FilterEntry* e = index < uint32_t(gTable.Count) ? EntryAt(int32_t(index)) : nullptr;
  if (e != nullptr) {
    if (e->Blink) e->Blink->Flink = e->Flink;
    else gTable.Head = e->Flink;
    if (e->Flink) e->Flink->Blink = e->Blink;
    else gTable.Tail = e->Blink;
    gTable.Count--;
    ExFreeToNPagedLookasideList(&gTable.FilterBlocks, e);
  }
  NdisReleaseRWLockWrite(&gTable.TableLock);
  // After a removal e is compared with null but not read; the entry is back in its list by now.
  if (e == nullptr) return STATUS_INVALID_PARAMETER;
  FlowCacheFlush();
  return STATUS_SUCCESS;
}

NTSTATUS StaticFilterSetTable(const uint8_t* filters, uint32_t count) {
  NdisAcquireRWLockWrite(&gTable.TableLock);
  // The old rules go first, so if memory runs out the table ends up empty and holds neither the
  // old nor part of the new set. The write lock hides the steps in between from packets.
  GiveBackAll();
  NTSTATUS s = STATUS_SUCCESS;
  for (uint32_t i = 0; i < count; i++) {
    FilterEntry* e = NewEntry(filters + size_t(i) * records::kStaticFilterSize);
    if (e == nullptr) {
      GiveBackAll();
      s = STATUS_INSUFFICIENT_RESOURCES;
      break;
    }
    LinkTail(e);
  }
  NdisReleaseRWLockWrite(&gTable.TableLock);
  // Runs after a failure too, because the old rules are gone in either case.
  FlowCacheFlush();
  return s;
}

uint32_t StaticFilterGetCount() {
  NdisAcquireRWLockRead(&gTable.TableLock);
  uint32_t n = uint32_t(gTable.Count);
  NdisReleaseRWLockRead(&gTable.TableLock);
  return n;
}

// Copies the count and all rules into the buffer, optionally resetting statistics. The read lock
// is enough even with a reset, since the fields that change are exchanged atomically and packets
// can go on matching. False means the buffer is too small, and then nothing is written or reset.
bool StaticFilterGetTable(uint8_t* buffer, uint32_t length, bool resetStats) {
  using namespace records;
  if (resetStats) RefreshSeconds();
  const uint32_t now = Seconds();
  NdisAcquireRWLockRead(&gTable.TableLock);
  const uint32_t n = uint32_t(gTable.Count);
  bool ok = true;
  if (n == 0) {
    // An empty table is a success even when the buffer has no room for the count.
    if (length >= 4) records::Put32(buffer + kSftSize, 0);
  } else if (uint64_t(length) < kSftFilters + uint64_t(kStaticFilterSize) * n) {
    ok = false;
  } else {
    records::Put32(buffer + kSftSize, n);
    uint8_t* out = buffer + kSftFilters;
    for (FilterEntry* e = gTable.Head; e != nullptr; e = e->Flink, out += kStaticFilterSize) {
      // The counters and the reset time change under the read lock (packets
      // count themselves, another reader resets): they are read atomically,
      // the rule around them copied as it is.
      std::memcpy(out, e->Filter, kSfLastReset);
      std::memcpy(out + kSfDataLink, e->Filter + kSfDataLink, kStaticFilterSize - kSfDataLink);
      auto* lastReset = reinterpret_cast<uint32_t*>(e->Filter + kSfLastReset);
      // With a reset the reply shows the time of the previous reset, and the current time is
      // stored for the next reader.
      records::Put32(out + kSfLastReset, resetStats ? InterlockedExchangeU(lastReset, now) : ReadAcquireU(lastReset));
      // Each counter is taken by its exchange, so a packet counted meanwhile
      // shows in this copy or the next, never in neither.
      for (size_t off : {kSfPacketsIn, kSfBytesIn, kSfPacketsOut, kSfBytesOut}) {
        auto* counter = reinterpret_cast<int64_t*>(e->Filter + off);
        records::Put64(out + off, uint64_t(resetStats ? InterlockedExchange64(counter, 0) : ReadAcquire64(counter)));
      }
    }
  }
  NdisReleaseRWLockRead(&gTable.TableLock);
  return ok;
}

void SetFlowCacheState(uint32_t on) { InterlockedExchangeU(&gTable.FlowEnabled, on); }
void SetFragmentCacheState(uint32_t on) { InterlockedExchangeU(&gTable.FragmentEnabled, on); }
// Returns the stored value without asking the clock, so it is as old as the last refresh.
uint32_t SecondsSince1980() { return Seconds(); }

}  // namespace velkor::lwf
