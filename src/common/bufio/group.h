// A fixed set of named tasks run at once under one context. Run waits until
// every task has ended or the caller's context ends, then runs the cleanup
// (which unblocks stragglers, for example by closing their connections),
// waits for every task, and returns the tasks' errors, each prefixed by its
// task's name and joined in the order the tasks ended, or the caller's
// context error when that ended first. A failing task does not stop the
// others.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/exceptions/error.h"
#include "runtime/context.h"

namespace velkor::common::bufio {

class Group {
 public:
  using TaskFunc = std::function<Error(const runtime::Context&)>;
  void Append(std::string name, TaskFunc run);
  void Append0(TaskFunc run) { Append("", std::move(run)); }
  void Cleanup(std::function<void()> fn) { cleanup_ = std::move(fn); }
  Error Run(const runtime::Context& ctx);

 private:
  struct Item {
    std::string name;
    TaskFunc run;
  };
  std::vector<Item> tasks_;
  std::function<void()> cleanup_;
};

}  // namespace velkor::common::bufio
