#include "cmd/program.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "cmd/config.h"
#include "cmd/run.h"
#include "common/exceptions/exceptions.h"
#include "coordinator/coordhost/coordhost.h"
#include "coordinator/link.h"
#include "crashlog/crashlog.h"
#include "include/version.h"
#include "runtime/context.h"
#include "runtime/signal.h"
#include "tun/tun.h"

namespace velkor::cmd {

namespace {

namespace ex = common::exceptions;

// The number of PEM certificates in text.
int PEMCertificates(const std::string& text) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  int n = 0;
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_free(x);
    n++;
  }
  ERR_clear_error();
  return n;
}

}  // namespace

Result<CoordinatorEndpoints> ParseCoordinatorEndpoints(const std::vector<std::string>& given) {
  CoordinatorEndpoints out;
  bool local_tls = false, local_clear = false;
  for (const auto& text : given) {
    std::string_view rest = text;
    bool clear = false;
    if (size_t sep = rest.find("://"); sep != std::string_view::npos) {
      std::string scheme(rest.substr(0, sep));
      for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (scheme == "ws" || scheme == "http") {
        clear = true;
      } else if (scheme != "wss" && scheme != "https") {
        return ex::New("--coordinator ", text, ": the scheme must be wss, https, ws or http");
      }
    }
    auto normal = coordinator::coordhost::Normalize({text});
    if (normal.empty()) return ex::New("--coordinator \"", text, "\": empty endpoint");
    if (Error err = coordinator::CheckEndpoint(normal[0])) return ex::Cause(err, "--coordinator ", text);
    bool local = coordinator::coordhost::Local(normal[0]);
    if (clear && !local) {
      return ex::New("--coordinator ", text, ": clear text (ws://, http://) is only for a loopback endpoint");
    }
    if (local) (clear ? local_clear : local_tls) = true;
    out.endpoints.push_back(text);
  }
  if (local_clear && local_tls) {
    return ex::New("--coordinator: loopback endpoints go either all in the clear (ws://, http://) or all over TLS");
  }
  out.local_in_clear = local_clear;
  return out;
}

Error CheckTokenFileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ex::Cause(ex::Errno(errno), "read token file ", path);
  if (st.st_mode & 077) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return ex::New("token file ", path, " is open to other users (mode ", mode,
                   "): make it its owner's only (chmod 600)");
  }
  return {};
}

Error CheckAuthority(const std::string& path, const std::string& pem) {
  if (PEMCertificates(pem) == 0) return ex::New("coordinator authority ", path, ": no PEM certificate in it");
  return {};
}

namespace {

constexpr const char* kUsage =
    "usage: velkor -c FILE [--coordinator ENDPOINT]... [--token-file FILE] [--coordinator-ca FILE] "
    "[--adapter-pair TAP:VETH]...";

CommandLine Refused(int code, std::string message) {
  CommandLine out;
  out.exit_code = code;
  out.message = std::move(message);
  return out;
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine out;
  RunArgs& run = out.args;
  std::string token_file, ca_file;
  CoordinatorSession& session = run.session;
  session.internet_checks = true;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    const bool more = i + 1 < args.size();
    if ((a == "-c" || a == "--config") && more) {
      run.config_path = args[++i];
    } else if (a == "--coordinator" && more) {
      session.endpoints.push_back(args[++i]);
    } else if (a == "--token-file" && more) {
      token_file = args[++i];
    } else if (a == "--coordinator-ca" && more) {
      ca_file = args[++i];
    } else if (a == "--adapter-pair" && more) {
      const std::string& pair = args[++i];
      size_t colon = pair.find(':');
      if (colon == 0 || colon == std::string::npos || colon + 1 == pair.size() ||
          pair.find(':', colon + 1) != std::string::npos) {
        return Refused(2, "--adapter-pair " + pair + ": give the TAP device and the veth end as TAP:VETH");
      }
      run.adapter_pairs.push_back({.tap = pair.substr(0, colon), .veth = pair.substr(colon + 1)});
    } else {
      return Refused(2, kUsage);
    }
  }
  if (run.config_path.empty()) return Refused(2, kUsage);
  if (!session.endpoints.empty()) {
    auto endpoints = ParseCoordinatorEndpoints(session.endpoints);
    if (!endpoints.Ok()) return Refused(2, endpoints.Err().Text());
    session.endpoints = std::move(endpoints->endpoints);
    session.local_in_clear = endpoints->local_in_clear;
  }
  if (session.endpoints.empty() != token_file.empty()) return Refused(2, "--coordinator and --token-file go together");
  // The token comes from a file, not the command line, which every user of
  // the machine can read.
  if (!token_file.empty()) {
    if (Error err = CheckTokenFileMode(token_file)) return Refused(1, err.Text());
    auto token = ReadTokenFile(token_file);
    if (!token.Ok()) return Refused(1, token.Err().Text());
    session.token = std::move(token).Value();
  }
  if (!ca_file.empty()) {
    auto pem = ReadConfigText(ca_file, 1 << 20);
    if (!pem.Ok()) return Refused(1, "read coordinator authority " + ca_file + ": " + pem.Err().Text());
    if (Error err = CheckAuthority(ca_file, *pem)) return Refused(1, err.Text());
    session.roots.push_back(std::move(pem).Value());
  }
  return out;
}

namespace {

// What both programs do before their run: the stop signals taken by one
// task from the first moment, no SIGPIPE, the descriptor limit raised, the
// host's firewall for the TUN's strict route. The context ends on SIGINT or
// SIGTERM.
runtime::Context StartProcess(const char* name) {
  // Coordinator and relay tasks may still be ending their threads when main
  // returns: the exit must not free OpenSSL's per-thread state under them.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  // Blocked before any task starts, so every thread inherits the mask and
  // only the signal task below takes the stop signals, from the first
  // moment: a stop during a long start-up ends it too.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  auto limit = RaiseOpenFileLimit();
  if (!limit.Ok()) std::fprintf(stderr, "%s: %s\n", name, limit.Err().Text().c_str());

  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  // Left blocked in sigwait when the run ends by itself; the process exit
  // ends it.
  std::thread([stop, name, cancel = cancel] {
    int got = 0;
    sigwait(&stop, &got);
    std::fprintf(stderr, "%s: %s, closing\n", name, strsignal(got));
    cancel();
  }).detach();
  tun::UseHostFirewall();
  return ctx;
}

int Ended(const char* name, const Error& err) {
  if (!err) return 0;
  std::fprintf(stderr, "%s: %s\n", name, err.Text().c_str());
  return 1;
}

}  // namespace

int ProgramMain(int argc, char** argv) {
  CommandLine line = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (line.exit_code != 0) {
    std::fprintf(stderr, line.exit_code == 2 && line.message == kUsage ? "%s\n" : "velkor: %s\n",
                 line.message.c_str());
    return line.exit_code;
  }
  runtime::Context ctx = StartProcess("velkor");
  // This run's crash record, which the next run's coordinator uploads; a
  // task's escaped panic writes one of its own. After the signal mask: its
  // clock's timer task must not take the stop signals.
  if (Error err = crashlog::Start(include::CoreVersion(), include::CoreVersion())) {
    std::fprintf(stderr, "velkor: crashlog: %s\n", err.Text().c_str());
  }
  crashlog::RecordTaskPanics();
  return Ended("velkor", Run(ctx, line.args, [&ctx] { ctx.Done().Wait(); }));
}

int RelayMain(int argc, char** argv) {
  std::string config;
  if (argc == 3 && (std::string(argv[1]) == "-c" || std::string(argv[1]) == "--config")) config = argv[2];
  if (config.empty()) {
    std::fprintf(stderr, "usage: velkor-relay -c FILE\n");
    return 2;
  }
  runtime::Context ctx = StartProcess("velkor-relay");
  return Ended("velkor-relay", RunRelay(ctx, config, [&ctx] { ctx.Done().Wait(); }));
}

}  // namespace velkor::cmd
