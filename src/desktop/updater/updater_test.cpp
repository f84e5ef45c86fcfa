/*
 * Checks the updater's building blocks one at a time: version order, mirror URLs, manifests,
 * digest lists, asset choice, signatures, staging and installing. The first groups compare
 * returned values and exact error texts. The signature tests sign with key pairs made on the spot
 * by Keys. The disk tests share the Staging fixture, which gives each test a temporary folder and
 * builds zip archives in it, while Put and Tree write files and take a snapshot of a folder to
 * compare before and after.
 */
#include <gtest/gtest.h>
#include <sodium.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "common/base64/base64.h"
#include "desktop/updater/install.h"
#include "desktop/updater/release.h"
#include "desktop/updater/stage.h"
#include "desktop/updater/verify.h"

namespace velkor::desktop::updater {
namespace {

namespace fs = std::filesystem;

TEST(Versions, SemanticOrder) {
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {
      {"1.2.3", "1.2.3", 0},        {"v1.2.4", "1.2.3", 1},          {"1.10.0", "1.9.9", 1},
      {"1.2.3-beta.2", "1.2.3", -1}, {"1.2.3-beta.10", "1.2.3-beta.9", 1}, {"1.2.3-alpha", "1.2.3-beta", -1},
      {"1.2.3-1", "1.2.3-a", -1},   {"1.2.3-a", "1.2.3-a.1", -1},    {"1.2.3+build.7", "1.2.3", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " " << c.b;
  // Text that is no version gives an empty optional, which is not the same as the 0 of equal
  // versions. A dash with nothing after it is refused as well.
  EXPECT_FALSE(CompareVersions("latest", "1.0.0"));
  EXPECT_FALSE(CompareVersions("1.2.3-", "1.0.0"));
}

// Values the template names go into its placeholders; the rest are added as query parameters in
// alphabetical order.
TEST(Mirrors, TemplatesAndQuery) {
  EXPECT_EQ(ExpandMirrorURL("https://u.test/{{channel}}/manifest.json", "beta", "linux", "amd64", "1.2.3"),
            "https://u.test/beta/manifest.json?arch=amd64&platform=linux&version=1.2.3");
  // A template that already has a query is continued with "&", not a second "?".
  EXPECT_EQ(ExpandMirrorURL("https://u.test/m/{{platform}}-{{arch}}.json?x=1", "stable", "linux", "amd64", "1.0.0"),
            "https://u.test/m/linux-amd64.json?x=1&channel=stable&version=1.0.0");
  // With all four values placed, no query is added, and the "+" of the version stays as it is.
  EXPECT_EQ(ExpandMirrorURL("https://u.test/{{channel}}/{{platform}}/{{arch}}/{{version}}", "dev", "linux", "amd64",
                            "1.0.0-dev+x"),
            "https://u.test/dev/linux/amd64/1.0.0-dev+x");
  // An empty channel is left out instead of being sent as "channel=".
  EXPECT_EQ(ExpandMirrorURL("https://u.test/m.json", "", "linux", "amd64", "1.0.0"),
            "https://u.test/m.json?arch=amd64&platform=linux&version=1.0.0");
}

std::string B64(const std::string& s) {
  return common::base64::Encode({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

// ManifestRelease takes no platform argument, so the expectations hold for a linux amd64 build:
// the second artifact must be chosen.
TEST(Manifests, ReleaseForThisSystem) {
  EXPECT_EQ(ReadManifest(R"({"schemaVersion":2,"version":"1.0.0"})").Err().Text(),
            "updater: manifest schema 2 is not supported");
  EXPECT_EQ(ReadManifest(R"({"schemaVersion":1})").Err().Text(), "updater: manifest without version");
  // "Stable", "Linux" and "x86_64" must match stable, linux and amd64, so letter case and the
  // other name of the architecture are covered too.
  std::string body = R"({"schemaVersion":1,"version":"1.3.0","channel":"Stable","notes":"fixes","artifacts":[
      {"url":"https://cdn.test/w.zip","platform":"windows","arch":"amd64","digest":"AAAA","signature":"AAAA"},
      {"url":"files/velkor-1.3.0.zip?sig=1","platform":"Linux","arch":"x86_64","size":5,
       "digest":")" + B64("digest") + R"(","signature":")" + B64("sig") + R"("}],"metadata":{"a":1}})";
  auto m = ReadManifest(body);
  ASSERT_TRUE(m.Ok()) << m.Err().Text();
  const std::string url = "https://u.test/stable/manifest.json?platform=linux";
  auto r = ManifestRelease(m.Value(), url, "stable", "1.2.9");
  ASSERT_TRUE(r.Ok() && r.Value());
  // A relative artifact URL replaces the last step of the manifest's path. The manifest's own
  // query is dropped, the artifact's "?sig=1" is kept, and the file name below comes without it.
  EXPECT_EQ(r.Value()->url, "https://u.test/stable/files/velkor-1.3.0.zip?sig=1");
  EXPECT_EQ(r.Value()->filename, "velkor-1.3.0.zip");
  EXPECT_EQ(r.Value()->filetype, "zip");
  // The manifest names no algorithm, so this is the default.
  EXPECT_EQ(r.Value()->digest_algo, "sha256");
  // Digest and signature are held as raw bytes, already decoded from Base64.
  EXPECT_EQ(r.Value()->digest, "digest");
  EXPECT_EQ(r.Value()->signature, "sig");
  EXPECT_EQ(r.Value()->notes, "fixes");
  // Another channel, or nothing newer: no release.
  EXPECT_FALSE(ManifestRelease(m.Value(), url, "beta", "1.2.9").Value());
  // The same version is not newer, so there is no release.
  EXPECT_FALSE(ManifestRelease(m.Value(), url, "stable", "1.3.0").Value());
  // An empty channel accepts a manifest of any channel, and 1.3.0 is newer than its own release
  // candidate.
  EXPECT_TRUE(ManifestRelease(m.Value(), url, "", "1.3.0-rc.1").Value());
  // A leading slash starts again from the host and drops the folder "a".
  EXPECT_EQ(ResolveURL("https://h.test/a/b.json", "/c.zip"), "https://h.test/c.zip");
}

TEST(ReleaseRepository, SumsAndAssetChoice) {
  // Covers what the reader must put up with: a comment, an empty line, the "*" of binary mode, a
  // "./" before the name, and mixed-case digits.
  std::string sums =
      "# release 1.3.0\n\n"
      "0011aAbB  *velkor-linux-amd64.zip\n"
      "ffee ./velkor-linux-amd64.tar.gz\n"
      "xyz0  velkor-bad.zip\n";
  // The length is given because the digest starts with a zero byte, which would otherwise end the
  // string at once.
  EXPECT_EQ(DigestFromSums(sums, "velkor-linux-amd64.zip").Value(), std::string("\x00\x11\xaa\xbb", 4));
  EXPECT_EQ(DigestFromSums(sums, "velkor-linux-amd64.tar.gz").Value(), "\xff\xee");
  // The bad line is an error only when its own file is asked for; the two lookups above succeed in
  // the same list.
  EXPECT_EQ(DigestFromSums(sums, "velkor-bad.zip").Err().Text(),
            "updater: SHA256SUMS digest of velkor-bad.zip is not hexadecimal");
  EXPECT_FALSE(DigestFromSums(sums, "other.zip").Ok());

  struct Case {
    std::vector<std::string> names;
    std::string platform, arch;
    // Index into names, or -1 when no asset fits.
    int want;
  } cases[] = {
      {{"velkor-linux-amd64.exe", "velkor-linux-amd64.zip"}, "linux", "amd64", 1},
      {{"velkor-setup-linux-amd64.zip", "velkor-linux-amd64.zip.sig", "SHA256SUMS", "sha256sums.asc",
        "velkor-linux-x86_64.tar.gz"},
       "linux", "amd64", 4},
      {{"Velkor-Installer-linux-amd64.zip", "velkor-linux-amd64.zip.asc"}, "linux", "amd64", -1},
      {{"velkor-windows-amd64.zip", "velkor-linux-arm64.zip", "velkor-linux-x64.zip"}, "linux", "amd64", 2},
      {{"notes.txt", "velkor.zip"}, "", "", 1},
      {{}, "linux", "amd64", -1},
  };
  // The rows in turn: a zip is taken and an exe is not; setup archives, signatures and digest
  // lists are passed over, and x86_64 counts as amd64 (index 4); an installer and a signature
  // alone give nothing; another system or architecture is skipped, and x64 counts as amd64 (index
  // 2); with no platform or architecture to match, a plain "velkor.zip" will do.
  for (const auto& c : cases) {
    std::vector<Asset> assets;
    for (const auto& n : c.names) assets.push_back({n, "application/octet-stream", "https://x/" + n, 1});
    EXPECT_EQ(PreferUpdateZip("v1.3.0", c.platform, c.arch, assets), c.want) << c.names.size();
  }
}

// A fresh Ed25519 key pair, with the public half as PEM and a way to sign with the secret half.
struct Keys {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  Keys() {
    // sodium_init returns 0 the first time and 1 when it has run before; only a negative result is
    // a failure, and two Keys are made in one test.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
  }
  std::string PEM() const {
    // SubjectPublicKeyInfo of an Ed25519 key: a fixed 12-byte prefix.
    std::string der("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);
    der.append(reinterpret_cast<const char*>(pk), sizeof pk);
    // Uses CRLF line ends, so the PEM reader is tested on them as well.
    return "-----BEGIN PUBLIC KEY-----\r\n" + B64(der) + "\r\n-----END PUBLIC KEY-----\r\n";
  }
  // Returns the raw signature, the form Release::signature holds. With ph set it uses the
  // prehashed variant, whose signature does not verify as a plain one, nor the other way round.
  std::string Sign(const std::string& msg, bool ph) const {
    std::string sig(crypto_sign_BYTES, '\0');
    auto* out = reinterpret_cast<unsigned char*>(sig.data());
    const auto* m = reinterpret_cast<const unsigned char*>(msg.data());
    if (ph) {
      crypto_sign_ed25519ph_state st;
      crypto_sign_ed25519ph_init(&st);
      crypto_sign_ed25519ph_update(&st, m, msg.size());
      crypto_sign_ed25519ph_final_create(&st, out, nullptr, sk);
    } else {
      crypto_sign_detached(out, nullptr, m, msg.size(), sk);
    }
    return sig;
  }
};

// The statement is the exact text that gets signed, so every byte matters: the "v" is dropped, the
// channel is put in lower case, the digest is written as hex, and the last line ends in a newline
// too.
TEST(Verify, StatementText) {
  EXPECT_EQ(ReleaseStatement("v1.3.0-beta.2", "Beta", "linux", "amd64", "sha256", std::string("\x00\xab\x10", 3)).Value(),
            "velkor-release-v1\nversion=1.3.0-beta.2\nchannel=beta\nplatform=linux\narch=amd64\nsha256=00ab10\n");
  // An empty channel is allowed and keeps its line.
  EXPECT_EQ(ReleaseStatement("1.3.0", "", "linux", "arm64", "sha512", "\xff").Value(),
            "velkor-release-v1\nversion=1.3.0\nchannel=\nplatform=linux\narch=arm64\nsha512=ff\n");
  // A field cannot smuggle in a line of its own.
  struct Case {
    std::string version, channel, platform, arch, algo, digest;
  } bad[] = {
      {"1.3.0\nchannel=stable", "beta", "linux", "amd64", "sha256", "d"},
      {"1.3.0", "beta\n", "linux", "amd64", "sha256", "d"},
      {"1.3.0", "beta", "linux=x", "amd64", "sha256", "d"},
      {"", "beta", "linux", "amd64", "sha256", "d"},
      {"1.3.0", "beta", "linux", "", "sha256", "d"},
      {"1.3.0", "beta", "linux", "amd64", "sha256", ""},
  };
  // Refused are a line break in the version or channel, an "=" in the platform, and an empty
  // version, architecture or digest.
  for (const auto& c : bad) {
    EXPECT_FALSE(ReleaseStatement(c.version, c.channel, c.platform, c.arch, c.algo, c.digest).Ok()) << c.version;
  }
}

// VerifyRelease returns an Error that is false on success, so EXPECT_FALSE here means the release
// was accepted.
TEST(Verify, DigestAndSignatures) {
  Keys key, other;
  // 12 prefix bytes and 32 key bytes make 44, or 60 Base64 characters; with the two marker lines
  // of 26 and 24 and three CRLFs that is 116.
  EXPECT_EQ(key.PEM().size(), 116u);
  std::string file = "the release archive";
  for (const char* algo : {"sha256", "sha512"}) {
    for (bool ph : {false, true}) {
      Release r;
      r.version = "1.3.0";
      r.digest_algo = algo;
      r.digest = Digest(algo, file).Value();
      r.signature_algo = ph ? "ed25519ph" : "ed25519";
      // Signed for the system the test runs on, as VerifyRelease is given no platform and has to
      // use its own.
      std::string statement = ReleaseStatement("1.3.0", "stable", PlatformWord(), ArchWord(), algo, r.digest).Value();
      r.signature = key.Sign(statement, ph);
      EXPECT_FALSE(VerifyRelease(r, file, key.PEM(), "stable")) << algo << ph;
      // The channel's letter case does not matter, since the statement holds it in lower case.
      EXPECT_FALSE(VerifyRelease(r, file, key.PEM(), "Stable")) << algo << ph;
      // The other form, another key, another file, another version or channel.
      Release swapped = r;
      swapped.signature_algo = ph ? "ed25519" : "ed25519ph";
      EXPECT_EQ(VerifyRelease(swapped, file, key.PEM(), "stable").Text(), "updater: signature verification failed");
      EXPECT_EQ(VerifyRelease(r, file, other.PEM(), "stable").Text(), "updater: signature verification failed");
      // A changed file is reported as a digest mismatch although its signature would still fit the
      // unchanged digest.
      EXPECT_EQ(VerifyRelease(r, file + "!", key.PEM(), "stable").Text(), "updater: digest mismatch");
      EXPECT_EQ(VerifyRelease(r, file, key.PEM(), "beta").Text(), "updater: signature verification failed");
      Release later = r;
      // File, digest and signature stay the same; the changed version alone alters the statement,
      // so an old archive cannot pass as a newer release.
      later.version = "1.4.0";
      EXPECT_EQ(VerifyRelease(later, file, key.PEM(), "stable").Text(), "updater: signature verification failed");
      // The bare digest is no longer what is signed.
      Release bare = r;
      bare.signature = key.Sign(r.digest, ph);
      EXPECT_EQ(VerifyRelease(bare, file, key.PEM(), "stable").Text(), "updater: signature verification failed");
    }
  }
  // No signature at all has an error of its own once a key is configured.
  Release unsigned_release;
  unsigned_release.version = "1.3.0";
  unsigned_release.digest_algo = "sha256";
  unsigned_release.digest = Digest("sha256", file).Value();
  EXPECT_EQ(VerifyRelease(unsigned_release, file, key.PEM(), "stable").Text(),
            "updater: a public key is configured, so the release must carry a signature");
  EXPECT_FALSE(Digest("md5", file).Ok());
}

// Gives each test its own temporary folder, removed with all its contents afterwards.
class Staging : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array, not a pointer to a literal, because mkdtemp writes the chosen name over the X's.
    char tmpl[] = "/tmp/updater-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A zip of (name, content) entries; a content of "->target" makes a link.
  std::string Zip(const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string path = dir_ + "/" + name;
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    EXPECT_NE(z, nullptr);
    for (const auto& [n, c] : entries) {
      // libzip reads the buffer only in zip_close, and the 0 passed below means it does not free
      // it. The copy therefore has to outlive this loop, and kept_ owns it until the fixture is
      // gone.
      auto* copy = new std::string(c.rfind("->", 0) == 0 ? c.substr(2) : c);
      zip_source_t* src = zip_source_buffer(z, copy->data(), copy->size(), 0);
      zip_int64_t i = zip_file_add(z, n.c_str(), src, ZIP_FL_ENC_UTF_8);
      EXPECT_GE(i, 0) << n;
      // Unix modes: 0120777 is a link, 0100755 an executable file for names containing "bin",
      // 0100644 a plain file.
      uint32_t mode = c.rfind("->", 0) == 0 ? (0120777u) : (n.find("bin") != std::string::npos ? 0100755u : 0100644u);
      // The Unix mode sits in the upper 16 bits of a zip entry's external attributes.
      zip_file_set_external_attributes(z, zip_uint64_t(i), 0, ZIP_OPSYS_UNIX, mode << 16);
      kept_.emplace_back(copy);
    }
    // The archive is written only here, so an error in any source shows up at this point.
    EXPECT_EQ(zip_close(z), 0);
    return path;
  }
  std::string dir_;
  std::vector<std::unique_ptr<std::string>> kept_;
};

TEST_F(Staging, UnpacksAndRefusesEscapingEntries) {
  std::string good = Zip("good.zip", {{"velkor/bin/velkor", "ELF"}, {"velkor/README", "hi"}, {"empty/", ""}});
  // The message after << is evaluated only when the assertion fails, so staging normally runs
  // once.
  ASSERT_FALSE(StageZip(good, dir_ + "/staged")) << StageZip(good, dir_ + "/staged").Text();
  std::ifstream in(dir_ + "/staged/velkor/bin/velkor");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "ELF");
  // The executable bit of the zip entry has to survive unpacking, or the new program could not be
  // started.
  EXPECT_NE(fs::status(dir_ + "/staged/velkor/bin/velkor").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_TRUE(fs::is_directory(dir_ + "/staged/empty"));

  // The first archive has a good entry before the bad one: "ok" must not be left behind either.
  // The others cover a climb hidden behind a folder, an absolute path, a backslash, a drive letter
  // and a link.
  for (const auto& bad : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {{"ok", "1"}, {"../escaped", "x"}},
           {{"a/../../escaped", "x"}},
           {{"/tmp/escaped", "x"}},
           {{"..\\escaped", "x"}},
           {{"C:/escaped", "x"}},
           {{"link", "->/etc/passwd"}},
       }) {
    std::string z = Zip("bad.zip", bad);
    Error err = StageZip(z, dir_ + "/refused");
    ASSERT_TRUE(err) << bad.back().first;
    // The target folder itself must not exist after a refusal.
    EXPECT_FALSE(fs::exists(dir_ + "/refused")) << bad.back().first;
    EXPECT_FALSE(fs::exists(dir_ + "/escaped"));
  }
  // Two dots inside a name are harmless; only a whole ".." step leads out. An empty name is
  // refused.
  EXPECT_TRUE(SafeEntryName("a/b..c/d"));
  EXPECT_FALSE(SafeEntryName(""));
}

// Every file and folder under root: name -> content ("/" for a folder).
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = e.path().lexically_relative(root).generic_string();
    // Asked first, because is_directory follows links and would show a link to a folder as a
    // folder.
    if (e.is_symlink()) {
      out[rel] = "->";
    } else if (e.is_directory()) {
      out[rel] = "/";
    } else {
      std::ifstream in(e.path());
      out[rel] = std::string((std::istreambuf_iterator<char>(in)), {});
    }
  }
  return out;
}

void Put(const std::string& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(fs::path(path).parent_path());
  // The temporary stream is closed at the end of this statement, so the text is on file before the
  // mode is set.
  std::ofstream(path) << text;
  fs::permissions(path, mode);
}

// Installs over an existing folder twice, first with an obstacle that forces a full undo, then
// without it.
TEST_F(Staging, InstallReplacesFilesOrLeavesTheOldInstallWhole) {
  std::string staged = dir_ + "/staged", install = dir_ + "/install";
  Put(staged + "/velkor-desktop", "new-exe", fs::perms(0755));
  Put(staged + "/lib/a.so", "new-a");
  Put(staged + "/lib/b.so", "new-b");
  Put(staged + "/share/icons/x.png", "new-x");
  Put(staged + "/zz", "new-zz");
  Put(install + "/velkor-desktop", "old-exe", fs::perms(0755));
  Put(install + "/lib/a.so", "old-a");
  Put(install + "/keep.txt", "mine");
  // A folder where the release has a file: found only after the other files
  // are in place, so everything done so far is undone.
  Put(install + "/zz/inside", "old-zz");
  auto before = Tree(install);
  Error err = InstallStaged(staged, install);
  EXPECT_EQ(err.Text(), "updater: install: zz: not a file in the install folder");
  // The snapshot covers names and contents, so files replaced, added or left over by the failed
  // run would all show.
  EXPECT_EQ(Tree(install), before);

  fs::remove_all(install + "/zz");
  ASSERT_FALSE(InstallStaged(staged, install)) << InstallStaged(staged, install).Text();
  // Files of the release replace or join the old ones and missing folders are made; "keep.txt",
  // which the release does not have, stays.
  std::map<std::string, std::string> want = {
      {"velkor-desktop", "new-exe"}, {"lib", "/"}, {"lib/a.so", "new-a"}, {"lib/b.so", "new-b"}, {"share", "/"},
      {"share/icons", "/"}, {"share/icons/x.png", "new-x"}, {"zz", "new-zz"}, {"keep.txt", "mine"}};
  EXPECT_EQ(Tree(install), want);
  EXPECT_NE(fs::status(install + "/velkor-desktop").permissions() & fs::perms::owner_exec, fs::perms::none);

  // A link in the staged release refuses it before anything is written.
  fs::create_symlink("/etc/passwd", staged + "/lib/link.so");
  before = Tree(install);
  // The error names the entry by its path inside the staged folder.
  EXPECT_EQ(InstallStaged(staged, install).Text(), "updater: install: refused entry lib/link.so");
  EXPECT_EQ(Tree(install), before);
  EXPECT_TRUE(InstallStaged(staged, dir_ + "/missing"));
}

}  // namespace
}  // namespace velkor::desktop::updater
