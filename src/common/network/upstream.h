// Declarations of a layer in a wrapper chain and the walkers that follow
// them. Each walker starts at the outermost value and moves inward; none
// changes the chain. Pointers handed out are borrowed from the chain.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "common/network/conn.h"
#include "common/upstream.h"

namespace velkor::common::network {

using common::WithUpstream;

// Called once per successful read or write with the bytes moved.
using CountFunc = std::function<void(int64_t n)>;

// Bytes this writer prepends in front of each buffer it is given.
class WithFrontHeadroom {
 public:
  virtual ~WithFrontHeadroom() = default;
  virtual int FrontHeadroom() const = 0;
};

// Bytes this writer appends behind the content.
class WithRearHeadroom {
 public:
  virtual ~WithRearHeadroom() = default;
  virtual int RearHeadroom() const = 0;
};

// True while the layer cannot tell its needs yet (its connection is not open).
class WithLazyHeadroom {
 public:
  virtual ~WithLazyHeadroom() = default;
  virtual bool LazyHeadroom() const = 0;
};

class ReaderWithMTU {
 public:
  virtual ~ReaderWithMTU() = default;
  virtual int ReaderMTU() const = 0;
};

class WriterWithMTU {
 public:
  virtual ~WriterWithMTU() = default;
  virtual int WriterMTU() const = 0;
};

// The reader or writer this layer wraps, when it differs from Upstream.
class WithUpstreamReader {
 public:
  virtual ~WithUpstreamReader() = default;
  virtual Object* UpstreamReader() const = 0;
};

class WithUpstreamWriter {
 public:
  virtual ~WithUpstreamWriter() = default;
  virtual Object* UpstreamWriter() const = 0;
};

// True when reads (writes) may go straight to the upstream, bypassing this layer.
class ReaderWithUpstream {
 public:
  virtual ~ReaderWithUpstream() = default;
  virtual bool ReaderReplaceable() const = 0;
};

class WriterWithUpstream {
 public:
  virtual ~WriterWithUpstream() = default;
  virtual bool WriterReplaceable() const = 0;
};

template <class T>
struct Unwrapped {
  T* inner = nullptr;
  std::vector<CountFunc> counters;
};

// Counting layers hand out their inner end and their counters.
class ReadCounter {
 public:
  virtual ~ReadCounter() = default;
  virtual Unwrapped<io::Reader> UnwrapReader() = 0;
};

class WriteCounter {
 public:
  virtual ~WriteCounter() = default;
  virtual Unwrapped<io::Writer> UnwrapWriter() = 0;
};

class PacketReadCounter {
 public:
  virtual ~PacketReadCounter() = default;
  virtual Unwrapped<PacketReader> UnwrapPacketReader() = 0;
};

class PacketWriteCounter {
 public:
  virtual ~PacketWriteCounter() = default;
  virtual Unwrapped<PacketWriter> UnwrapPacketWriter() = 0;
};

struct SyscallReadResult {
  std::vector<uint8_t> data;
  Error err;
};

// A layer that lets the copy read its socket directly, then interprets the
// read's error (and may turn it into data).
class SyscallReader {
 public:
  virtual ~SyscallReader() = default;
  virtual RawConn* SyscallConnForRead() = 0;
  virtual SyscallReadResult HandleSyscallReadError(const Error& err) = 0;
};

class SyscallWriter {
 public:
  virtual ~SyscallWriter() = default;
  virtual RawConn* SyscallConnForWrite() = 0;
};

// Walkers.

// The innermost writer reachable through replaceable layers.
// The next reader (writer) layer of a chain: UpstreamReader (UpstreamWriter)
// when offered, else Upstream, else nullptr.
Object* NextReader(Object* v);
Object* NextWriter(Object* v);

io::Writer* UnwrapWriter(io::Writer* writer);
PacketWriter* UnwrapPacketWriter(PacketWriter* writer);

// Strip counting layers (gathering their counters, outermost first) and
// replaceable layers, stopping where a faster path starts.
Unwrapped<io::Reader> UnwrapCountReader(io::Reader* reader, std::vector<CountFunc> counters = {});
Unwrapped<io::Writer> UnwrapCountWriter(io::Writer* writer, std::vector<CountFunc> counters = {});
Unwrapped<PacketReader> UnwrapCountPacketReader(PacketReader* reader, std::vector<CountFunc> counters = {});
Unwrapped<PacketWriter> UnwrapCountPacketWriter(PacketWriter* writer, std::vector<CountFunc> counters = {});

bool SyscallAvailableForRead(Object* reader);
bool SyscallAvailableForWrite(Object* writer);

template <class S>
struct SyscallConnFound {
  RawConn* raw = nullptr;
  S* layer = nullptr;
};
// Walk exactly the chains of SyscallAvailableForRead/Write.
SyscallConnFound<SyscallReader> SyscallConnForRead(Object* reader);
SyscallConnFound<SyscallWriter> SyscallConnForWrite(Object* writer);

}  // namespace velkor::common::network
