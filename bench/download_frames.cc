// The picture while a large file downloads: at the Balanced preset (12
// frames a second, quality 78) an X client repaints a region every 40 ms,
// so every tick of the stream has something to send, and the viewer
// downloads a file from the sharing side on the same connection. Prints the
// spacing of the frames the viewer completed (time between its frame
// callbacks: median, 99th percentile, worst) against the tick period, first
// with the stream alone and then during the download, and the download's
// MB/s. The downloaded file is checked byte for byte.
//
// The sharing side runs in a child process, the viewer in this one, the
// desktop on a private Xvfb.
//
//   download_frames [-mib 256] [-alone 5] [-rounds 1] [-trace]
//
// -trace prints, for each gap over two ticks, the video and file bytes that
// arrived every 50 ms around it: both stopping at once is the connection
// stalling (lost packets waiting for the retransmission time-out), not the
// stream falling behind.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "command_line.h"
#include "live_session.h"
#include "pattern_file.h"
#include "x_clients.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int fps = 12, quality = 78;

// When each frame callback ran.
class FrameTimes {
 public:
  void Note() {
    std::lock_guard lock(mu);
    times.push_back(Clock::now());
  }
  // The callbacks that ran in [from, to).
  std::vector<Clock::time_point> Between(Clock::time_point from, Clock::time_point to) const {
    std::lock_guard lock(mu);
    std::vector<Clock::time_point> in;
    for (auto t : times)
      if (t >= from && t < to) in.push_back(t);
    return in;
  }
  // The gaps between the callbacks that ran in [from, to), in ms.
  std::vector<double> Gaps(Clock::time_point from, Clock::time_point to) const {
    std::lock_guard lock(mu);
    std::vector<double> gaps;
    for (size_t i = 1; i < times.size(); ++i) {
      if (times[i - 1] < from || times[i] >= to) continue;
      gaps.push_back(std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count());
    }
    return gaps;
  }

 private:
  mutable std::mutex mu;
  std::vector<Clock::time_point> times;
};

void printGaps(const char* what, std::vector<double> gaps, double secs) {
  const double tick = 1000.0 / fps;
  if (gaps.empty()) {
    std::printf("%-16s no frames\n", what);
    return;
  }
  std::sort(gaps.begin(), gaps.end());
  auto at = [&](double q) {
    size_t i = static_cast<size_t>(q * static_cast<double>(gaps.size()));
    return gaps[std::min(i, gaps.size() - 1)];
  };
  double p99 = at(0.99);
  std::printf(
      "%-16s %5zu frames (%.1f/s): gap p50 %6.1f ms, p99 %6.1f ms (%.2f ticks), max %6.1f ms "
      "(%.2f ticks); p99 <= 2 ticks: %s\n",
      what, gaps.size() + 1, static_cast<double>(gaps.size() + 1) / secs, at(0.5), p99, p99 / tick,
      gaps.back(), gaps.back() / tick, p99 <= 2 * tick ? "yes" : "NO");
}

// UDP datagrams the machine dropped for a full receive buffer so far, IPv4
// and IPv6 (the session's packets are the bulk of them while it runs).
int64_t udpReceiveDrops() {
  int64_t total = 0;
  std::ifstream v6("/proc/net/snmp6");
  for (std::string key; v6 >> key;) {
    int64_t n = 0;
    v6 >> n;
    if (key == "Udp6RcvbufErrors") total += n;
  }
  std::ifstream v4("/proc/net/snmp");
  for (std::string line, values; std::getline(v4, line);) {
    if (line.rfind("Udp: ", 0) != 0 || !std::getline(v4, values)) continue;
    std::istringstream names(line), nums(values);
    for (std::string name; names >> name;) {
      std::string n;
      nums >> n;
      if (name == "RcvbufErrors") total += std::atoll(n.c_str());
    }
    break;
  }
  return total;
}

bool sameFiles(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  for (;;) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount()) return false;
    if (!std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
    if (fa.gcount() == 0) return fa.eof() && fb.eof();
  }
}

}  // namespace

int main(int argc, char** argv) {
  int mib = 256, alone = 5, rounds = 1;
  bool trace = false;
  base::FlagSet flags("download_frames");
  flags.Int("mib", &mib, "size of the file in MiB", {.Min = 1});
  flags.Int("alone", &alone, "seconds of the stream alone before each download", {.Min = 1});
  flags.Int("rounds", &rounds, "downloads, one after the other", {.Min = 1});
  flags.Bool("trace", &trace, "print each gap over 2 ticks with what moved around it");
  bench::ParseCommandLine(flags, argc, argv);

  auto side = bench::SharingSide::Fork();  // before any thread exists
  if (!side) return 1;
  auto work =
      std::filesystem::temp_directory_path() / ("download_frames_data_" + std::to_string(getpid()));
  std::filesystem::create_directories(work / "out");
  auto source = work / "source.bin";
  bench::WritePatternFile(source, mib);

  auto times = std::make_shared<FrameTimes>();
  viewer::Config cfg;
  cfg.OnFrame = [times] { times->Note(); };
  auto out = work / "out";
  cfg.CreateDownload = [out](const std::string& name) {
    return viewer::DownloadInto(out.string(), name);
  };
  cfg.DownloadLabel = "out";
  auto live = bench::Live::Open("download_frames", *side, 1280, 720, cfg);
  if (!live) return 1;
  viewer::Session& session = *live->Session;
  if (auto st = session.Tune(fps, quality); !st) {
    std::fprintf(stderr, "tune: %s\n", st.error().Message().c_str());
    return 1;
  }
  bench::XPainter pulse(live->Xvfb->Display(), {100, 100, 320, 240}, 40ms,
                        std::make_unique<bench::PulseScene>());
  if (!pulse.Ok()) {
    std::fprintf(stderr, "the animation window did not come up\n");
    return 1;
  }
  std::printf("download_frames: %d MiB at %d fps / q%d (tick %.1f ms), load %s\n", mib, fps,
              quality, 1000.0 / fps, bench::LoadAverage().c_str());
  std::this_thread::sleep_for(2s);  // the new tuning and the first full pictures

  bool ok = true;
  for (int round = 0; round < rounds && ok; ++round) {
    auto a0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(alone));
    auto a1 = Clock::now();
    printGaps("stream alone", times->Gaps(a0, a1), std::chrono::duration<double>(a1 - a0).count());

    std::filesystem::remove(out / "source.bin");
    auto incoming = [&] {
      auto all = session.Transfers();
      return std::count_if(all.begin(), all.end(),
                           [](const viewer::Transfer& t) { return t.Dir == viewer::Incoming; });
    };
    const auto before = incoming();
    const int64_t drops0 = udpReceiveDrops();
    auto d0 = Clock::now();
    // With -trace: video bytes and download bytes every 10 ms.
    struct sample {
      Clock::time_point At;
      int64_t Video, File;
    };
    std::vector<sample> samples;
    std::atomic<bool> sampling{trace};
    std::thread sampler([&] {
      while (sampling) {
        int64_t moved = 0;
        for (auto& t : session.Transfers())
          if (t.Dir == viewer::Incoming) {
            moved = t.Moved;
            break;
          }
        samples.push_back({Clock::now(), session.GetStats().Bytes, moved});
        std::this_thread::sleep_for(10ms);
      }
    });
    if (auto st = session.Get(source.string()); !st) {
      std::fprintf(stderr, "get: %s\n", st.error().Message().c_str());
      return 1;
    }
    viewer::Transfer done;
    bool finished = base::testing::Eventually(
        [&] {
          if (incoming() == before) return false;
          for (auto& t : session.Transfers()) {  // newest first
            if (t.Dir != viewer::Incoming) continue;
            done = t;
            return t.State != viewer::Running;
          }
          return false;
        },
        600s);
    auto d1 = Clock::now();
    sampling = false;
    sampler.join();
    if (trace) {
      auto at = times->Between(d0, d1);
      auto ms = [&](Clock::time_point t) {
        return std::chrono::duration<double, std::milli>(t - d0).count();
      };
      for (size_t i = 1; i < at.size(); ++i) {
        if (at[i] - at[i - 1] <= 2 * std::chrono::microseconds(1000000 / fps)) continue;
        std::printf("  gap %.0f ms from %.0f ms into the download:\n", ms(at[i]) - ms(at[i - 1]),
                    ms(at[i - 1]));
        for (size_t k = 5; k < samples.size(); k += 5) {
          if (samples[k].At < at[i - 1] - 50ms || samples[k].At > at[i] + 50ms) continue;
          std::printf("    %7.0f ms: video +%6lld B, file +%8lld B\n", ms(samples[k].At),
                      static_cast<long long>(samples[k].Video - samples[k - 5].Video),
                      static_cast<long long>(samples[k].File - samples[k - 5].File));
        }
      }
    }
    double secs = std::chrono::duration<double>(d1 - d0).count();
    if (!finished || done.State != viewer::Complete) {
      std::fprintf(stderr, "download failed: %s\n", done.Detail.c_str());
      ok = false;
      break;
    }
    printGaps("during download", times->Gaps(d0, d1), secs);
    bool exact = sameFiles(source, out / "source.bin");
    std::printf(
        "download of %d MiB: %.2f s, %.1f MB/s, data %s; UDP receive-buffer drops %lld; animation "
        "steps late %lld\n",
        mib, secs, static_cast<double>(int64_t{mib} << 20) / secs / 1e6,
        exact ? "exact" : "DIFFERENT", static_cast<long long>(udpReceiveDrops() - drops0),
        static_cast<long long>(pulse.Late()));
    std::fflush(stdout);
    ok = exact;
  }
  pulse.Stop();
  live.reset();
  std::filesystem::remove_all(work);
  return ok ? 0 : 1;
}
