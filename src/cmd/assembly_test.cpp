// Each program's engine built exactly as its main builds it, checked by what
// it does: velkor-relay here (loopback); velkor and velkor --coordinator in
// assembly_netns_test.cpp.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "cmd/run.h"
#include "common/socket/socket.h"
#include "protocol/vrn/server/inbound.h"
#include "protocol/vrn/wire/testing.h"
#include "service/registry.h"
#include "vrnclient/client.h"

namespace velkor::cmd {
namespace {

using namespace std::chrono_literals;
namespace socket = common::socket;
namespace wire = protocol::vrn::wire;

// A UDP echo on loopback, answering until closed.
class UDPEcho {
 public:
  // Port 0 lets the kernel pick a free port. A failed listen leaves conn_ null and no thread
  // running; Port() then reports 0, which the test asserts against before using the echo.
  UDPEcho() {
    auto conn = socket::ListenUDP(socket::Address::Parse("127.0.0.1", 0).Value());
    if (!conn.Ok()) return;
    conn_ = std::move(conn).Value();
    task_ = std::thread([this] {
      std::vector<uint8_t> b(4096);
      for (int i = 0; i < 100000; i++) {
        socket::Address from;
        auto r = conn_->ReadFromAddress(b, &from);
        if (r.err) return;
        (void)conn_->WriteToAddress(common::io::ConstBytes(b.data(), r.n), from);
      }
    });
  }
  ~UDPEcho() {
    // The close comes before the join because the thread spends its life inside ReadFromAddress:
    // closing the socket makes that read fail, which is how the loop returns.
    if (conn_) (void)conn_->Close();
    if (task_.joinable()) task_.join();
  }
  uint16_t Port() const { return conn_ ? conn_->LocalAddress().Port() : 0; }

 private:
  std::shared_ptr<socket::UDPConn> conn_;
  std::thread task_;
};

// velkor-relay: the file's "vrn" inbound behind the real router and its
// direct outbound. A game flow through a pipe session echoes; the client's
// close notice ends the session on the relay.
TEST(RelayAssembly, CarriesPipeSessionsThroughTheRouter) {
  UDPEcho echo;
  ASSERT_NE(echo.Port(), 0);
  const auto path = std::filesystem::temp_directory_path() / ("velkor-relay-" + std::to_string(::getpid()) + ".json");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before RunRelay opens it. With listen_port 0 the real port is known only from the running
  // listener.
  std::ofstream(path) << R"({
    "log": {"level": "warn"},
    "inbounds": [{"type": "vrn", "tag": "vrn-in", "listen": "127.0.0.1", "listen_port": 0,
                  "users": [{"user_id": ")" << wire::testing::kUser << R"(", "session_id": ")"
                      << wire::testing::kSession << R"(", "routes": 2}]}],
    "outbounds": [{"type": "direct", "tag": "direct-out"}],
    "route": {"final": "direct-out"}
  })";
  runtime::Context parent = service::ContextWithDefaultRegistry(runtime::Background());
  std::string echoed;
  // Both start at the value that fails the checks below: an ASSERT inside the callback returns
  // from the callback alone, and the test must not pass on flags that were never set.
  bool active_before = false, active_after = true;
  // The callback runs while the relay is up and finds its services through parent, the same
  // context that is checked for being empty once the run has ended.
  Error err = RunRelay(parent, path.string(), [&] {
    auto inbounds = service::FromContext<adapter::InboundManager>(parent);
    ASSERT_NE(inbounds, nullptr);
    auto relay = std::dynamic_pointer_cast<protocol::vrn::server::Inbound>(inbounds->Get("vrn-in"));
    ASSERT_NE(relay, nullptr);
    auto md = wire::testing::Metadata();
    md.Destination = wire::testing::Addr("127.0.0.1:" + std::to_string(echo.Port()));
    md.ConnectionID = wire::testing::MustUUID(wire::testing::kConn);
    md.Credentials = wire::testing::Creds(wire::testing::kUser, wire::testing::kSession);
    auto client = tools::vrnclient::Client::New(md, "udp");
    auto leg = client->AddUDPLeg(socket::Address::Parse("127.0.0.1", 0).Value(),
                                 relay->Listener()->UDPConn()->LocalAddress());
    ASSERT_TRUE(leg.Ok()) << leg.Err().Text();
    auto pipe = client->Pipe();
    (void)pipe->SetReadDeadline(runtime::SystemClock().Now() + 10s);
    ASSERT_TRUE(pipe->Write(wire::testing::Bytes("ping")).Ok());
    std::vector<uint8_t> b(4096);
    auto r = pipe->Read(b);
    if (r.Ok()) echoed.assign(b.begin(), b.begin() + r.n);
    const auto conn = wire::testing::MustUUID(wire::testing::kConn);
    active_before = relay->hub().hasActiveSession(conn);
    ASSERT_FALSE(client->SendOn(*leg, "VELKOR-CLOSE"));
    // Polls because the notice is handled on the relay's side in its own time; at most 3000 waits
    // of 10 ms, about 30 seconds.
    for (int i = 0; i < 3000 && relay->hub().hasActiveSession(conn); i++) std::this_thread::sleep_for(10ms);
    active_after = relay->hub().hasActiveSession(conn);
    // Closed only after active_after was taken, so the session's end is owed to the notice and not
    // to the client going away.
    client->Close();
  });
  std::filesystem::remove(path);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(echoed, "ping");
  EXPECT_TRUE(active_before);
  EXPECT_FALSE(active_after);
  // The run's services leave with it.
  EXPECT_EQ(service::FromContext<adapter::InboundManager>(parent), nullptr);
}

}  // namespace
}  // namespace velkor::cmd
