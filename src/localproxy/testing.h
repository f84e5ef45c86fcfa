// Test peers of the local proxy's tests: a dnsmasq on a loopback port with
// TXT records, and small HTTP upstreams on loopback (our own server) whose
// answers a test scripts.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/http/server.h"

namespace velkor::localproxy::testing {

// A free TCP and UDP port on 127.0.0.1 (bound and released).
int FreePort();

// dnsmasq in the foreground on 127.0.0.1:port answering only the records
// given ("name,text" as its --txt-record takes them); killed when destroyed.
class Dnsmasq {
 public:
  Dnsmasq(int port, const std::vector<std::string>& txt_records);
  ~Dnsmasq();
  bool Running() const { return pid_ > 0; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  pid_t pid_ = -1;
  std::string conf_;
};

// An HTTP upstream on 127.0.0.1 running handler for every request; counts them.
class Upstream {
 public:
  explicit Upstream(common::http::ServerHandler handler, const std::string& listen = "127.0.0.1:0");
  ~Upstream();
  std::string Base() const { return "http://" + addr_; }
  std::string Addr() const { return addr_; }
  int Requests() const { return requests_->load(); }

 private:
  std::shared_ptr<common::http::Server> server_;
  std::thread serve_;
  std::string addr_;
  std::shared_ptr<std::atomic<int>> requests_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace velkor::localproxy::testing
