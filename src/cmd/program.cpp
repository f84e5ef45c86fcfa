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

int ProgramMain(const char* name, int argc, char** argv) {
  // Coordinator and relay tasks may still be ending their threads when main
  // returns: the exit must not free OpenSSL's per-thread state under them.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  auto usage = [name] {
    std::fprintf(stderr,
                 "usage: %s -c FILE [--coordinator ENDPOINT]... [--token-file FILE] [--coordinator-ca FILE]\n",
                 name);
    return 2;
  };
  std::string config, token_file, ca_file;
  CoordinatorSession session;
  session.internet_checks = true;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if ((a == "-c" || a == "--config") && i + 1 < argc) {
      config = argv[++i];
    } else if (a == "--coordinator" && i + 1 < argc) {
      session.endpoints.push_back(argv[++i]);
    } else if (a == "--token-file" && i + 1 < argc) {
      token_file = argv[++i];
    } else if (a == "--coordinator-ca" && i + 1 < argc) {
      ca_file = argv[++i];
    } else {
      return usage();
    }
  }
  if (config.empty()) return usage();
  if (!session.endpoints.empty()) {
    auto endpoints = ParseCoordinatorEndpoints(session.endpoints);
    if (!endpoints.Ok()) {
      std::fprintf(stderr, "%s: %s\n", name, endpoints.Err().Text().c_str());
      return 2;
    }
    session.endpoints = std::move(endpoints->endpoints);
    session.local_in_clear = endpoints->local_in_clear;
  }
  if (session.endpoints.empty() != token_file.empty()) {
    std::fprintf(stderr, "%s: --coordinator and --token-file go together\n", name);
    return 2;
  }
  // The token comes from a file, not the command line, which every user of
  // the machine can read.
  if (!token_file.empty()) {
    if (Error err = CheckTokenFileMode(token_file)) {
      std::fprintf(stderr, "%s: %s\n", name, err.Text().c_str());
      return 1;
    }
    auto token = ReadTokenFile(token_file);
    if (!token.Ok()) {
      std::fprintf(stderr, "%s: %s\n", name, token.Err().Text().c_str());
      return 1;
    }
    session.token = std::move(token).Value();
  }
  if (!ca_file.empty()) {
    auto pem = ReadConfigText(ca_file, 1 << 20);
    if (!pem.Ok()) {
      std::fprintf(stderr, "%s: read coordinator authority %s: %s\n", name, ca_file.c_str(), pem.Err().Text().c_str());
      return 1;
    }
    if (Error err = CheckAuthority(ca_file, *pem)) {
      std::fprintf(stderr, "%s: %s\n", name, err.Text().c_str());
      return 1;
    }
    session.roots.push_back(std::move(pem).Value());
  }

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
  RegisterComponents(session);
  Error err = Run(ctx, config, [&ctx] { ctx.Done().Wait(); }, session);
  if (err) {
    std::fprintf(stderr, "%s: %s\n", name, err.Text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace velkor::cmd
