// The ring of the last 2000 DNS queries that arrived through an inbound,
// with rising ids, for the front end's admin tools. One mutex guards the
// ring; records are copied in and out.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/router.h"

namespace velkor::dns {

inline constexpr size_t kQueryLogSize = 2000;

// What the router's exchange learnt about how a query was answered.
struct ExchangeTrace {
  std::shared_ptr<adapter::DNSTransport> transport;  // asked last; null for cache, reject, predefined
  std::shared_ptr<adapter::DNSRule> rule;            // decided the last attempt; null for none
  bool cached = false;
  std::string outcome;  // preset: "answered" (predefined) or "rejected"

  std::string OutcomeFor(const Error& err) const;
};

class QueryLog {
 public:
  void Add(adapter::DNSQueryRecord record);
  std::vector<adapter::DNSQueryRecord> After(uint64_t id);

 private:
  std::mutex access_;
  std::vector<adapter::DNSQueryRecord> records_;
  size_t next_ = 0;
  uint64_t last_id_ = 0;
};

// The text of one answer record in the log: the bare address, "CNAME target",
// else the type and the record's data.
std::string AnswerText(const message::RR& rr);

}  // namespace velkor::dns
