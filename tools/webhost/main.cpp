// webhost: the desktop program as the browser suite needs it. The shell and
// the service are the real ones; the windows are the headless framework's,
// whose front end (the embedded files, the bridge runtime and the WebSocket
// bridge) is served on --listen. The coordinator is told the server's
// endpoint (--endpoint, trusted through --ca), so that nothing depends on
// name lookups; everything else is the program's own start-up. Prints
// "listening ADDRESS" once the page can be loaded, and runs until its
// standard input closes; a line "emit NAME JSON" on it sends that event to
// the pages.
//
// The bridge answers only pages that carry the run's key in their address
// ("?window=main&key=KEY"): the caller gives it in the environment as
// VELKOR_BRIDGE_KEY (letters and digits); without it a random key is made
// and the main page's address printed as "page URL" before "listening".
// The local proxy allows the page's origin ("http://ADDRESS") beside the
// application's own.
//
//   webhost --listen 127.0.0.1:0 --endpoint HOST[:PORT] --ca FILE
//           [--version TEXT] [--state DIR] [--update-base URL --update-key FILE]
//           [--internet-checks on] [--hardware-adapters NAME,...] [--resolver IP:PORT]
//           [--stop-proxy-after-reload on]
//
// --state holds the drafts; the caller sets XDG_CONFIG_HOME (the offline
// cache, the coordinator's files) and XDG_DATA_HOME for the run.
// --update-base sets the updater up against a test update server (its
// channel manifests and release repository under that address, releases
// signed by the key in FILE); the caller names its authority in
// SSL_CERT_FILE, as the updater trusts the system roots. --internet-checks
// turns on the coordinator's interface probe, internet ping loop and
// takeover watch, as the program does. --hardware-adapters names the
// namespace's uplinks that the checks take for the machine's adapters (a
// veth has no device behind it and counts as virtual otherwise).
// --resolver is the DNS server the engine asks (none answers by default).
// --stop-proxy-after-reload stops the service's local proxy once every
// successful reload has started it (test only): the program's own proxy then
// never comes up, which the front end's start waits for.
#include <unistd.h>

#include <any>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/platform/headless.h"
#include "desktop/service.h"
#include "desktop/shell/shell.h"
#include "desktop/shell/startup.h"
#include "desktop/shell/updates.h"
#include "runtime/context.h"

namespace {

using namespace velkor;
namespace shell = desktop::shell;
namespace platform = desktop::platform;

int Usage() {
  std::fprintf(stderr,
               "usage: webhost --listen ADDR --endpoint HOST[:PORT] --ca FILE [--version TEXT] [--state DIR]"
               " [--update-base URL --update-key FILE] [--internet-checks on] [--hardware-adapters NAME,...]"
               " [--resolver IP:PORT] [--stop-proxy-after-reload on]\n");
  return 2;
}

// The service's events on their way to the shell. "service-started" comes
// only from a reload that has started the engine and its local proxy, just
// before that reload returns: the proxy is stopped again there, so the front
// end's wait for it runs out against a running engine.
class StopProxyAfterReload final : public desktop::App {
 public:
  explicit StopProxyAfterReload(std::shared_ptr<shell::Shell> shell) : shell_(std::move(shell)) {}
  void SetService(std::weak_ptr<desktop::Service> service) { service_ = std::move(service); }
  void Emit(std::string_view event, std::any value) override {
    bool started = event == "service-started";
    shell_->Emit(event, std::move(value));
    if (!started) return;
    if (auto s = service_.lock()) {
      Error err = s->StopLocalProxy();
      std::printf("webhost: local proxy stopped after the reload%s%s\n", err ? ": " : "", err ? err.Text().c_str() : "");
      std::fflush(stdout);
    }
  }

 private:
  std::shared_ptr<shell::Shell> shell_;
  std::weak_ptr<desktop::Service> service_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0", endpoint, ca_file, version = "v0.1.0-beta.1", state, update_base, update_key,
              resolver;
  bool internet_checks = false, stop_proxy_after_reload = false;
  std::vector<std::string> hardware_adapters;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--listen") listen = v;
    else if (k == "--endpoint") endpoint = v;
    else if (k == "--ca") ca_file = v;
    else if (k == "--version") version = v;
    else if (k == "--state") state = v;
    else if (k == "--update-base") update_base = v;
    else if (k == "--update-key") update_key = v;
    else if (k == "--internet-checks") internet_checks = v == "on";
    else if (k == "--hardware-adapters") {
      std::stringstream names(v);
      for (std::string n; std::getline(names, n, ',');) {
        if (!n.empty()) hardware_adapters.push_back(n);
      }
    } else if (k == "--resolver") resolver = v;
    else if (k == "--stop-proxy-after-reload") stop_proxy_after_reload = v == "on";
    else return Usage();
  }
  if (endpoint.empty() || ca_file.empty()) return Usage();
  std::ifstream in(ca_file);
  std::stringstream ca;
  ca << in.rdbuf();
  if (ca.str().empty()) {
    std::fprintf(stderr, "webhost: cannot read %s\n", ca_file.c_str());
    return 1;
  }

  shell::ShellOptions options;
  options.version = version;
  if (!state.empty()) options.drafts_path = state + "/profile-drafts.json";
  options.restart = [](int) { return Error(); };
  options.exit = [](int code) { std::_Exit(code); };
  if (!update_base.empty()) {
    std::ifstream key(update_key);
    std::stringstream pem;
    pem << key.rdbuf();
    shell::UpdateSettings us;
    us.api_base = update_base;
    us.mirrors = update_base + "/{{channel}}/manifest.json";
    us.public_key = pem.str();
    if (!state.empty()) us.staging_dir = state + "/update";
    options.updates = shell::InitUpdater(version, us);
  }
  auto program = std::make_shared<shell::Shell>(options);
  const char* given_key = std::getenv("VELKOR_BRIDGE_KEY");
  auto app = platform::HeadlessApp::New(program->FrameworkHooks(),
                                        {.serve = true, .listen = listen, .key = given_key ? given_key : ""});
  if (!app.Ok()) {
    std::fprintf(stderr, "webhost: %s\n", app.Err().Text().c_str());
    return 1;
  }
  program->Attach(app.Value());

  desktop::ServiceOptions so;
  so.version = version;
  so.roots = {ca.str()};
  so.internet_checks = internet_checks;
  so.hardware_adapters = hardware_adapters;
  so.proxy_origins = {app.Value()->Origin()};
  // The offline cache stays where the coordinator keeps it (the configuration
  // folder, which the caller points into --state).
  // No resolver answers in the test's namespace: discovery falls back to
  // its defaults at once, and the endpoint below is asked first.
  so.discovery.domains = {"velkor.test", "velkor-two.test", "velkor-three.test"};
  so.discovery.resolver = "127.0.0.1:9";
  so.discovery.use_system_resolver = false;
  so.discovery.roots = so.roots;
  so.deployment.resolver_server = "127.0.0.1";
  so.deployment.resolver_port = 9;
  if (auto colon = resolver.rfind(':'); colon != std::string::npos) {
    so.deployment.resolver_server = resolver.substr(0, colon);
    so.deployment.resolver_port = static_cast<uint16_t>(std::atoi(resolver.c_str() + colon + 1));
  }
  so.endpoint = endpoint;
  std::shared_ptr<StopProxyAfterReload> stopper;
  if (stop_proxy_after_reload) stopper = std::make_shared<StopProxyAfterReload>(program);
  std::shared_ptr<desktop::App> events = stopper ? std::shared_ptr<desktop::App>(stopper) : program;
  auto service = desktop::Service::New(runtime::Background(), events, so);
  if (stopper) stopper->SetService(service);
  program->SetService(service);
  program->Start(shell::StartArgs{});

  if (!given_key || !*given_key) {
    std::printf("page %s/?window=main&key=%s\n", app.Value()->Origin().c_str(), app.Value()->Key().c_str());
  }
  std::printf("listening %s\n", app.Value()->Address().c_str());
  std::fflush(stdout);
  // A line "emit NAME JSON" sends that event through the shell's event
  // bridge, as the service's own events go (recorded payloads the namespace
  // cannot produce).
  std::thread([a = app.Value(), program] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.rfind("emit ", 0) != 0) continue;
      auto space = line.find(' ', 5);
      if (space == std::string::npos) continue;
      program->EmitJSON(line.substr(5, space - 5), std::string_view(line).substr(space + 1));
    }
    a->Destroy();
  }).detach();
  app.Value()->Run();
  (void)service->StopService();
  (void)service->StopLocalProxy();
  std::_Exit(0);
}
