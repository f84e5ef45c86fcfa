// The program (VELKOR_BINARY) in a namespace of the test's own, "engine"
// (10.235.0.2/24), joined by a veth link to another host, "peer"
// (10.235.0.1/24), whose address is the engine's default route. Helper
// programs run in either; every process started here is stopped by its id
// and both namespaces go at tear-down.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "netns/netns.h"

namespace velkor::cmd::testing {

// Starts argv with its standard error appended to log; its process id.
inline pid_t SpawnLogged(const std::vector<std::string>& argv, const std::string& log) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (!freopen(log.c_str(), "a", stderr)) _exit(126);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// Ends a process started here (SIGTERM, then waits for it); -1 after.
inline void StopProcess(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  pid = -1;
}

class ProgramNetns : public ::testing::Test {
 protected:
  static constexpr const char* kEngineAddr = "10.235.0.2";
  static constexpr const char* kPeerAddr = "10.235.0.1";

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    id_ = "vkpg" + std::to_string(getpid());
    dir_ = "/tmp/" + id_;
    engine_ns_ = id_ + "e";
    peer_ns_ = id_ + "p";
    ASSERT_TRUE(tools::netns::Sh("mkdir -p " + dir_ + " && ip netns add " + engine_ns_ + " && ip netns add " + peer_ns_));
    made_ = true;
    ASSERT_TRUE(tools::netns::Sh("ip link add " + id_ + "a netns " + engine_ns_ + " type veth peer name " + id_ +
                                 "b netns " + peer_ns_));
    ASSERT_TRUE(tools::netns::Sh(In(engine_ns_, "ip link set lo up && ip link set " + id_ + "a up && ip addr add " +
                                                    kEngineAddr + "/24 dev " + id_ + "a && ip route add default via " +
                                                    kPeerAddr)));
    ASSERT_TRUE(tools::netns::Sh(In(peer_ns_, "ip link set lo up && ip link set " + id_ + "b up && ip addr add " +
                                                  kPeerAddr + "/24 dev " + id_ + "b")));
  }
  void TearDown() override {
    Stop(engine_);
    for (auto& pid : helpers_) Stop(pid);
    if (made_) tools::netns::Sh("ip netns del " + engine_ns_ + "; ip netns del " + peer_ns_ + "; rm -rf " + dir_);
  }

  static std::string In(const std::string& ns, const std::string& cmd) {
    return "ip netns exec " + ns + " sh -c '" + cmd + "'";
  }

  // A helper program in ns, its standard error in dir_/log.
  void Helper(const std::string& ns, const std::vector<std::string>& argv, const std::string& log) {
    std::vector<std::string> all{"ip", "netns", "exec", ns};
    all.insert(all.end(), argv.begin(), argv.end());
    helpers_.push_back(Spawn(all, log));
  }
  // A python3 script (the test's own text) as a helper in ns.
  void Python(const std::string& ns, const std::string& name, const std::string& script) {
    std::ofstream(dir_ + "/" + name + ".py") << script;
    Helper(ns, {"/usr/bin/python3", dir_ + "/" + name + ".py"}, "/" + name + ".log");
  }

  // Starts the program in the engine's namespace with this configuration
  // and waits (bounded) for it to say it started.
  void StartEngine(const std::string& config) {
    std::ofstream(dir_ + "/config.json") << config;
    engine_ = Spawn({"ip", "netns", "exec", engine_ns_, VELKOR_BINARY, "-c", dir_ + "/config.json"}, "/velkor.log");
    ASSERT_TRUE(tools::netns::Await([&] { return Log().find("velkor started") != std::string::npos; }, 90)) << Log();
  }

  std::string Log() const { return tools::netns::Out("cat " + dir_ + "/velkor.log"); }

  std::string id_, dir_, engine_ns_, peer_ns_;
  pid_t engine_ = -1;

 private:
  pid_t Spawn(const std::vector<std::string>& argv, const std::string& log) { return SpawnLogged(argv, dir_ + log); }
  static void Stop(pid_t& pid) { StopProcess(pid); }

  bool made_ = false;
  std::vector<pid_t> helpers_;
};

}  // namespace velkor::cmd::testing
