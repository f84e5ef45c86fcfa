/*
 * Helpers around DNS messages for code that sends, answers or stores them. They carry response
 * codes inside ordinary errors and find them again, turn answers into address lists and address
 * lists into answers, and pack a reply within the size its requester accepts. The rest tidy
 * question text, read or set TTLs and trim names. Apart from one shared error object they keep no
 * state, and only SetTTL changes a message passed to it.
 */
#include "dns/message_util.h"

#include <algorithm>
#include <cstring>

#include "common/exceptions/exceptions.h"

namespace velkor::dns {

namespace {

// Private to this file: RcodeOf recognises the code by this type, so RcodeError is the way to make
// an error that it will find.
class RcodeErrorImpl final : public common::exceptions::ErrorImpl {
 public:
  explicit RcodeErrorImpl(int rcode) : rcode_(rcode) {}
  std::string Text() const override { return std::string(message::RcodeName(rcode_)); }
  int Rcode() const { return rcode_; }

 private:
  int rcode_;
};

}  // namespace

Error RcodeError(int rcode) { return Error(std::make_shared<RcodeErrorImpl>(rcode)); }

// Walks from the error through the ones it wraps and returns the outermost response code, or
// nothing. The depth limit of 64 ends the walk even if a chain loops.
std::optional<int> RcodeOf(const Error& err) {
  const Error* e = &err;
  for (int depth = 0; e != nullptr && *e && depth < 64; depth++) {
    if (auto* r = dynamic_cast<const RcodeErrorImpl*>(e->Impl())) return r->Rcode();
    e = e->Impl()->Unwrap();
  }
  return std::nullopt;
}

// Built on first use and shared afterwards, so every call returns the same object.
const Error& ErrResponseRejected() {
  static const Error err = common::exceptions::New("response rejected");
  return err;
}

std::vector<Addr> MessageToAddresses(const Msg& message) {
  std::vector<Addr> out;
  for (const auto& rr : message.Answer) {
    if (auto* a = rr.As<message::A>()) {
      // An address of the wrong family becomes an empty Addr instead of being dropped, so the
      // record still has its entry in the list.
      out.push_back(a->Addr.Is4() ? a->Addr : Addr());
    } else if (auto* aaaa = rr.As<message::AAAA>()) {
      out.push_back(aaaa->Addr.Is6() ? aaaa->Addr : Addr());
    } else if (auto* svcb = rr.As<message::SVCB>(); svcb != nullptr && rr.Hdr.Rrtype == message::TypeHTTPS) {
      // Reached only for HTTPS records; the same data under the SVCB type is left out.
      for (const auto& kv : svcb->Value) {
        if (kv.Key != message::SVCBIPv4Hint && kv.Key != message::SVCBIPv6Hint) continue;
        std::string text = kv.ValueString();
        size_t pos = 0;
        while (true) {
          size_t comma = text.find(',', pos);
          std::string_view item = std::string_view(text).substr(pos, comma == std::string::npos ? std::string::npos
                                                                                               : comma - pos);
          auto parsed = common::netip::ParseAddr(item);
          // Each comma-separated item gives one entry, empty if it does not parse.
          out.push_back(parsed.Ok() ? parsed.Value() : Addr());
          if (comma == std::string::npos) break;
          pos = comma + 1;
        }
      }
    }
  }
  return out;
}

// Addresses that don't fit the question type are skipped. Asking for AAAA with only IPv4 addresses
// therefore gives a successful reply with no answers.
Msg FixedResponse(uint16_t id, const message::Question& question, const std::vector<Addr>& addresses,
                  uint32_t ttl) {
  Msg m;
  m.Hdr.Id = id;
  m.Hdr.Response = true;
  m.Hdr.Authoritative = true;
  m.Hdr.RecursionDesired = true;
  m.Hdr.RecursionAvailable = true;
  m.Hdr.Rcode = message::RcodeSuccess;
  m.Question.push_back(question);
  for (const auto& a : addresses) {
    if (question.Qtype == message::TypeA && a.Is4()) {
      m.Answer.push_back(message::NewA(question.Name, ttl, a));
    } else if (question.Qtype == message::TypeAAAA && a.Is6()) {
      m.Answer.push_back(message::NewAAAA(question.Name, ttl, a));
    } else {
      continue;
    }
    m.Answer.back().Hdr.Class = message::ClassINET;
  }
  return m;
}

Result<common::buf::BufferPtr> TruncateDNSMessage(const Msg& request, const Msg& response, size_t headroom,
                                                  size_t max_size) {
  size_t limit = message::kMinMsgSize;
  if (const auto* opt = request.IsEdns0(); opt != nullptr && message::OptUDPSize(*opt) > limit) {
    limit = message::OptUDPSize(*opt);
  }
  // The requester's EDNS size is capped by max_size, but never below the protocol minimum. With a
  // smaller minimum, 4096 from the requester and a max_size of 1232 give 1232.
  limit = std::min(limit, std::max(max_size, size_t{message::kMinMsgSize}));
  // Packed once into room for the limit; measured and cut only when it
  // does not fit.
  auto buffer = common::buf::NewSize(limit + 2 * headroom + 1);
  buffer->Resize(headroom, 0);
  // Only limit bytes are offered although the buffer is larger, so an oversized reply fails here
  // instead of running into the spare room.
  auto packed = response.PackTo(buffer->FreeBytes().first(limit));
  if (packed.Ok()) {
    buffer->Truncate(packed.Value());
    return buffer;
  }
  // Only lack of space leads to truncation; other packing errors would not be cured by a shorter
  // message.
  if (!packed.Err().SameAs(common::exceptions::ErrShortBuffer())) return packed.Err();
  // The caller's response is const and stays whole; the cut is made on a copy and packed over the
  // failed attempt.
  Msg truncated = response;
  truncated.Truncate(limit);
  packed = truncated.PackTo(buffer->FreeBytes().first(limit));
  if (!packed.Ok()) return packed.Err();
  buffer->Truncate(packed.Value());
  return buffer;
}

// Puts question text on one line: ";example.com.\tIN\t A" becomes "example.com. IN A".
std::string FormatQuestion(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ';') i++;
  std::string s(text.substr(i));
  for (char& c : s) {
    // Has to come first, since the replacements below look for semicolons followed by a space.
    if (c == '\t' || c == '\n') c = ' ';
  }
  auto replace_all = [&s](std::string_view from, std::string_view to) {
    size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
      // The search resumes behind the inserted text, so one pass turns four spaces into two. That
      // is why the double-space replacement is repeated until none is left.
      s.replace(pos, from.size(), to);
      pos += to.size();
    }
  };
  // The longer pattern goes first; the other order would leave one semicolon of each pair behind.
  replace_all(";; ", " ");
  replace_all("; ", " ");
  while (s.find("  ") != std::string::npos) replace_all("  ", " ");
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Zero TTLs are ignored, so 300, 0 and 60 give 60. A result of 0 means that no record had a usable
// TTL.
uint32_t MinimalTTL(const Msg& message) {
  uint32_t ttl = 0;
  message.ForEachRR([&](const message::RR& rr) {
    if (rr.Hdr.Rrtype == message::TypeOPT || rr.Hdr.Ttl == 0) return;
    if (ttl == 0 || rr.Hdr.Ttl < ttl) ttl = rr.Hdr.Ttl;
  });
  return ttl;
}

void SetTTL(Msg& message, uint32_t ttl) {
  for (auto* section : {&message.Answer, &message.Ns, &message.Extra}) {
    for (auto& rr : *section) {
      // OPT reuses the TTL field for the extended response code and flags, so writing a time there
      // would corrupt them.
      if (rr.Hdr.Rrtype != message::TypeOPT) rr.Hdr.Ttl = ttl;
    }
  }
}

// Removes one dot at most, so the root name becomes empty. The result points into the caller's
// text.
std::string_view TrimDot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

}  // namespace velkor::dns
