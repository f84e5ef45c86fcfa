// Test layers for chain tests: a fake socket and small wrappers over one
// forwarding base, each adding only the declarations it is about.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/network/handshake.h"
#include "common/network/upstream.h"

namespace velkor::common::network::testing {

class FakeRaw : public RawConn {
 public:
  Error Control(const std::function<void(int)>& fn) override {
    // The callback runs before Control returns and gets -1, which is no valid descriptor, so a
    // system call made on it fails instead of touching an open file.
    fn(-1);
    return Error();
  }
  // Reports success without running fn, so nothing that fn would set is changed.
  Error Read(const std::function<bool(int)>& fn) override { return Error(); }
  Error Write(const std::function<bool(int)>& fn) override { return Error(); }
};

class FakeSocket : public Conn, public WithSyscallConn, public WriteCloser, public LingerSetter {
 public:
  // The first read already reports the end of the stream, so a copy loop reading from here stops
  // with zero bytes.
  io::IoResult Read(io::Bytes) override { return {0, exceptions::ErrEOF()}; }
  // Claims the whole buffer and keeps none of it: a 5-byte write returns 5.
  io::IoResult Write(io::ConstBytes p) override { return {p.size(), Error()}; }
  Error Close() override {
    // Counted before the result is chosen, so a close that returns close_err and a repeated close
    // both add one.
    closes++;
    return close_err;
  }
  Socksaddr LocalAddr() const override { return {}; }
  Socksaddr RemoteAddr() const override { return {}; }
  Error SetDeadline(MonoTime) override { return Error(); }
  Error SetReadDeadline(MonoTime) override { return Error(); }
  Error SetWriteDeadline(MonoTime) override { return Error(); }
  // Lends a pointer to the member, which is valid only while this socket lives.
  Result<RawConn*> SyscallConn() override { return &raw; }
  Error CloseWrite() override {
    half_closes++;
    return Error();
  }
  Error SetLinger(int sec) override {
    linger = sec;
    return Error();
  }

  FakeRaw raw;
  // linger starts at -1 so that a call to SetLinger(0) can be told from no call at all.
  int closes = 0, half_closes = 0, linger = -1;
  Error close_err;
};

// Forwards everything to its upstream and exposes it; replaceable both ways
// unless told otherwise.
class Forward : public Conn, public WithUpstream, public ReaderWithUpstream, public WriterWithUpstream {
 public:
  // up must not be null, since the forwarding calls dereference it unchecked.
  explicit Forward(std::shared_ptr<Conn> up, bool replaceable = true)
      : up_(std::move(up)), replaceable_(replaceable) {}
  io::IoResult Read(io::Bytes p) override { return up_->Read(p); }
  io::IoResult Write(io::ConstBytes p) override { return up_->Write(p); }
  Error Close() override { return up_->Close(); }
  Socksaddr LocalAddr() const override { return up_->LocalAddr(); }
  Socksaddr RemoteAddr() const override { return up_->RemoteAddr(); }
  Error SetDeadline(MonoTime t) override { return up_->SetDeadline(t); }
  Error SetReadDeadline(MonoTime t) override { return up_->SetReadDeadline(t); }
  Error SetWriteDeadline(MonoTime t) override { return up_->SetWriteDeadline(t); }
  Object* Upstream() const override { return up_.get(); }
  // One flag answers for both directions. False stops the walkers that ask before stepping,
  // although Upstream still exposes the inner layer.
  bool ReaderReplaceable() const override { return replaceable_; }
  bool WriterReplaceable() const override { return replaceable_; }

 protected:
  std::shared_ptr<Conn> up_;
  bool replaceable_;
};

// Counts both directions into a shared log.
class Counting : public Forward, public ReadCounter, public WriteCounter {
 public:
  // Passing false keeps UnwrapWriter from skipping this layer and losing its count. The counting
  // walkers can still strip it, because they test for the counter contract before they ask about
  // replaceability.
  Counting(std::shared_ptr<Conn> up, std::string name, std::shared_ptr<std::vector<std::string>> log)
      : Forward(std::move(up), false), name_(std::move(name)), log_(std::move(log)) {}
  Unwrapped<io::Reader> UnwrapReader() override { return {up_.get(), {Counter()}}; }
  Unwrapped<io::Writer> UnwrapWriter() override { return {up_.get(), {Counter()}}; }

 private:
  CountFunc Counter() {
    // The name and the log pointer are captured by copy, so the function still works after this
    // layer is destroyed. With name "a", moving 5 bytes appends "a:5", the same text for a read as
    // for a write.
    return [name = name_, log = log_](int64_t n) { log->push_back(name + ":" + std::to_string(n)); };
  }
  std::string name_;
  std::shared_ptr<std::vector<std::string>> log_;
};

class Guarded : public Forward, public CloseGuard {
 public:
  Guarded(std::shared_ptr<Conn> up, bool guard) : Forward(std::move(up)), guard_(guard) {}
  bool GuardClose() override { return guard_; }

 private:
  bool guard_;
};

class WaiterLayer : public Forward, public ReadWaitCreator {
 public:
  using Forward::Forward;
  // Declaring ReadWaitCreator is what stops UnwrapCountReader here; that walker only casts and
  // does not call this, so null is enough.
  std::shared_ptr<ReadWaiter> CreateReadWaiter() override { return nullptr; }
};

class SyscallLayer : public Forward, public SyscallReader {
 public:
  using Forward::Forward;
  // Offers its own raw connection rather than the upstream's, so comparing pointers shows which
  // layer a search stopped at.
  RawConn* SyscallConnForRead() override { return &raw; }
  SyscallReadResult HandleSyscallReadError(const Error& err) override { return {{}, err}; }
  FakeRaw raw;
};

class Handshaking : public Forward, public WithHandshakeFailure, public WithHandshakeSuccess {
 public:
  Handshaking(std::shared_ptr<Conn> up, Error answer_err) : Forward(std::move(up)), answer_err_(std::move(answer_err)) {}
  Error HandshakeFailure(const Error& err) override {
    failures.push_back(err.Text());
    // The answer is fixed at construction, so a test can make the failure callback itself fail.
    return answer_err_;
  }
  Error HandshakeSuccess() override {
    successes++;
    return Error();
  }
  std::vector<std::string> failures;
  int successes = 0;

 private:
  Error answer_err_;
};

// A writer layer that declares headroom and MTU.
class Headroom : public Forward, public WithFrontHeadroom, public WithRearHeadroom, public WriterWithMTU,
                 public ReaderWithMTU {
 public:
  Headroom(std::shared_ptr<Conn> up, int front, int rear = 0, int mtu = 0)
      : Forward(std::move(up)), front_(front), rear_(rear), mtu_(mtu) {}
  int FrontHeadroom() const override { return front_; }
  int RearHeadroom() const override { return rear_; }
  int WriterMTU() const override { return mtu_; }
  // The same limit is reported for reading and writing.
  int ReaderMTU() const override { return mtu_; }

 private:
  int front_, rear_, mtu_;
};

class Lazy : public Forward, public WithLazyHeadroom {
 public:
  using Forward::Forward;
  bool LazyHeadroom() const override { return true; }
};

}  // namespace velkor::common::network::testing
