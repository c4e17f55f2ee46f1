// Network faults between the two ends of a session, each end a process of
// its own in a network namespace of the test's making, joined by a veth
// pair: the sharing side (agent-host, with brenvo-signal beside it) in one,
// the technician (tech-host) in the other. The link is cut mid-transfer, or
// slowed and made lossy with iptables and an NFQUEUE delaying stage
// (net-delay), as this kernel has no netem. The screen is a private Xvfb,
// reached from the agent's namespace through its filesystem socket.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent/screen_painter.h"
#include "base/testing/eventually.h"
#include "capture/testing/xvfb.h"
#include "protocol/json.h"
#include "viewer/session.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Only keeps a broken run from hanging: every wait below ends on an event.
constexpr auto eventLimit = 90s;

// Runs a shell command line; its exit status (-1 when it could not run).
int sh(const std::string& cmd) {
  int st = std::system(cmd.c_str());
  return st == -1 || !WIFEXITED(st) ? -1 : WEXITSTATUS(st);
}

// A child process, started in a network namespace, whose standard output is
// read line by line so the test can wait for what it reports.
class Child {
 public:
  static std::unique_ptr<Child> Start(const std::string& ns, std::vector<std::string> args,
                                      const std::vector<std::string>& env = {}) {
    args.insert(args.begin(), {"/usr/sbin/ip", "netns", "exec", ns});
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    std::vector<std::string> envs(env);
    for (char** e = environ; *e; ++e)
      envs.emplace_back(*e);  // later duplicates lose: getenv takes the first
    std::vector<char*> argv, envp;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls from here on. The child dies with the
      // test, so a test killed half-way leaves no process in a namespace.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(fds[1], 1);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    if (pid < 0) {
      ::close(fds[0]);
      return nullptr;
    }
    return std::unique_ptr<Child>(new Child(pid, fds[0], args.at(4)));
  }

  ~Child() {
    if (!reaped) {
      ::kill(pid, SIGKILL);
      reap();
    }
    reader.join();
    ::close(fd);
  }

  // The number of lines so far, to wait for what comes after.
  size_t Mark() {
    std::lock_guard lock(mu);
    return lines.size();
  }

  // The first line from index from on that pred accepts; none when the
  // process ended without one.
  std::optional<std::string> WaitLine(const std::function<bool(const std::string&)>& pred,
                                      size_t from = 0) {
    auto at = WaitIndex(pred, from);
    if (!at) return std::nullopt;
    std::lock_guard lock(mu);
    return lines[*at];
  }
  // The same, the line's index.
  std::optional<size_t> WaitIndex(const std::function<bool(const std::string&)>& pred,
                                  size_t from = 0) {
    std::unique_lock lock(mu);
    std::optional<size_t> got;
    cv.wait_for(lock, eventLimit, [&] {
      for (size_t i = from; i < lines.size() && !got; ++i) {
        if (pred(lines[i])) got = i;
      }
      return got || eof;
    });
    if (!got) ADD_FAILURE() << name << " printed no such line; it printed:\n" << dumpLocked();
    return got;
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }

  // Waits for the process to exit on its own; its exit status.
  int Wait() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, eventLimit, [&] { return eof; });
    lock.unlock();
    return reap();
  }

  // SIGTERM, then its exit status.
  int Stop() {
    if (!reaped) ::kill(pid, SIGTERM);
    return Wait();
  }

 private:
  Child(pid_t p, int f, std::string n) : pid(p), fd(f), name(std::move(n)) {
    reader = std::thread([this] { read(); });
  }

  void read() {
    std::string buf;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        {
          std::lock_guard lock(mu);
          lines.push_back(buf.substr(0, nl));
        }
        buf.erase(0, nl + 1);
        cv.notify_all();
      }
    }
    {
      std::lock_guard lock(mu);
      eof = true;
    }
    cv.notify_all();
  }

  int reap() {
    if (reaped) return status;
    int st = 0;
    if (::waitpid(pid, &st, 0) == pid)
      status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    reaped = true;
    return status;
  }

  std::string dumpLocked() const {
    std::string out;
    for (auto& l : lines)
      out += "  " + l + "\n";
    return out;
  }

  pid_t pid;
  int fd;
  std::string name;
  bool reaped = false;
  int status = -1;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  bool eof = false;
  std::thread reader;
};

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.rfind(prefix, 0) == 0;
}

// The whitespace-separated fields of a line.
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    size_t j = line.find(' ', i);
    if (j == std::string::npos) j = line.size();
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

void writeRandomFile(const fs::path& path, size_t size, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> words((size + 7) / 8);
  for (auto& w : words)
    w = rng();
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(size));
}

std::string sha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
    EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(in.gcount()));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (unsigned i = 0; i < len; ++i)
    hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// Every regular file under root, as paths relative to it.
std::set<std::string> filesUnder(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file()) out.insert(fs::relative(it->path(), root).string());
  }
  return out;
}

// Deletes the namespaces of runs that were killed before their clean-up
// (their processes died with them): the pid in the name is gone.
void deleteStaleNamespaces() {
  std::FILE* list = ::popen("ip netns list", "r");
  if (!list) return;
  char buf[256];
  std::vector<std::string> stale;
  while (std::fgets(buf, sizeof buf, list)) {
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    auto f = fields(line);
    const std::string name = f.empty() ? "" : f[0];
    if (!startsWith(name, "bcnA") && !startsWith(name, "bcnB")) continue;
    const pid_t pid = static_cast<pid_t>(std::atol(name.c_str() + 4));
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(name);
  }
  ::pclose(list);
  for (auto& name : stale)
    sh("ip netns del " + name + " 2>/dev/null");
}

constexpr const char* sessionID = "419283746";
constexpr const char* password = "582046";
constexpr int signalPort = 8443;

class NetFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "making network namespaces needs root";
    deleteStaleNamespaces();
    static std::atomic<int> counter{0};
    const std::string tag = std::to_string(::getpid()) + "_" + std::to_string(counter++);
    nsA = "bcnA" + tag;
    nsB = "bcnB" + tag;
    vethA = "bcA" + tag;
    vethB = "bcB" + tag;
    ASSERT_LE(vethA.size(), 15u);
    made = true;
    ASSERT_EQ(sh("ip netns add " + nsA), 0);
    ASSERT_EQ(sh("ip netns add " + nsB), 0);
    ASSERT_EQ(sh("ip link add " + vethA + " type veth peer name " + vethB), 0);
    ASSERT_EQ(sh("ip link set " + vethA + " netns " + nsA), 0);
    ASSERT_EQ(sh("ip link set " + vethB + " netns " + nsB), 0);
    ASSERT_EQ(sh("ip -n " + nsA + " addr add " + addrA + "/30 dev " + vethA), 0);
    ASSERT_EQ(sh("ip -n " + nsB + " addr add " + addrB + "/30 dev " + vethB), 0);
    for (auto& [ns, veth] : {std::pair{nsA, vethA}, std::pair{nsB, vethB}}) {
      ASSERT_EQ(sh("ip -n " + ns + " link set lo up"), 0);
      ASSERT_EQ(sh("ip -n " + ns + " link set " + veth + " up"), 0);
    }

    root = fs::temp_directory_path() / ("net_fault_" + tag);
    fs::remove_all(root);
    agentHome = root / "agent";
    techHome = root / "tech";
    downloads = root / "tech-downloads";
    for (auto& d : {agentHome, techHome, downloads})
      fs::create_directories(d);

    auto x = capture::testing::Xvfb::Start(800, 600);
    ASSERT_TRUE(x) << x.error().Message();
    xvfb = std::move(*x);

    server = Child::Start(nsA, {BRENVO_SIGNAL_BINARY, "--listen",
                                "0.0.0.0:" + std::to_string(signalPort), "--bindings="});
    ASSERT_TRUE(server);
    // The agent dials the service over its own namespace's loopback, so its
    // password may travel over plain ws://; the technician over the link.
    agent = Child::Start(
        nsA,
        {AGENT_HOST_BINARY, "--server", localURL(), "--id", sessionID, "--password", password,
         "--audit", auditPath().string()},
        {"HOME=" + agentHome.string(), "XDG_CONFIG_HOME=" + (agentHome / ".config").string(),
         "DISPLAY=" + xvfb->Display()});
    ASSERT_TRUE(agent);
    ASSERT_TRUE(agent->WaitLine([](const std::string& l) { return startsWith(l, "state 1 "); }));
  }

  void TearDown() override {
    techs.clear();
    if (agent) {
      EXPECT_EQ(agent->Stop(), 0) << "the agent did not stop cleanly";
      if (HasFailure()) {
        for (auto& l : agent->Lines())
          std::fprintf(stderr, "agent-host: %s\n", l.c_str());
      }
    }
    agent.reset();
    delays.clear();
    server.reset();
    xvfb.reset();
    if (made) {
      sh("ip netns del " + nsA + " 2>/dev/null");
      sh("ip netns del " + nsB + " 2>/dev/null");
    }
    if (!root.empty()) fs::remove_all(root);
  }

  std::string localURL() const { return "ws://127.0.0.1:" + std::to_string(signalPort) + "/ws"; }
  std::string linkURL() const { return "ws://" + addrA + ":" + std::to_string(signalPort) + "/ws"; }
  fs::path auditPath() const { return agentHome / "audit.jsonl"; }

  // A technician in the other namespace; extra: its --get/--put.
  Child& StartTech(std::vector<std::string> extra, bool logs = false) {
    std::vector<std::string> args{TECH_HOST_BINARY, "--server", linkURL(),
                                  "--id",           sessionID,  "--password",
                                  password,         "--out",    downloads.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<std::string> env{"HOME=" + techHome.string()};
    if (logs) env.push_back("TECH_HOST_LOG=1");  // on standard error, for a failure's output
    auto c = Child::Start(nsB, args, env);
    EXPECT_TRUE(c);
    techs.push_back(std::move(c));
    return *techs.back();
  }

  // Every audit line is one whole JSON object; their kinds and details, in
  // order.
  std::vector<std::pair<std::string, std::string>> Audit() {
    std::vector<std::pair<std::string, std::string>> out;
    std::ifstream in(auditPath());
    std::string line;
    while (std::getline(in, line)) {
      auto j = protocol::ParseJson(line);
      EXPECT_TRUE(j && j->is_object()) << "audit line is not whole: " << line;
      if (!j || !j->is_object()) continue;
      out.emplace_back(j->value("kind", ""), j->value("detail", ""));
    }
    return out;
  }
  std::vector<std::string> AuditKinds() {
    std::vector<std::string> kinds;
    for (auto& [kind, detail] : Audit())
      kinds.push_back(kind);
    return kinds;
  }

  // Each way: 2 % of the packets dropped, the rest held for delay by a
  // net-delay stage on an NFQUEUE queue of each namespace.
  void SlowLink(int delayMs, double loss) {
    for (auto& [ns, veth] : {std::pair{nsA, vethA}, std::pair{nsB, vethB}}) {
      auto d =
          Child::Start(ns, {NET_DELAY_BINARY, "--queue", "0", "--ms", std::to_string(delayMs)});
      ASSERT_TRUE(d);
      ASSERT_TRUE(d->WaitLine([](const std::string& l) { return l == "ready"; }));
      delays.push_back(std::move(d));
      const std::string ipt = "ip netns exec " + ns + " iptables -w -A OUTPUT -o " + veth;
      ASSERT_EQ(sh(ipt + fmt::format(" -m statistic --mode random --probability {} -j DROP", loss)),
                0);
      ASSERT_EQ(sh(ipt + " -j NFQUEUE --queue-num 0"), 0);
    }
  }

  std::string nsA, nsB, vethA, vethB;
  const std::string addrA = "10.19.0.1", addrB = "10.19.0.2";
  bool made = false;
  fs::path root, agentHome, techHome, downloads;
  std::unique_ptr<capture::testing::Xvfb> xvfb;
  std::unique_ptr<Child> server, agent;
  std::vector<std::unique_ptr<Child>> delays, techs;
};

// The link goes down while a download and an upload are under way: the
// technician sees the session fail, the agent ends it and is ready again, no
// partial file is left on either side, and once the link is back a new
// technician session works.
TEST_F(NetFaultTest, LinkCutDuringTransfers) {
  constexpr size_t size = 64 << 20;
  const fs::path big = agentHome / "big.bin", up = techHome / "up.bin";
  writeRandomFile(big, size, 1);
  writeRandomFile(up, size, 2);

  Child& tech = StartTech({"--get", big.string(), "--put", up.string()});
  auto under = [](const std::string& dir) {
    return [dir](const std::string& l) {
      auto f = fields(l);
      return f.size() == 5 && f[0] == "progress" && f[1] == dir && std::stoll(f[3]) > 0 &&
             std::stoll(f[3]) < std::stoll(f[4]);
    };
  };
  ASSERT_TRUE(tech.WaitLine(under("get")));
  ASSERT_TRUE(tech.WaitLine(under("put")));
  const size_t agentMark = agent->Mark();
  ASSERT_EQ(sh("ip -n " + nsA + " link set " + vethA + " down"), 0);
  const auto cutAt = Clock::now();

  // The technician is told; the exit status says the transfers did not finish.
  auto failed = tech.WaitLine([](const std::string& l) { return startsWith(l, "phase 5 "); });
  ASSERT_TRUE(failed);
  const double techEnd = std::chrono::duration<double>(Clock::now() - cutAt).count();
  // The session had been up: the technician hears it was lost, not that it
  // never came up.
  EXPECT_EQ(*failed, "phase 5 " + std::string(viewer::TextPeerLost));
  EXPECT_EQ(tech.Wait(), 1);
  // The agent ends the session and waits for the next technician.
  ASSERT_TRUE(
      agent->WaitLine([](const std::string& l) { return startsWith(l, "state 1 "); }, agentMark));
  const double agentEnd = std::chrono::duration<double>(Clock::now() - cutAt).count();
  std::printf("link cut: technician failed after %.1f s (%s), agent ready after %.1f s\n", techEnd,
              failed->c_str(), agentEnd);

  // Nothing partial: the downloads folder is empty, and the agent's home
  // holds what it held before (the received-files folder has no upload).
  EXPECT_TRUE(base::testing::Eventually([&] { return filesUnder(downloads).empty(); }))
      << "left in the downloads folder: "
      << fmt::format("{}", fmt::join(filesUnder(downloads), ", "));
  const std::set<std::string> agentFiles{"big.bin", "audit.jsonl"};
  EXPECT_TRUE(base::testing::Eventually([&] { return filesUnder(agentHome) == agentFiles; }))
      << "in the agent's home: " << fmt::format("{}", fmt::join(filesUnder(agentHome), ", "));
  auto kinds = AuditKinds();
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "session.ended"), kinds.end());

  // The link comes back; a new technician gets a file through whole.
  ASSERT_EQ(sh("ip -n " + nsA + " link set " + vethA + " up"), 0);
  // The link carries again once the service answers over it: until then the
  // technician's side may still hold the failed address resolution of the
  // cut ("no route to host"), as any machine would for a moment. No event
  // tells of it.
  ASSERT_TRUE(base::testing::Eventually([&] {
    return sh(fmt::format("ip netns exec {} bash -c 'exec 3<>/dev/tcp/{}/{}' 2>/dev/null", nsB,
                          addrA, signalPort)) == 0;
  }));
  const fs::path small = agentHome / "small.bin";
  writeRandomFile(small, 1 << 20, 3);
  Child& again = StartTech({"--get", small.string()}, true);
  EXPECT_TRUE(
      again.WaitLine([](const std::string& l) { return startsWith(l, "done get small.bin"); }));
  EXPECT_EQ(again.Wait(), 0);
  EXPECT_EQ(sha256(downloads / "small.bin"), sha256(small));
}

// A quality the agent stepped down to, from its log line; 0 for others.
int steppedQuality(const std::string& line) {
  if (line.find("agent: video backed up") == std::string::npos) return 0;
  auto f = fields(line);
  return std::stoi(f.back());
}

// Draws changing noise on the screen, which compresses badly, so the stream
// has more to send than a slow link carries.
class Noise {
 public:
  Noise(std::string display, int w, int h) {
    painter = std::thread([this, display, w, h] {
      std::mt19937_64 rng(7);
      std::vector<uint8_t> pix(static_cast<size_t>(w) * h * 4);
      while (!stop) {
        for (size_t i = 0; i + 8 <= pix.size(); i += 8) {
          uint64_t v = rng();
          std::memcpy(&pix[i], &v, 8);
        }
        if (!agent::testing::PaintRoot(display, pix, w, h)) break;
      }
    });
  }
  ~Noise() {
    stop = true;
    painter.join();
  }

 private:
  std::atomic<bool> stop{false};
  std::thread painter;
};

// A technician who closes the session and comes back gets in: the agent
// ends the session when the other side closes it, not seconds later when the
// network stops answering, which turned the technician away as "another
// session is live" meanwhile; each end is on record once.
TEST_F(NetFaultTest, TechnicianClosesAndComesBack) {
  const fs::path file = agentHome / "small.bin";
  writeRandomFile(file, 1 << 20, 5);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    fs::remove(downloads / "small.bin");
    // The technician's program stays open, as it does when a remote screen's
    // window is closed.
    const size_t mark = agent->Mark();
    Child& tech = StartTech({"--get", file.string(), "--linger"});
    ASSERT_TRUE(tech.WaitLine([](const std::string& l) { return startsWith(l, "done get "); }));
    EXPECT_TRUE(tech.WaitLine([](const std::string& l) { return l == "closed 0"; }));
    EXPECT_EQ(sha256(downloads / "small.bin"), sha256(file));
    // Live, then ready again.
    auto live =
        agent->WaitIndex([](const std::string& l) { return startsWith(l, "state 3 "); }, mark);
    ASSERT_TRUE(live);
    ASSERT_TRUE(
        agent->WaitLine([](const std::string& l) { return startsWith(l, "state 1 "); }, *live));
    // Each session's end on record, each line whole: "closed" once, after
    // "disconnected" when the network noticed first (a busy machine can be
    // slower handling the close than that).
    // The close is recorded as the session finishes closing, which may be
    // just after the agent shows it is ready.
    std::vector<std::string> ends;
    auto recorded = [&] {
      ends.clear();
      for (auto& [kind, detail] : Audit()) {
        if (kind == "session.ended") ends.push_back(detail);
      }
      size_t closes = 0;
      bool ordered = true;
      for (size_t i = 0; i < ends.size(); ++i) {
        closes += ends[i] == "closed";
        ordered = ordered &&
                  (ends[i] != "disconnected" || (i + 1 < ends.size() && ends[i + 1] == "closed"));
      }
      return ordered && closes == static_cast<size_t>(round + 1);
    };
    EXPECT_TRUE(base::testing::Eventually(recorded)) << fmt::format("{}", fmt::join(ends, ", "));
  }
}

// 100 ms each way and 2 % loss each way: the session connects, the stream
// steps its quality down while the screen changes faster than the link
// carries it, and a file arrives whole.
class SlowLinkTest : public NetFaultTest {
 protected:
  void Run(size_t size) {
    ASSERT_NO_FATAL_FAILURE(SlowLink(100, 0.02));
    const fs::path file = agentHome / "slow.bin";
    writeRandomFile(file, size, 4);
    const size_t agentMark = agent->Mark();

    std::optional<Noise> noise;
    noise.emplace(xvfb->Display(), 800, 600);
    const auto start = Clock::now();
    Child& tech = StartTech({"--get", file.string()});
    ASSERT_TRUE(tech.WaitLine([](const std::string& l) { return startsWith(l, "phase 3 "); }));
    const double connect = std::chrono::duration<double>(Clock::now() - start).count();
    ASSERT_TRUE(
        agent->WaitLine([](const std::string& l) { return steppedQuality(l) > 0; }, agentMark));
    // The stream has stepped down; the file needs the link more now.
    noise.reset();
    auto at = tech.WaitIndex([](const std::string& l) { return l == "files"; });
    ASSERT_TRUE(at);
    const auto filesAt = Clock::now();
    // Each progress line (one a second) is the next event, however long the
    // whole transfer takes.
    for (;;) {
      at = tech.WaitIndex(
          [](const std::string& l) {
            return startsWith(l, "progress get ") || startsWith(l, "done get ") ||
                   startsWith(l, "failed ");
          },
          *at + 1);
      ASSERT_TRUE(at);
      const std::string l = tech.Lines()[*at];
      ASSERT_FALSE(startsWith(l, "failed ")) << l;
      if (startsWith(l, "done get ")) break;
    }
    const double transfer = std::chrono::duration<double>(Clock::now() - filesAt).count();
    EXPECT_EQ(tech.Wait(), 0);
    EXPECT_EQ(sha256(downloads / "slow.bin"), sha256(file));

    int lowest = 100;
    auto lines = agent->Lines();
    for (size_t i = agentMark; i < lines.size(); ++i) {
      if (int q = steppedQuality(lines[i]); q > 0) lowest = std::min(lowest, q);
    }
    std::printf(
        "slow link (100 ms and 2 %% loss each way): live after %.1f s; quality stepped down to "
        "%d; %.2f MiB in %.1f s (%.3f MB/s)\n",
        connect, lowest, static_cast<double>(size) / (1 << 20), transfer,
        static_cast<double>(size) / 1e6 / transfer);
  }
};

// A megabyte: the link carries some 40 KB/s, so this takes half a minute.
TEST_F(SlowLinkTest, ConnectsAdaptsAndTransfers) {
  Run(1 << 20);
}

// 64 MiB, which the link carries in about half an hour (measured at
// 30-40 KB/s); run by hand (--gtest_also_run_disabled_tests).
TEST_F(SlowLinkTest, DISABLED_SixtyFourMiB) {
  Run(64 << 20);
}

}  // namespace
