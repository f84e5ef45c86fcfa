/*
 * Checks the byte buffer from three sides: how positions move under writes, reads and header or
 * trailer room, which error or panic text each refusal gives, and when storage and record go back.
 * In-memory fakes stand in for sources and sinks, so short reads, end errors and repeated writes
 * are scripted exactly. The lifetime tests mix calls through the arrow, which act on the buffer,
 * with calls on the handle, which also end that handle. Storage identity is compared on one
 * thread, because recycled blocks come from a per-thread cache.
 */
#include "common/buf/buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/exceptions/exceptions.h"

namespace velkor::common::buf {
namespace {

using exceptions::ErrEOF;
using exceptions::ErrShortBuffer;
using exceptions::ErrUnexpectedEOF;

std::string Str(io::Bytes b) { return std::string(b.begin(), b.end()); }

// Expects a panic whose text is exactly want.
template <class F>
void ExpectPanic(F&& f, const std::string& want) {
  // ADD_FAILURE records the failure without throwing, so the catch below sees only what f throws.
  // An exception of another type leaves this helper uncaught.
  try {
    f();
    ADD_FAILURE() << "no panic, wanted: " << want;
  } catch (const PanicException& e) {
    EXPECT_EQ(std::string(e.what()), want);
  }
}

// Scripted source: one Read takes bytes from one chunk at most, so callers meet short reads.
// Chunks "ab" and "cde" read into 16 bytes give 2, then 3, then 0 with the end error, which
// repeats on later calls.
class ChunkReader : public io::Reader {
 public:
  ChunkReader(std::vector<std::string> chunks, Error end = ErrEOF())
      : chunks_(std::move(chunks)), end_(std::move(end)) {}
  io::IoResult Read(io::Bytes dst) override {
    // Counted before the end check, so a read that only reports the end counts too.
    reads++;
    if (next_ == chunks_.size()) return {0, end_};
    std::string& c = chunks_[next_];
    size_t n = std::min(c.size(), dst.size());
    std::copy_n(c.data(), n, dst.data());
    // The unread tail stays for the next call: "abcdef" read into 4 bytes leaves "ef".
    c.erase(0, n);
    if (c.empty()) next_++;
    return {n, Error()};
  }
  int reads = 0;

 private:
  std::vector<std::string> chunks_;
  size_t next_ = 0;
  Error end_;
};

// Accepts every write whole and appends across calls, so a repeated write shows up as repeated
// text.
class StringWriter : public io::Writer {
 public:
  io::IoResult Write(io::ConstBytes src) override {
    out.append(src.begin(), src.end());
    return {src.size(), Error()};
  }
  std::string out;
};

TEST(NewSize, Classes) {
  struct Case {
    size_t size;
    bool managed;
    size_t again;  // another size of the same class
  };
  for (auto c : std::vector<Case>{{64, true, 64},
                                  {65, true, 128},
                                  {65535, true, 32769},
                                  {65536, false, 0},
                                  {100000, false, 0}}) {
    BufferPtr b = NewSize(c.size);
    EXPECT_EQ(b->IsManaged(), c.managed) << c.size;
    // The capacity is the size asked for, not that of the block behind it: 65 lives in a 128-byte
    // block and still reports 65.
    EXPECT_EQ(b->RawCap(), c.size);
    EXPECT_EQ(b->Cap(), c.size);
    EXPECT_EQ(b->Start(), 0u);
    EXPECT_TRUE(b->IsEmpty());
    if (c.managed) {
      // Released storage is the class array: the next request of that class
      // on this thread gets the same array back.
      uint8_t* p = b->Raw().data();
      // This ends the handle, so b must not be dereferenced afterwards; p is kept only as an
      // address to compare.
      b.Release();
      BufferPtr again = NewSize(c.again);
      EXPECT_EQ(again->Raw().data(), p) << c.size;
    } else {
      b->Extend(c.size)[c.size - 1] = 1;  // the whole plain allocation is usable
    }
  }
}

// With no storage, start, end and capacity are all 0, so the full and the empty test both hold.
TEST(NewSize, ZeroIsFullAndEmpty) {
  BufferPtr b = NewSize(0);
  EXPECT_TRUE(b->IsFull());
  EXPECT_TRUE(b->IsEmpty());
  EXPECT_FALSE(b->IsManaged());
  EXPECT_TRUE(b->Write(io::AsBytes("x")).err.SameAs(ErrShortBuffer()));
  EXPECT_TRUE(b->WriteByte(1).SameAs(ErrShortBuffer()));
  EXPECT_TRUE(b->WriteRune('x').err.SameAs(ErrShortBuffer()));
  // Write looks for empty input before it looks for room, so writing nothing succeeds even here.
  EXPECT_FALSE(b->Write({}).err);
  b->Release();  // does nothing
  EXPECT_TRUE(b);
}

TEST(NewSize, Defaults) {
  EXPECT_EQ(New()->Cap(), 32768u);
  EXPECT_EQ(NewPacket()->Cap(), 16384u);
}

// A write that does not fit stores what fits and says that the rest was dropped.
TEST(Buffer, WriteThatDoesNotFit) {
  BufferPtr b = NewSize(64);
  b->Extend(60);
  io::IoResult r = b->Write(io::AsBytes("0123456789"));
  EXPECT_EQ(r.n, 4u);
  EXPECT_TRUE(r.err.SameAs(ErrShortBuffer()));
  EXPECT_EQ(Str(b->From(60)), "0123");
  // The previous write used the last 4 bytes, so this one is refused at the full check with a
  // count of 0.
  r = b->WriteString("x");
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err.SameAs(ErrShortBuffer()));

  BufferPtr c = NewSize(8);
  r = c->WriteString("abcdefgh");
  EXPECT_EQ(r.n, 8u);
  EXPECT_FALSE(r.err);
}

TEST(Buffer, SmallWrites) {
  BufferPtr b = NewSize(4);
  EXPECT_EQ(b->WriteRune(U'\u0141').n, 1u);  // only the low byte: 0x41
  EXPECT_FALSE(b->WriteZero());
  // WriteZeroN is all or nothing, unlike Write: 2 + 3 exceeds 4, so it refuses before touching a
  // byte.
  EXPECT_TRUE(b->WriteZeroN(3).SameAs(ErrShortBuffer()));
  EXPECT_EQ(b->Len(), 2u);  // nothing written by the refused WriteZeroN
  EXPECT_FALSE(b->WriteZeroN(2));
  EXPECT_EQ(b->Byte(0), 0x41);
  for (size_t i = 1; i < 4; i++) EXPECT_EQ(b->Byte(i), 0);
  EXPECT_TRUE(b->WriteByte(7).SameAs(ErrShortBuffer()));
  BufferPtr r = NewSize(64);
  EXPECT_EQ(r->WriteRandom(32).size(), 32u);
  EXPECT_EQ(r->Len(), 32u);
}

// Each check runs before any position moves, so a caught panic leaves the buffer as it was and one
// buffer serves the first four cases: end is still 60 and capacity still 64.
TEST(Buffer, OverflowStops) {
  BufferPtr b = NewSize(64);
  b->Extend(60);
  ExpectPanic([&] { b->Extend(5); }, "buffer overflow: capacity 64,end 60, need 5");
  ExpectPanic([&] { b->ExtendHeader(1); }, "buffer overflow: capacity 64,start 0, need 1");
  ExpectPanic([&] { b->Reserve(65); }, "buffer overflow: capacity 64, need 65");
  ExpectPanic([&] { b->OverCap(1); }, "buffer overflow: capacity 64, need 65");
  ExpectPanic([&] { (void)NewSize(8)->WriteRandom(9); }, "buffer overflow: capacity 8,end 0, need 9");
}

TEST(Buffer, HeadroomAndReserve) {
  BufferPtr b = NewSize(64);
  b->Resize(4, 0);
  ExpectPanic([&] { b->ExtendHeader(8); }, "buffer overflow: capacity 64,start 4, need 8");
  // Start 10 and end 12 leave 10 bytes of headroom; taking 8 moves start to 2 while end stays,
  // hence a length of 10.
  b->Resize(10, 2);
  io::Bytes h = b->ExtendHeader(8);
  EXPECT_EQ(b->Start(), 2u);
  EXPECT_EQ(h.data(), b->Raw().data() + 2);
  EXPECT_EQ(h.size(), 8u);
  EXPECT_EQ(b->Len(), 10u);

  b->Reserve(16);
  EXPECT_EQ(b->Cap(), 48u);
  EXPECT_EQ(b->FreeLen(), 48u - 12u);
  b->OverCap(16);
  EXPECT_EQ(b->Cap(), 64u);
  b->Reserve(16);
  b->Reset();
  EXPECT_EQ(b->Cap(), 64u);  // Reset gives the reserve back
  EXPECT_EQ(b->Len(), 0u);
}

TEST(Buffer, ReadsFromContent) {
  BufferPtr b = NewSize(16);
  uint8_t out[8];
  EXPECT_TRUE(b->Read(out).err.SameAs(ErrEOF()));
  EXPECT_TRUE(b->ReadByte().Err().SameAs(ErrEOF()));
  ASSERT_FALSE(b->WriteString("abcd").err);
  EXPECT_TRUE(b->ReadBytes(5).Err().SameAs(ErrEOF()));
  EXPECT_EQ(b->Start(), 0u);
  EXPECT_EQ(*b->ReadByte(), 'a');
  EXPECT_EQ(Str(*b->ReadBytes(2)), "bc");
  // A destination larger than the content gives a short count without an error; ErrEOF comes only
  // from a read that starts on an empty buffer.
  io::IoResult r = b->Read(out);
  EXPECT_EQ(r.n, 1u);
  EXPECT_EQ(out[0], 'd');
  EXPECT_TRUE(b->IsEmpty());
}

TEST(Buffer, WriteToKeepsContent) {
  BufferPtr b = NewSize(16);
  ASSERT_FALSE(b->WriteString("hey").err);
  StringWriter w;
  EXPECT_EQ(b->WriteTo(w).n, 3u);
  EXPECT_EQ(b->WriteTo(w).n, 3u);
  EXPECT_EQ(w.out, "heyhey");
}

TEST(Buffer, ReadIntoFreeSpace) {
  {  // ReadFrom: a normal end is success; a full buffer ends with short buffer.
    BufferPtr b = NewSize(16);
    ChunkReader r({"ab", "cde"});
    io::IoResult res = b->ReadFrom(r);
    EXPECT_EQ(res.n, 5u);
    EXPECT_FALSE(res.err);
    // The loop checks for room before each read, so after "abcd" it stops with the short buffer
    // error and "ef" stays in the reader.
    BufferPtr small = NewSize(4);
    ChunkReader r2({"abcdef"});
    res = small->ReadFrom(r2);
    EXPECT_TRUE(res.err.SameAs(ErrShortBuffer()));
    EXPECT_EQ(Str(small->Bytes()), "abcd");
    ChunkReader r3({"ab"}, exceptions::ErrNetClosed());
    BufferPtr c = NewSize(16);
    res = c->ReadFrom(r3);
    EXPECT_EQ(res.n, 2u);
    EXPECT_TRUE(res.err.SameAs(exceptions::ErrNetClosed()));
  }
  {  // ReadOnceFrom: exactly one read.
    BufferPtr b = NewSize(16);
    ChunkReader r({"ab", "cd"});
    EXPECT_EQ(b->ReadOnceFrom(r).n, 2u);
    EXPECT_EQ(r.reads, 1);
  }
  {  // ReadAtLeastFrom and ReadFullFrom.
    BufferPtr b = NewSize(16);
    ChunkReader r({"ab", "cd", "ef"});
    // The first chunk gives 2 bytes, below the minimum of 3, so a second read follows and the
    // total is 4; "ef" is not consumed.
    EXPECT_EQ(b->ReadAtLeastFrom(r, 3).n, 4u);
    ChunkReader r2({"x"});
    io::IoResult res = b->ReadAtLeastFrom(r2, 3);
    EXPECT_TRUE(res.err.SameAs(ErrUnexpectedEOF()));
    EXPECT_EQ(b->Len(), 5u);
    ChunkReader r3({});
    // An end before the first byte stays ErrEOF; the case above had one byte, so it became
    // ErrUnexpectedEOF and that byte was kept.
    EXPECT_TRUE(b->ReadAtLeastFrom(r3, 3).err.SameAs(ErrEOF()));
    // Only 16 - 5 = 11 bytes are free. The reader is already at its end, so getting the short
    // buffer error shows that room is checked before reading.
    EXPECT_TRUE(b->ReadAtLeastFrom(r3, 12).err.SameAs(ErrShortBuffer()));
    EXPECT_TRUE(b->ReadFullFrom(r3, 12).err.SameAs(ErrShortBuffer()));
    ChunkReader r4({"12", "345"});
    EXPECT_EQ(b->ReadFullFrom(r4, 4).n, 4u);
    EXPECT_EQ(Str(b->Bytes()), "abcdx1234");
  }
}

// Has the n, addr and err fields that the template needs; it must also be default constructible,
// for the result returned when the buffer is full.
struct FakeDatagram {
  size_t n = 0;
  int addr = 0;
  Error err;
};
struct FakePacketSource {
  FakeDatagram ReadFrom(io::Bytes dst) {
    // Needs a non-empty destination, which the template ensures by returning early on a full
    // buffer.
    dst[0] = 'p';
    return {1, 42, Error()};
  }
};

TEST(Buffer, ReadPacketFrom) {
  FakePacketSource src;
  BufferPtr b = NewSize(1);
  FakeDatagram d = b->ReadPacketFrom(src);
  EXPECT_EQ(d.n, 1u);
  EXPECT_EQ(d.addr, 42);
  EXPECT_EQ(b->Len(), 1u);
  EXPECT_TRUE(b->ReadPacketFrom(src).err.SameAs(ErrShortBuffer()));
}

TEST(Buffer, RefsKeepStorage) {
  BufferPtr b = NewSize(100);
  b->IncRef();
  b->Release();  // refs 1: kept
  EXPECT_EQ(b->Cap(), 100u);
  b->DecRef();
  // The handle still counts as one owner, so only the storage goes back and the record stays
  // usable for the calls below.
  b->Release();  // returned and cleared
  EXPECT_EQ(b->RawCap(), 0u);
  EXPECT_TRUE(b->IsEmpty());
  b->Release();  // harmless
  b.Release();
  b.Release();
  EXPECT_FALSE(b);
}

// A second holder that took IncRef outlives the handle and finishes the buffer.
TEST(Buffer, SecondHolderReleasesLast) {
  BufferPtr owner = NewSize(200);
  ASSERT_FALSE(owner->WriteString("cached").err);
  Buffer* cached = owner.get();
  cached->IncRef();
  // The handle count drops to 0, but refs is 1, so the release returns early and keeps the record
  // as well.
  owner.Release();  // does nothing to the storage
  EXPECT_EQ(Str(cached->Bytes()), "cached");
  // The reference must go first, since Release does nothing while refs is above 0. After the
  // Release, cached dangles.
  cached->DecRef();
  cached->Release();  // storage and record go back
}

// A second holder with a handle of its own finishes before or after the
// owner, on another task; the last handle gives storage and record back (a
// plain allocation left behind would show as a leak under ASan, a pooled
// record touched after recycling as a poisoned access).
TEST(Buffer, SharedHandleFinishesInEitherOrder) {
  // One size is pooled and the other is a plain allocation, which is freed by the record's
  // destructor rather than by Buffer::Release.
  for (size_t size : {size_t{200}, kMaxPooledSize + 1}) {
    for (bool owner_first : {true, false}) {
      BufferPtr owner = NewSize(size);
      ASSERT_FALSE(owner->WriteString("cached").err);
      BufferPtr held = owner.Share();
      EXPECT_EQ(held.get(), owner.get());
      owner->Release();  // a bare Release while shared keeps the storage
      ASSERT_EQ(Str(held->Bytes()), "cached");
      if (owner_first) owner.Release();
      std::thread([h = std::move(held)]() mutable {
        EXPECT_EQ(Str(h->Bytes()), "cached");
        h.Release();
        EXPECT_FALSE(h);
      }).join();
      if (!owner_first) {
        EXPECT_EQ(Str(owner->Bytes()), "cached");
        owner.Release();
      }
    }
  }
  EXPECT_FALSE(BufferPtr().Share());
}

// Handles on several tasks are dropped at once with the owner's.
TEST(Buffer, SharedHandlesDroppedConcurrently) {
  for (int round = 0; round < 100; round++) {
    BufferPtr owner = NewSize(round % 2 ? 1000 : kMaxPooledSize + 1);
    ASSERT_FALSE(owner->WriteString("x").err);
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; i++) {
      // Share runs on this thread while owner still holds its handle, so the count cannot reach 0
      // before the new handle exists. Which of the four drops comes last varies from round to
      // round.
      ts.emplace_back([h = owner.Share()]() mutable {
        EXPECT_EQ(h->Len(), 1u);
        h.Release();
      });
    }
    owner.Release();
    for (auto& t : ts) t.join();
  }
}

// Holders on other tasks take and drop references concurrently; the buffer
// released on another thread than the one that took it goes back whole.
TEST(Buffer, RefsAcrossThreads) {
  BufferPtr b = NewSize(1000);
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++) {
    ts.emplace_back([&] {
      for (int j = 0; j < 1000; j++) {
        b->IncRef();
        b->DecRef();
      }
    });
  }
  // The threads capture b by reference, so they must be joined before it is moved away below.
  for (auto& t : ts) t.join();
  EXPECT_EQ(b->Refs(), 0);
  std::thread([p = std::move(b)]() mutable { p.Release(); }).join();
}

TEST(Buffer, DetachAndAdopt) {
  BufferPtr b = NewSize(10);
  // The count is now 0 and nothing was released; without the Adopt below the record would leak.
  Buffer* raw = b.Detach();
  EXPECT_FALSE(b);
  BufferPtr again = BufferPtr::Adopt(raw);
  EXPECT_EQ(again->Cap(), 10u);
}

TEST(Buffer, ViewsOfCallerBytes) {
  std::vector<uint8_t> mine = {1, 2, 3};
  {
    BufferPtr a = As(mine);
    EXPECT_EQ(a->Len(), 3u);
    EXPECT_TRUE(a->IsFull());
    EXPECT_FALSE(a->IsManaged());
    // Both buffers alias the same vector, which outlives them; the byte written through w lands in
    // the caller's storage.
    BufferPtr w = With(mine);
    EXPECT_EQ(w->Len(), 0u);
    EXPECT_EQ(w->Cap(), 3u);
    ASSERT_FALSE(w->WriteByte(9));
    w->Release();
    EXPECT_EQ(w->Cap(), 3u);  // unmanaged: Release leaves it
  }
  EXPECT_EQ(mine[0], 9);
}

TEST(Buffer, ToOwnedKeepsPositions) {
  BufferPtr b = NewSize(1000);
  b->Resize(100, 0);
  ASSERT_FALSE(b->WriteString("payload").err);
  b->Reserve(16);
  BufferPtr c = b->ToOwned();
  EXPECT_NE(c->Raw().data(), b->Raw().data());
  EXPECT_EQ(c->Start(), 100u);
  EXPECT_EQ(c->Len(), 7u);
  EXPECT_EQ(c->Cap(), b->Cap());
  EXPECT_EQ(c->RawCap(), 1000u);
  EXPECT_TRUE(c->IsManaged());
  EXPECT_EQ(c->Refs(), 0);
  EXPECT_EQ(Str(c->Bytes()), "payload");
  // The copy is sized by RawCap, and 70000 is above the pooling limit, so it gets a plain
  // allocation too.
  EXPECT_FALSE(NewSize(70000)->ToOwned()->IsManaged());
}

TEST(Buffer, PositionMoves) {
  BufferPtr b = NewSize(32);
  ASSERT_FALSE(b->WriteString("abcdef").err);
  EXPECT_EQ(Str(b->From(2)), "cdef");
  EXPECT_EQ(Str(b->To(2)), "ab");
  EXPECT_EQ(Str(b->Range(1, 3)), "bc");
  // Views are checked against the storage, not the content, so an empty view at the end of the
  // content is allowed.
  EXPECT_TRUE(b->Index(6).empty());
  EXPECT_EQ(b->Index(6).data(), b->Raw().data() + 6);
  b->Advance(8);  // past the end: end follows start
  EXPECT_EQ(b->Start(), 8u);
  EXPECT_TRUE(b->IsEmpty());
  // Resize takes a storage position, while SetByte counts from start: index 0 here is storage byte
  // 2, the 'c'.
  b->Resize(2, 3);
  b->SetByte(0, 'X');
  EXPECT_EQ(Str(b->Bytes()), "Xde");
  b->Truncate(1);
  EXPECT_EQ(Str(b->Bytes()), "X");
  struct iovec v = b->Iovec(1);
  EXPECT_EQ(v.iov_base, b->Raw().data() + 2);
  EXPECT_EQ(v.iov_len, 1u);
}

TEST(Buffer, Multi) {
  std::vector<BufferPtr> list;
  for (const char* s : {"ab", "", "cde"}) {
    list.push_back(NewSize(8));
    ASSERT_FALSE(list.back()->WriteString(s).err);
  }
  EXPECT_EQ(LenMulti(list), 5u);
  auto views = ToSliceMulti(list);
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(Str(views[2]), "cde");
  uint8_t dst[4];
  // The copy stops when dst is full: 2 bytes, then 0, then 2 of the 3 in "cde".
  EXPECT_EQ(CopyMulti(dst, list), 4u);
  EXPECT_EQ(std::string(dst, dst + 4), "abcd");
  // The views taken above alias the buffers' storage and must not be used after this. The vector
  // keeps its three handles, now empty.
  ReleaseMulti(list);
  for (auto& b : list) EXPECT_FALSE(b);
}

}  // namespace
}  // namespace velkor::common::buf
