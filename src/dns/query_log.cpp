/*
 * Turns finished DNS queries into log entries and keeps the newest of them in a ring. The router
 * takes the outcome word and the answer texts from here, then adds the record; readers poll with
 * the last id they have seen.
 */
#include "dns/query_log.h"

#include "dns/message_util.h"
#include "dns/transport_adapter.h"

namespace velkor::dns {

std::string ExchangeTrace::OutcomeFor(const Error& err) const {
  // A preset outcome wins even over an error, so a dropped query reads as rejected, not failed.
  if (!outcome.empty()) return outcome;
  if (err) return "failed";
  if (cached) return "cache";
  if (transport) {
    std::string type = transport->Type();
    if (type == "hosts") return "answered";
    if (type == "fakeip") return "fakeip";
    if (DetourOf(*transport) == "vrn") return "proxied";
  }
  return "direct";
}

void QueryLog::Add(adapter::DNSQueryRecord record) {
  std::lock_guard lock(access_);
  record.ID = ++last_id_;
  if (records_.size() < kQueryLogSize) {
    records_.push_back(std::move(record));
  } else {
    records_[next_] = std::move(record);
    next_ = (next_ + 1) % kQueryLogSize;
  }
}

std::vector<adapter::DNSQueryRecord> QueryLog::After(uint64_t id) {
  std::lock_guard lock(access_);
  std::vector<adapter::DNSQueryRecord> out;
  size_t n = records_.size();
  for (size_t i = 0; i < n; i++) {
    // next_ stays 0 until the ring is full and then marks the oldest slot, so the copy runs oldest
    // first: with next_ 3, slots 3 to 1999 come before 0 to 2.
    const auto& r = records_[(next_ + i) % n];
    if (r.ID > id) out.push_back(r);
  }
  return out;
}

std::string AnswerText(const message::RR& rr) {
  if (auto* a = rr.As<message::A>()) return a->Addr.String();
  if (auto* aaaa = rr.As<message::AAAA>()) return aaaa->Addr.String();
  if (auto* c = rr.As<message::CNAME>()) return "CNAME " + std::string(TrimDot(c->Target));
  std::string text = rr.String();
  std::string header = rr.Hdr.String();
  if (text.starts_with(header)) text.erase(0, header.size());
  size_t b = text.find_first_not_of(" \t\r\n");
  size_t e = text.find_last_not_of(" \t\r\n");
  text = b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
  return message::TypeString(rr.Hdr.Rrtype) + " " + text;
}

}  // namespace velkor::dns
