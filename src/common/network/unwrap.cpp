/*
 * Follows a chain of wrapped readers or writers from the outside in, discovering what each layer
 * offers by dynamic_cast. One group of walkers strips layers and returns the end it reached, in
 * the counting forms together with the gathered counters; the other looks for a raw connection.
 * Both step with NextReader or NextWriter and go past an ordinary layer only if it declares itself
 * replaceable. The results point into the chain, so it must outlive them, and its links must not
 * form a loop, because the walks have no step limit.
 */
#include "common/network/upstream.h"

namespace velkor::common::network {

// The direction-specific contract wins over the general one, and its answer is final: a null from
// UpstreamReader ends the chain without trying Upstream. A null v also gives null, as dynamic_cast
// of a null pointer does.
Object* NextReader(Object* v) {
  if (auto* u = dynamic_cast<WithUpstreamReader*>(v)) return u->UpstreamReader();
  if (auto* u = dynamic_cast<WithUpstream*>(v)) return u->Upstream();
  return nullptr;
}

Object* NextWriter(Object* v) {
  if (auto* u = dynamic_cast<WithUpstreamWriter*>(v)) return u->UpstreamWriter();
  if (auto* u = dynamic_cast<WithUpstream*>(v)) return u->Upstream();
  return nullptr;
}

namespace {

// A layer that does not declare the contract counts as not replaceable, so silence is never taken
// as leave to bypass it.
bool ReaderReplaceable(Object* v) {
  auto* r = dynamic_cast<ReaderWithUpstream*>(v);
  return r != nullptr && r->ReaderReplaceable();
}

bool WriterReplaceable(Object* v) {
  auto* w = dynamic_cast<WriterWithUpstream*>(v);
  return w != nullptr && w->WriterReplaceable();
}

template <class T>
bool Offers(Object* v) {
  return dynamic_cast<T*>(v) != nullptr;
}

template <class W>
W* UnwrapWriterOf(W* writer) {
  // Each step moves one layer inward, so the walk ends at the innermost one.
  while (writer != nullptr && WriterReplaceable(writer)) {
    Object* up = NextWriter(writer);
    W* next = up != nullptr ? dynamic_cast<W*>(up) : nullptr;
    // An inner layer that is not a W cannot be returned, so the walk settles for the last one that
    // is.
    if (next == nullptr) return writer;
    writer = next;
  }
  return writer;
}

// The shared shape of the four counting walkers. Counter is the counting
// contract, unwrap its method; stop tells where a fast path starts.
template <class T, class Counter, class UnwrapFn, class StopFn, class NextFn, class ReplaceableFn>
Unwrapped<T> UnwrapCount(T* v, std::vector<CountFunc> counters, UnwrapFn unwrap, StopFn stop, NextFn next,
                         ReplaceableFn replaceable) {
  while (v != nullptr) {
    // This test must come before the replaceable check, since a counting layer may refuse
    // replacement and still hand out its inner end. Two Counting layers "a" and "b" over a
    // FakeSocket give the socket with the counters of a, then b.
    if (auto* c = dynamic_cast<Counter*>(v)) {
      Unwrapped<T> inner = unwrap(*c);
      for (auto& f : inner.counters) counters.push_back(std::move(f));
      // A layer naming itself as its inner end would otherwise keep the loop running and add its
      // counters again each time.
      if (inner.inner == nullptr || inner.inner == v) break;
      v = inner.inner;
      continue;
    }
    // A layer with a fast path is kept even if replaceable, since stepping past it would lose that
    // path. A WaiterLayer over a FakeSocket therefore ends a reader walk at the WaiterLayer, while
    // a plain Forward ends it at the socket.
    if (!replaceable(v) || stop(v)) break;
    Object* up = next(v);
    T* t = up != nullptr ? dynamic_cast<T*>(up) : nullptr;
    if (t == nullptr) break;
    v = t;
  }
  return {v, std::move(counters)};
}

}  // namespace

io::Writer* UnwrapWriter(io::Writer* writer) { return UnwrapWriterOf(writer); }
PacketWriter* UnwrapPacketWriter(PacketWriter* writer) { return UnwrapWriterOf(writer); }

Unwrapped<io::Reader> UnwrapCountReader(io::Reader* reader, std::vector<CountFunc> counters) {
  return UnwrapCount<io::Reader, ReadCounter>(
      reader, std::move(counters), [](ReadCounter& c) { return c.UnwrapReader(); },
      [](Object* v) {
        return Offers<ReadWaiter>(v) || Offers<ReadWaitCreator>(v) || Offers<WithSyscallConn>(v) ||
               Offers<SyscallReader>(v);
      },
      NextReader, ReaderReplaceable);
}

Unwrapped<io::Writer> UnwrapCountWriter(io::Writer* writer, std::vector<CountFunc> counters) {
  return UnwrapCount<io::Writer, WriteCounter>(
      writer, std::move(counters), [](WriteCounter& c) { return c.UnwrapWriter(); },
      [](Object* v) { return Offers<WithSyscallConn>(v); }, NextWriter, WriterReplaceable);
}

Unwrapped<PacketReader> UnwrapCountPacketReader(PacketReader* reader, std::vector<CountFunc> counters) {
  // The writing-side SyscallWriter stops this walk; SyscallReader does not.
  return UnwrapCount<PacketReader, PacketReadCounter>(
      reader, std::move(counters), [](PacketReadCounter& c) { return c.UnwrapPacketReader(); },
      [](Object* v) {
        return Offers<PacketReadWaiter>(v) || Offers<PacketReadWaitCreator>(v) || Offers<WithSyscallConn>(v) ||
               Offers<SyscallWriter>(v);
      },
      NextReader, ReaderReplaceable);
}

Unwrapped<PacketWriter> UnwrapCountPacketWriter(PacketWriter* writer, std::vector<CountFunc> counters) {
  while (writer != nullptr) {
    // Repeated each round because the inner end a counter hands out may itself be covered by
    // replaceable layers. A non-null writer gives a non-null result, so the casts below have a
    // live layer.
    writer = UnwrapPacketWriter(writer);
    if (auto* c = dynamic_cast<PacketWriteCounter*>(writer)) {
      Unwrapped<PacketWriter> inner = c->UnwrapPacketWriter();
      for (auto& f : inner.counters) counters.push_back(std::move(f));
      if (inner.inner == nullptr || inner.inner == writer) break;
      writer = inner.inner;
      continue;
    }
    if (!WriterReplaceable(writer) || Offers<WithSyscallConn>(writer)) break;
    Object* up = NextWriter(writer);
    auto* next = up != nullptr ? dynamic_cast<PacketWriter*>(up) : nullptr;
    if (next == nullptr) break;
    writer = next;
  }
  return {writer, std::move(counters)};
}

namespace {

template <class Layer>
SyscallConnFound<Layer> FindSyscall(Object* v, bool reading) {
  while (v != nullptr) {
    if (auto* s = dynamic_cast<WithSyscallConn*>(v)) {
      Result<RawConn*> raw = s->SyscallConn();
      // A failed SyscallConn ends the search with a null raw connection; deeper layers are not
      // tried. The null layer tells the caller that no SyscallReader or SyscallWriter was
      // involved.
      return {raw.Ok() ? *raw : nullptr, nullptr};
    }
    if (auto* l = dynamic_cast<Layer*>(v)) {
      // The choice must be made at compile time, because each Layer type has only one of the two
      // methods and the other branch would not compile.
      if constexpr (std::is_same_v<Layer, SyscallReader>) {
        return {l->SyscallConnForRead(), l};
      } else {
        return {l->SyscallConnForWrite(), l};
      }
    }
    // Checked after the abilities, so a layer that refuses replacement can still offer its own
    // socket but hides everything behind it. A Counting over a FakeSocket yields an empty result.
    if (reading ? !ReaderReplaceable(v) : !WriterReplaceable(v)) break;
    v = reading ? NextReader(v) : NextWriter(v);
  }
  return {};
}

}  // namespace

// Judges by declared contracts alone and never calls SyscallConn, so true does not promise that
// SyscallConnForRead returns a non-null raw connection.
bool SyscallAvailableForRead(Object* reader) {
  for (Object* v = reader; v != nullptr; v = NextReader(v)) {
    if (Offers<WithSyscallConn>(v) || Offers<SyscallReader>(v)) return true;
    if (!ReaderReplaceable(v)) return false;
  }
  return false;
}

bool SyscallAvailableForWrite(Object* writer) {
  for (Object* v = writer; v != nullptr; v = NextWriter(v)) {
    if (Offers<WithSyscallConn>(v) || Offers<SyscallWriter>(v)) return true;
    if (!WriterReplaceable(v)) return false;
  }
  return false;
}

SyscallConnFound<SyscallReader> SyscallConnForRead(Object* reader) {
  // The flag must agree with the template argument, as it selects which direction's links and
  // replaceable checks are followed.
  return FindSyscall<SyscallReader>(reader, true);
}

SyscallConnFound<SyscallWriter> SyscallConnForWrite(Object* writer) {
  return FindSyscall<SyscallWriter>(writer, false);
}

}  // namespace velkor::common::network
