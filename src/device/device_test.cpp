/*
 * Checks the device hash from the bottom up: parsing SMBIOS tables built in memory, filtering
 * serials and hypervisor names, choosing among identifiers, keeping a made identifier on disk, and
 * computing the result once under concurrency. Most tests hand their inputs to the internal steps
 * directly, so they do not depend on the machine. The last one goes through the public calls,
 * whose result is cached for the whole process, so it has to redirect the registry store and
 * temporary folder before its first call.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "device/device.h"
#include "device/device_internal.h"
#include "device/smbios_testing.h"
#include "tun/internal/winipcfg/registry.h"

namespace velkor::device {
namespace {

namespace fs = std::filesystem;
using testing::Struct;
using testing::Table;
using testing::Type1;
using testing::Type2;

std::array<uint8_t, 16> Filled(uint8_t b) {
  std::array<uint8_t, 16> u;
  u.fill(b);
  return u;
}
// Bytes 00, 11, 22 up to FF. All differ, so a swapped or shifted byte shows in the parsed UUID.
std::array<uint8_t, 16> Counting() {
  std::array<uint8_t, 16> u;
  for (int i = 0; i < 16; i++) u[i] = uint8_t(i * 0x11);
  return u;
}

// mkdtemp replaces the X's in place, so the template must be a writable array; the result is
// copied into the string before that array goes away.
std::string TempDir() {
  char tmpl[] = "/tmp/velkor-device-XXXXXX";
  return mkdtemp(tmpl);
}

// Lower-case hex digits in groups of the given sizes, joined by "-".
bool HexGroups(const std::string& s, std::vector<size_t> groups) {
  size_t i = 0;
  for (size_t g = 0; g < groups.size(); g++) {
    // A dash is consumed only before the second and later groups, so {64} asks for one unbroken
    // run.
    if (g > 0 && (i >= s.size() || s[i++] != '-')) return false;
    for (size_t k = 0; k < groups[g]; k++, i++) {
      if (i >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i])) || std::isupper(s[i])) return false;
    }
  }
  // Anything left after the last group fails the match.
  return i == s.size();
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each row isolates one parsing rule. The UUID fills offsets 8 to 23 of a type 1 structure, so a
// length of 23 is one byte short and yields none. A baseboard's serial number sits at offset 7,
// which a structure of length 7 just misses.
TEST(SMBIOS, ParseTables) {
  const std::string uuid = "00112233445566778899aabbccddeeff";
  struct Case {
    const char* name;
    std::vector<uint8_t> table;
    HardwareInfo want;
  } cases[] = {
      {"full", Table({Type1("QEMU", "Standard PC  ", Counting()), Type2(" ABC123  ")}),
       {uuid, "QEMU", "Standard PC", "ABC123"}},
      {"type 1 of length 23", Table({Type1("Dell Inc.", "XPS", Counting(), 23)}), {"", "Dell Inc.", "XPS", ""}},
      {"all-FF and all-zero UUIDs", Table({Type1("A", "B", Filled(0xFF)), Type1("C", "D", Filled(0))}),
       {"", "C", "D", ""}},
      {"absent serial in mixed case", Table({Type2("To Be Filled By O.E.M.")}), {}},
      {"one repeated character", Table({Type2("XXXXXXXX"), Type2("0000"), Type2("A")}), {}},
      {"first usable baseboard wins", Table({Type2("None"), Type2("S2"), Type2("S3")}), {"", "", "", "S2"}},
      {"later type 1 keeps the UUID of a longer one",
       Table({Type1("A", "B", Counting()), Type1("E", "F", Filled(1), 23)}), {uuid, "E", "F", ""}},
      {"end of table stops the walk", Table({Struct(127, {}, {}), Type1("A", "B", Counting())}), {}},
      {"length below 4 stops the walk", Table({Struct(1, {}, {}, 3), Type2("S1")}), {}},
      {"string numbers 0 and past the set", Table({Struct(1, {0, 9}, {"x"})}), {}},
      {"baseboard of length 7 has no serial", Table({Struct(2, {1, 1, 1}, {"S"})}), {}},
  };
  // Fields a row leaves out are empty strings, so they also assert that nothing was picked up.
  for (const auto& c : cases) {
    HardwareInfo got = ParseSMBIOS(c.table);
    EXPECT_EQ(got.systemUUID, c.want.systemUUID) << c.name;
    EXPECT_EQ(got.manufacturer, c.want.manufacturer) << c.name;
    EXPECT_EQ(got.product, c.want.product) << c.name;
    EXPECT_EQ(got.boardSerial, c.want.boardSerial) << c.name;
  }
  // A structure running past the table ends the walk; one whose strings are
  // never closed is read and then ends it.
  auto table = Table({Type2("S1")});
  auto open = table;
  open.resize(open.size() - 2);
  EXPECT_EQ(ParseSMBIOS(open).boardSerial, "S1");
  auto past = Table({Type2("")});
  // Six bytes keep the 4-byte header but only part of the body its length announces.
  past.resize(6);
  EXPECT_EQ(ParseSMBIOS(past).boardSerial, "");
}

// Placeholders that vendors leave in the serial field must count as absent, or many machines would
// share one identifier.
TEST(SMBIOS, SerialsAndVirtualMachines) {
  for (const char* absent : {"", " ", "0", "NONE", "n/a", "NA", "Default String", "not applicable", "Not Specified",
                             "System Serial Number", "Baseboard Serial Number", "SERIAL NUMBER", "123456789",
                             "0123456789", "1234567890", "00000000", "-----"}) {
    EXPECT_EQ(ValidSerial(absent), "") << absent;
  }
  // Blanks are trimmed, but the letter case of a real serial is kept.
  EXPECT_EQ(ValidSerial("  Abc123 "), "Abc123");
  // One digit shorter than the refused "123456789", so placeholders must be matched whole and not
  // by prefix.
  EXPECT_EQ(ValidSerial("12345678"), "12345678");
  // Two different characters are enough to escape the rule against one repeated character.
  EXPECT_EQ(ValidSerial("AAB"), "AAB");

  // Either field can identify a hypervisor. Microsoft is the exception that needs its product name
  // too, since it also makes physical machines such as the Surface.
  struct Case {
    const char* manufacturer;
    const char* product;
    bool want;
  } cases[] = {
      {"VMware, Inc.", "x", true},       {"x", "VirtualBox", true},     {"innotek GmbH", "x", true},
      {"QEMU", "anything", true},        {"x", "KVM", true},            {"Xen", "HVM domU", true},
      {"Parallels Software", "x", true}, {"Bochs", "x", true},          {"x", "BHYVE", true},
      {"Amazon EC2", "m5.large", true},  {"Google", "Google Compute Engine", true},
      {"OpenStack Foundation", "x", true}, {"Nutanix", "AHV", true},    {"x", "Cloud Hypervisor", true},
      {"Microsoft Corporation", "Virtual Machine", true}, {"Microsoft Corporation", "Surface Pro", false},
      {"Dell Inc.", "XPS 13", false},    {"", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsVirtualSMBIOS(c.manufacturer, c.product), c.want) << c.manufacturer;
}

// Our walk against dmidecode reading the same table from a --dump-bin file.
TEST(SMBIOS, DumpAgreesWithDmidecode) {
  if (access("/usr/sbin/dmidecode", X_OK) != 0) GTEST_SKIP() << "dmidecode missing";
  std::string dir = TempDir();
  struct Case {
    const char* manufacturer;
    const char* product;
    const char* serial;
  } cases[] = {{"QEMU", "Standard PC (Q35 + ICH9, 2009)", "BSN-1"}, {"LENOVO", "20XW", "L1HF1234567"}};
  for (const auto& c : cases) {
    auto table = Table({Type1(c.manufacturer, c.product, Counting()), Type2(c.serial)});
    auto dump = testing::Dump(table, 3, 4);
    std::string path = dir + "/dump.bin";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(dump.data()), dump.size());
    std::string cmd = "/usr/sbin/dmidecode --from-dump " + path + " -t 1 -t 2 > " + dir + "/out 2>&1";
    // Error output goes to the same file, so a failed run prints dmidecode's own message.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << ReadAll(dir + "/out");
    std::string out = ReadAll(dir + "/out");
    HardwareInfo hw = ReadHardware(FirmwareTableFromDump(dump));
    // These searches look for the parsed text in dmidecode's output, so both readers must agree on
    // each string.
    EXPECT_NE(out.find("Manufacturer: " + hw.manufacturer + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Product Name: " + hw.product + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Serial Number: " + hw.boardSerial + "\n"), std::string::npos) << out;
    // dmidecode shows the first three UUID fields byte-swapped; we keep the stored order.
    size_t at = out.find("UUID: ");
    // The label "UUID: " has 6 characters, and the 36 after it are 32 digits and 4 dashes.
    ASSERT_NE(at, std::string::npos) << out;
    std::string shown;
    for (char ch : out.substr(at + 6, 36)) {
      if (ch != '-') shown += char(std::tolower(ch));
    }
    // Undoes the swap in the first fields of 4, 2 and 2 bytes. Stored 00112233 4455 6677 is shown
    // as 33221100-5544-7766; taking digit pairs at 6, 4, 2, 0, then 10, 8, then 14, 12 restores
    // it. From digit 16 on both orders agree.
    std::string stored = shown.substr(6, 2) + shown.substr(4, 2) + shown.substr(2, 2) + shown.substr(0, 2) +
                         shown.substr(10, 2) + shown.substr(8, 2) + shown.substr(14, 2) + shown.substr(12, 2) +
                         shown.substr(16);
    EXPECT_EQ(hw.systemUUID, stored);
    // Compares with the text put into the table, which the searches above cannot do because they
    // start from the parsed value.
    EXPECT_EQ(hw.manufacturer, c.manufacturer);
  }
  fs::remove_all(dir);
}

TEST(SMBIOS, FirmwareTableSizesAreChecked) {
  auto table = Table({Type2("S1")});
  // Makes a fake firmware call. claimed_len is the table length written in the header, and shift
  // is added to the size returned by the filling call, so each can lie independently of the other.
  auto raw = [&](uint32_t claimed_len, int64_t shift) -> FirmwareTableFunc {
    // Captured by value because the returned function outlives this call's parameters.
    return [=](uint32_t, uint32_t, uint8_t* buf, uint32_t size) -> uint32_t {
      uint32_t need = uint32_t(8 + table.size());
      // A call without a buffer only asks for the size and is always answered truthfully.
      if (!buf) return need;
      buf[0] = buf[1] = buf[2] = buf[3] = 0;
      // Little-endian: 1000000 is 0x0F4240 and is stored as 40 42 0F 00.
      for (int i = 0; i < 4; i++) buf[4 + i] = uint8_t(claimed_len >> (8 * i));
      std::copy(table.begin(), table.end(), buf + 8);
      // Added as a signed 64-bit number so a negative shift works: minus the table size minus 1
      // leaves 7, one byte less than the header.
      return uint32_t(int64_t(need) + shift);
    };
  };
  EXPECT_EQ(ReadHardware(raw(uint32_t(table.size()), 0)).boardSerial, "S1");
  EXPECT_EQ(ReadHardware(raw(1000000, 0)).boardSerial, "S1");  // the length is clipped to what came back
  EXPECT_EQ(ReadHardware(raw(uint32_t(table.size()), 1)).boardSerial, "");  // more than the buffer
  EXPECT_EQ(ReadHardware(raw(uint32_t(table.size()), -int64_t(table.size()) - 1)).boardSerial, "");  // below 8
  EXPECT_EQ(ReadHardware([](uint32_t, uint32_t, uint8_t*, uint32_t) { return 0u; }).boardSerial, "");
}

// Walks down the order of preference: hardware identifiers, then the machine GUID, then the
// persistent identifier.
TEST(DeviceHash, IdentifiersAndFallbacks) {
  auto no_guid = [] { return std::string(); };
  auto guid = [] { return std::string("{3d1219c7-c4c5-404a-aa1f-6d2a48adfda4}"); };
  auto pid = [] { return std::string("0f0e0d0c-0b0a-0908-0706-050403020100"); };
  HardwareInfo both{"00112233445566778899aabbccddeeff", "", "", "ABC123"};
  // The hashed text is "board:ABC123|uuid:00112233445566778899aabbccddeeff", and the GUID is
  // ignored. The literal pins prefixes, sorting and separator, since changing one of them would
  // give existing machines a new identity.
  EXPECT_EQ(ComputeDeviceHash(both, guid, pid), "308328e7b8adfa2323edd9a3190567a0f2d54c05ddd12aa05dfbf2ffb5660a73");
  // An all-FF UUID and a placeholder serial leave no hardware identifier, so the hash falls back
  // to "wmguid:" and the GUID, braces included.
  auto unusable = ParseSMBIOS(Table({Type1("A", "B", Filled(0xFF)), Type2("to be FILLED by o.e.m.")}));
  EXPECT_EQ(ComputeDeviceHash(unusable, guid, pid),
            "80d2e00a2c01fde41a86b6736a73b072acbb1976ca5da9f2c487aef14ee6d92d");
  EXPECT_EQ(ComputeDeviceHash(unusable, no_guid, pid), SHA256Hash({"pid:" + pid()}));
  // Upper-case digits and the final line break must not change the result.
  EXPECT_EQ(MachineGUIDFromMachineID("3D1219C7C4C5404AAA1F6D2A48ADFDA4\n"), guid());
  EXPECT_EQ(MachineGUIDFromMachineID("not an id"), "");
}

TEST(DeviceHash, PersistentIdentifier) {
  std::string dir = TempDir();
  fs::create_directories(dir + "/b");
  fs::create_directories(dir + "/c");
  // The first folder does not exist, so reading and writing both fail there and the second
  // candidate has to take over.
  std::vector<std::string> cands{dir + "/missing/device-id.txt", dir + "/b/device-id.txt", dir + "/c/device-id.txt"};
  std::string made = GetOrCreatePersistentID(cands);
  EXPECT_TRUE(HexGroups(made, {8, 4, 4, 4, 12})) << made;
  EXPECT_EQ(ReadAll(cands[1]), made);  // the first place that can be written
  EXPECT_FALSE(fs::exists(cands[2]));
  struct stat st;
  ASSERT_EQ(stat(cands[1].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The second call must read the kept identifier back instead of making another.
  EXPECT_EQ(GetOrCreatePersistentID(cands), made);

  std::ofstream(cands[1]) << "  0123456789 \n";  // 10 bytes: replaced
  ASSERT_EQ(chmod(cands[1].c_str(), 0644), 0);  // as an older version left it
  std::string fresh = GetOrCreatePersistentID(cands);
  EXPECT_NE(fresh, made);
  EXPECT_EQ(ReadAll(cands[1]), fresh);
  ASSERT_EQ(stat(cands[1].c_str(), &st), 0);
  // The mode given to open applies only to a file it creates, so this shows that an existing file
  // is tightened as well.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ofstream(cands[1]) << " any-11bytes\n";  // 11 bytes: used as it is
  EXPECT_EQ(GetOrCreatePersistentID(cands), "any-11bytes");

  // A link planted in the place of the file is neither read nor written through.
  fs::remove(cands[1]);
  std::ofstream(dir + "/victim") << "someone else's file";
  fs::create_symlink(dir + "/victim", cands[1]);
  // The link is refused on reading and again on writing, so the new identifier lands in the third
  // candidate.
  std::string linked = GetOrCreatePersistentID(cands);
  EXPECT_EQ(ReadAll(dir + "/victim"), "someone else's file");
  EXPECT_EQ(ReadAll(cands[2]), linked);
  EXPECT_NE(GeneratePseudoUUID(), GeneratePseudoUUID());
  fs::remove_all(dir);
}

// Eight threads ask an empty cache at the same moment; one computes and the others must wait for
// its value.
TEST(DeviceHash, ConcurrentFirstCallsComputeOnce) {
  CachedDeviceHash cache;
  std::atomic<int> runs{0};
  std::atomic<bool> go{false};
  // Sized up front so that the references the threads hold stay valid and each thread writes its
  // own element.
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (auto& g : got) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      g = cache.Get([&] {
        runs++;
        return std::to_string(runs.load());
      });
    });
  }
  // Released only after all the threads exist, so that their first calls overlap as far as
  // possible.
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  // The value carries the run count, so "1" everywhere means that each caller got the first
  // result.
  for (const auto& g : got) EXPECT_EQ(g, "1");
}

// This machine's own hash, with the registry store and temporary folder in
// places of the test's own.
TEST(DeviceHash, ThisMachine) {
  std::string dir = TempDir();
  // Both redirections must precede DeviceHash, which reads these places once and then keeps its
  // answer for the process.
  tun::internal::winipcfg::registry::SetRoot(dir + "/HKLM");
  setenv("TMPDIR", dir.c_str(), 1);
  std::string first = DeviceHash();
  // The hash is already cached, so the background task must leave it unchanged.
  WarmDeviceHash();
  EXPECT_TRUE(HexGroups(first, {64})) << first;
  EXPECT_EQ(DeviceHash(), first);
  // The exact value can be predicted only where the firmware gives no identifier and a machine
  // GUID exists.
  if (ReadHardware(GetSystemFirmwareTable).systemUUID.empty() &&
      ReadHardware(GetSystemFirmwareTable).boardSerial.empty() && !GetWindowsMachineGUID().empty()) {
    EXPECT_EQ(first, SHA256Hash({"wmguid:" + GetWindowsMachineGUID()}));
    auto key = tun::internal::winipcfg::registry::Key::Open("SOFTWARE\\Microsoft\\Cryptography",
                                                             tun::internal::winipcfg::registry::kQueryValue);
    ASSERT_TRUE(key.Ok());
    // Shows that the GUID is held in the redirected store and not just derived on each call.
    EXPECT_EQ(key->GetStringValue("MachineGuid").Value(), GetWindowsMachineGUID());
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velkor::device
