/*
 * Describes the machine in four short texts read from files under a root directory, and turns them
 * into request headers. LoadSystemInfo takes the reads one after another, each on a detached
 * thread that shares a slot with a timer, so a stuck read costs one timeout and leaves a fallback
 * text. DeviceInfo keeps the result and the device hash behind separate once flags. The first
 * HTTPHeaders call may therefore wait for all four reads, up to 12 seconds on the clock, while
 * later calls reuse what was stored.
 */
#include "coordinator/sysinfo.h"

#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace velkor::coordinator {
namespace {

namespace fs = std::filesystem;

// Reads to the end of the stream instead of asking for a size, since procfs files report a size of
// 0. A file that opens but is empty gives an empty string, not nullopt.
std::optional<std::string> ReadFile(const fs::path& p) {
  std::ifstream in(p);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Trim(std::string s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  // Blank text has to leave here: substr with a start of npos would throw.
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// A missing file and a blank one both give "", so callers test only for emptiness.
std::string Field(const fs::path& p) { return Trim(ReadFile(p).value_or("")); }

// The leading number of text in base (a "0x" prefix allowed in base 16),
// times scale; 0 for text that is no number or a product past int64.
int64_t Number(std::string_view text, int base, int64_t scale = 1) {
  if (base == 16 && (text.starts_with("0x") || text.starts_with("0X"))) text.remove_prefix(2);
  int64_t n = 0;
  // Parsing stops at the first character that is no digit, so "16318412 kB" gives 16318412.
  // Leading blanks are not skipped, which is why callers trim first.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, base);
  if (ec != std::errc() || end == text.data() || n < 0) return 0;
  // Dividing the limit tests for overflow before the multiplication, where signed overflow would
  // be undefined. scale must be above 0.
  if (n > std::numeric_limits<int64_t>::max() / scale) return 0;
  return n * scale;
}

// "0x10de" to "10de".
std::string HexID(const fs::path& p) {
  std::string v = Field(p);
  if (v.rfind("0x", 0) == 0) v = v.substr(2);
  // The name list writes its IDs in lower case and PCINames compares them exactly.
  for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v;
}

// The vendor and device names of the PCI name list (hwdata's pci.ids).
std::pair<std::string, std::string> PCINames(const std::string& root, const std::string& vendor,
                                              const std::string& device) {
  // The second path is tried when the first file is absent or does not know the vendor. A known
  // vendor with an unknown device ends the search, with an empty device name.
  for (const char* rel : {"usr/share/hwdata/pci.ids", "usr/share/misc/pci.ids"}) {
    std::ifstream in(fs::path(root) / rel);
    if (!in) continue;
    std::string line, vendor_name, device_name;
    bool in_vendor = false;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      if (line[0] != '\t') {
        if (in_vendor) break;  // past our vendor's devices
        // A vendor line is unindented, as in "10de  Name": ID in columns 0 to 3, two blanks, name
        // from column 6. The length test keeps line[4] and substr(6) in range, and an empty vendor
        // matches nothing.
        if (line.size() > 6 && line.compare(0, 4, vendor) == 0 && line[4] == ' ') {
          vendor_name = Trim(line.substr(6));
          in_vendor = true;
        }
        continue;
      }
      // Device lines have one tab, the ID in columns 1 to 4 and the name from column 7. A second
      // tab marks a subsystem line, which must not be taken for a device.
      if (in_vendor && line.size() > 7 && line[1] != '\t' && line.compare(1, 4, device) == 0 && line[5] == ' ') {
        device_name = Trim(line.substr(7));
        break;
      }
    }
    if (!vendor_name.empty()) return {vendor_name, device_name};
  }
  return {};
}

}  // namespace

std::optional<std::string> ReadCPU(const std::string& root) {
  auto text = ReadFile(fs::path(root) / "proc/cpuinfo");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string line, model, vendor;
  bool seen = false;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) {
      // Blank lines before the first key are passed over; only one after a key ends the block.
      if (seen && Trim(line).empty()) break;  // end of the first processor
      continue;
    }
    std::string key = Trim(line.substr(0, colon));
    std::string value = Trim(line.substr(colon + 1));
    seen = true;
    if (key == "model name" && model.empty()) model = value;
    if (key == "vendor_id" && vendor.empty()) vendor = value;
  }
  // The model name wins wherever it stands in the block; the vendor ID is the fallback.
  if (!model.empty()) return model;
  if (!vendor.empty()) return vendor;
  return std::nullopt;
}

std::optional<std::string> ReadGPU(const std::string& root) {
  fs::path dir = fs::path(root) / "sys/bus/pci/devices";
  std::error_code ec;
  std::vector<fs::path> devices;
  for (const auto& e : fs::directory_iterator(dir, ec)) devices.push_back(e.path());
  if (ec) return std::nullopt;
  // Directory order is unspecified, so sorting makes the same controller come first on each run.
  std::sort(devices.begin(), devices.end());
  for (const auto& d : devices) {
    // Class 0x03xxxx: display controllers.
    if (HexID(d / "class").rfind("03", 0) != 0) continue;
    auto [vendor, product] = PCINames(root, HexID(d / "vendor"), HexID(d / "device"));
    if (!product.empty()) return product;
    if (!vendor.empty()) return vendor;
    // The first display controller decides: when the list has no name for it, later ones are not
    // tried.
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> ReadBoard(const std::string& root) {
  fs::path dmi = fs::path(root) / "sys/class/dmi/id";
  std::error_code ec;
  // Without the directory there is no text at all; with it but no readable field the result is
  // plain "baseboard".
  if (!fs::is_directory(dmi, ec)) return std::nullopt;
  std::string vendor = Field(dmi / "board_vendor"), serial = Field(dmi / "board_serial"),
              version = Field(dmi / "board_version"), product = Field(dmi / "board_name");
  std::string out = "baseboard";
  if (!vendor.empty()) out += " vendor=" + vendor;
  if (!serial.empty() && serial != "unknown") out += " serial=" + serial;
  if (!version.empty()) out += " version=" + version;
  if (!product.empty()) out += " product=" + product;
  return out;
}

std::optional<std::string> ReadMemory(const std::string& root) {
  auto meminfo = ReadFile(fs::path(root) / "proc/meminfo");
  if (!meminfo) return std::nullopt;
  int64_t usable = 0;
  std::istringstream in(*meminfo);
  std::string line;
  while (std::getline(in, line)) {
    // The kernel's kB here is 1024 bytes: "MemTotal: 16318412 kB" becomes 16710053888, shown later
    // as 16GB after rounding up.
    if (line.rfind("MemTotal:", 0) == 0) usable = Number(Trim(line.substr(9)), 10, 1024);
  }
  // Installed memory: every memory block the kernel knows, online or not;
  // the usable total when the blocks are not listed.
  int64_t physical = 0;
  fs::path mem = fs::path(root) / "sys/devices/system/memory";
  // The block size is hexadecimal without a prefix: "8000000" is 134217728 bytes, so 128 blocks
  // make 16GB.
  int64_t size = Number(Field(mem / "block_size_bytes"), 16);
  if (size > 0) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(mem, ec)) {
      // Block directories are named like "memory0"; the prefix test leaves out neighbours such as
      // block_size_bytes.
      if (e.path().filename().string().rfind("memory", 0) != 0) continue;
      if (physical > std::numeric_limits<int64_t>::max() - size) {
        physical = 0;  // no machine has that much: the listing is not to be trusted
        break;
      }
      physical += size;
    }
  }
  if (physical <= 0) physical = usable;
  return "memory (" + FormatMemory(physical) + " physical, " + FormatMemory(usable) + " usable)";
}

std::string FormatMemory(int64_t bytes) {
  if (bytes <= 0) return "unknown";
  static const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  int64_t unit = 1024;
  int i = 0;
  // Testing i first stops at EB, where unit is 2^60 and another factor of 1024 would overflow.
  while (i < 5 && bytes >= unit * 1024) {
    unit *= 1024;
    ++i;
  }
  // Rounds up by the remainder, as adding unit - 1 could overflow near the int64 limit. The unit
  // is already chosen, so 1048575 bytes gives "1024KB", not "1MB".
  int64_t n = bytes / unit + (bytes % unit != 0 ? 1 : 0);
  return std::to_string(n) + units[i];
}

SystemInfo LoadSystemInfo(const std::string& root, runtime::Clock& clock) {
  // One read on a task of its own; an abandoned task finishes by itself and
  // its result is dropped with the shared slot.
  auto bounded = [&](std::function<std::optional<std::string>(const std::string&)> read) {
    struct Slot {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      bool expired = false;
      std::optional<std::string> value;
    };
    // Thread and timer callback each hold the slot, and the thread has its own copies of read and
    // root, because it may still run after LoadSystemInfo has returned.
    auto slot = std::make_shared<Slot>();
    std::thread([slot, read, root] {
      // The read runs without the lock; otherwise a stuck one would also block the timer callback
      // and the waiter.
      auto v = read(root);
      std::lock_guard lock(slot->mu);
      slot->value = std::move(v);
      slot->done = true;
      slot->cv.notify_all();
    }).detach();
    auto timer = clock.Schedule(clock.Now() + kHardwareReadTimeout, [slot] {
      std::lock_guard lock(slot->mu);
      slot->expired = true;
      slot->cv.notify_all();
    });
    std::unique_lock lock(slot->mu);
    // The predicate also covers a read that finished before the wait began.
    slot->cv.wait(lock, [&] { return slot->done || slot->expired; });
    // A value that arrived counts even if the timer has fired as well.
    auto value = slot->done ? slot->value : std::nullopt;
    // Released before Cancel because the timer callback takes the same mutex.
    lock.unlock();
    clock.Cancel(timer);
    return value;
  };
  SystemInfo info;
  auto cpu = bounded(ReadCPU);
  info.cpu = cpu && !cpu->empty() ? *cpu : "Unknown CPU";
  auto gpu = bounded(ReadGPU);
  info.gpu = gpu && !gpu->empty() ? *gpu : "Unknown GPU";
  info.board = bounded(ReadBoard).value_or("");
  info.memory = bounded(ReadMemory).value_or("");
  return info;
}


SystemInfo DeviceInfo::GetSystemInfo() {
  // Concurrent first callers wait here for one load. Fallback texts from a timeout are kept too
  // and not read again.
  std::call_once(info_once_, [this] { info_ = LoadSystemInfo(options_.hardware_root, clock_); });
  return info_;
}

std::string DeviceInfo::DeviceHash() {
  std::call_once(hash_once_, [this] {
    // A hash given in the options wins over the source. An empty result from the source is kept,
    // since the flag is then spent.
    if (options_.device_hash.empty() && options_.device_hash_source) options_.device_hash = options_.device_hash_source();
  });
  return options_.device_hash;
}

common::http::Headers DeviceInfo::HTTPHeaders(const std::string& token, std::optional<std::string> host) {
  SystemInfo info = GetSystemInfo();
  common::http::Headers h;
  if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
  h.emplace_back("User-Agent", "Velkor-Desktop/1.0");
  h.emplace_back("X-Version", options_.core_version);
  h.emplace_back("X-Client-ID", DeviceHash());
  if (options_.virtual_machine) h.emplace_back("X-Device-Virtual", "1");
  h.emplace_back("X-CPU", info.cpu);
  h.emplace_back("X-GPU", info.gpu);
  // Board and memory are sent even when empty, unlike the token and host headers.
  h.emplace_back("X-Baseboard", info.board);
  h.emplace_back("X-Memory", info.memory);
  if (host) h.emplace_back("Host", *host);
  return h;
}

}  // namespace velkor::coordinator
