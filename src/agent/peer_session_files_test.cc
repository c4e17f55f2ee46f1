// File transfer end to end: the agent with its real peer sessions and file
// service, the real signalling service on loopback and the real viewer
// session, with real files on both sides. $HOME points at a folder of the
// test's own, so the sharing side's received files land there; the viewer
// saves its downloads into another folder of the test's. The screen stream
// runs beside the transfers, on a small private Xvfb.

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <random>

#include "agent/file_service.h"
#include "agent/live_files_fixture.h"
#include "agent/peer_session.h"
#include "base/strings.h"
#include "protocol/files.h"
#include "rtc/peer.h"
#include "viewer/session.h"

namespace agent::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

class PeerSessionFilesTest : public LiveFilesFixture {
 protected:
  static void SetUpTestSuite() { peer::Factory::ConfigureShared({.AllowLoopback = true}); }

  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartFiles("peer_session_files_test")); }

  void TearDown() override {
    CloseTechnician();
    AgentFixture::TearDown();
    StopLive();
  }

  // A live session with the files channel open and the roots listed.
  void Connect() {
    Config c = Cfg(server->URL());
    c.BuildPeer = nullptr;
    c.OnFileActivity = [this](const FileActivity& a) {
      std::lock_guard lock(mu);
      activity.push_back(a);
    };
    c.OnFileReceived = [this](const std::string& path) {
      std::lock_guard lock(mu);
      stored.push_back(path);
    };
    StartAgent(std::move(c));
    ASSERT_TRUE(WaitPhase(PhaseReady));

    ASSERT_NO_FATAL_FAILURE(ApproveTechnician(TechConfig()));
  }

  std::vector<std::string> Stored() {
    std::lock_guard lock(mu);
    return stored;
  }

  std::vector<nlohmann::json> Records(const std::string& kind) {
    std::vector<nlohmann::json> out;
    for (auto& r : AuditRecords()) {
      if (r["kind"] == kind) out.push_back(r);
    }
    return out;
  }

  std::vector<std::string> stored;     // under mu
  std::vector<FileActivity> activity;  // under mu
};

TEST_F(PeerSessionFilesTest, ListingsAndDownloads) {
  MakeFile(shared / "b.txt", 3, 1);
  fs::create_directories(shared / "Zeta");
  ASSERT_NO_FATAL_FAILURE(Connect());

  auto roots = Listings()[0];
  EXPECT_EQ(roots.Path, "");
  ASSERT_GE(roots.Drives.size(), 2u);
  EXPECT_EQ(roots.Drives[0], "/");
  EXPECT_EQ(roots.Drives[1], home.string());

  // A folder, found by joining the listed root with the entry's name.
  std::string folder = viewer::JoinRemote(roots.Drives[1], "shared");
  ASSERT_TRUE(tech->List(folder));
  ASSERT_TRUE(Eventually([&] { return Listings().size() == 2; }));
  auto l = Listings()[1];
  EXPECT_EQ(l.Path, shared.string());
  ASSERT_EQ(l.Entries.size(), 2u);
  EXPECT_EQ(l.Entries[0].Name, "Zeta");
  EXPECT_TRUE(l.Entries[0].Dir);
  EXPECT_EQ(l.Entries[1].Name, "b.txt");
  EXPECT_EQ(l.Entries[1].Size, 3);

  const size_t sizes[] = {0, 16384, 16385, 24 << 20};
  std::vector<std::string> contents;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    std::string name = "f" + std::to_string(sizes[i]) + ".bin";
    contents.push_back(MakeFile(shared / name, sizes[i], static_cast<uint32_t>(i)));
    ASSERT_TRUE(tech->Get(viewer::JoinRemote(folder, name)));
    auto t = Finished(static_cast<uint32_t>(i + 1), viewer::Incoming);
    EXPECT_EQ(t.State, viewer::Complete) << t.Detail;
    EXPECT_EQ(t.Detail, "saved to Downloads/BrenvoConnect");
    EXPECT_EQ(t.Name, name);
    EXPECT_EQ(t.Moved, static_cast<int64_t>(sizes[i]));
    EXPECT_TRUE(ReadAll(saved / name) == contents[i]) << name << " differs";
  }
  // A folder and a missing file draw an error line.
  ASSERT_TRUE(tech->Get(folder));
  ASSERT_TRUE(Eventually([&] { return tech->Transfers()[0].Name == "Could not open that file"; }));
  EXPECT_EQ(tech->Transfers()[0].Detail, shared.string() + " is a directory");

  EXPECT_EQ(Tree(saved),
            (std::vector<std::string>{"f0.bin", "f16384.bin", "f16385.bin", "f25165824.bin"}));
  auto sent = Records("file.sent_to_technician");
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3]["path"], (shared / "f25165824.bin").string());
  EXPECT_EQ(sent[3]["bytes"], 24 << 20);
  EXPECT_EQ(sent[3]["actor"], "Ann");
  auto listed = Records("file.directory_listed");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_FALSE(listed[0].contains("path"));
  EXPECT_EQ(listed[1]["path"], shared.string());
}

// A folder whose listing is far over the channel's message limit lists
// completely, and the channel carries on: a download afterwards works.
TEST_F(PeerSessionFilesTest, ALargeFolderListsCompletelyAndTheChannelStaysUsable) {
  fs::path many = shared / "many";
  fs::create_directories(many);
  for (int i = 0; i < 10000; ++i)
    std::ofstream(many / fmt::format("entry number {:05} with a longer name.txt", i)) << "x";
  std::string after = MakeFile(shared / "after.bin", 100000, 3);
  ASSERT_NO_FATAL_FAILURE(Connect());

  ASSERT_TRUE(tech->List(many.string()));
  auto entries = [&] {
    std::vector<std::string> names;
    for (auto& l : Listings()) {
      if (l.Path != many.string()) continue;
      for (auto& e : l.Entries)
        names.push_back(e.Name);
    }
    return names;
  };
  ASSERT_TRUE(Eventually([&] { return entries().size() >= 10000; }));
  auto names = entries();
  ASSERT_EQ(names.size(), 10000u);
  for (int i = 0; i < 10000; ++i)
    ASSERT_EQ(names[i], fmt::format("entry number {:05} with a longer name.txt", i));

  ASSERT_TRUE(tech->Get((shared / "after.bin").string()));
  auto t = Finished(1, viewer::Incoming);
  EXPECT_EQ(t.State, viewer::Complete) << t.Detail;
  EXPECT_TRUE(ReadAll(saved / "after.bin") == after);
  EXPECT_EQ(Records("file.directory_listed").size(), 2u);  // the roots and the folder
}

TEST_F(PeerSessionFilesTest, UploadsOfFilesAndFolders) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  std::string big = MakeFile(local / "big.bin", 5 << 20, 7);
  std::string a = MakeFile(local / "Photos" / "a.txt", 10, 8);
  std::string b = MakeFile(local / "Photos" / "sub" / "b.txt", 20000, 9);
  MakeFile(local / "Photos" / "sub" / "deeper" / "c.txt", 0, 10);
  // A clash on the sharing side: the upload gets a numbered name.
  MakeFile(received / "big.bin", 1, 11);

  ASSERT_TRUE(tech->Put((local / "big.bin").string()));
  auto t = Finished(1, viewer::Outgoing);
  EXPECT_EQ(t.State, viewer::Complete) << t.Detail;
  EXPECT_EQ(t.Detail, "sent to big (1).bin");
  EXPECT_TRUE(ReadAll(received / "big (1).bin") == big);

  ASSERT_TRUE(tech->PutFolder((local / "Photos").string()));
  for (uint32_t id = 2; id <= 4; ++id)
    EXPECT_EQ(Finished(id, viewer::Outgoing).State, viewer::Complete);
  EXPECT_EQ(Tree(received),
            (std::vector<std::string>{"Photos/a.txt", "Photos/sub/b.txt", "Photos/sub/deeper/c.txt",
                                      "big (1).bin", "big.bin"}));
  EXPECT_EQ(ReadAll(received / "Photos" / "sub" / "b.txt"), b);
  EXPECT_EQ(tech->Transfers()[1].Name, "Photos/sub/b.txt");

  // The same folder again: the folders are reused, the files numbered.
  ASSERT_TRUE(tech->PutFolder((local / "Photos").string()));
  for (uint32_t id = 5; id <= 7; ++id)
    EXPECT_EQ(Finished(id, viewer::Outgoing).State, viewer::Complete);
  EXPECT_TRUE(fs::exists(received / "Photos" / "sub" / "b (1).txt"));

  ASSERT_TRUE(Eventually([&] { return Stored().size() == 7; }));
  EXPECT_EQ(Stored()[0], (received / "big (1).bin").string());
  auto rec = Records("file.received_from_technician");
  ASSERT_EQ(rec.size(), 7u);
  EXPECT_EQ(rec[0]["path"], (received / "big (1).bin").string());
  EXPECT_EQ(rec[0]["bytes"], 5 << 20);
  EXPECT_FALSE(rec[3].contains("bytes"));
}

TEST_F(PeerSessionFilesTest, CancelInBothDirectionsLeavesNoPartialFile) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  MakeEndless(shared / "down.bin");
  MakeEndless(local / "up.bin");
  auto cancel = [&](uint32_t id) {
    auto ch = tech->FilesChannel();
    ASSERT_TRUE(ch);
    ASSERT_TRUE(ch->SendText(protocol::EncodeFileMsg({.Op = "cancel", .ID = id})));
  };

  // A download the technician stops: the sharing side sends nothing more.
  ASSERT_TRUE(tech->Get((shared / "down.bin").string()));
  ASSERT_TRUE(Eventually([&] {
    auto t = Line(1, viewer::Incoming);
    return t && t->Moved > (1 << 20);
  }));
  cancel(1);
  ASSERT_NE(WaitLog("files: transfer 1 cancelled by viewer"), "");
  // What went before the cancel is on record.
  ASSERT_TRUE(Eventually([&] { return Records("file.partly_sent_to_technician").size() == 1; }));
  auto partly = Records("file.partly_sent_to_technician")[0];
  EXPECT_EQ(partly["path"], (shared / "down.bin").string());
  EXPECT_EQ(partly["actor"], "Ann");
  const int64_t went = partly["bytes"];
  EXPECT_GE(went, Line(1, viewer::Incoming)->Moved);
  EXPECT_EQ(partly["detail"], fmt::format("cancelled by the technician after {} of {} bytes", went,
                                          int64_t{16} << 30));

  // An upload the technician stops: the sharing side discards what came.
  ASSERT_TRUE(tech->Put((local / "up.bin").string()));
  ASSERT_TRUE(
      Eventually([&] { return Tree(received) == std::vector<std::string>{"up.bin.part"}; }));
  ASSERT_TRUE(Eventually([&] { return Line(1, viewer::Outgoing)->Moved > (1 << 20); }));
  cancel(1);
  ASSERT_NE(WaitLog("files: upload 1 cancelled, discarded " +
                    base::Quote((received / "up.bin").string())),
            "");
  EXPECT_TRUE(Tree(received).empty());

  // The cancelled download's local file goes with the session.
  EXPECT_EQ(Tree(saved), std::vector<std::string>{"down.bin.part"});
  // Close returns at once; the file client ends the download just after.
  tech->Close();
  EXPECT_EQ(Finished(1, viewer::Incoming).Detail, "the session ended before this finished");
  EXPECT_TRUE(Tree(saved).empty());
  EXPECT_TRUE(Records("file.sent_to_technician").empty());
  EXPECT_TRUE(Records("file.received_from_technician").empty());
}

TEST_F(PeerSessionFilesTest, SessionEndMidTransferLeavesNoPartialFile) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  MakeEndless(shared / "down.bin");
  MakeEndless(local / "up.bin");
  ASSERT_TRUE(tech->Get((shared / "down.bin").string()));
  ASSERT_TRUE(tech->Put((local / "up.bin").string()));
  // Both transfers are under way once each side has stored data of the
  // other: the first chunk in each direction has arrived.
  ASSERT_TRUE(Eventually([&] {
    auto down = Line(1, viewer::Incoming);
    auto up = Line(1, viewer::Outgoing);
    std::error_code ec;
    auto stored = fs::file_size(received / "up.bin.part", ec);
    return down && up && down->Moved > 0 && !ec && stored > 0;
  }));
  EXPECT_EQ(Tree(saved), std::vector<std::string>{"down.bin.part"});
  EXPECT_EQ(Tree(received), std::vector<std::string>{"up.bin.part"});

  tech->Close();
  EXPECT_EQ(Finished(1, viewer::Outgoing).Detail, "session ended");
  EXPECT_TRUE(Eventually([&] { return Tree(saved).empty(); }));
  // The sharing side learns of the end from its connection.
  ASSERT_TRUE(Eventually(
      [&] {
        for (auto& line : Logs()) {
          if (line.find("files: upload 1 ended with the session, discarded") != std::string::npos)
            return true;
        }
        return false;
      },
      30s))
      << ::testing::PrintToString(Logs());
  EXPECT_TRUE(Tree(received).empty());
  ASSERT_TRUE(WaitPhase(PhaseReady));
  EXPECT_TRUE(Records("file.sent_to_technician").empty());
  EXPECT_TRUE(Records("file.received_from_technician").empty());
  // The download cut by the end is on record with what went.
  ASSERT_TRUE(Eventually([&] { return Records("file.partly_sent_to_technician").size() == 1; }));
  auto partly = Records("file.partly_sent_to_technician")[0];
  EXPECT_EQ(partly["path"], (shared / "down.bin").string());
  const int64_t went = partly.value("bytes", int64_t{0});
  EXPECT_GT(went, 0);
  EXPECT_EQ(partly["detail"],
            fmt::format("cut by the session's end after {} of {} bytes", went, int64_t{16} << 30));
}

// A hostile technician floods the sharing side with "get"s and "put-start"s.
// Threads and descriptors stay within the service's limits (plus the
// viewer's own files), what is over them draws errors, and the session goes
// on serving ordinary transfers afterwards.
TEST_F(PeerSessionFilesTest, AFloodOfRequestsIsBoundedAndTheSessionGoesOn) {
  constexpr int flood = 2000;
  constexpr uint32_t firstUpload = 1000;
  MakeFile(shared / "small.bin", 256 << 10, 5);
  std::string after = MakeFile(shared / "after.bin", 1 << 20, 6);
  std::string up = MakeFile(local / "up.bin", 100000, 7);
  ASSERT_NO_FATAL_FAILURE(Connect());
  auto ch = tech->FilesChannel();
  ASSERT_TRUE(ch);

  auto count = [](const char* dir) {
    return std::distance(fs::directory_iterator(dir), fs::directory_iterator{});
  };
  const long threads0 = count("/proc/self/task"), fds0 = count("/proc/self/fd");
  std::atomic<long> threadPeak{threads0}, fdPeak{fds0};
  std::atomic<bool> measuring{true};
  // A measurement, not a wait: it samples until the flood has been handled.
  std::thread sampler([&] {
    while (measuring) {
      threadPeak = std::max(threadPeak.load(), static_cast<long>(count("/proc/self/task")));
      fdPeak = std::max(fdPeak.load(), static_cast<long>(count("/proc/self/fd")));
      std::this_thread::sleep_for(1ms);
    }
  });

  for (int i = 0; i < flood; ++i) {
    ASSERT_TRUE(ch->SendText(
        protocol::EncodeFileMsg({.Op = "get", .Path = (shared / "small.bin").string()})));
    ASSERT_TRUE(ch->SendText(protocol::EncodeFileMsg({.Op = "put-start",
                                                      .ID = firstUpload + static_cast<uint32_t>(i),
                                                      .Name = fmt::format("flood{}.bin", i)})));
  }
  // Every "get" is refused or served; every "put-start" over the limit refused.
  auto handled = [&] {
    size_t gets = 0, puts = 0;
    for (auto& l : Logs()) {
      // The sharing side's lines only: the viewer logs the errors it gets.
      if (!l.starts_with("files: transfer ")) continue;
      gets += l.find("too many downloads at once") != std::string::npos || l.ends_with(" complete");
      puts += l.find("too many uploads at once") != std::string::npos;
    }
    return std::make_pair(gets, puts);
  };
  // 256 KiB a get: slow under a sanitizer, so this fails only when handling
  // stops moving for a minute.
  bool done = false;
  for (auto seen = std::make_pair(size_t{0}, size_t{0}); !done;) {
    done = Eventually(
        [&] {
          auto [gets, puts] = handled();
          return gets == flood && puts == flood - MaxOpenUploads;
        },
        60s);
    const auto now = handled();
    if (now == seen) break;
    seen = now;
  }
  measuring = false;
  sampler.join();
  std::cout << "flood of " << flood << " gets and " << flood << " put-starts: threads " << threads0
            << " before, peak " << threadPeak << "; descriptors " << fds0 << " before, peak "
            << fdPeak << "\n";
  ASSERT_TRUE(done) << handled().first << " gets and " << handled().second << " put-starts handled";
  // The service's workers and open uploads (a file and its folder each), the
  // viewer's downloads in progress (the same), and a little slack for the
  // library's and the test's own.
  EXPECT_LE(threadPeak - threads0, static_cast<long>(MaxRunningDownloads) + 8);
  EXPECT_LE(fdPeak - fds0, static_cast<long>(2 * MaxOpenUploads + 3 * MaxRunningDownloads) + 16);
  EXPECT_EQ(Tree(received).size(), MaxOpenUploads);

  // The open uploads are the technician's to end; then ordinary transfers work.
  for (uint32_t id = firstUpload; id < firstUpload + MaxOpenUploads; ++id)
    ASSERT_TRUE(ch->SendText(protocol::EncodeFileMsg({.Op = "cancel", .ID = id})));
  ASSERT_TRUE(Eventually([&] { return Tree(received).empty(); }));
  ASSERT_TRUE(tech->Get((shared / "after.bin").string()));
  ASSERT_TRUE(Eventually(
      [&] {
        for (auto& t : tech->Transfers()) {
          if (t.Name == "after.bin" && t.State == viewer::Complete) return true;
        }
        return false;
      },
      60s));
  EXPECT_TRUE(ReadAll(saved / "after.bin") == after);
  ASSERT_TRUE(tech->Put((local / "up.bin").string()));
  EXPECT_EQ(Finished(1, viewer::Outgoing).State, viewer::Complete);
  EXPECT_TRUE(ReadAll(received / "up.bin") == up);
}

}  // namespace
}  // namespace agent::testing
