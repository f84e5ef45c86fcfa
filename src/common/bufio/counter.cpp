/*
 * Passes stream and packet calls to an inner connection and reports the bytes that went through to
 * lists of callbacks. Each counted path has the same shape: the inner call runs first, its outcome
 * is checked, and Count then calls the callbacks on the same task before the result returns. Reads
 * feed one list and writes the other, both fixed at construction. Zero bytes call no counter at
 * all.
 */
#include "common/bufio/counter.h"

namespace velkor::common::bufio {

void Count(const std::vector<CountFunc>& counters, int64_t n) {
  for (const auto& c : counters) c(n);
}

CounterConn::CounterConn(std::shared_ptr<network::ExtendedConn> conn, std::vector<CountFunc> read_counter,
                         std::vector<CountFunc> write_counter)
    : conn_(std::move(conn)), read_counter_(std::move(read_counter)), write_counter_(std::move(write_counter)) {}

io::IoResult CounterConn::Read(io::Bytes p) {
  io::IoResult r = conn_->Read(p);
  if (r.n > 0) Count(read_counter_, static_cast<int64_t>(r.n));
  return r;
}

Error CounterConn::ReadBuffer(network::Buffer& buffer) {
  Error err = conn_->ReadBuffer(buffer);
  if (err) return err;
  if (buffer.Len() > 0) Count(read_counter_, static_cast<int64_t>(buffer.Len()));
  return Error();
}

io::IoResult CounterConn::Write(io::ConstBytes p) {
  io::IoResult r = conn_->Write(p);
  // A partial write counts what went out: 3 of 10 bytes together with an error still add 3, since
  // only r.n is looked at.
  if (r.n > 0) Count(write_counter_, static_cast<int64_t>(r.n));
  return r;
}

Error CounterConn::WriteBuffer(network::BufferPtr buffer) {
  // The length is taken before the move, which hands the buffer to the inner connection. A null
  // buffer counts as 0 and is still passed on.
  size_t n = buffer ? buffer->Len() : 0;
  Error err = conn_->WriteBuffer(std::move(buffer));
  if (err) return err;
  if (n > 0) Count(write_counter_, static_cast<int64_t>(n));
  return Error();
}

std::shared_ptr<CounterConn> NewCounterConn(std::shared_ptr<network::ExtendedConn> conn,
                                            std::vector<CountFunc> read_counter,
                                            std::vector<CountFunc> write_counter) {
  return std::make_shared<CounterConn>(std::move(conn), std::move(read_counter), std::move(write_counter));
}

CounterPacketConn::CounterPacketConn(std::shared_ptr<network::PacketConn> conn, std::vector<CountFunc> read_counter,
                                     std::vector<CountFunc> write_counter)
    : conn_(std::move(conn)), read_counter_(std::move(read_counter)), write_counter_(std::move(write_counter)) {}

Result<metadata::Socksaddr> CounterPacketConn::ReadPacket(network::Buffer& buffer) {
  Result<metadata::Socksaddr> r = conn_->ReadPacket(buffer);
  // An empty datagram succeeds and returns its sender but calls no counter.
  if (r.Ok() && buffer.Len() > 0) Count(read_counter_, static_cast<int64_t>(buffer.Len()));
  return r;
}

Error CounterPacketConn::WritePacket(network::BufferPtr buffer, const metadata::Socksaddr& destination) {
  size_t n = buffer ? buffer->Len() : 0;
  Error err = conn_->WritePacket(std::move(buffer), destination);
  if (err) return err;
  if (n > 0) Count(write_counter_, static_cast<int64_t>(n));
  return Error();
}

std::shared_ptr<CounterPacketConn> NewCounterPacketConn(std::shared_ptr<network::PacketConn> conn,
                                                        std::vector<CountFunc> read_counter,
                                                        std::vector<CountFunc> write_counter) {
  return std::make_shared<CounterPacketConn>(std::move(conn), std::move(read_counter), std::move(write_counter));
}

}  // namespace velkor::common::bufio
