// A fixed set of named tasks run together under one cancellable context. Run
// waits for all of them and returns their errors combined; a failing task does
// not stop the others (the copy loops rely on the cleanup step for that).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "runtime/context.h"
#include "runtime/task.h"

namespace velkor::common::task {

// The cancellation cause once every task has ended: "task succeed".
const Error& ErrTaskSucceed();

class Group {
 public:
  using Func = std::function<Error(const runtime::Context&)>;

  void Append(std::string name, Func run);
  void Append0(Func run) { Append(std::string(), std::move(run)); }
  // Runs as soon as the tasks' context ends (or the caller's), while tasks may
  // still run; closing what they block on is its job.
  void Cleanup(std::function<void()> fn) { cleanup_ = std::move(fn); }
  // Stack size for the tasks (runtime::kSmallStack by default).
  void StackSize(size_t size) { stack_size_ = size; }

  Error Run(const runtime::Context& ctx);

 private:
  struct Item {
    std::string name;
    Func run;
  };
  std::vector<Item> tasks_;
  std::function<void()> cleanup_;
  size_t stack_size_ = runtime::kSmallStack;
};

}  // namespace velkor::common::task
