// The steps behind the device hash, each testable on its own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velkor::device {

struct HardwareInfo {
  std::string systemUUID;  // 32 lower-case hex digits, or empty
  std::string manufacturer;
  std::string product;
  std::string boardSerial;
};

// The raw firmware table call in the Windows shape: with provider 'RSMB'
// the 8-byte raw SMBIOS header (calling method, major, minor, DMI revision,
// 32-bit little-endian length) and the table. Returns the size needed, which
// it wrote when `size` was enough; 0 when there is no table.
using FirmwareTableFunc = std::function<uint32_t(uint32_t provider, uint32_t id, uint8_t* buffer, uint32_t size)>;
inline constexpr uint32_t kProviderRSMB = 0x52534D42;

// Backed by /sys/firmware/dmi/tables (DMI and smbios_entry_point).
uint32_t GetSystemFirmwareTable(uint32_t provider, uint32_t id, uint8_t* buffer, uint32_t size);
// The same call answered from a `dmidecode --dump-bin` file's bytes.
FirmwareTableFunc FirmwareTableFromDump(std::vector<uint8_t> dump);

HardwareInfo ReadHardware(const FirmwareTableFunc& table);
HardwareInfo ParseSMBIOS(std::span<const uint8_t> table);
std::string ValidUUID(std::span<const uint8_t, 16> bytes);
std::string ValidSerial(std::string_view text);
bool IsVirtualSMBIOS(std::string_view manufacturer, std::string_view product);

// "MachineGuid" of "SOFTWARE\Microsoft\Cryptography" in the registry store;
// when the store has none, /etc/machine-id as a braced GUID, which is then
// kept in the store. Empty when neither exists.
std::string GetWindowsMachineGUID();
std::string MachineGUIDFromMachineID(std::string_view machine_id);

// The candidates in order: $TMPDIR (else /tmp), the configuration folder,
// the working folder, each with "device-id.txt".
std::vector<std::string> PersistentIDCandidates();
std::string GetOrCreatePersistentID(const std::vector<std::string>& candidates);
// 128 random bits as 8-4-4-4-12 lower-case hex.
std::string GeneratePseudoUUID();

std::vector<std::string> HardwareIdentifiers(const HardwareInfo& hw);
// Sorted, joined with "|", SHA-256 as 64 lower-case hex digits.
std::string SHA256Hash(std::vector<std::string> identifiers);
std::string ComputeDeviceHash(const HardwareInfo& hw, const std::function<std::string()>& machine_guid,
                              const std::function<std::string()>& persistent_id);

// The once-only store behind DeviceHash.
class CachedDeviceHash {
 public:
  const std::string& Get(const std::function<std::string()>& compute) {
    std::call_once(once_, [&] { value_ = compute(); });
    return value_;
  }

 private:
  std::once_flag once_;
  std::string value_;
};

}  // namespace velkor::device
