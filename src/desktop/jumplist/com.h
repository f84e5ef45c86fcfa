// The shell's jump-list objects in the shape our jump list drives them: a
// custom destination list, collections of shell links and each link's
// property store, every call answering a 32-bit result code. On Linux
// (DesktopFileShell) the committed list becomes "[Desktop Action]" entries
// of the user's application entry; tests put in their own result codes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/exceptions/exceptions.h"

namespace velkor::desktop::jumplist::com {

using HRESULT = int32_t;
inline constexpr HRESULT kOK = 0;
inline constexpr HRESULT kFail = int32_t(0x80004005u);
inline constexpr HRESULT kChangedMode = int32_t(0x80010106u);  // RPC_E_CHANGED_MODE

// "HRESULT 0x%08x" for a negative code, none otherwise.
Error Check(HRESULT hr);

class ShellLink {
 public:
  virtual ~ShellLink() = default;
  virtual HRESULT SetPath(const std::u16string& path) = 0;
  virtual HRESULT SetArguments(const std::u16string& args) = 0;
  virtual HRESULT SetWorkingDirectory(const std::u16string& dir) = 0;
  virtual HRESULT SetIconLocation(const std::u16string& path, int index) = 0;
  virtual HRESULT SetDescription(const std::u16string& text) = 0;
  virtual HRESULT GetArguments(std::u16string* out, size_t max_chars) = 0;
  // The link's property store: the title and its commit.
  virtual HRESULT SetTitle(const std::u16string& title) = 0;
  virtual HRESULT CommitProperties() = 0;
};

// An object array of shell links (the removed destinations, a category's
// entries).
class ObjectArray {
 public:
  virtual ~ObjectArray() = default;
  virtual HRESULT GetCount(uint32_t* n) = 0;
  virtual HRESULT GetAt(uint32_t i, ShellLink** link) = 0;
};

class ObjectCollection {
 public:
  virtual ~ObjectCollection() = default;
  virtual HRESULT AddObject(std::shared_ptr<ShellLink> link) = 0;
  virtual std::shared_ptr<ObjectArray> AsArray() = 0;
};

class CustomDestinationList {
 public:
  virtual ~CustomDestinationList() = default;
  virtual HRESULT BeginList(std::shared_ptr<ObjectArray>* removed) = 0;
  virtual HRESULT AppendCategory(const std::u16string& name, const std::shared_ptr<ObjectArray>& items) = 0;
  virtual HRESULT AddUserTasks(const std::shared_ptr<ObjectArray>& items) = 0;
  virtual HRESULT CommitList() = 0;
  virtual HRESULT AbortList() = 0;
};

// The entry points: apartment set-up and object creation.
class Shell {
 public:
  virtual ~Shell() = default;
  virtual HRESULT CoInitializeEx() = 0;
  virtual void CoUninitialize() = 0;
  virtual HRESULT CreateDestinationList(std::shared_ptr<CustomDestinationList>* out) = 0;
  virtual HRESULT CreateObjectCollection(std::shared_ptr<ObjectCollection>* out) = 0;
  virtual HRESULT CreateShellLink(std::shared_ptr<ShellLink>* out) = 0;
};

// A shell link's settings as plain values (what the backings keep).
struct LinkValues {
  std::u16string path, arguments, working_directory, icon_path, description, title;
  int icon_index = 0;
  bool committed = false;
};
class ValueLink : public ShellLink {
 public:
  HRESULT SetPath(const std::u16string& v) override { return v_.path = v, kOK; }
  HRESULT SetArguments(const std::u16string& v) override { return v_.arguments = v, kOK; }
  HRESULT SetWorkingDirectory(const std::u16string& v) override { return v_.working_directory = v, kOK; }
  HRESULT SetIconLocation(const std::u16string& v, int i) override { return v_.icon_path = v, v_.icon_index = i, kOK; }
  HRESULT SetDescription(const std::u16string& v) override { return v_.description = v, kOK; }
  HRESULT GetArguments(std::u16string* out, size_t max_chars) override {
    *out = v_.arguments.substr(0, max_chars ? max_chars - 1 : 0);
    return kOK;
  }
  HRESULT SetTitle(const std::u16string& v) override { return v_.title = v, kOK; }
  HRESULT CommitProperties() override { return v_.committed = true, kOK; }
  const LinkValues& values() const { return v_; }

 private:
  LinkValues v_;
};
class VectorCollection : public ObjectCollection, public ObjectArray,
                         public std::enable_shared_from_this<VectorCollection> {
 public:
  HRESULT AddObject(std::shared_ptr<ShellLink> link) override {
    links_.push_back(std::move(link));
    return kOK;
  }
  std::shared_ptr<ObjectArray> AsArray() override { return shared_from_this(); }
  HRESULT GetCount(uint32_t* n) override { return *n = uint32_t(links_.size()), kOK; }
  HRESULT GetAt(uint32_t i, ShellLink** link) override {
    if (i >= links_.size()) return kFail;
    *link = links_[i].get();
    return kOK;
  }

 private:
  std::vector<std::shared_ptr<ShellLink>> links_;
};

// The Linux backing: the committed categories' links, in order, become the
// actions of "<folder>/velkor.desktop" (folder: the user's applications
// folder under $XDG_DATA_HOME, else ~/.local/share). Nothing is ever
// removed by the user there, so the removed destinations are empty.
std::shared_ptr<Shell> DesktopFileShell(std::string folder = "");
std::string DesktopFileFolder();

std::u16string UTF16(const std::string& s);  // empty when s holds a zero character
std::string UTF8(const std::u16string& s);

}  // namespace velkor::desktop::jumplist::com
