// The hosts transport: answers address queries from names given in its
// options, then from hosts files in the classic text format. A file is read
// again when its modification time or size changed, looked at no more often
// than every 5 seconds while its table is not empty.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/router.h"
#include "dns/transport_adapter.h"
#include "runtime/clock.h"

namespace velkor::dns::transport::hosts {

using common::netip::Addr;
using message::Msg;

using HostsTable = std::map<std::string, std::vector<Addr>, std::less<>>;

// The table of a hosts file's text: "#" starts a comment, the first field
// is an address, the others its names (canonical form), each address kept
// once per name; other lines are skipped.
HostsTable ParseHosts(std::string_view text);

// The system hosts file of this platform.
std::string SystemHostsPath();

class File {
 public:
  explicit File(std::string path, runtime::Clock& clock = runtime::SystemClock());
  // The name's addresses in file order (any letter case, with or without the
  // final dot); empty when it has none.
  std::vector<Addr> Lookup(std::string_view name);
  const std::string& Path() const { return path_; }

 private:
  void Refresh();

  const std::string path_;
  runtime::Clock& clock_;
  std::mutex access_;
  HostsTable by_name_;
  runtime::MonoTime expire_{};
  int64_t mod_time_ = -1;
  int64_t size_ = -1;
};

class Transport final : public adapter::DNSTransport, public adapter::AsyncDNSTransport {
 public:
  Transport(std::string tag, std::vector<std::shared_ptr<File>> files,
            std::map<std::string, std::vector<Addr>> predefined);

  std::string Type() const override { return "hosts"; }
  std::string Tag() const override { return tag_; }
  std::vector<std::string> Dependencies() const override { return {}; }
  Error Start(adapter::StartStage stage) override { return {}; }
  Error Close() override { return {}; }
  // Never fails: known names answer with the asked family's addresses
  // (NOERROR, perhaps no records), unknown names NXDOMAIN.
  Result<Msg> Exchange(const runtime::Context& ctx, const Msg& message) override;
  // Answered at once, on the caller's task.
  bool ExchangeAsync(const runtime::Context& ctx, const Msg& message, adapter::DNSAnswerFunc done) override {
    done(Exchange(ctx, message));
    return true;
  }

 private:
  std::string tag_;
  std::vector<std::shared_ptr<File>> files_;
  std::map<std::string, std::vector<Addr>> predefined_;  // canonical names
};

Result<std::shared_ptr<adapter::DNSTransport>> NewTransport(const runtime::Context& ctx, adapter::LoggerPtr logger,
                                                            std::string tag, option::HostsDNSServerOptions options);

}  // namespace velkor::dns::transport::hosts
