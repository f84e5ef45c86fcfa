/*
 * Runs the desktop framework without a toolkit: windows and the tray only record what was asked of
 * them, and the User methods, Choose and Click play the part of the person at the screen. With
 * serving on, one thread accepts loopback connections and gives each a thread in Serve, which
 * answers a single HTTP request or turns into a WebSocket bridge. Calls from the page run on that
 * thread, while Emit pushes events to the bridges from whichever thread calls it. The app's mu_
 * guards its tables, and a mutex per connection keeps frames from mixing. Destruction has to stop
 * accepting before it joins the connection threads.
 */
#include "desktop/platform/headless.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/exceptions/exceptions.h"
#include "desktop/platform/acceptwait.h"
#include "desktop/platform/assets.h"
#include "desktop/platform/bridge.h"

namespace velkor::desktop::platform {

namespace ex = common::exceptions;

// Windows.

WindowEvents HeadlessWindow::Events() {
  // Hands out a copy, so that callers run the handlers after mu_ is released and a handler may
  // call back into the window.
  std::lock_guard lock(mu_);
  return events_;
}
void HeadlessWindow::Show() {
  std::lock_guard lock(mu_);
  visible_ = true;
}
void HeadlessWindow::Hide() {
  std::lock_guard lock(mu_);
  visible_ = false;
}
void HeadlessWindow::Focus() {
  std::lock_guard lock(mu_);
  focused_++;
}
// Clears both the minimised and the maximised state, but reports to the maximised handler only if
// the window was maximised. Visibility stays as it was.
void HeadlessWindow::Restore() {
  bool was;
  {
    std::lock_guard lock(mu_);
    restored_++;
    minimised_ = false;
    was = std::exchange(maximised_, false);
  }
  if (auto e = Events(); was && e.maximised) e.maximised(false);
}
void HeadlessWindow::Minimise() {
  std::lock_guard lock(mu_);
  minimised_ = true;
}
// As a toolkit reports a state change: the maximised handler follows.
void HeadlessWindow::ToggleMaximise() {
  bool now;
  {
    std::lock_guard lock(mu_);
    // The new state is kept in a local, so the handler hears what this call set even if another
    // thread changes it before the handler runs.
    now = maximised_ = !maximised_;
  }
  if (auto e = Events(); e.maximised) e.maximised(now);
}
bool HeadlessWindow::IsMaximised() {
  std::lock_guard lock(mu_);
  return maximised_;
}
void HeadlessWindow::StartDrag() {
  std::lock_guard lock(mu_);
  drags_++;
}
bool HeadlessWindow::Minimised() {
  std::lock_guard lock(mu_);
  return minimised_;
}
int HeadlessWindow::Drags() {
  std::lock_guard lock(mu_);
  return drags_;
}
// The closing handler can refuse by returning false; the window then stays open, and hiding it
// instead is up to that handler. closed runs after the state is set, so it already sees the window
// as closed. A window already closed calls no handler.
void HeadlessWindow::Close() {
  auto e = Events();
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
  }
  if (e.closing && !e.closing()) return;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    visible_ = false;
  }
  if (e.closed) e.closed();
}
bool HeadlessWindow::IsVisible() {
  std::lock_guard lock(mu_);
  // Show sets visible_ even on a closed window, so closed_ has to be checked as well.
  return visible_ && !closed_;
}
void HeadlessWindow::SetAlwaysOnTop(bool on) {
  std::lock_guard lock(mu_);
  always_on_top_ = on;
}
void HeadlessWindow::SetBackground(RGBA colour) {
  std::lock_guard lock(mu_);
  background_ = colour;
}
void HeadlessWindow::SetEvents(WindowEvents events) {
  std::lock_guard lock(mu_);
  events_ = std::move(events);
}
int HeadlessWindow::Focused() {
  std::lock_guard lock(mu_);
  return focused_;
}
int HeadlessWindow::Restored() {
  std::lock_guard lock(mu_);
  return restored_;
}
bool HeadlessWindow::Closed() {
  std::lock_guard lock(mu_);
  return closed_;
}
bool HeadlessWindow::AlwaysOnTop() {
  std::lock_guard lock(mu_);
  return always_on_top_;
}
RGBA HeadlessWindow::Background() {
  std::lock_guard lock(mu_);
  return background_;
}
// Gaining focus calls activated before focus(true); losing it calls just focus(false).
void HeadlessWindow::UserFocus(bool focused) {
  auto e = Events();
  if (focused && e.activated) e.activated();
  if (e.focus) e.focus(focused);
}
// Reports to the handler even when the state is unchanged, unlike Restore.
void HeadlessWindow::UserMaximise(bool maximised) {
  {
    std::lock_guard lock(mu_);
    maximised_ = maximised;
  }
  if (auto e = Events(); e.maximised) e.maximised(maximised);
}
void HeadlessWindow::RuntimeReady() {
  if (auto e = Events(); e.ready) e.ready();
}
// The handler's answer is passed on; without a handler the result is false, as for a key nobody
// took.
bool HeadlessWindow::UserKey(const KeyEvent& key) {
  auto e = Events();
  return e.key && e.key(key);
}

// Tray.

std::vector<std::string> HeadlessTray::Labels() {
  std::vector<std::string> out;
  for (const auto& m : options_.menu) out.push_back(m.label);
  return out;
}
void HeadlessTray::Remove() {
  std::lock_guard lock(mu_);
  removed_ = true;
}
bool HeadlessTray::Removed() {
  std::lock_guard lock(mu_);
  return removed_;
}
// With duplicate labels the first entry wins. False means that no entry has the label; an entry
// without an action still gives true. Remove does not stop entries from being chosen.
bool HeadlessTray::Choose(std::string_view label) {
  for (const auto& m : options_.menu) {
    if (m.label == label) {
      if (m.action) m.action();
      return true;
    }
  }
  return false;
}
void HeadlessTray::Click() {
  if (options_.clicked) options_.clicked();
}

// The application.

Result<std::shared_ptr<HeadlessApp>> HeadlessApp::New(AppOptions app, HeadlessOptions options) {
  std::shared_ptr<HeadlessApp> a(new HeadlessApp(std::move(app)));
  // Without serving there is no key, socket or thread, and the app works through direct calls
  // alone.
  if (!options.serve) return a;
  a->key_ = options.key;
  // An empty key is replaced by 32 random bytes written as 64 hex digits. The byte 0xa7, for
  // instance, gives "a" (0xa7 >> 4 = 10) and then "7" (0xa7 & 15 = 7).
  if (a->key_.empty()) {
    unsigned char raw[32];
    if (::getrandom(raw, sizeof raw, 0) != ssize_t(sizeof raw)) return ex::New("headless: no random key for the bridge");
    static const char* kHex = "0123456789abcdef";
    for (unsigned char b : raw) a->key_ += {kHex[b >> 4], kHex[b & 15]};
  }
  // QueryValue returns the raw query text without percent-decoding, so a key with "&" or an
  // escaped character could not match what the page sends.
  for (char c : a->key_) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return ex::New("headless: the bridge key must be letters and digits");
  }
  // The part before the last colon must be a numeric IPv4 address; a host name such as "localhost"
  // is refused.
  size_t colon = options.listen.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (colon == std::string::npos || ::inet_pton(AF_INET, options.listen.substr(0, colon).c_str(), &addr.sin_addr) != 1) {
    return ex::New("headless: bad listen address " + options.listen);
  }
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(options.listen.substr(colon + 1))));
  a->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (a->listen_fd_ < 0) return ex::Errno(errno);
  int one = 1;
  ::setsockopt(a->listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(a->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(a->listen_fd_, SOMAXCONN) != 0) {
    return ex::Errno(errno);
  }
  // Port 0 lets the kernel pick a free port, so the real address is read back here. BridgeAllowed
  // compares the Host header with this text.
  socklen_t len = sizeof addr;
  ::getsockname(a->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  char ip[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
  a->address_ = std::string(ip) + ":" + std::to_string(ntohs(addr.sin_port));
  a->wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  // The thread gets a plain pointer. A shared one would keep the app alive, and the destructor
  // that stops the thread would not run.
  a->accept_thread_ = std::thread([p = a.get()] { p->Accept(); });
  return a;
}

HeadlessApp::~HeadlessApp() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // Set under the lock that Accept takes: a new connection is either in sockets_ in time for the
    // shutdown below or closed by Accept itself. The shutdown wakes threads blocked in recv, which
    // then end through Forget.
    stopping_ = true;
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
  }
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  // Accept is what adds to conn_threads_, so it must have ended before the list is taken.
  if (accept_thread_.joinable()) accept_thread_.join();
  {
    std::lock_guard lock(mu_);
    threads.swap(conn_threads_);
  }
  // Joined without mu_, because the ending threads need it in Forget. The listening and wake
  // descriptors are closed only after that, when no thread uses them.
  for (auto& t : threads) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// An open window of the same name is returned as it is and the new options are ignored. Once
// closed, the name gets a fresh window with a new id. Closed() takes the window's lock while the
// app's is held, so window code must not take them the other way round.
std::shared_ptr<Window> HeadlessApp::NewWindow(const WindowOptions& options) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(options.name);
  if (it != windows_.end() && !it->second->Closed()) return it->second;
  auto w = std::make_shared<HeadlessWindow>(next_id_++, options);
  windows_[options.name] = w;
  windows_made_++;
  return w;
}

std::shared_ptr<Window> HeadlessApp::GetWindow(std::string_view name) { return WindowNamed(name); }

// A closed window stays in the table until its name is used again, but counts as absent here.
std::shared_ptr<HeadlessWindow> HeadlessApp::WindowNamed(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(name);
  if (it == windows_.end() || it->second->Closed()) return nullptr;
  return it->second;
}

std::shared_ptr<Tray> HeadlessApp::NewTray(TrayOptions options) {
  auto t = std::make_shared<HeadlessTray>(std::move(options));
  std::lock_guard lock(mu_);
  tray_ = t;
  return t;
}

std::shared_ptr<HeadlessTray> HeadlessApp::LastTray() {
  std::lock_guard lock(mu_);
  return tray_;
}

// The event is recorded even when no bridge is connected, with empty JSON stored as "null".
// Targets are copied under mu_ so that a slow connection does not hold up the rest of the app.
void HeadlessApp::Emit(std::string_view name, std::string_view json) {
  std::string frame = ServerFrame(1, EventFrame(name, json));
  std::vector<std::pair<int, std::shared_ptr<std::mutex>>> targets;
  {
    std::lock_guard lock(mu_);
    events_.emplace_back(name, json.empty() ? "null" : std::string(json));
    for (int fd : bridges_) targets.emplace_back(fd, write_mu_[fd]);
  }
  for (auto& [fd, m] : targets) {
    if (!m) continue;
    // The connection's lock is held while mu_ is taken below, so the reverse nesting could
    // deadlock; Forget releases mu_ before it takes this lock.
    std::lock_guard lock(*m);
    // The connection may have ended since, and its number gone to a new
    // one (an asset's answer): only a connection still under this lock
    // gets the frame. Forget closes under it, so none closes meanwhile.
    {
      std::lock_guard table(mu_);
      auto it = write_mu_.find(fd);
      if (it == write_mu_.end() || it->second != m) continue;
    }
    (void)!::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  }
}

std::vector<std::pair<std::string, std::string>> HeadlessApp::Events() {
  std::lock_guard lock(mu_);
  return events_;
}

// Queues fn only when Run is active on another thread, and does not wait for it. Otherwise, also
// before Run and after it has returned, fn runs at once on the caller's thread, with mu_ released.
void HeadlessApp::OnUIThread(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (running_ && std::this_thread::get_id() != ui_thread_) {
      ui_queue_.push_back(std::move(fn));
      cv_.notify_all();
      return;
    }
  }
  fn();
}

int HeadlessApp::Run() {
  {
    std::lock_guard lock(mu_);
    running_ = true;
    ui_thread_ = std::this_thread::get_id();
  }
  // running_ and ui_thread_ are set first, so OnUIThread called from started runs inline while
  // other threads already queue.
  if (app_.started) app_.started();
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return done_ || !ui_queue_.empty(); });
    // The queue is emptied before done_ is looked at, so tasks queued ahead of a Quit still run.
    // The lock is dropped around each task, which may itself queue work or quit.
    while (!ui_queue_.empty()) {
      auto fn = std::move(ui_queue_.front());
      ui_queue_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
    if (done_) break;
  }
  running_ = false;
  return 0;
}

void HeadlessApp::Quit() {
  // Asked without mu_ held, and a false answer leaves the loop running. Destroy ends the loop
  // without asking.
  if (app_.should_quit && !app_.should_quit()) return;
  std::lock_guard lock(mu_);
  done_ = true;
  cv_.notify_all();
}

void HeadlessApp::Destroy() {
  std::lock_guard lock(mu_);
  done_ = destroyed_ = true;
  cv_.notify_all();
}

bool HeadlessApp::Destroyed() {
  std::lock_guard lock(mu_);
  return destroyed_;
}

int HeadlessApp::WindowsMade() {
  std::lock_guard lock(mu_);
  return windows_made_;
}

// The loopback server.

namespace {

// send may take only part of the text: if 60 of 100 bytes go out, the next round sends the other
// 40. MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE that would end the
// process.
bool SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// For "/bridge?window=main&key=ab12" and "key", the pair "window=main" is skipped with its "&" (12
// characters), and "key=ab12" gives "ab12". The first match wins; a missing key and an empty value
// both give "".
std::string QueryValue(std::string_view target, std::string_view key) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view query = target.substr(q + 1);
  if (size_t h = query.find('#'); h != std::string_view::npos) query = query.substr(0, h);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The "=" must follow directly, so that "key" does not match "keys=1".
    if (pair.substr(0, key.size()) == key && pair.size() > key.size() && pair[key.size()] == '=') {
      return std::string(pair.substr(key.size() + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return "";
}

// Equal texts, in a time that does not depend on where they differ.
bool SameSecret(std::string_view a, std::string_view b) {
  // An empty expected key matches nothing, not even an empty one from the page.
  if (a.size() != b.size() || b.empty()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

// All three must hold: the page's origin, the numeric address as Host, and this run's key. Header
// names are looked up in lower case, as Serve stores them; a missing header counts as empty. A
// page that reached the port under another host name fails the Host check.
bool HeadlessApp::BridgeAllowed(const std::map<std::string, std::string>& headers, std::string_view target) {
  auto header = [&](const char* name) {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : Lower(it->second);
  };
  return header("origin") == Lower(Origin()) && header("host") == address_ &&
         SameSecret(QueryValue(target, "key"), key_);
}

void HeadlessApp::Accept() {
  for (;;) {
    int fd = AcceptUntilWoken(listen_fd_, wake_fd_);
    if (fd < 0) return;
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    sockets_.insert(fd);
    // The mutex is in the table before the thread starts, since Serve fetches it from there.
    write_mu_[fd] = std::make_shared<std::mutex>();
    conn_threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void HeadlessApp::Forget(int fd) {
  std::shared_ptr<std::mutex> m;
  {
    std::lock_guard lock(mu_);
    // The entries go before the descriptor is closed: after the close the kernel may reuse the
    // number, and a late erase would remove the new connection's entries.
    sockets_.erase(fd);
    bridges_.erase(fd);
    auto it = write_mu_.find(fd);
    if (it != write_mu_.end()) {
      // Keeps the mutex alive after the table drops its reference.
      m = it->second;
      write_mu_.erase(it);
    }
  }
  // A writer that took this connection's lock before it left the table
  // finishes before the number can go to another connection.
  if (m) {
    std::lock_guard lock(*m);
    ::close(fd);
    return;
  }
  ::close(fd);
}

void HeadlessApp::Serve(int fd) {
  // The request head, at most 16 KiB.
  std::string buf;
  size_t head_end = std::string::npos;
  char chunk[4096];
  while (head_end == std::string::npos && buf.size() < (16 << 10)) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Forget(fd);
    buf.append(chunk, static_cast<size_t>(n));
    head_end = buf.find("\r\n\r\n");
  }
  if (head_end == std::string::npos) return Forget(fd);
  std::string head = buf.substr(0, head_end);
  // Bytes past the head stay in buf; on a bridge they may already be the first frame, which the
  // loop below parses before it reads more.
  buf.erase(0, head_end + 4);
  size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  std::map<std::string, std::string> headers;
  // at stands on the line break before each header, hence the steps of 2. Names are stored in
  // lower case, and a repeated header keeps its last value.
  for (size_t at = line_end; at != std::string::npos && at < head.size();) {
    size_t next = head.find("\r\n", at + 2);
    std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    if (size_t colon = line.find(':'); colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      headers[Lower(line.substr(0, colon))] = value;
    }
    at = next;
  }
  // In "GET /bridge?key=a HTTP/1.1" the spaces are at 3 and 17, so the target is the 13 characters
  // from 4. A line with fewer than two spaces ends the connection unanswered.
  size_t sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
  if (sp1 == std::string::npos || sp2 <= sp1) return Forget(fd);
  std::string method = request_line.substr(0, sp1), target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string path = target.substr(0, target.find('?'));
  std::shared_ptr<std::mutex> wmu;
  {
    std::lock_guard lock(mu_);
    wmu = write_mu_[fd];
  }

  // Anything but a complete upgrade on /bridge gets one plain answer without a key check, and the
  // connection ends.
  if (path != "/bridge" || Lower(headers["upgrade"]) != "websocket" || headers["sec-websocket-key"].empty()) {
    std::string body, mime = "text/plain", status = "200 OK";
    if (method != "GET") {
      status = "405 Method Not Allowed";
    } else if (path == "/velkor-runtime.js") {
      body = RuntimeScript();
      mime = "text/javascript";
    } else if (auto a = FindAsset(path)) {
      body = a->mime == "text/html" ? WithRuntime(a->data, "/velkor-runtime.js") : std::string(a->data);
      mime = a->mime;
    } else {
      status = "404 Not Found";
      body = "not found";
    }
    std::string answer = "HTTP/1.1 " + status + "\r\nContent-Type: " + mime +
                         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    {
      std::lock_guard lock(*wmu);
      SendAll(fd, answer);
    }
    return Forget(fd);
  }

  if (!BridgeAllowed(headers, target)) {
    // The Content-Length is written by hand and must follow the body text, now 27 bytes.
    static const std::string kRefused =
        "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 27\r\nConnection: close\r\n\r\n"
        "bridge: not this run's page";
    {
      std::lock_guard lock(*wmu);
      SendAll(fd, kRefused);
    }
    return Forget(fd);
  }
  std::string window = QueryValue(target, "window");
  if (window.empty()) window = "main";
  {
    std::lock_guard lock(*wmu);
    if (!SendAll(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: " + AcceptKey(headers["sec-websocket-key"]) + "\r\n\r\n")) {
      return Forget(fd);
    }
  }
  {
    // Joins the bridges only after the upgrade answer is out; otherwise Emit could send an event
    // ahead of the handshake.
    std::lock_guard lock(mu_);
    bridges_.insert(fd);
  }
  std::string message;
  for (;;) {
    auto parsed = ParseClientFrame(buf);
    if (!parsed.Ok()) break;
    // Nothing used means that buf does not yet hold a whole frame.
    if (parsed->used == 0) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      continue;
    }
    buf.erase(0, parsed->used);
    WSFrame& f = parsed->frame;
    // Close (8), ping (9) and pong (10) are handled before the message is extended, because
    // control frames may arrive between the fragments of one message.
    if (f.opcode == 8) {
      std::lock_guard lock(*wmu);
      SendAll(fd, ServerFrame(8, ""));
      break;
    }
    if (f.opcode == 9) {
      std::lock_guard lock(*wmu);
      SendAll(fd, ServerFrame(10, f.payload));
      continue;
    }
    if (f.opcode == 10) continue;
    message += f.payload;
    // Checked at every fragment, so a message that never finishes cannot grow without bound.
    if (message.size() > kMaxCallFrame) break;
    if (!f.fin) continue;
    std::string text = std::move(message);
    message.clear();
    auto call = ParseCallFrame(text);
    if (!call.Ok()) {
      std::lock_guard lock(*wmu);
      // A frame that did not parse has no usable sequence number, so the error goes out under 0
      // and the bridge stays open.
      SendAll(fd, ServerFrame(1, ReplyFrame(0, Reply{false, "", call.Err().Text()})));
      continue;
    }
    if (call->ready) {
      if (auto w = WindowNamed(window)) w->RuntimeReady();
      continue;
    }
    if (!call->window.empty()) {
      auto w = WindowNamed(window);
      Reply r = w ? WindowControl(*w, call->window) : Reply{false, "", "no window " + window};
      std::lock_guard lock(*wmu);
      if (!SendAll(fd, ServerFrame(1, ReplyFrame(call->seq, r)))) break;
      continue;
    }
    // Runs before the write lock is taken, so a bound method may Emit to this same connection
    // without deadlock. Calls on one bridge run one after another, and a slow one also delays the
    // answer to a ping.
    Reply r = app_.call ? app_.call(call->id, call->args) : Reply{false, "", "no bound methods"};
    std::lock_guard lock(*wmu);
    if (!SendAll(fd, ServerFrame(1, ReplyFrame(call->seq, r)))) break;
  }
  Forget(fd);
}

}  // namespace velkor::desktop::platform
