// Which catalogue titles are used on this machine, judged from the
// programs the traffic meter has seen: the process entries of the titles'
// profile rules and the titles' names inside the programs' paths.
#include <re2/re2.h>
#include <utf8proc.h>

#include <algorithm>

#include "coordinator/profiles/profiles.h"
#include "data/records.h"
#include "coordinator/trackers/registry.h"

namespace velkor::coordinator::profiles {

namespace {

// Compares the seen programs with two matcher lists built afresh on each call: the process entries
// of profiles, then title names found inside path segments. Comparison is by exact string,
// substring or pattern, so both sides must first be folded the same way, by ProgramKey for paths
// and SqueezeName for names. A title gets one row, naming the first program that matched it, and
// the rows are then ordered by the title's kind.
const std::set<std::string, std::less<>>& GenericSegments() {
  // Entries must be in SqueezeName's form or they never match: "Program Files (x86)" is looked up
  // as "programfilesx86". The set is never freed, so it stays usable while other statics are
  // destroyed.
  static const auto* set = new std::set<std::string, std::less<>>{
      "programfiles", "programfilesx86", "programdata", "windows", "system32", "syswow64", "users",
      "appdata",      "local",           "roaming",     "locallow", "bin",     "bin64",    "win64",
      "x64",          "common",          "games",       "game",     "launcher", "client"};
  return *set;
}

std::string LastElement(std::string_view key) {
  auto at = key.rfind('\\');
  return std::string(at == std::string_view::npos ? key : key.substr(at + 1));
}

// Unicode lower case (simple mapping); invalid bytes are kept as they are.
std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // Only one byte is skipped after a decoding failure, so the loop moves on and valid text
    // behind a bad byte is still lowered.
    if (n <= 0) {
      out.push_back(static_cast<char>(*p));
      ++p;
      --left;
      continue;
    }
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t w = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(w));
    p += n;
    left -= n;
  }
  return out;
}

}  // namespace

// The common form for comparing paths: "C:/Games/Foo.EXE/" becomes "c:\games\foo.exe". A path of
// slashes alone becomes empty.
std::string ProgramKey(std::string_view path) {
  std::string s(path);
  std::replace(s.begin(), s.end(), '/', '\\');
  s = Lower(s);
  while (!s.empty() && s.back() == '\\') s.pop_back();
  return s;
}

// Keeps letters and decimal digits only, lowered, so that spacing and punctuation do not matter:
// "Foo-Bar: 2" becomes "foobar2". Combining marks are dropped too, while a precomposed accented
// letter is kept. The result can be empty.
std::string SqueezeName(std::string_view text) {
  std::string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {  // not UTF-8: neither letter nor digit
      ++p;
      --left;
      continue;
    }
    p += n;
    left -= n;
    cp = utf8proc_tolower(cp);
    switch (utf8proc_category(cp)) {
      case UTF8PROC_CATEGORY_LU:
      case UTF8PROC_CATEGORY_LL:
      case UTF8PROC_CATEGORY_LT:
      case UTF8PROC_CATEGORY_LM:
      case UTF8PROC_CATEGORY_LO:
      case UTF8PROC_CATEGORY_ND: {
        utf8proc_uint8_t buf[4];
        utf8proc_ssize_t w = utf8proc_encode_char(cp, buf);
        out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(w));
        break;
      }
      default:
        break;
    }
  }
  return out;
}

// Expects a key from ProgramKey. "c:\program files\foo bar\foo.exe" gives "foobar" and "foo": the
// drive goes, the generic folder is skipped and the rest is squeezed.
std::vector<std::string> ProgramSegments(std::string_view key) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = key.find('\\', start);
    parts.push_back(key.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  // The front part is tested for emptiness before back() because a key that starts with a
  // backslash has an empty first part.
  if (!parts.empty() && !parts.front().empty() && parts.front().back() == ':') parts.erase(parts.begin());
  std::vector<std::string> out;
  for (auto part : parts) {
    // The ending must go before squeezing, which drops the dot and would turn "foo.exe" into
    // "fooexe".
    if (part.size() >= 4 && part.substr(part.size() - 4) == ".exe") part.remove_suffix(4);
    std::string s = SqueezeName(part);
    if (s.empty() || GenericSegments().count(s) != 0) continue;
    out.push_back(std::move(s));
  }
  return out;
}

// A name may sit anywhere inside a single segment: "foobar" matches "foobarlauncher", but not the
// two segments "foo" and "bar". An empty name would match every segment, so TitleNameMatchers must
// keep such names out.
bool TitleNameMatches(const std::vector<std::string>& names, const std::vector<std::string>& segments) {
  for (const auto& seg : segments) {
    for (const auto& name : names) {
      if (seg.find(name) != std::string::npos) return true;
    }
  }
  return false;
}

// Names and paths are stored lowered and compared whole, so the key must come from ProgramKey.
// Patterns need to match only some part of the key.
bool TitleProgramMatcher::Matches(std::string_view key) const {
  if (names.count(LastElement(key)) != 0) return true;
  if (paths.count(std::string(key)) != 0) return true;
  for (const auto& re : regexs) {
    if (RE2::PartialMatch(key, *re)) return true;
  }
  return false;
}

// Gives one matcher per profile, not per title, so a title with several profiles appears several
// times; DetectTitles keeps it to one row.
std::vector<TitleProgramMatcher> TitleProgramMatchers(const RefMap<data::Profile>& profiles) {
  std::vector<TitleProgramMatcher> out;
  for (const auto& [id, profile] : profiles) {
    if (!profile || profile->title_id().empty()) continue;
    auto data = trackers::ExtractProcessDataFromProfile(profile.get());
    if (data.names.empty() && data.paths.empty() && data.patterns.empty()) continue;
    TitleProgramMatcher m;
    m.title_id = profile->title_id();
    for (const auto& n : data.names) m.names.insert(Lower(n));
    for (const auto& p : data.paths) m.paths.insert(ProgramKey(p));
    // Compiled again without regard to case because the key is lowered: a pattern "Foo\.exe" would
    // otherwise miss "foo.exe".
    for (const auto& re : data.patterns) {
      if (!re) continue;
      // The patterns come from server data: a bad one is left out.
      auto ci = std::make_shared<re2::RE2>("(?i)" + re->pattern(), RE2::Quiet);
      if (ci->ok()) m.regexs.push_back(std::move(ci));
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<TitleNameMatcher> TitleNameMatchers(const RefMap<data::Title>& titles) {
  std::vector<TitleNameMatcher> out;
  for (const auto& [id, title] : titles) {
    if (!title) continue;
    std::vector<std::string> names;
    auto add = [&names](std::string_view text) {
      std::string s = SqueezeName(text);
      // The limit counts UTF-8 bytes, not letters: "foo" is dropped as too likely to turn up
      // inside unrelated segments, while a name of two three-byte characters passes. Names that
      // squeeze to the same text in several languages are kept once.
      if (s.size() < 4 || std::find(names.begin(), names.end(), s) != names.end()) return;
      names.push_back(std::move(s));
    };
    // The map's order: by language code.
    std::map<std::string, std::string> sorted(title->name().begin(), title->name().end());
    for (const auto& [lang, name] : sorted) add(name);
    if (title->has_alias_name()) add(title->alias_name());
    if (!names.empty()) out.push_back(TitleNameMatcher{title->id(), std::move(names)});
  }
  return out;
}

std::map<std::string, int> TitleKindRanks(const RefMap<data::Title>& titles) {
  std::map<std::string, int> out;
  for (const auto& [id, title] : titles) {
    if (!title) continue;
    int rank = 2;
    // The scan goes on after "launcher" because a later "game" still wins: a title with both slugs
    // ranks 0 in either order.
    for (const auto& c : title->categories()) {
      if (c.slug() == "game") {
        rank = 0;
        break;
      }
      if (c.slug() == "launcher") rank = 1;
    }
    out[title->id()] = rank;
  }
  return out;
}

std::vector<adapter::DetectedTitle> DetectTitles(const std::vector<std::string>& programs,
                                                 const RefMap<data::Title>& titles,
                                                 const RefMap<data::Profile>& profiles) {
  std::vector<adapter::DetectedTitle> rows;
  if (programs.empty()) return rows;
  auto by_program = TitleProgramMatchers(profiles);
  auto by_name = TitleNameMatchers(titles);
  std::set<std::string> reported;
  for (const auto& meter_key : programs) {
    // The meter lowers ASCII letters only; the rules' side is lowered in
    // full, so the key is too before they are compared.
    const std::string key = ProgramKey(meter_key);
    for (const auto& m : by_program) {
      // Rule matches run before name matches for each program, and both share the reported set, so
      // a title that fits both ways gets a single row. One program can still report several
      // titles.
      if (reported.count(m.title_id) != 0 || !m.Matches(key)) continue;
      reported.insert(m.title_id);
      rows.push_back(adapter::DetectedTitle{m.title_id, LastElement(key)});
    }
    auto segments = ProgramSegments(key);
    for (const auto& m : by_name) {
      if (reported.count(m.title_id) != 0 || !TitleNameMatches(m.names, segments)) continue;
      reported.insert(m.title_id);
      rows.push_back(adapter::DetectedTitle{m.title_id, LastElement(key)});
    }
  }
  auto ranks = TitleKindRanks(titles);
  auto rank = [&ranks](const std::string& id) {
    auto it = ranks.find(id);
    // A title id known only from a profile, with no title record, ranks with the games.
    return it == ranks.end() ? 0 : it->second;
  };
  // Stability keeps the order of discovery within a rank: launcher L, game A, other O, game B
  // becomes A, B, L, O.
  std::stable_sort(rows.begin(), rows.end(), [&](const adapter::DetectedTitle& a, const adapter::DetectedTitle& b) {
    return rank(a.TitleID) < rank(b.TitleID);
  });
  return rows;
}

}  // namespace velkor::coordinator::profiles
