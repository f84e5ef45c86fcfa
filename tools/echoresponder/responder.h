// A test responder for echo probes: answers UDP datagrams and TCP frames
// (2-byte big-endian length) that parse as probes (packet type 1) with an
// answer of type 2, the same ids and chain, and data of one "HOP:" report
// per chain entry ("HOP:<address>:OK:<delay ms>", or "TIMEOUT" for the
// entries named in failed_hops) before the probe's data.
// With icmp set it also answers ICMP echo requests through raw sockets
// (the kernel's own echo answer is to be switched off). Every answer waits
// the added delay first. Behaviour per address: one responder per address,
// each listening on its own.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/socket/socket.h"

namespace velkor::tools::echoresponder {

struct Options {
  std::string listen = "0.0.0.0";  // or "::" for both families
  uint16_t port = 9998;            // 0: a free port
  int delay_ms = 0;
  bool udp = true;
  bool tcp = true;
  bool icmp = false;
  // Chain entries (by address text) reported "TIMEOUT" instead of "OK".
  std::set<std::string> failed_hops;
  // Every drop_every-th probe (UDP, TCP and ICMP counted together) goes
  // unanswered; 0 answers all.
  int drop_every = 0;
};

class Responder {
 public:
  static Result<std::unique_ptr<Responder>> Start(const Options& o);
  ~Responder() { Stop(); }
  void Stop();

  uint16_t UDPPort() const { return udp_port_; }
  uint16_t TCPPort() const { return tcp_port_; }
  uint64_t TCPConnections() const { return tcp_conns_.load(); }
  uint64_t Answers() const { return answers_.load(); }

  // The answer to one probe, or empty when it is none.
  static std::vector<uint8_t> Answer(common::io::ConstBytes probe, const std::set<std::string>& failed_hops = {});

 private:
  Responder() = default;
  void ServeUDP();
  void ServeTCP();
  void ServeConn(std::shared_ptr<common::socket::StreamConn> c);
  void ServeICMP(int fd, bool v4);
  void Delay() const;
  bool Drop();

  Options opts_;
  std::shared_ptr<common::socket::UDPConn> udp_;
  std::shared_ptr<common::socket::TCPListener> tcp_;
  std::vector<std::shared_ptr<common::socket::UDPConn>> icmp_;
  uint16_t udp_port_ = 0;
  uint16_t tcp_port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> tcp_conns_{0};
  std::atomic<uint64_t> answers_{0};
  std::atomic<uint64_t> probes_{0};
  std::mutex mu_;
  std::vector<std::shared_ptr<common::socket::StreamConn>> conns_;  // guarded by mu_
  std::vector<std::thread> threads_;                                // guarded by mu_
};

}  // namespace velkor::tools::echoresponder
