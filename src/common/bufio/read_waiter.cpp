/*
 * Finds or builds objects that wait for data on a connection and hand back filled buffers. The
 * Create functions walk down the layers from a reader until one offers a waiter, a creator or a
 * raw socket. The three system waiters share one pattern: a callback passed to the raw
 * connection's Read returns false to keep waiting and true when finished, leaving its buffer or
 * error in members for the waiting method to collect. InitializeReadWaiter has to come first, as
 * it sets the options and the callback.
 */
#include "common/bufio/read_waiter.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/exceptions/exceptions.h"
#include "common/network/upstream.h"
#include "common/socket/socket.h"

namespace velkor::common::bufio {

using exceptions::ErrEOF;
using exceptions::Errno;
using network::BufferPtr;
using network::ReadWaitOptions;

namespace {

Object* NextReader(Object* v) {
  // A layer that names a separate upstream for reading takes precedence over its general upstream,
  // since the two can differ.
  if (auto* u = dynamic_cast<network::WithUpstreamReader*>(v)) return u->UpstreamReader();
  if (auto* u = dynamic_cast<WithUpstream*>(v)) return u->Upstream();
  return nullptr;
}

bool ReaderReplaceable(Object* v) {
  auto* r = dynamic_cast<network::ReaderWithUpstream*>(v);
  return r != nullptr && r->ReaderReplaceable();
}

// The search shared by the three Create functions: the waiter itself, its
// creator, a system socket, or the next layer of a replaceable one.
template <class Waiter, class Creator, class Create, class NewSystem>
std::shared_ptr<Waiter> Find(Object* v, Create create, NewSystem new_system) {
  // The order matters: a layer's own waiter or creator is used before its socket, so its handling
  // of the data is not bypassed. A creator's answer is final, even when it is null.
  while (v != nullptr) {
    if (auto* w = dynamic_cast<Waiter*>(v)) return Borrowed(w);
    if (auto* c = dynamic_cast<Creator*>(v)) return create(*c);
    if (auto* s = dynamic_cast<network::WithSyscallConn*>(v)) {
      Result<network::RawConn*> raw = s->SyscallConn();
      // A layer that yields no raw connection does not end the search; it may still be
      // replaceable.
      if (raw.Ok() && *raw != nullptr) return new_system(*raw);
    }
    // Going below a layer that does not declare itself replaceable would skip whatever it does to
    // the data.
    if (!ReaderReplaceable(v)) return nullptr;
    v = NextReader(v);
  }
  return nullptr;
}

// End of stream is returned bare, without the prefix other errors get, so callers see the plain
// EOF value.
Error RawReadError(const Error& err) {
  if (exceptions::Is(err, ErrEOF())) return ErrEOF();
  return exceptions::Cause(err, "raw read");
}

// Stream waiter that returns one buffer per wait. It holds the raw connection by plain pointer, so
// the connection must outlive it.
class SyscallReadWaiter final : public network::ReadWaiter {
 public:
  explicit SyscallReadWaiter(network::RawConn* raw) : raw_(raw) {}

  bool InitializeReadWaiter(const ReadWaitOptions& options) override {
    options_ = options;
    read_func_ = [this](int fd) { return ReadOnce(fd); };
    return false;
  }

  Result<BufferPtr> WaitReadBuffer() override {
    // Without InitializeReadWaiter there is no callback, and the wait fails with EINVAL.
    if (!read_func_) return Errno(EINVAL);
    Error err = raw_->Read(read_func_);
    // Read can fail after the callback's first call has set the flag; left set, it would make the
    // next wait take a buffer before the socket is readable.
    has_data_ = false;
    if (err) {
      buffer_.Release();
      return err;
    }
    // The callback can only return a bool, so a failed recv arrives here through read_err_. It is
    // cleared so that the next wait does not report it again.
    if (read_err_) {
      Error stored = std::move(read_err_);
      read_err_ = Error();
      return RawReadError(stored);
    }
    return std::move(buffer_);
  }

 private:
  bool ReadOnce(int fd) {
    if (!has_data_) {
      has_data_ = true;
      return false;  // wait for readability before taking a buffer
    }
    buffer_ = options_.NewBuffer();
    io::Bytes room = buffer_->FreeBytes();
    ssize_t n = ::recv(fd, room.data(), room.size(), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      // Nothing was read, so the buffer goes back before waiting again and an idle connection
      // holds none.
      buffer_.Release();
      return false;
    }
    if (n <= 0) {
      // On a stream, a recv of zero bytes means the peer has finished sending.
      read_err_ = n < 0 ? Errno(errno) : ErrEOF();
      buffer_.Release();
    } else {
      buffer_->Truncate(static_cast<size_t>(n));
      options_.PostReturn(*buffer_);
    }
    has_data_ = false;
    return true;
  }

  network::RawConn* const raw_;
  Error read_err_;
  std::function<bool(int)> read_func_;
  bool has_data_ = false;
  BufferPtr buffer_;
  ReadWaitOptions options_;
};

// Stream waiter that fills several buffers with one readv. Its slots persist between waits, and
// only those that received data are handed out.
class VectorisedSyscallReadWaiter final : public network::VectorisedReadWaiter {
 public:
  explicit VectorisedSyscallReadWaiter(network::RawConn* raw) : raw_(raw) {}

  bool InitializeReadWaiter(const ReadWaitOptions& options) override {
    options_ = options;
    // A batch size of zero or less still gets one slot.
    size_t batch = static_cast<size_t>(std::max(options.BatchSize, 1));
    buffers_.clear();
    buffers_.resize(batch);
    iovecs_.assign(batch, iovec{});
    read_func_ = [this](int fd) { return ReadOnce(fd); };
    return false;
  }

  Result<std::vector<BufferPtr>> WaitReadBuffers() override {
    if (!read_func_) return Errno(EINVAL);
    Error err = raw_->Read(read_func_);
    has_data_ = false;
    if (err) return err;
    if (read_err_) {
      Error stored = std::move(read_err_);
      read_err_ = Error();
      return RawReadError(stored);
    }
    std::vector<BufferPtr> out;
    out.reserve(read_buffers_);
    // Only the leading slots that hold data move out; the next ReadOnce gives new buffers to the
    // emptied ones, while untouched slots are reused.
    for (size_t i = 0; i < read_buffers_; i++) out.push_back(std::move(buffers_[i]));
    read_buffers_ = 0;
    return out;
  }

 private:
  bool ReadOnce(int fd) {
    if (!has_data_) {
      has_data_ = true;
      return false;
    }
    for (size_t i = 0; i < buffers_.size(); i++) {
      if (!buffers_[i]) buffers_[i] = options_.NewBuffer();
      io::Bytes room = buffers_[i]->FreeBytes();
      // Rebuilt on every attempt, because a slot may hold a different buffer than last time.
      iovecs_[i] = {room.data(), room.size()};
    }
    ssize_t n = ::readv(fd, iovecs_.data(), static_cast<int>(iovecs_.size()));
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
    if (n < 0) {
      read_err_ = Errno(errno);
    } else if (n == 0) {
      read_err_ = ErrEOF();
    } else {
      // Share the bytes out over the slots in order.
      size_t left = static_cast<size_t>(n);
      // With three slots of 2048 free bytes, a read of 5000 gives 2048, 2048 and 904, and
      // read_buffers_ becomes 3. A read of 1000 fills one slot and leaves the others for later.
      for (size_t i = 0; i < buffers_.size() && left > 0; i++) {
        size_t take = std::min(left, buffers_[i]->FreeLen());
        buffers_[i]->Truncate(buffers_[i]->Len() + take);
        options_.PostReturn(*buffers_[i]);
        left -= take;
        read_buffers_++;
      }
    }
    has_data_ = false;
    return true;
  }

  network::RawConn* const raw_;
  size_t read_buffers_ = 0;
  Error read_err_;
  std::function<bool(int)> read_func_;
  bool has_data_ = false;
  std::vector<BufferPtr> buffers_;
  std::vector<iovec> iovecs_;
  ReadWaitOptions options_;
};

// Datagram waiter that returns one whole packet and its source per wait.
class SyscallPacketReadWaiter final : public network::PacketReadWaiter {
 public:
  explicit SyscallPacketReadWaiter(network::RawConn* raw) : raw_(raw) {}

  bool InitializeReadWaiter(const ReadWaitOptions& options) override {
    options_ = options;
    read_func_ = [this](int fd) { return ReadOnce(fd); };
    return false;
  }

  Result<network::WaitPacket> WaitReadPacket() override {
    if (!read_func_) return Errno(EINVAL);
    Error err = raw_->Read(read_func_);
    has_data_ = false;
    if (err) {
      buffer_.Release();
      return err;
    }
    if (read_err_) {
      Error stored = std::move(read_err_);
      read_err_ = Error();
      // No EOF is stored by this waiter, so the error takes the prefix directly.
      return exceptions::Cause(stored, "raw read");
    }
    return network::WaitPacket{std::move(buffer_), read_from_};
  }

 private:
  bool ReadOnce(int fd) {
    if (!has_data_) {
      has_data_ = true;
      return false;
    }
    buffer_ = options_.NewPacketBuffer();
    // A datagram longer than the buffer would be cut: learn its length first
    // and take a buffer that holds it whole.
    if (buffer_->FreeLen() < 65535) {
      // MSG_PEEK leaves the datagram queued and MSG_TRUNC makes recv return its full length,
      // although no room is given.
      ssize_t len = ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
      if (len < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        buffer_.Release();
        return false;
      }
      if (len > 0 && static_cast<size_t>(len) > buffer_->FreeLen()) {
        size_t front = buffer_->Start();
        size_t rear = static_cast<size_t>(std::max(options_.RearHeadroom, 0));
        // For a 4000-byte datagram with 16 bytes in front and 8 behind, this takes 4024 bytes;
        // after the offset and the reserve, exactly 4000 remain free.
        buffer_ = buf::NewSize(front + static_cast<size_t>(len) + rear);
        buffer_->Resize(front, 0);
        if (rear > 0) buffer_->Reserve(rear);
      }
    }
    io::Bytes room = buffer_->FreeBytes();
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(fd, room.data(), room.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      buffer_.Release();
      return false;
    }
    // Unlike on a stream, zero is not an error here: an empty datagram is returned as an empty
    // buffer.
    if (n < 0) {
      read_err_ = Errno(errno);
      buffer_.Release();
    } else {
      buffer_->Truncate(static_cast<size_t>(n));
      options_.PostReturn(*buffer_);
      if (from.ss_family == AF_INET || from.ss_family == AF_INET6) {
        socket::Address a(reinterpret_cast<sockaddr*>(&from), from_len);
        read_from_ = socket::ToSocksaddr(a).Unwrap();
      }
    }
    has_data_ = false;
    return true;
  }

  network::RawConn* const raw_;
  Error read_err_;
  metadata::Socksaddr read_from_;
  std::function<bool(int)> read_func_;
  bool has_data_ = false;
  BufferPtr buffer_;
  ReadWaitOptions options_;
};

}  // namespace

std::shared_ptr<network::ReadWaiter> NewSyscallReadWaiter(network::RawConn* raw) {
  return std::make_shared<SyscallReadWaiter>(raw);
}
std::shared_ptr<network::VectorisedReadWaiter> NewVectorisedSyscallReadWaiter(network::RawConn* raw) {
  return std::make_shared<VectorisedSyscallReadWaiter>(raw);
}
std::shared_ptr<network::PacketReadWaiter> NewSyscallPacketReadWaiter(network::RawConn* raw) {
  return std::make_shared<SyscallPacketReadWaiter>(raw);
}

// Null when the walk runs out of layers or stops at one that cannot be replaced; the other two
// Create functions behave alike.
std::shared_ptr<network::ReadWaiter> CreateReadWaiter(Object* reader) {
  return Find<network::ReadWaiter, network::ReadWaitCreator>(
      reader, [](network::ReadWaitCreator& c) { return c.CreateReadWaiter(); }, NewSyscallReadWaiter);
}

std::shared_ptr<network::VectorisedReadWaiter> CreateVectorisedReadWaiter(Object* reader) {
  return Find<network::VectorisedReadWaiter, network::VectorisedReadWaitCreator>(
      reader, [](network::VectorisedReadWaitCreator& c) { return c.CreateVectorisedReadWaiter(); },
      NewVectorisedSyscallReadWaiter);
}

std::shared_ptr<network::PacketReadWaiter> CreatePacketReadWaiter(Object* reader) {
  return Find<network::PacketReadWaiter, network::PacketReadWaitCreator>(
      reader, [](network::PacketReadWaitCreator& c) { return c.CreatePacketReadWaiter(); },
      NewSyscallPacketReadWaiter);
}

}  // namespace velkor::common::bufio
