/*
 * Turns a DLL image held in memory into a Library: the returned loader maps it when called and
 * wraps the resulting module, which then answers lookups by name.
 */
#include "tun/internal/wintun/memory_library.h"

#include "tun/internal/wintun/memmod/memmod.h"

namespace velkor::tun::internal::wintun {

namespace {

class MemoryLibrary final : public Library {
 public:
  explicit MemoryLibrary(std::unique_ptr<memmod::Module> m) : module_(std::move(m)) {}
  Result<uintptr_t> ProcAddressByName(std::string_view name) override {
    return module_->ProcAddressByName(std::string(name));
  }
  uintptr_t Base() const override { return module_->Base(); }
  bool WindowsABI() const override { return true; }

 private:
  std::unique_ptr<memmod::Module> module_;  // never freed: the library stays loaded
};

}  // namespace

LibraryLoader MemoryLoader(std::span<const uint8_t> image) {
  // Captures the span, not the bytes. Each call maps the image anew, and a load error is passed on
  // unchanged.
  return [image]() -> Result<std::shared_ptr<Library>> {
    auto m = memmod::LoadLibrary(image);
    if (!m.Ok()) return m.Err();
    return std::shared_ptr<Library>(std::make_shared<MemoryLibrary>(std::move(m).Value()));
  };
}

}  // namespace velkor::tun::internal::wintun
