// Counting wrappers add byte counters to a connection without changing
// anything else, and hand their counters to the copy loops, which peel them
// off, move the bytes on the inner connection and call the counters
// themselves, so a byte is never counted twice. Counters run on the task
// that reads or writes; a counter shared by both directions must be safe for
// concurrent calls.
#pragma once

#include <memory>
#include <vector>

#include "common/network/upstream.h"

namespace velkor::common::bufio {

using network::CountFunc;

class CounterConn final : public network::ExtendedConn,
                          public network::ReadCounter,
                          public network::WriteCounter,
                          public WithUpstream {
 public:
  CounterConn(std::shared_ptr<network::ExtendedConn> conn, std::vector<CountFunc> read_counter,
              std::vector<CountFunc> write_counter);

  // Counts what the inner read reports, also when an error comes with it.
  io::IoResult Read(io::Bytes p) override;
  // Counts nothing on failure.
  Error ReadBuffer(network::Buffer& buffer) override;
  io::IoResult Write(io::ConstBytes p) override;
  Error WriteBuffer(network::BufferPtr buffer) override;

  network::Unwrapped<io::Reader> UnwrapReader() override { return {conn_.get(), read_counter_}; }
  network::Unwrapped<io::Writer> UnwrapWriter() override { return {conn_.get(), write_counter_}; }
  Object* Upstream() const override { return conn_.get(); }

  Error Close() override { return conn_->Close(); }
  metadata::Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  metadata::Socksaddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(network::MonoTime t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(network::MonoTime t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(network::MonoTime t) override { return conn_->SetWriteDeadline(t); }

 private:
  const std::shared_ptr<network::ExtendedConn> conn_;
  const std::vector<CountFunc> read_counter_;
  const std::vector<CountFunc> write_counter_;
};

std::shared_ptr<CounterConn> NewCounterConn(std::shared_ptr<network::ExtendedConn> conn,
                                            std::vector<CountFunc> read_counter,
                                            std::vector<CountFunc> write_counter);

class CounterPacketConn final : public network::PacketConn,
                                public network::PacketReadCounter,
                                public network::PacketWriteCounter,
                                public WithUpstream {
 public:
  CounterPacketConn(std::shared_ptr<network::PacketConn> conn, std::vector<CountFunc> read_counter,
                    std::vector<CountFunc> write_counter);

  Result<metadata::Socksaddr> ReadPacket(network::Buffer& buffer) override;
  Error WritePacket(network::BufferPtr buffer, const metadata::Socksaddr& destination) override;

  network::Unwrapped<network::PacketReader> UnwrapPacketReader() override { return {conn_.get(), read_counter_}; }
  network::Unwrapped<network::PacketWriter> UnwrapPacketWriter() override { return {conn_.get(), write_counter_}; }
  Object* Upstream() const override { return conn_.get(); }

  Error Close() override { return conn_->Close(); }
  metadata::Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetDeadline(network::MonoTime t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(network::MonoTime t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(network::MonoTime t) override { return conn_->SetWriteDeadline(t); }

 private:
  const std::shared_ptr<network::PacketConn> conn_;
  const std::vector<CountFunc> read_counter_;
  const std::vector<CountFunc> write_counter_;
};

std::shared_ptr<CounterPacketConn> NewCounterPacketConn(std::shared_ptr<network::PacketConn> conn,
                                                        std::vector<CountFunc> read_counter,
                                                        std::vector<CountFunc> write_counter);

// Calls each counter in order with n.
void Count(const std::vector<CountFunc>& counters, int64_t n);

}  // namespace velkor::common::bufio
