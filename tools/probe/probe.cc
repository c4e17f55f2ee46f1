/*
 * Connects to a remote machine as a viewer would, without a window, and reports what happens as
 * text or JSON lines. ParseOptions checks the command line, and Run opens one session, waits for
 * it to go live, sends the requested input, samples the stream each second, then does the file
 * requests and the screenshot. Session callbacks only queue data under a mutex and wake Run, which
 * does the handling and printing itself. A session that ends before or during sampling stops the
 * run at once, while a failed request is reported, lets the later steps go on and changes the exit
 * status.
 */
#include "probe/probe.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <png.h>

#include "base/flags.h"
#include "base/log.h"
#include "base/strings.h"
#include "protocol/check_code.h"
#include "protocol/input.h"
#include "protocol/json.h"
#include "viewer/session.h"

namespace probe {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Parses "A,B" into two numbers.
template <typename T>
std::optional<std::pair<T, T>> parsePair(const std::string& text) {
  // Splits at the first comma, so in "30,80,1" the second part is "80,1". The conversion then
  // stops after two of its four characters and the pair is refused.
  auto comma = text.find(',');
  if (comma == std::string::npos) return std::nullopt;
  // The standard conversions throw on text with no number and on values out of range; both end as
  // an empty result.
  try {
    size_t used1 = 0, used2 = 0;
    std::string a = text.substr(0, comma), b = text.substr(comma + 1);
    T x, y;
    if constexpr (std::is_same_v<T, int>) {
      x = std::stoi(a, &used1);
      y = std::stoi(b, &used2);
    } else {
      x = std::stod(a, &used1);
      y = std::stod(b, &used2);
    }
    // The conversions accept a number followed by other text, so the used counts must cover each
    // whole part: "30x" uses 2 of 3 characters and fails.
    if (used1 != a.size() || used2 != b.size()) return std::nullopt;
    return std::make_pair(x, y);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The flags write through pointers to o and the three strings, so all of these must outlive the
// parse. Values that need further checking or conversion go to the strings first, and ParseOptions
// moves them into o.
base::FlagSet makeFlags(Options& o, std::string& tune, std::string& click, std::string& list) {
  base::FlagSet f("brenvo-probe");
  f.String("server", &o.Server, "signalling server URL (required)");
  f.String("id", &o.ID, "nine-digit number of the machine to reach (required)");
  f.String("name", &o.Name, "technician name shown on the other side");
  f.Int("seconds", &o.Seconds, "seconds of streaming to observe once live");
  f.String("tune", &tune, "FPS,QUALITY to ask for once live");
  f.String("screenshot", &o.Screenshot, "write the remote screen at the end to this PNG file");
  f.String("click", &click,
           "FX,FY: click the left button there once live (fractions of the screen)");
  f.String("key", &o.Key, "press and release this key once live (a key code such as KeyA)");
  f.String("list", &list, "list this remote folder (\"\" for the drives)");
  f.String("get", &o.Get, "download this remote file");
  f.String("out", &o.Out, "folder for downloads, made when missing");
  f.Bool("json", &o.JSON, "one JSON object per line instead of text");
  f.Bool("plain", &o.Plain,
         "announce no stream extensions (lossless tiles, copies): the screen comes as JPEG "
         "tiles only, as to an older viewer");
  f.Int("timeout", &o.Timeout, "seconds allowed to reach live (consent included)");
  return f;
}

// Takes exactly nine ASCII digits with no grouping: "123 456 789" already fails by its length of
// 11.
bool nineDigits(const std::string& s) {
  if (s.size() != 9) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Writes lines as text or JSON.
class Printer {
 public:
  Printer(std::FILE* out, bool json) : out(out), json(json) {}

  // Callers pass both forms and only the chosen one is written. In JSON the ordered object keeps
  // "event" as the first key, with the fields in the order given.
  void Event(const char* kind, protocol::OrderedJson fields, const std::string& text) {
    if (json) {
      protocol::OrderedJson obj = protocol::OrderedJson::object();
      obj["event"] = kind;
      for (auto& [k, v] : fields.items())
        obj[k] = v;
      std::fprintf(out, "%s\n", protocol::WriteJson(obj).c_str());
    } else {
      std::fprintf(out, "%s\n", text.c_str());
    }
    // Flushed after each record, so a reader on a pipe sees progress while the session is still
    // running.
    std::fflush(out);
  }

 private:
  std::FILE* out;
  bool json;
};

// Expects at least w * h * 4 bytes in bgra, rows packed from the top down. The fourth byte of each
// pixel is dropped, so the file has no transparency. After a failure an incomplete file can remain
// at path.
base::Status writePNG(const std::string& path, int w, int h, const std::vector<uint8_t>& bgra) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return base::Fail(base::Wrapf(base::Error::FromErrno(errno), "open {}", path));
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // libpng reports errors by jumping back to this setjmp, so any later failing png call lands in
  // the cleanup below. The null tests come first because png_jmpbuf needs a valid png.
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return base::Fail(base::Errorf("write {}: PNG encoding failed", path));
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // The header, which declares three channels, is written before the two transformations are set;
  // they then tell libpng how the four-byte input rows differ from it.
  png_write_info(png, info);
  png_set_bgr(png);                          // the buffer is blue, green, red
  png_set_filler(png, 0, PNG_FILLER_AFTER);  // and a fourth byte to skip
  for (int y = 0; y < h; ++y) {
    png_write_row(png, bgra.data() + static_cast<size_t>(y) * w * 4);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // Buffered data may reach the disk only at this close, so a full disk can show up here after
  // every png call has succeeded.
  if (std::fclose(f) != 0)
    return base::Fail(base::Wrapf(base::Error::FromErrno(errno), "write {}", path));
  return {};
}

// A name or text from the other machine as the text output shows it: as it
// is when base::Quote would change nothing in it, else quoted, so that no
// name can move the terminal's cursor, change its colours or start a line.
std::string shown(const std::string& remote) {
  // Quoting adds two quote marks, so a length difference of exactly 2 means nothing was escaped. A
  // four-character name that becomes six is shown bare; one that becomes seven is shown quoted.
  std::string q = base::Quote(remote);
  return q.size() == remote.size() + 2 ? remote : q;
}

// One report from the state callback, held in a queue until Run's loop takes it.
struct PhaseEvent {
  viewer::Phase Phase;
  std::string Detail;
};

}  // namespace

// Uses the same flag set as ParseOptions, so the help text and the accepted flags cannot drift
// apart. The variables bound here are thrown away.
std::string Usage() {
  Options o;
  std::string tune, click, list;
  return makeFlags(o, tune, click, list).Usage();
}

base::Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options o;
  std::string tune, click, list = "\x01";  // an unlikely default: tells "absent" from ""
  auto flags = makeFlags(o, tune, click, list);
  // The parse error is passed on as it is, because main recognises a help request by it and then
  // exits with 0.
  if (auto st = flags.Parse(args); !st) return base::Fail(st.error());
  if (!flags.Rest().empty())
    return base::Fail(base::Errorf("unexpected argument {}", flags.Rest()[0]));
  if (o.Server.empty()) return base::Fail("-server is required");
  if (!nineDigits(o.ID)) return base::Fail("-id must be nine digits");
  if (o.Seconds < 0) return base::Fail("-seconds must not be negative");
  if (o.Timeout <= 0) return base::Fail("-timeout must be positive");
  if (!tune.empty()) {
    o.Tune = parsePair<int>(tune);
    if (!o.Tune) return base::Fail("-tune takes FPS,QUALITY");
  }
  if (!click.empty()) {
    o.Click = parsePair<double>(click);
    // Both ends are allowed: "0,1" is accepted, while "0.5,1.01" is refused.
    if (!o.Click || o.Click->first < 0 || o.Click->first > 1 || o.Click->second < 0 ||
        o.Click->second > 1) {
      return base::Fail("-click takes FX,FY between 0 and 1");
    }
  }
  // An absent flag leaves both List and ListRoot unset. An empty value sets ListRoot, since List
  // alone could not tell a request for the drives from no request.
  if (list != "\x01") {
    o.List = list;
    o.ListRoot = list.empty();
  }
  return o;
}

// Returns the process exit status. ExitDeclined and ExitTimeout are kept for those two outcomes;
// ExitFailed covers both a session that ended and a request that failed in a session that went
// live.
int Run(const Options& opts, std::FILE* out) {
  Printer print(out, opts.JSON);
  // mu guards events and listings, and cv is notified for both and for transfer changes. They are
  // declared before the session because its callbacks refer to them, so they must be destroyed
  // after it.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<PhaseEvent> events;

  std::deque<viewer::Listing> listings;
  viewer::Config cfg{
      .ServerURL = opts.Server,
      .SessionID = opts.ID,
      .Name = opts.Name,
      .OnState =
          [&](viewer::Phase p, const std::string& detail) {
            {
              std::lock_guard lock(mu);
              events.push_back({p, detail});
            }
            cv.notify_all();
          },
  };
  cfg.AnnounceExtensions = !opts.Plain;
  cfg.DownloadLabel = opts.Out;
  // The capture copies the folder name under the name out, which inside this lambda hides Run's
  // output stream of the same name.
  cfg.CreateDownload = [out = opts.Out](const std::string& name) {
    return viewer::DownloadInto(out, name);
  };
  cfg.OnListing = [&](const viewer::Listing& l) {
    {
      std::lock_guard lock(mu);
      listings.push_back(l);
    }
    cv.notify_all();
  };
  cfg.OnTransfers = [&] { cv.notify_all(); };
  // The configuration is moved away here, so every callback and setting has to be in place before
  // this line.
  auto session = viewer::Session::New(std::move(cfg));
  auto start = Clock::now();
  session->Start();

  auto report = [&](const PhaseEvent& e) {
    std::string name(viewer::String(e.Phase));
    print.Event("phase", {{"phase", name}, {"detail", e.Detail}},
                e.Detail.empty() ? "phase: " + name : "phase: " + name + ": " + shown(e.Detail));
  };
  // Handles queued phase changes; returns the exit status once the session
  // can no longer succeed.
  auto drain = [&](bool& live) -> std::optional<int> {
    // Takes the whole queue in one swap, so printing happens without the lock and callbacks can
    // keep adding. A final phase returns at once, leaving later events of the batch unreported.
    std::deque<PhaseEvent> batch;
    {
      std::lock_guard lock(mu);
      batch.swap(events);
    }
    for (auto& e : batch) {
      report(e);
      if (e.Phase == viewer::PhaseLive) live = true;
      if (e.Phase == viewer::PhaseDeclined) return ExitDeclined;
      if (e.Phase == viewer::PhaseFailed || e.Phase == viewer::PhaseClosed) return ExitFailed;
    }
    return std::nullopt;
  };
  auto finish = [&](int code) {
    session->Close();
    return code;
  };

  bool live = false;
  // Counted from before Start, so connecting and the other side's consent share one allowance.
  auto deadline = start + std::chrono::seconds(opts.Timeout);
  while (!live) {
    {
      std::unique_lock lock(mu);
      cv.wait_until(lock, deadline, [&] { return !events.empty(); });
    }
    if (auto code = drain(live)) return finish(*code);
    // Checked after the drain, so a live phase that is already queued at the deadline still counts
    // as success.
    if (!live && Clock::now() >= deadline) {
      print.Event(
          "timeout", {{"seconds", opts.Timeout}},
          "timed out after " + std::to_string(opts.Timeout) + " s before the session went live");
      return finish(ExitTimeout);
    }
  }
  double liveAfter = std::chrono::duration<double>(Clock::now() - start).count();
  bool ok = true;

  viewer::Stats st = session->GetStats();
  print.Event("screen", {{"width", st.RemoteW}, {"height", st.RemoteH}},
              "screen: " + std::to_string(st.RemoteW) + "x" + std::to_string(st.RemoteH));
  const std::string checkCode = session->CheckCode();
  print.Event("check", {{"code", checkCode}},
              "check code: " + (checkCode.empty() ? "none" : protocol::GroupCheckCode(checkCode)));

  // Marks the run as failed without ending it; the closing return turns ok into the exit status.
  auto fail = [&](const std::string& what, const base::Error& err) {
    ok = false;
    print.Event("error", {{"what", what}, {"error", err.Message()}},
                what + ": " + shown(err.Message()));
  };
  if (opts.Tune) {
    if (auto r = session->Tune(opts.Tune->first, opts.Tune->second); !r) fail("tune", r.error());
  }
  if (opts.Click) {
    auto [fx, fy] = *opts.Click;
    // A failed step does not end the loop, so "up" is still attempted after a failed "down" and
    // the button is less likely to stay pressed.
    for (const char* act : {"move", "down", "up"}) {
      protocol::InputEvent ev{.Type = "mouse", .X = fx, .Y = fy, .Action = act};
      if (auto r = session->SendInput(ev); !r) fail("click", r.error());
    }
  }
  if (!opts.Key.empty()) {
    for (const char* act : {"down", "up"}) {
      if (auto r = session->SendInput({.Type = "key", .Action = act, .Code = opts.Key}); !r)
        fail("key", r.error());
    }
  }

  // Observe the stream, one line a second.
  bool pathShown = false;
  // Baseline for the first line's differences, taken after the input above so that earlier traffic
  // is not counted in second 1.
  viewer::Stats last = session->GetStats();
  auto observeStart = Clock::now();
  for (int second = 1; second <= opts.Seconds; ++second) {
    // Each boundary is measured from observeStart rather than from the previous pass, so small
    // delays do not add up.
    auto until = observeStart + std::chrono::seconds(second);
    {
      std::unique_lock lock(mu);
      cv.wait_until(lock, until, [&] { return !events.empty(); });
    }
    if (auto code = drain(live)) return finish(*code);
    // A phase event can end the wait early; sleeping out the rest keeps each sample about one
    // second long.
    std::this_thread::sleep_until(until);
    viewer::Stats now = session->GetStats();
    // The path may become known some time after going live, so it is printed once, at the first
    // sample that has it.
    if (!pathShown && now.PathKnown) {
      pathShown = true;
      print.Event("path",
                  {{"local", now.LocalType}, {"remote", now.RemoteType}, {"relayed", now.Relayed}},
                  "path: local=" + now.LocalType + " remote=" + now.RemoteType +
                      " relayed=" + (now.Relayed ? "true" : "false"));
    }
    // The counters are running totals, so a line shows the difference from the previous sample:
    // 51200 more bytes print as 50.0 KB/s.
    double kb = static_cast<double>(now.Bytes - last.Bytes) / 1024.0;
    print.Event("stats",
                {{"second", second},
                 {"frames", now.Frames - last.Frames},
                 {"kbytes", kb},
                 {"tiles", now.Tiles - last.Tiles},
                 {"palette", now.Palettes - last.Palettes},
                 {"fill", now.Fills - last.Fills},
                 {"copies", now.Copies - last.Copies}},
                fmt::format("{:>3}s: {} frames/s, {:.1f} KB/s, {} tiles/s ({} palette, {} fill), "
                            "{} copies/s",
                            second, now.Frames - last.Frames, kb, now.Tiles - last.Tiles,
                            now.Palettes - last.Palettes, now.Fills - last.Fills,
                            now.Copies - last.Copies));
    last = now;
  }
  viewer::Stats end = session->GetStats();
  // Second chance for the path line, for when no sample had it or, with -seconds 0, no sample was
  // taken.
  if (!pathShown && end.PathKnown) {
    print.Event("path",
                {{"local", end.LocalType}, {"remote", end.RemoteType}, {"relayed", end.Relayed}},
                "path: local=" + end.LocalType + " remote=" + end.RemoteType +
                    " relayed=" + (end.Relayed ? "true" : "false"));
  }

  // The file panel's operations, once the files channel is open.
  if (!opts.List.empty() || opts.ListRoot || !opts.Get.empty()) {
    // The channel's opening brings the list of drives, which wakes this.
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, 15s, [&] { return session->Files(); });
    }
    // The steps below test Files() again, so without the channel they are skipped and the run goes
    // on to the screenshot and summary.
    if (!session->Files()) fail("files", base::Error("the file channel did not open"));
  }
  if (session->Files() && (!opts.List.empty() || opts.ListRoot)) {
    std::string want = opts.ListRoot ? "" : opts.List;
    {
      // Drops listings that came unasked, such as the drives sent on opening. This must precede
      // the request: clearing afterwards could throw away the answer itself.
      std::lock_guard lock(mu);
      listings.clear();
    }
    if (auto r = session->List(want); !r) {
      fail("list", r.error());
    } else {
      std::optional<viewer::Listing> got;
      std::unique_lock lock(mu);
      cv.wait_for(lock, 15s, [&] {
        // An answer is recognised by its path being equal to the one asked for, so listings of
        // other folders are passed over and the wait goes on.
        for (auto& l : listings) {
          if (l.Path == want) got = l;
        }
        return got.has_value();
      });
      lock.unlock();
      if (!got) {
        fail("list", base::Errorf("no answer for {}", want.empty() ? "the drives" : want));
      } else {
        // The JSON array and the text are built side by side. Drives come first and are marked as
        // directories, with no size or time.
        protocol::OrderedJson entries = protocol::OrderedJson::array();
        std::string text = "list: " + (want.empty() ? std::string("(drives)") : want);
        for (auto& d : got->Drives) {
          entries.push_back({{"name", d}, {"dir", true}});
          text += "\n  drive " + shown(d);
        }
        for (auto& e : got->Entries) {
          entries.push_back({{"name", e.Name}, {"size", e.Size}, {"dir", e.Dir}, {"mod", e.Mod}});
          text += e.Dir ? "\n  dir   " + shown(e.Name)
                        : "\n  file  " + shown(e.Name) + " (" + viewer::humanBytes(e.Size) + ")";
        }
        print.Event("listing", {{"path", want}, {"entries", entries}}, text);
      }
    }
  }
  if (session->Files() && !opts.Get.empty()) {
    // Transfers are matched by bare name, so the folder part is cut at the last slash or
    // backslash: "logs/a.txt" gives "a.txt". With no separator, npos + 1 wraps to 0 and the whole
    // text is kept.
    std::string name = opts.Get.substr(opts.Get.find_last_of("/\\") + 1);
    if (auto r = session->Get(opts.Get); !r) {
      fail("get", r.error());
    } else {
      // Follow the download in the transfer list until it ends.
      std::optional<viewer::Transfer> done;
      auto nextReport = Clock::now() + 1s;
      // Allows at least a minute: -timeout 30 gives 60 seconds here, -timeout 120 gives 120.
      auto getDeadline = Clock::now() + std::chrono::seconds(std::max(opts.Timeout, 60));
      while (!done && Clock::now() < getDeadline) {
        {
          std::unique_lock lock(mu);
          // Transfer notifications carry no data under mu, so one can slip by between passes. The
          // 200 ms limit makes the loop look again anyway, and the list below is what decides.
          cv.wait_for(lock, 200ms);
        }
        for (auto& t : session->Transfers()) {
          if (t.Dir != viewer::DirectionIncoming || t.Name != name) continue;
          // Any state other than running ends the wait; success and failure are told apart after
          // the loop.
          if (t.State != viewer::TransferStateRunning) {
            done = t;
          } else if (Clock::now() >= nextReport) {
            nextReport = Clock::now() + 1s;
            print.Event("progress", {{"name", t.Name}, {"bytes", t.Moved}, {"size", t.Size}},
                        "get: " + shown(t.Name) + " " + viewer::humanBytes(t.Moved) + " of " +
                            viewer::humanBytes(t.Size));
          }
          break;
        }
      }
      if (!done) {
        fail("get", base::Errorf("{} did not finish in time", opts.Get));
      } else if (done->State == viewer::TransferStateFailed) {
        fail("get", base::Error(done->Detail));
      } else {
        print.Event("download",
                    {{"path", opts.Get}, {"bytes", done->Moved}, {"detail", done->Detail}},
                    "get: " + opts.Get + ": " + viewer::humanBytes(done->Moved) + ", " +
                        shown(done->Detail));
      }
    }
  }

  if (!opts.Screenshot.empty()) {
    std::vector<uint8_t> pixels;
    int w = 0, h = 0;
    // The pixels are copied inside the callback and p is not used after it, so the slow PNG
    // encoding works on Run's own copy. If there is no picture, the copy stays empty and is
    // reported as such.
    session->FrameBuffer().WithPixels([&](int fw, int fh, const uint8_t* p) {
      w = fw;
      h = fh;
      pixels.assign(p, p + static_cast<size_t>(fw) * fh * 4);
    });
    if (pixels.empty()) {
      fail("screenshot", base::Error("no picture received"));
    } else if (auto r = writePNG(opts.Screenshot, w, h, pixels); !r) {
      fail("screenshot", r.error());
    } else {
      print.Event("screenshot", {{"file", opts.Screenshot}, {"width", w}, {"height", h}},
                  "screenshot: " + opts.Screenshot + " (" + std::to_string(w) + "x" +
                      std::to_string(h) + ")");
    }
  }

  double observed = std::chrono::duration<double>(Clock::now() - observeStart).count();
  double fps = observed > 0 ? static_cast<double>(end.Frames) / observed : 0;
  double kbps = observed > 0 ? static_cast<double>(end.Bytes) / 1024.0 / observed : 0;
  // Closes every run that got through sampling, even one with failed requests. In the JSON,
  // relayed means something only when pathKnown is true; the text says "path unknown" instead.
  print.Event("summary",
              {{"ok", ok},
               {"liveAfter", liveAfter},
               {"frames", end.Frames},
               {"tiles", end.Tiles},
               {"palette", end.Palettes},
               {"fill", end.Fills},
               {"copies", end.Copies},
               {"bytes", end.Bytes},
               {"seconds", observed},
               {"fps", fps},
               {"kbps", kbps},
               {"width", end.RemoteW},
               {"height", end.RemoteH},
               {"relayed", end.Relayed},
               {"pathKnown", end.PathKnown}},
              fmt::format("summary: live after {:.1f} s; {} frames, {} tiles ({} palette, {} "
                          "fill), {} copies, {:.1f} KB in {:.1f} s ({:.1f} frames/s, "
                          "{:.1f} KB/s); {}",
                          liveAfter, end.Frames, end.Tiles, end.Palettes, end.Fills, end.Copies,
                          static_cast<double>(end.Bytes) / 1024.0, observed, fps, kbps,
                          end.PathKnown ? (end.Relayed ? "relayed" : "direct") : "path unknown"));
  return finish(ok ? ExitOK : ExitFailed);
}

}  // namespace probe
