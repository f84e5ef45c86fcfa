#include "coordinator/profilelog/profilelog.h"

#include <re2/re2.h>
#include <zlib.h>

#include <algorithm>
#include <deque>
#include <cctype>
#include <climits>
#include <cstring>
#include <ctime>
#include <utility>

#include "common/exceptions/exceptions.h"
#include "common/netip/addr.h"
#include "common/uuid/uuid.h"
#include "data/stats.pb.h"

namespace velkor::coordinator::profilelog {

namespace ex = common::exceptions;
using common::logger::Level;

namespace {

const std::set<std::string, std::less<>>& KeptExtensions() {
  static const std::set<std::string, std::less<>> kept = {"go",  "js",  "ts",  "vue", "json",  "log",
                                                          "exe", "dll", "sys", "txt", "yml",   "yaml",
                                                          "proto", "html", "css", "png", "ico", "zip"};
  return kept;
}

RE2::Options PatternOptions() {
  RE2::Options o;
  // The counted repetitions make large automata: room enough that the
  // matcher never falls back to its slow path on long logs.
  o.set_max_mem(64 << 20);
  o.set_log_errors(false);
  // The patterns are ASCII: byte automata are smaller and faster, and match
  // the same on any input.
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

struct Patterns {
  RE2 ipv6{R"(\[?[0-9A-Fa-f]{0,4}(?::[0-9A-Fa-f]{0,4}){2,7}(?:%[0-9A-Za-z]+)?\]?)", PatternOptions()};
  RE2 ipv4{R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)", PatternOptions()};
  RE2 host{R"(\b(?:[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?\.)+[A-Za-z]{2,24}\b)", PatternOptions()};
};


const Patterns& Compiled() {
  static const Patterns p;
  return p;
}

// ASCII only: the masked patterns and the level words are ASCII, and the
// locale's functions cost a call per byte.
inline bool IsLetter(char c) { return static_cast<unsigned char>((c | 0x20) - 'a') < 26; }
inline char ToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }
inline char ToUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c & ~0x20) : c; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLower(c);
  return out;
}

// Canonical text of an IP address, IPv4-mapped ones in IPv4 form.
std::optional<std::string> CanonicalIP(std::string_view text, bool* is4 = nullptr) {
  auto a = common::netip::ParseAddr(text);
  if (!a.Ok()) return std::nullopt;
  if (is4) *is4 = a->Is4();
  return a->Unmap().String();
}

// The characters a pattern's matches consist of, and one of them that every
// match holds at least `need` times.
struct Alphabet {
  bool in[256] = {};
  char must = 0;
  int need = 0;
  bool letter_after = false;  // some must character is followed by a letter
  Alphabet(std::string_view extra, bool letters, bool digits, char m, int n) : must(m), need(n) {
    for (int c = 0; c < 256; c++) {
      bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      in[c] = (letters && letter) || (digits && c >= '0' && c <= '9');
    }
    for (char c : extra) in[static_cast<unsigned char>(c)] = true;
  }
};

// Every match of re in text replaced by what fn makes of it (null keeps the
// match), searched only inside maximal runs of the pattern's characters that
// hold enough of its must character. A match never leaves such a run, and
// the searches see the whole text as context (word boundaries), so the
// result is the same as one search over the whole text, without scanning
// text no match can be in.
// decide, when set, settles a run [start, end) of text without the
// search when it can: kSearch, kNoMatch, or kWholeRun (the run is the only
// match there can be).
enum RunVerdict { kSearch, kNoMatch, kWholeRun };
template <class F>
void ReplaceInRuns(std::string_view text, const RE2& re, const Alphabet& a, F&& fn, std::string& out,
                   RunVerdict (*decide)(std::string_view text, size_t start, size_t end) = nullptr) {
  out.clear();
  out.reserve(text.size() + text.size() / 8);
  size_t copied = 0, i = 0;
  const re2::StringPiece whole(text.data(), text.size());
  // Runs are found from their must characters (a fast search), so text
  // without them is never walked byte by byte.
  while ((i = text.find(a.must, i)) != std::string_view::npos) {
    size_t start = i;
    while (start > 0 && a.in[static_cast<unsigned char>(text[start - 1])]) start--;
    int have = 0;
    // The last must character followed by a letter, and the need-th must
    // character from the end: a match starting after either cannot exist.
    size_t last_lettered = std::string_view::npos;
    size_t musts[8];  // positions of the last need must characters, cyclic
    for (; i < text.size() && a.in[static_cast<unsigned char>(text[i])]; i++) {
      if (text[i] != a.must) continue;
      musts[have % a.need] = i;
      have++;
      if (i + 1 < text.size() && IsLetter(text[i + 1])) last_lettered = i;
    }
    if (have < a.need || (a.letter_after && last_lettered == std::string_view::npos)) continue;
    if (RunVerdict v = decide ? decide(text, start, i) : kSearch; v != kSearch) {
      if (v == kWholeRun) {
        if (const char* r = fn(text.substr(start, i - start))) {
          out.append(text.substr(copied, start - copied));
          out.append(r);
          copied = i;
        }
      }
      continue;
    }
    size_t latest = musts[have % a.need];  // the need-th must character from the end
    if (a.letter_after) latest = std::min(latest, last_lettered);
    size_t pos = start;
    re2::StringPiece m;
    while (pos <= latest && re.Match(whole, pos, i, RE2::UNANCHORED, &m, 1)) {
      size_t at = static_cast<size_t>(m.data() - text.data());
      std::string_view match(m.data(), m.size());
      if (const char* r = fn(match)) {
        out.append(text.substr(copied, at - copied));
        out.append(r);
        copied = at + m.size();
      }
      pos = at + std::max<size_t>(m.size(), 1);
    }
  }
  out.append(text.substr(copied));
}

void Digits(std::string& out, int64_t v, int width) {
  char buf[8];
  for (int i = width - 1; i >= 0; i--, v /= 10) buf[i] = static_cast<char>('0' + v % 10);
  out.append(buf, static_cast<size_t>(width));
}

// "2006-01-02T15:04:05.000Z" in UTC; the date is worked out once per day.
void AppendTime(std::string& out, int64_t ms) {
  int64_t secs = ms / 1000, rem = ms % 1000;
  if (rem < 0) {
    rem += 1000;
    secs--;
  }
  int64_t day = secs / 86400, in_day = secs % 86400;
  if (in_day < 0) {
    in_day += 86400;
    day--;
  }
  thread_local int64_t cached_day = INT64_MIN;
  thread_local std::string cached_date;
  if (day != cached_day) {
    std::time_t t = static_cast<std::time_t>(day * 86400);
    std::tm tm{};
    gmtime_r(&t, &tm);
    cached_date.clear();
    Digits(cached_date, tm.tm_year + 1900, 4);
    cached_date.push_back('-');
    Digits(cached_date, tm.tm_mon + 1, 2);
    cached_date.push_back('-');
    Digits(cached_date, tm.tm_mday, 2);
    cached_day = day;
  }
  out.append(cached_date);
  out.push_back('T');
  Digits(out, in_day / 3600, 2);
  out.push_back(':');
  Digits(out, in_day / 60 % 60, 2);
  out.push_back(':');
  Digits(out, in_day % 60, 2);
  out.push_back('.');
  Digits(out, rem, 3);
  out.push_back('Z');
}

// A dotted quad as the IPv4-like pattern matches it is an address when
// every part is at most 255 without a leading zero; its text is then its
// canonical form.
bool DottedQuadIsAddress(std::string_view m) {
  int parts = 0;
  for (size_t i = 0; i <= m.size(); parts++) {
    size_t e = m.find('.', i);
    if (e == std::string_view::npos) e = m.size();
    std::string_view d = m.substr(i, e - i);
    if (d.empty() || d.size() > 3 || (d.size() > 1 && d[0] == '0')) return false;
    int v = 0;
    for (char c : d) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    i = e + 1;
  }
  return parts == 4;
}

std::string Gzip(std::string_view text) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  const uLong bound = deflateBound(&z, static_cast<uLong>(text.size()));
  std::unique_ptr<Bytef[]> buf(new Bytef[bound]);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = buf.get();
  z.avail_out = static_cast<uInt>(bound);
  int rc = deflate(&z, Z_FINISH);
  std::string out = rc == Z_STREAM_END ? std::string(reinterpret_cast<const char*>(buf.get()), z.total_out)
                                       : std::string();
  deflateEnd(&z);
  return out;
}

}  // namespace

std::string ValidUTF8(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return std::string(s);
  std::string out;
  out.reserve(s.size());
  bool bad = false;  // one "?" per run of invalid bytes
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0, min = 0;
    if (c < 0x80) {
      n = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 2, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4, cp = c & 0x07, min = 0x10000;
    }
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; k++) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok && n > 1 && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      if (!bad) out.push_back('?');
      bad = true;
      i++;
      continue;
    }
    bad = false;
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string NormalizeKeep(std::string_view text) {
  std::string s = Lower(text);
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  s = s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
  if (size_t p = s.find("://"); p != std::string::npos) {
    s = s.substr(p + 3);
    s = s.substr(0, s.find('/'));
  }
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    if (close != std::string::npos) s = s.substr(1, close - 1);
  } else if (size_t colon = s.find(':'); colon != std::string::npos && s.find(':', colon + 1) == std::string::npos) {
    s = s.substr(0, colon);
  }
  if (auto ip = CanonicalIP(s)) return *ip;
  return s;
}

LogMasker::LogMasker(const std::vector<std::string>& keep) {
  for (const auto& k : keep) {
    std::string n = NormalizeKeep(k);
    if (!n.empty()) keep_.insert(std::move(n));
  }
}

// No pattern matches a NUL byte, and a NUL is no word character: a NUL
// between texts bounds matches exactly as the ends of a text do.
std::string LogMasker::maskJoined(std::string_view text) const {
  const Patterns& p = Compiled();
  static const Alphabet v6(":%[]", true, true, ':', 2), v4(".", false, true, '.', 3), host = [] {
    // A host name ends in a dot and letters.
    Alphabet h(".-", true, true, '.', 1);
    h.letter_after = true;
    return h;
  }();
  std::string a, b, out;
  ReplaceInRuns(text, p.ipv6, v6, [&](std::string_view m) -> const char* {
    std::string_view inner = m;
    if (!inner.empty() && inner.front() == '[') inner.remove_prefix(1);
    if (!inner.empty() && inner.back() == ']') inner.remove_suffix(1);
    inner = inner.substr(0, inner.find('%'));
    // No dots here: an address is eight groups, or fewer around "::".
    if (inner.find("::") == std::string_view::npos && std::count(inner.begin(), inner.end(), ':') != 7)
      return nullptr;
    bool is4 = false;
    auto ip = CanonicalIP(inner, &is4);
    if (!ip || is4 || keep_.count(*ip)) return nullptr;
    return "<ip>";
  }, a, [](std::string_view text, size_t start, size_t end) {
    // Every match is a part of the run: without "::" or seven colons, none
    // is an address.
    std::string_view run = text.substr(start, end - start);
    bool none = run.find("::") == std::string_view::npos && std::count(run.begin(), run.end(), ':') < 7;
    return none ? kNoMatch : kSearch;
  });
  ReplaceInRuns(a, p.ipv4, v4, [&](std::string_view m) -> const char* {
    if (!DottedQuadIsAddress(m) || keep_.count(m)) return nullptr;
    return "<ip>";
  }, b, [](std::string_view text, size_t start, size_t end) {
    // With three dots a match holds them all, so it starts in the first
    // group and ends in the last; inside a group there is no word
    // boundary: the match is the whole run, or there is none.
    std::string_view run = text.substr(start, end - start);
    if (std::count(run.begin(), run.end(), '.') != 3) return kSearch;
    auto word = [](char c) { return IsLetter(c) || (c >= '0' && c <= '9') || c == '_'; };
    if ((start > 0 && word(text[start - 1])) || (end < text.size() && word(text[end]))) return kNoMatch;
    size_t digits = 0;
    for (char c : run) {
      if (c != '.') {
        if (++digits > 3) return kNoMatch;
      } else if (digits == 0) {
        return kNoMatch;
      } else {
        digits = 0;
      }
    }
    return digits == 0 ? kNoMatch : kWholeRun;
  });
  std::string h;
  a.clear();
  out.swap(a);  // the first pass's room, for the last
  ReplaceInRuns(b, p.host, host, [&](std::string_view m) -> const char* {
    h.assign(m);
    for (char& c : h) c = ToLower(c);
    std::string_view ext = std::string_view(h).substr(h.rfind('.') + 1);
    if (KeptExtensions().count(ext) || keep_.count(h)) return nullptr;
    return "<host>";
  }, out);
  return out;
}

std::string LogMasker::mask(std::string_view line) const { return maskJoined(line); }

void LogMasker::maskAll(const std::vector<std::string_view>& texts, std::string& masked,
                        std::vector<std::string_view>& views) const {
  views.clear();
  masked.clear();
  size_t total = 0;
  bool nul = false;
  for (auto t : texts) {
    total += t.size() + 1;
    nul = nul || t.find('\0') != std::string_view::npos;
  }
  if (nul) {
    // A text holding a NUL is masked alone; the views point into one buffer.
    std::vector<size_t> ends;
    for (auto t : texts) {
      masked += mask(t);
      ends.push_back(masked.size());
    }
    size_t at = 0;
    for (size_t e : ends) {
      views.emplace_back(masked.data() + at, e - at);
      at = e;
    }
    return;
  }
  // One scan per pattern over all texts instead of one per text.
  std::string joined;
  joined.reserve(total);
  for (auto t : texts) joined.append(t).push_back('\0');
  masked = maskJoined(joined);
  size_t at = 0;
  for (size_t i = 0; i < texts.size(); i++) {
    size_t end = masked.find('\0', at);
    if (end == std::string::npos) end = masked.size();
    views.emplace_back(masked.data() + at, end - at);
    at = end + 1;
  }
}

std::vector<std::string> LogMasker::maskAll(const std::vector<std::string_view>& texts) const {
  std::vector<std::string_view> views;
  std::string masked;
  maskAll(texts, masked, views);
  return std::vector<std::string>(views.begin(), views.end());
}

namespace {

// Eight bytes at a time: this runs over the whole packed text.
bool IsASCII(std::string_view s) {
  uint64_t high = 0;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    high |= w;
  }
  for (; i < s.size(); i++) high |= static_cast<unsigned char>(s[i]);
  return (high & 0x8080808080808080ull) == 0;
}

// text(i, keep) gives line i's masked text, held either by the caller or
// in keep. Two passes: the sizes from the newest line back to the cut, then
// the kept lines written oldest first into one buffer.
PackedLog PackMasked(const std::vector<adapter::ConnectionLogLine>& lines,
                     const std::function<std::string_view(size_t i, std::deque<std::string>& keep)>& text,
                     bool all_ascii = false) {
  PackedLog out;
  std::deque<std::string> keep;
  std::vector<std::string_view> views(lines.size());
  size_t total = 0, first = lines.size();
  for (size_t n = lines.size(); n-- > 0;) {
    std::string_view t = text(n, keep);
    if (!all_ascii && !IsASCII(t)) {
      std::string fixed = ValidUTF8(t);
      if (fixed != t) t = keep.emplace_back(std::move(fixed));
    }
    size_t size = 24 + 1 + lines[n].Level.size() + 1 + t.size() + 1;
    if (total + size > kMaxLogBytes) {
      out.truncated = true;
      break;
    }
    total += size;
    views[n] = t;
    first = n;
  }
  std::string all;
  all.reserve(total);
  for (size_t n = first; n < lines.size(); n++) {
    AppendTime(all, lines[n].At);
    all.push_back(' ');
    for (char c : lines[n].Level) all.push_back(ToUpper(c));
    all.push_back(' ');
    all.append(views[n]);
    all.push_back('\n');
  }
  out.lines = static_cast<uint32_t>(lines.size() - first);
  out.gzip = Gzip(all);
  return out;
}

}  // namespace

PackedLog PackProfileLog(const std::vector<adapter::ConnectionLogLine>& lines,
                         const std::function<std::string(std::string_view)>& mask) {
  return PackMasked(lines, [&](size_t i, std::deque<std::string>& keep) -> std::string_view {
    if (!mask) return lines[i].Text;
    return keep.emplace_back(mask(lines[i].Text));
  });
}

PackedLog PackProfileLog(const std::vector<adapter::ConnectionLogLine>& lines, const LogMasker& masker) {
  std::vector<std::string_view> texts;
  texts.reserve(lines.size());
  for (const auto& l : lines) texts.push_back(l.Text);
  std::vector<std::string_view> views;
  std::string masked;
  masker.maskAll(texts, masked, views);
  return PackMasked(lines, [&](size_t i, std::deque<std::string>&) { return views[i]; }, IsASCII(masked));
}

// ---- Queue ----

bool ProfileLogQueue::due(const std::string& key, int64_t now_ms) {
  const int64_t every = std::chrono::duration_cast<std::chrono::milliseconds>(kReportEvery).count();
  std::lock_guard lock(mu_);
  for (auto it = sentAt_.begin(); it != sentAt_.end();) {
    if (now_ms - it->second >= every)
      it = sentAt_.erase(it);
    else
      ++it;
  }
  if (sentAt_.count(key)) return false;
  sentAt_[key] = now_ms;
  return true;
}

void ProfileLogQueue::add(ReportPtr report) {
  std::lock_guard lock(mu_);
  pending_.push_back(std::move(report));
  if (pending_.size() > kMaxPending) pending_.erase(pending_.begin(), pending_.end() - kMaxPending);
}

ReportPtr ProfileLogQueue::next(int64_t now_ms) {
  const int64_t age = std::chrono::duration_cast<std::chrono::milliseconds>(kReportAge).count();
  std::lock_guard lock(mu_);
  auto first = std::find_if(pending_.begin(), pending_.end(), [&](const ReportPtr& r) { return now_ms - r->at() <= age; });
  pending_.erase(pending_.begin(), first);
  return pending_.empty() ? nullptr : pending_.front();
}

void ProfileLogQueue::done(const ReportPtr& report) {
  std::lock_guard lock(mu_);
  if (!pending_.empty() && pending_.front() == report) pending_.erase(pending_.begin());
}

size_t ProfileLogQueue::size() {
  std::lock_guard lock(mu_);
  return pending_.size();
}

// ---- Reports ----

ProfileLogs::ProfileLogs(ProfileLogHooks hooks)
    : hooks_(std::move(hooks)), clock_(hooks_.clock ? *hooks_.clock : runtime::SystemClock()) {}

int64_t ProfileLogs::NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Wall().time_since_epoch()).count();
}

void ProfileLogs::Log(const std::string& text) {
  if (hooks_.logger) hooks_.logger->Log(Level::kDebug, text);
}

void ProfileLogs::Spawn(const char* name, std::function<void()> fn) {
  if (hooks_.spawn)
    hooks_.spawn(name, std::move(fn));
  else
    fn();
}

void ProfileLogs::reportProfileLog(const std::string& profile_id, const std::string& trigger,
                                   const std::string& request_id) {
  if (profile_id.empty() || !hooks_.statistics_enabled || !hooks_.statistics_enabled()) return;
  std::string key = profile_id + "|" + trigger;
  if (!request_id.empty()) key += "|" + request_id;
  int64_t now = NowMs();
  if (!queue_.due(key, now)) return;
  std::vector<adapter::ConnectionLogLine> lines =
      hooks_.profile_log_lines ? hooks_.profile_log_lines(profile_id) : std::vector<adapter::ConnectionLogLine>{};
  // A server request is answered even with an empty log.
  if (lines.empty() && request_id.empty()) return;
  LogMasker masker(hooks_.keep_texts ? hooks_.keep_texts() : std::vector<std::string>{});
  PackedLog packed = PackProfileLog(lines, masker);

  auto r = std::make_shared<data::ProfileLogReport>();
  r->set_report_id(common::uuid::NewV4().String());
  r->set_device_hash(hooks_.device_hash ? hooks_.device_hash() : "");
  r->set_app_version(hooks_.app_version.empty() ? "unknown" : hooks_.app_version);
  std::string client = hooks_.client_version ? hooks_.client_version() : "";
  r->set_client_version(client.empty() ? "unknown" : client);
  r->set_os("windows");
  r->set_profile_id(profile_id);
  r->set_trigger(trigger);
  r->set_request_id(request_id);
  r->set_at(now);
  r->set_line_count(packed.lines);
  r->set_log_gzip(std::move(packed.gzip));
  r->set_truncated(packed.truncated);
  queue_.add(std::move(r));
  Spawn("profile-log-send", [this] { sendProfileLogs(); });
}

void ProfileLogs::reportRelayProblem(std::string_view relay, std::string_view trigger) {
  if (relay.empty() || !hooks_.each_connection) return;
  std::vector<std::string> profiles;
  hooks_.each_connection([&](std::string_view profile, std::string_view node, std::string_view tag) {
    if (profile.empty() || (node != relay && tag != relay)) return;
    if (std::find(profiles.begin(), profiles.end(), profile) == profiles.end()) profiles.emplace_back(profile);
  });
  for (const auto& p : profiles) reportProfileLog(p, std::string(trigger), "");
}

Error ProfileLogs::handleProfileLogRequest(std::string_view payload) {
  data::ProfileLogRequest req;
  if (!req.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) return ex::New("unmarshal profile log request");
  if (req.profile_id().empty() || req.request_id().empty()) return {};
  std::string profile = req.profile_id(), request = req.request_id();
  Spawn("profile-log-request", [this, profile, request] { reportProfileLog(profile, "server-request", request); });
  return {};
}

void ProfileLogs::sendProfileLogs() {
  if (!hooks_.statistics_enabled || !hooks_.statistics_enabled()) return;
  if (!hooks_.can_sync || !hooks_.can_sync() || !hooks_.send) return;
  bool idle = false;
  if (!queue_.sending.compare_exchange_strong(idle, true)) return;
  struct Clear {
    std::atomic<bool>& f;
    ~Clear() { f.store(false); }
  } clear{queue_.sending};
  // Bounded by the queue: each pass removes its report or stops.
  for (size_t i = 0; i <= kMaxPending * 4; i++) {
    ReportPtr r = queue_.next(NowMs());
    if (!r) return;
    // The report stays in the queue while it is sent: set its stamp on a copy.
    auto copy = std::make_shared<data::ProfileLogReport>(*r);
    copy->set_sent_at(NowMs());
    SendOutcome out = hooks_.send(*copy);
    if (!out.error.empty()) {
      Log("profile log: send: " + out.error);
      return;
    }
    if (!out.success) Log("profile log: server rejected " + r->report_id() + ": " + out.server_error);
    queue_.done(r);
  }
}

}  // namespace velkor::coordinator::profilelog
