// The shell side of the jump list: links, collections and the list, on the
// refresh task's one thread.
#include "desktop/jumplist/jumplist.h"

#include <filesystem>
#include <set>

#include "json/encode.h"

namespace velkor::desktop::jumplist {

namespace ex = common::exceptions;
using com::Check;
using com::HRESULT;
using com::UTF16;

namespace {

// JSON quoting keeps quotes and control characters in a title from garbling the error text.
std::string Quoted(const std::string& s) {
  std::string out;
  json::AppendJSONString(out, s, false);
  return out;
}

Result<std::shared_ptr<com::ShellLink>> JumpLink(com::Shell& shell, const std::string& exe, const JumpItem& item) {
  std::shared_ptr<com::ShellLink> link;
  if (Error err = Check(shell.CreateShellLink(&link))) return err;
  if (!link) return ex::New("nil COM object");
  std::string dir = std::filesystem::path(exe).parent_path().string();
  // All five are attempted; their failures are reported together.
  std::vector<Error> errs = {
      Check(link->SetPath(UTF16(exe))),
      Check(link->SetArguments(UTF16("--jump=" + item.Target))),
      Check(link->SetWorkingDirectory(UTF16(dir))),
      Check(link->SetIconLocation(UTF16(item.Icon), item.IconIndex)),
      Check(link->SetDescription(UTF16(item.Title))),
  };
  if (Error err = ex::Errors(errs)) return ex::Cause(err, "shell link ", Quoted(item.Title));
  // The title is a property of the link rather than one of its plain fields and takes effect with
  // the commit. Both calls are made, and their failures are reported together.
  Error title = Check(link->SetTitle(UTF16(item.Title)));
  Error commit = Check(link->CommitProperties());
  if (Error err = ex::Errors(title, commit)) return ex::Cause(err, "shell link ", Quoted(item.Title));
  return link;
}

// One item that fails gives up the whole collection, so callers never get a partly filled one.
Result<std::shared_ptr<com::ObjectArray>> JumpCollection(com::Shell& shell, const std::string& exe,
                                                         const std::vector<JumpItem>& items) {
  std::shared_ptr<com::ObjectCollection> coll;
  if (Error err = Check(shell.CreateObjectCollection(&coll))) return err;
  if (!coll) return ex::New("nil COM object");
  for (const auto& item : items) {
    auto link = JumpLink(shell, exe, item);
    if (!link.Ok()) return link.Err();
    if (Error err = Check(coll->AddObject(link.Value()))) return ex::Cause(err, "AddObject");
  }
  auto arr = coll->AsArray();
  if (!arr) return ex::New("nil COM object");
  return arr;
}

// Gives the full argument strings of the links the user removed, such as "--jump=x" for the target
// x. A list or link that cannot be read is passed over, so it filters nothing out.
std::set<std::string> RemovedJumpTargets(const std::shared_ptr<com::ObjectArray>& removed) {
  std::set<std::string> out;
  if (!removed) return out;
  uint32_t n = 0;
  if (removed->GetCount(&n) < 0) return out;
  for (uint32_t i = 0; i < n; i++) {
    com::ShellLink* link = nullptr;
    if (removed->GetAt(i, &link) < 0 || !link) continue;
    std::u16string args;
    if (link->GetArguments(&args, 1024) < 0) continue;
    out.insert(com::UTF8(args));
  }
  return out;
}

}  // namespace

Error ApplyJumpList(com::Shell& shell, const std::string& exe, const std::vector<JumpCategory>& categories) {
  HRESULT init = shell.CoInitializeEx();
  // The changed-mode code means that the thread already has COM in another threading mode. The
  // work can go on, but that call must not be balanced by CoUninitialize; a success code, S_FALSE
  // included, must.
  if (init < 0 && init != com::kChangedMode) return ex::Cause(Check(init), "CoInitializeEx");
  // Declared before the COM pointers, so it is destroyed after them and they are released while
  // COM is still up.
  struct Uninit {
    com::Shell& s;
    bool on;
    ~Uninit() {
      if (on) s.CoUninitialize();
    }
  } uninit{shell, init >= 0};

  std::shared_ptr<com::CustomDestinationList> list;
  HRESULT hr = shell.CreateDestinationList(&list);
  if (hr < 0 || !list) {
    char buf[48];
    // A success code with a null list is reported as kFail. The text needs 37 bytes with its
    // terminator, so it fits the buffer.
    std::snprintf(buf, sizeof buf, "CoCreateInstance: HRESULT 0x%08x", uint32_t(hr < 0 ? hr : com::kFail));
    return ex::New(buf);
  }
  std::shared_ptr<com::ObjectArray> removed_arr;
  if (Error err = Check(list->BeginList(&removed_arr))) return ex::Cause(err, "BeginList");
  std::set<std::string> removed = RemovedJumpTargets(removed_arr);
  removed_arr.reset();

  bool committed = false;
  // Every return between BeginList and a successful CommitList aborts the list begun here,
  // including the one for a failed commit.
  struct Abort {
    com::CustomDestinationList& l;
    bool& done;
    ~Abort() {
      if (!done) l.AbortList();
    }
  } abort{*list, committed};

  // The items of the first category the shell refuses; they are offered as plain tasks below
  // instead of failing the whole list.
  std::optional<std::vector<JumpItem>> failed;
  for (const auto& cat : categories) {
    std::vector<JumpItem> kept;
    for (const auto& item : cat.Items) {
      // Compared in the form JumpLink gives the arguments, prefix included; changing one place
      // means changing the other. Windows refuses a category that brings back an item the user has
      // just removed.
      if (!removed.count("--jump=" + item.Target)) kept.push_back(item);
    }
    // A category whose items were all removed is left out.
    if (kept.empty()) continue;
    auto coll = JumpCollection(shell, exe, kept);
    if (!coll.Ok()) return coll.Err();
    if (list->AppendCategory(UTF16(cat.Name), coll.Value()) < 0 && !failed) failed = kept;
  }
  if (failed) {
    auto coll = JumpCollection(shell, exe, *failed);
    if (!coll.Ok()) return coll.Err();
    if (Error err = Check(list->AddUserTasks(coll.Value()))) return ex::Cause(err, "AddUserTasks");
  }
  if (Error err = Check(list->CommitList())) return ex::Cause(err, "CommitList");
  // Set only now, so that the guard above leaves the finished list alone.
  committed = true;
  return {};
}

}  // namespace velkor::desktop::jumplist
