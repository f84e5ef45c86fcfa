/*
 * Decides whether a published release is newer than the running program and fits this system, and
 * collects what is needed to download and check it. For a manifest, ReadManifest parses the body,
 * and ManifestRelease compares versions, takes the first fitting artifact, resolves its URL and
 * decodes its digest and signature. For a release repository, PreferUpdateZip picks the asset and
 * DigestFromSums reads its digest from the list. Digests and signatures are only decoded here, not
 * verified. No function keeps state between calls.
 */
#include "desktop/updater/release.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "common/base64/base64.h"
#include "json/json.h"

namespace velkor::desktop::updater {

namespace ex = common::exceptions;

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// After Parse, core holds exactly three numbers, so two cores compare element by element; an empty
// pre means a full release.
struct Version {
  std::vector<uint64_t> core;
  std::vector<std::string> pre;
};

// Digits only, so a sign, a blank or an empty text is refused before the text reaches stoull.
bool Numeric(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Drops a leading "v" and everything from "+" on, then splits at the first dash: "v2.0.0-rc.1+b7"
// gives core 2, 0, 0 and pre "rc", "1".
std::optional<Version> Parse(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
  s = s.substr(0, s.find('+'));
  Version v;
  size_t dash = s.find('-');
  std::string_view core = s.substr(0, dash);
  // The bound includes the end, so an empty text or a trailing dot, as in "1.", yields an empty
  // part and is refused.
  for (size_t p = 0; p <= core.size();) {
    size_t dot = core.find('.', p);
    if (dot == std::string_view::npos) dot = core.size();
    std::string_view part = core.substr(p, dot - p);
    // Eighteen digits fit in 64 bits, so stoull cannot throw for overflow.
    if (!Numeric(part) || part.size() > 18) return std::nullopt;
    v.core.push_back(std::stoull(std::string(part)));
    p = dot + 1;
  }
  if (v.core.empty() || v.core.size() > 3) return std::nullopt;
  // Missing parts count as zero, so "1.2" equals "1.2.0"; four parts were refused above.
  v.core.resize(3, 0);
  if (dash != std::string_view::npos) {
    std::string_view pre = s.substr(dash + 1);
    for (size_t p = 0; p <= pre.size();) {
      size_t dot = pre.find('.', p);
      if (dot == std::string_view::npos) dot = pre.size();
      // An empty identifier, as in "1.0.0-" or "1.0.0-a..b", makes the whole text no version.
      if (dot == p) return std::nullopt;
      v.pre.emplace_back(pre.substr(p, dot - p));
      p = dot + 1;
    }
  }
  return v;
}

}  // namespace

std::optional<int> CompareVersions(std::string_view a, std::string_view b) {
  auto x = Parse(a), y = Parse(b);
  if (!x || !y) return std::nullopt;
  if (x->core != y->core) return x->core < y->core ? -1 : 1;
  // A prerelease sorts before its release; identifiers compare numerically
  // when both are numbers, numbers before words, then by length.
  if (x->pre.empty() || y->pre.empty()) return x->pre.empty() == y->pre.empty() ? 0 : (x->pre.empty() ? 1 : -1);
  for (size_t i = 0; i < std::min(x->pre.size(), y->pre.size()); i++) {
    const auto &p = x->pre[i], &q = y->pre[i];
    bool pn = Numeric(p), qn = Numeric(q);
    if (pn && qn) {
      // Compared as text, so numbers of any length work without overflow: without leading zeros
      // the shorter one is smaller. For "rc.2" against "rc.10" the first identifiers are equal,
      // then one digit against two gives -1.
      if (p.size() != q.size()) return p.size() < q.size() ? -1 : 1;
      if (p != q) return p < q ? -1 : 1;
    } else if (pn != qn) {
      return pn ? -1 : 1;
    } else if (p != q) {
      return p < q ? -1 : 1;
    }
  }
  if (x->pre.size() == y->pre.size()) return 0;
  // All shared identifiers are equal, so the longer list is the newer: "rc" sorts before "rc.1".
  return x->pre.size() < y->pre.size() ? -1 : 1;
}

std::string PlatformWord() { return "linux"; }

// Maps the kernel's machine names to the words used in releases. Other machines keep the kernel's
// name, and a failed uname counts as "amd64".
std::string ArchWord() {
  utsname u{};
  if (::uname(&u) != 0) return "amd64";
  std::string m = u.machine;
  if (m == "x86_64") return "amd64";
  if (m == "aarch64") return "arm64";
  return m;
}

bool MatchesSystem(std::string_view platform, std::string_view arch) {
  std::string p = Lower(platform), a = Lower(arch), want = ArchWord();
  // An artifact without a platform never matches, as the empty word differs too.
  if (p != PlatformWord()) return false;
  if (want == "amd64") return a == "amd64" || a == "x86_64" || a == "x64";
  if (want == "arm64") return a == "arm64" || a == "aarch64";
  return a == want;
}

// For "/{{channel}}/m.json?x=1#top" with channel "stable", platform "linux", arch "amd64" and
// version "1.0.0", the result is "/stable/m.json?x=1&arch=amd64&platform=linux&version=1.0.0#top".
// Values filling a placeholder go in as they are; only the added parameters are percent-escaped.
std::string ExpandMirrorURL(const std::string& tmpl, const std::string& channel, const std::string& platform,
                            const std::string& arch, const std::string& version) {
  std::map<std::string, std::string> vars = {
      {"arch", arch}, {"channel", channel}, {"platform", platform}, {"version", version}};
  std::string out = tmpl;
  std::map<std::string, std::string> query;  // sorted keys
  for (const auto& [k, v] : vars) {
    std::string ph = "{{" + k + "}}";
    bool had = false;
    for (size_t at; (at = out.find(ph)) != std::string::npos;) {
      out.replace(at, ph.size(), v);
      had = true;
    }
    if (!had && (k != "channel" || !v.empty())) query[k] = v;
  }
  if (query.empty()) return out;
  auto escape = [](const std::string& s) {
    std::string r;
    // Bytes are taken as unsigned, so those above 127 still give two hex digits and fit the
    // four-character buffer with its terminator.
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
        r += char(c);
      } else {
        char b[4];
        std::snprintf(b, sizeof b, "%%%02X", c);
        r += b;
      }
    }
    return r;
  };
  std::string q;
  for (const auto& [k, v] : query) q += (q.empty() ? "" : "&") + k + "=" + escape(v);
  // The fragment is cut off and put back last, since parameters after "#" would not be part of the
  // query.
  size_t hash = out.find('#');
  std::string frag = hash == std::string::npos ? "" : out.substr(hash);
  out = out.substr(0, hash);
  return out + (out.find('?') == std::string::npos ? "?" : "&") + q + frag;
}

void JSONDescribe(json::Record<Artifact>& r) {
  r.Name("updater.Artifact");
  r.Field("URL", &Artifact::URL, "url");
  r.Field("Filename", &Artifact::Filename, "filename");
  r.Field("Filetype", &Artifact::Filetype, "filetype");
  r.Field("Size", &Artifact::Size, "size");
  r.Field("Platform", &Artifact::Platform, "platform");
  r.Field("Arch", &Artifact::Arch, "arch");
  r.Field("DigestAlgo", &Artifact::DigestAlgo, "digestAlgo");
  r.Field("Digest", &Artifact::Digest, "digest");
  r.Field("SignatureAlgo", &Artifact::SignatureAlgo, "signatureAlgo");
  r.Field("Signature", &Artifact::Signature, "signature");
}
void JSONDescribe(json::Record<Manifest>& r) {
  r.Name("updater.Manifest");
  r.Field("SchemaVersion", &Manifest::SchemaVersion, "schemaVersion");
  r.Field("Version", &Manifest::Version, "version");
  r.Field("Channel", &Manifest::Channel, "channel");
  r.Field("Name", &Manifest::Name, "name");
  r.Field("Notes", &Manifest::Notes, "notes");
  r.Field("PublishedAt", &Manifest::PublishedAt, "publishedAt");
  r.Field("Artifacts", &Manifest::Artifacts, "artifacts");
}

Result<Manifest> ReadManifest(std::string_view body) {
  // The size is checked before parsing, so an oversized body costs no parsing work.
  if (body.size() > kManifestLimit) return ex::New("updater: manifest over ", kManifestLimit, " bytes");
  Manifest m;
  if (Error err = json::Unmarshal(body, &m)) return ex::Cause(err, "updater: manifest");
  // Zero, the field's default, passes as well as 1.
  if (m.SchemaVersion > 1) return ex::New("updater: manifest schema ", m.SchemaVersion, " is not supported");
  if (m.Version.empty()) return ex::New("updater: manifest without version");
  return m;
}

// A ref with its own scheme is returned unchanged, as is any ref when the base has no scheme.
// Otherwise "/c.zip" replaces the whole path of the base, while "c.zip" replaces what follows its
// last slash.
std::string ResolveURL(const std::string& base, const std::string& ref) {
  if (ref.find("://") != std::string::npos) return ref;
  size_t scheme = base.find("://");
  if (scheme == std::string::npos) return ref;
  size_t path = base.find('/', scheme + 3);
  std::string origin = path == std::string::npos ? base : base.substr(0, path);
  if (!ref.empty() && ref[0] == '/') return origin + ref;
  // The query and fragment are cut first, so a slash inside them is not taken for the end of the
  // folder.
  std::string dir = path == std::string::npos ? "/" : base.substr(path, base.find_first_of("?#", path) - path);
  dir = dir.substr(0, dir.rfind('/') + 1);
  return origin + dir + ref;
}

// A result without a release means there is nothing to offer; an error means the manifest could
// not be used. The first artifact that fits decides: if its URL is empty or its digest cannot be
// decoded, the call fails and later artifacts are not tried.
Result<std::optional<Release>> ManifestRelease(const Manifest& m, const std::string& manifest_url,
                                               const std::string& channel, const std::string& current) {
  if (!m.Channel.empty() && !channel.empty() && Lower(m.Channel) != Lower(channel)) return std::optional<Release>();
  auto cmp = CompareVersions(m.Version, current);
  if (!cmp) return ex::New("updater: version ", m.Version, " or ", current, " is not a semantic version");
  // Equal and older versions are both passed over, so a manifest cannot lead to a downgrade.
  if (*cmp <= 0) return std::optional<Release>();
  for (const auto& a : m.Artifacts) {
    if (!MatchesSystem(a.Platform, a.Arch)) continue;
    if (a.URL.empty()) return ex::New("updater: artifact without url");
    Release r;
    r.version = m.Version;
    r.notes = m.Notes;
    r.name = m.Name;
    r.url = ResolveURL(manifest_url, a.URL);
    r.filename = a.Filename;
    if (r.filename.empty()) {
      // The name is taken without query or fragment, so a URL ending in "/app.zip?x=1" gives
      // "app.zip".
      std::string path = r.url.substr(0, r.url.find_first_of("?#"));
      r.filename = path.substr(path.rfind('/') + 1);
    }
    r.filetype = a.Filetype;
    // Only the text after the last dot counts: "app.tar.gz" gives "gz".
    if (r.filetype.empty() && r.filename.find('.') != std::string::npos) {
      r.filetype = Lower(r.filename.substr(r.filename.rfind('.') + 1));
    }
    r.size = a.Size;
    r.digest_algo = a.DigestAlgo.empty() ? "sha256" : Lower(a.DigestAlgo);
    r.signature_algo = a.SignatureAlgo.empty() ? "ed25519" : Lower(a.SignatureAlgo);
    auto digest = common::base64::Decode(a.Digest);
    if (!digest) return ex::New("updater: digest is not base64");
    r.digest.assign(digest->begin(), digest->end());
    // Without a signature the release is still returned, with the field empty; the caller has to
    // decide whether to accept it.
    if (!a.Signature.empty()) {
      auto sig = common::base64::Decode(a.Signature);
      if (!sig) return ex::New("updater: signature is not base64");
      r.signature.assign(sig->begin(), sig->end());
    }
    return std::optional<Release>(std::move(r));
  }
  return std::optional<Release>();
}

// The first line naming the file decides, and bad digests on other lines do not matter. "abcdef01
// *velkor-linux-amd64.zip" asked for without the star gives the four bytes AB CD EF 01.
Result<std::string> DigestFromSums(std::string_view sums, std::string_view file) {
  size_t p = 0;
  while (p < sums.size()) {
    size_t end = sums.find('\n', p);
    if (end == std::string_view::npos) end = sums.size();
    std::string_view line = sums.substr(p, end - p);
    p = end + 1;
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    if (line.empty() || line[0] == '#') continue;
    size_t sp = line.find_first_of(" \t");
    if (sp == std::string_view::npos) continue;
    std::string_view hex = line.substr(0, sp), name = line.substr(line.find_last_of(" \t") + 1);
    // The star is the binary-mode mark of sha256sum, not part of the name.
    if (!name.empty() && name[0] == '*') name.remove_prefix(1);
    if (name.starts_with("./")) name.remove_prefix(2);
    if (name != file) continue;
    if (hex.size() % 2 != 0 || hex.empty()) return ex::New("updater: SHA256SUMS digest of ", file, " is not hexadecimal");
    std::string raw;
    for (size_t i = 0; i < hex.size(); i += 2) {
      auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        c = char(std::tolower(static_cast<unsigned char>(c)));
        return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      };
      int hi = nib(hex[i]), lo = nib(hex[i + 1]);
      if (hi < 0 || lo < 0) return ex::New("updater: SHA256SUMS digest of ", file, " is not hexadecimal");
      // The first digit fills the high four bits: "ab" is 10 and 11, so 10 * 16 + 11 = 171.
      raw.push_back(char(hi << 4 | lo));
    }
    return raw;
  }
  return ex::New("updater: ", file, " is not in SHA256SUMS");
}

// Returns an index into assets, or -1 when none fits. The first fitting ".zip" ends the search;
// any other fitting asset is only remembered. With "app-linux-amd64.tar.gz" before
// "app-linux-x86_64.zip", first becomes 0 but 1 is returned for "amd64".
int PreferUpdateZip(const std::string&, const std::string& platform, const std::string& arch,
                    const std::vector<Asset>& assets) {
  std::string p = Lower(platform), a = Lower(arch);
  int first = -1;
  for (size_t i = 0; i < assets.size(); i++) {
    std::string n = Lower(assets[i].Name);
    auto ends = [&](std::string_view s) { return n.size() >= s.size() && n.compare(n.size() - s.size(), s.size(), s) == 0; };
    if (n.find("setup") != std::string::npos || n.find("installer") != std::string::npos || ends(".sig") ||
        ends(".asc") || n == "sha256sums" || n.starts_with("sha256sums.")) {
      continue;
    }
    // An empty platform or arch switches its filter off.
    if (!p.empty() && n.find(p) == std::string::npos) continue;
    if (!a.empty()) {
      bool has = n.find(a) != std::string::npos ||
                 (a == "amd64" && (n.find("x86_64") != std::string::npos || n.find("x64") != std::string::npos));
      if (!has) continue;
    }
    if (ends(".zip")) return int(i);
    if (first < 0) first = int(i);
  }
  return first;
}

}  // namespace velkor::desktop::updater
