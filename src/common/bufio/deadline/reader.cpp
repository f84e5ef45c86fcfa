/*
 * Turns a blocking source read into one the caller can stop waiting for. Read and ReadBuffer both
 * go through Next, which takes a result from the one-slot channel or has Start launch a task that
 * reads the source into a buffer of its own. What the caller has no room for goes back into the
 * slot, so the next call finds it first.
 */
#include "common/bufio/deadline/reader.h"

#include <algorithm>
#include <cstring>

#include "common/network/upstream.h"
#include "common/upstream.h"
#include "runtime/task.h"

namespace velkor::common::bufio::deadline {

bool NeedAdditionalReadDeadline(const Object* value) {
  // The walk only reads; the shared step takes a mutable chain.
  auto* v = const_cast<Object*>(value);
  // Chains are short; the bound only guards against a cycle.
  for (int depth = 0; v && depth < 64; depth++) {
    // The first layer that answers ends the walk, even with false; this is how a deadline Conn
    // hides the need of the connection it wraps.
    if (auto* w = dynamic_cast<const WithoutReadDeadline*>(v)) return w->NeedAdditionalReadDeadline();
    v = network::NextReader(v);
  }
  return false;
}

Reader::Reader(std::shared_ptr<io::Reader> source, runtime::Clock& clock)
    : state_(std::make_shared<State>()), pipe_deadline_(clock) {
  state_->source = std::move(source);
}

Reader::~Reader() = default;

void Reader::Start(size_t length) {
  runtime::Go(
      [state = state_, length] {
        buf::BufferPtr b = buf::NewSize(length);
        Error err;
        // An empty read still reaches the source, so that its error comes back.
        if (length > 0) err = b->ReadOnceFrom(*state->source).err;
        else err = state->source->Read({}).err;
        state->result.Send(Result{std::move(b), err});
      },
      {"deadline-read", runtime::kSmallStack});
}

std::optional<Reader::Result> Reader::Next(size_t length, Error& err) {
  // A waiting result is served even when the deadline has passed.
  if (auto r = state_->result.TryRecv()) {
    in_flight_.store(false);
    return r;
  }
  auto deadline = pipe_deadline_.Wait();
  if (!in_flight_.load()) {
    // A deadline that has passed starts no new source read.
    if (deadline->Fired()) {
      err = exceptions::ErrIOTimeout();
      return std::nullopt;
    }
    in_flight_.store(true);
    Start(length);
  }
  std::optional<Result> got;
  runtime::RecvCase<Result> result(state_->result, got);
  runtime::SignalCase fired(*deadline);
  if (runtime::Select({&result, &fired}) == 0) {
    in_flight_.store(false);
    return got;
  }
  // in_flight_ stays true, so the next call waits for this same read instead of starting a second
  // one.
  err = exceptions::ErrIOTimeout();
  return std::nullopt;
}

io::IoResult Reader::Read(io::Bytes p) {
  Error wait_err;
  auto r = Next(p.size(), wait_err);
  if (!r) return {0, wait_err};
  // The result may come from an earlier, larger read: 5 bytes for a 2-byte p give 2 now and leave
  // 3.
  size_t n = std::min(p.size(), r->buffer->Len());
  if (n > 0) std::memcpy(p.data(), r->buffer->Bytes().data(), n);
  r->buffer->Advance(n);
  if (r->buffer->IsEmpty()) return {n, r->err};
  // The rest comes with the next read; the slot is free (we just took it).
  (void)state_->result.TrySend(*r);
  return {n, {}};
}

Error Reader::ReadBuffer(buf::Buffer& buffer) {
  Error wait_err;
  auto r = Next(buffer.FreeLen(), wait_err);
  if (!r) return wait_err;
  size_t n = std::min(buffer.FreeLen(), r->buffer->Len());
  if (n > 0) std::memcpy(buffer.Extend(n).data(), r->buffer->Bytes().data(), n);
  r->buffer->Advance(n);
  if (r->buffer->IsEmpty()) return r->err;
  (void)state_->result.TrySend(*r);
  return {};
}

Error Reader::SetReadDeadline(runtime::MonoTime t) {
  // MonoTime{} counts zero ticks, which ReaderReplaceable takes as no deadline; one that has
  // passed still counts as set until it is cleared.
  deadline_.store(t.time_since_epoch().count());
  pipe_deadline_.Set(t);
  return {};
}

bool Reader::ReaderReplaceable() const {
  if (in_flight_.load()) return false;
  // Looks into the slot by taking the result and putting it back; a read on another task in
  // between would find it empty.
  if (auto r = state_->result.TryRecv()) {
    (void)state_->result.TrySend(*r);
    return false;
  }
  return deadline_.load() == 0;
}

}  // namespace velkor::common::bufio::deadline
