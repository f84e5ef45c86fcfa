/*
 * Turns hosts files into tables of names and answers DNS questions from them. Exchange looks in
 * the predefined names first, then asks each File in turn, and a File checks whether its table is
 * due for a reread before it searches. Both sides of every search use the canonical form of a
 * name, so letter case and the final dot don't matter.
 */
#include "dns/transport/hosts/hosts.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "dns/message_util.h"

namespace velkor::dns::transport::hosts {

std::string SystemHostsPath() { return "/etc/hosts"; }

HostsTable ParseHosts(std::string_view text) {
  HostsTable table;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    std::string_view line = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    // The position moves on before the line is examined, so the skips below can't loop on the same
    // line. A last line without a newline ends the text.
    pos = eol == std::string_view::npos ? text.size() : eol + 1;
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) i++;
      size_t start = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) i++;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    // An address alone names nothing, and blank or comment-only lines have no fields at all.
    if (fields.size() < 2) continue;
    auto address = common::netip::ParseAddr(fields[0]);
    if (!address.Ok()) continue;
    for (size_t f = 1; f < fields.size(); f++) {
      std::string name = message::CanonicalName(fields[f]);
      // A field that is no name (a dangling escape, a label too long) can never be asked.
      if (!message::NameWireLen(name).Ok()) continue;
      // An address named twice would answer with the same record twice.
      auto& addresses = table[std::move(name)];
      if (std::find(addresses.begin(), addresses.end(), address.Value()) == addresses.end()) {
        addresses.push_back(address.Value());
      }
    }
  }
  return table;
}

File::File(std::string path, runtime::Clock& clock) : path_(std::move(path)), clock_(clock) {}

std::vector<Addr> File::Lookup(std::string_view name) {
  // One lock covers refresh and search, and the result is a copy, because a later refresh may
  // replace the table.
  std::lock_guard lock(access_);
  Refresh();
  auto it = by_name_.find(message::CanonicalName(name));
  return it == by_name_.end() ? std::vector<Addr>{} : it->second;
}

void File::Refresh() {
  runtime::MonoTime now = clock_.Now();
  // An empty table is never treated as fresh, so a file that appears later is picked up by the
  // next lookup without a wait.
  if (now < expire_ && !by_name_.empty()) return;
  struct stat st {};
  // A file that can't be examined leaves the old table in use. The expiry isn't moved, so once it
  // has passed each lookup tries again.
  if (::stat(path_.c_str(), &st) != 0) return;
  int64_t mod_time = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  int64_t size = st.st_size;
  // Both values start at -1, which no real size equals, so the first successful check goes on to
  // read the file.
  if (mod_time == mod_time_ && size == size_) {
    expire_ = now + std::chrono::seconds(5);
    return;
  }
  std::ifstream in(path_, std::ios::binary);
  if (!in) return;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return;  // a read error keeps the old table
  auto table = ParseHosts(text.str());
  by_name_ = std::move(table);
  expire_ = now + std::chrono::seconds(5);
  // These values were taken before the read. If the file changes in between, the next check sees a
  // difference and reads it again.
  mod_time_ = mod_time;
  size_ = size;
}

Transport::Transport(std::string tag, std::vector<std::shared_ptr<File>> files,
                     std::map<std::string, std::vector<Addr>> predefined)
    : tag_(std::move(tag)), files_(std::move(files)), predefined_(std::move(predefined)) {}

Result<Msg> Transport::Exchange(const runtime::Context& ctx, const Msg& message) {
  const message::Question& q = message.Question.at(0);
  std::string name = message::CanonicalName(q.Name);
  std::optional<std::vector<Addr>> found;
  if (auto it = predefined_.find(name); it != predefined_.end()) {
    // A predefined name with an empty list still counts as found, so it hides the same name in the
    // files.
    found = it->second;
  } else {
    for (const auto& f : files_) {
      auto addrs = f->Lookup(name);
      // The first file with addresses wins, and lists from several files are not merged.
      if (!addrs.empty()) {
        found = std::move(addrs);
        break;
      }
    }
  }
  if (found) {
    // A known name asked for another type exists without such records.
    bool address_type = q.Qtype == message::TypeA || q.Qtype == message::TypeAAAA;
    // The list may mix IPv4 and IPv6; narrowing it to the asked type is left to FixedResponse.
    return FixedResponse(message.Hdr.Id, q, address_type ? *found : std::vector<Addr>{}, 600);
  }
  Msg reply;
  reply.Hdr.Id = message.Hdr.Id;
  reply.Hdr.Response = true;
  reply.Hdr.Rcode = message::RcodeNameError;
  reply.Question = {q};
  return reply;
}

Result<std::shared_ptr<adapter::DNSTransport>> NewTransport(const runtime::Context& ctx, adapter::LoggerPtr logger,
                                                            std::string tag, option::HostsDNSServerOptions options) {
  // Each File keeps a reference to this clock, so the clock must outlive the transport.
  runtime::Clock& clock = runtime::ClockFrom(ctx);
  std::vector<std::shared_ptr<File>> files;
  for (const auto& p : options.Path.Values()) files.push_back(std::make_shared<File>(p, clock));
  // The system file is used only when no path is given, not in addition to given ones.
  if (files.empty()) files.push_back(std::make_shared<File>(SystemHostsPath(), clock));
  std::map<std::string, std::vector<Addr>> predefined;
  if (options.Predefined) {
    for (const auto& e : options.Predefined->Entries()) {
      std::vector<Addr> addrs;
      for (const auto& a : e.Value.Values()) addrs.push_back(a.addr);
      // Exchange searches by canonical name, so keys are stored that way. Of two keys that differ
      // only in case, the later one replaces the earlier.
      predefined[message::CanonicalName(e.Key)] = std::move(addrs);
    }
  }
  return std::shared_ptr<adapter::DNSTransport>(
      std::make_shared<Transport>(std::move(tag), std::move(files), std::move(predefined)));
}

}  // namespace velkor::dns::transport::hosts
