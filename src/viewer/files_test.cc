// The viewer's file handling against a channel of the test's own: the fake
// of rtc/testing, a peer::DataChannel that records what is sent and whose
// buffered amount the test sets, with the other side's records handed in
// directly. The fake is there because these cases need exact records and an
// exact buffered amount from the other side, which a real channel cannot
// give on demand; local files, the received-files folder and the upload
// worker are real. peer_session_files_test.cc in the agent's folder runs the
// same code over real sessions.

#include "protocol/files.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.h"
#include "base/sequence.h"
#include "rtc/peer.h"
#include "rtc/testing/fake_channel.h"
#include "viewer/session.h"
#include "viewer/testing/helpers.h"

namespace viewer {

struct filesTestAccess {
  static void SetChannel(Session& s, std::shared_ptr<peer::DataChannel> ch) {
    s.files->SetChannel(std::move(ch));
  }
  // Hands a message in as the library does, and waits until it is handled.
  static void Deliver(Session& s, std::span<const uint8_t> data, bool binary) {
    s.files->OnMessage(data, binary);
    s.files->Flush();
  }
  static void Drained(Session& s) { s.files->OnBufferedAmountLow(); }
  static void Open(Session& s) {
    s.files->OnOpen();
    s.files->Flush();
  }
};

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

using peer::testing::FakeChannel;
using testing::Eventually;

// The control records the viewer sent.
std::vector<protocol::FileMsg> FileRecords(const FakeChannel& ch) {
  std::vector<protocol::FileMsg> out;
  for (auto& text : ch.Texts()) {
    auto m = protocol::DecodeFileMsg(text);
    EXPECT_TRUE(m);
    if (m) out.push_back(*m);
  }
  return out;
}

// Waits until a control record satisfies pred.
template <typename Pred>
bool WaitRecord(FakeChannel& ch, Pred pred, std::chrono::milliseconds timeout = 10s) {
  return ch.WaitUntil(
      [&] {
        for (auto& r : FileRecords(ch)) {
          if (pred(r)) return true;
        }
        return false;
      },
      timeout);
}

TEST(HumanBytes, Sizes) {
  const std::pair<int64_t, std::string> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {10240, "10 KB"},
      {1048575, "1024 KB"},
      {1048576, "1.0 MB"},
      {int64_t{5} << 30, "5.0 GB"},
      {int64_t{1} << 40, "1.0 TB"},
      {int64_t{1} << 50, "1024 TB"},
  };
  for (const auto& [n, want] : cases)
    EXPECT_EQ(humanBytes(n), want) << n;
}

TEST(JoinRemote, UsesThePathsOwnSeparator) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"/", "etc", "/etc"},
      {"/home/bob", "x.txt", "/home/bob/x.txt"},
      {"/home/bob/", "x.txt", "/home/bob/x.txt"},
      {"/media/usb\\stick", "a", "/media/usb\\stick/a"},
      {"C:\\", "Users", "C:\\Users"},
      {"C:\\Users", "Bob", "C:\\Users\\Bob"},
      {"C:\\Users\\\\", "Bob", "C:\\Users\\Bob"},
      {"D:", "x", "D:\\x"},
  };
  for (const auto& [dir, name, want] : cases)
    EXPECT_EQ(JoinRemote(dir, name), want) << dir;
}

class ViewerFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu);
      logs.emplace_back(line);
    });
    root = fs::temp_directory_path() /
           ("viewer_files_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    local = root / "local";
    saved = root / "saved";
    fs::create_directories(local);
    fs::create_directories(saved);
  }

  void TearDown() override {
    if (session) {
      session->Close();
      // Nothing of the session's own holds it: the last reference goes here,
      // and its destructor waits for the uploads.
      std::weak_ptr<Session> weak = session;
      session.reset();
      EXPECT_TRUE(weak.expired());
    }
    base::SetLogSink(nullptr);
    fs::remove_all(root);
  }

  Config Cfg(bool withSink = true) {
    Config c;
    c.Executor = &owner;
    c.DownloadLabel = "you/Downloads/BrenvoConnect";
    if (withSink) {
      c.CreateDownload = [this](const std::string& name) {
        return DownloadInto(saved.string(), name);
      };
    }
    c.OnListing = [this](const Listing& l) {
      std::lock_guard lock(mu);
      listings.push_back(l);
    };
    c.OnTransfers = [this] { ++notified; };
    return c;
  }

  void Start(Config c) {
    session = Session::New(std::move(c));
    ch = std::make_shared<FakeChannel>("files");
    filesTestAccess::SetChannel(*session, ch);
  }

  void Deliver(const protocol::FileMsg& m) {
    std::string text = protocol::EncodeFileMsg(m);
    filesTestAccess::Deliver(
        *session, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), false);
  }
  // The window asks for a remote file, as it does before any download.
  void Ask(const std::string& path) { ASSERT_TRUE(session->Get(path)); }
  // The control records sent, but the asks.
  std::vector<protocol::FileMsg> Answers() {
    auto r = FileRecords(*ch);
    std::erase_if(r, [](const protocol::FileMsg& m) { return m.Op == "get"; });
    return r;
  }
  void Chunk(uint32_t id, size_t n, char fill = 'x') {
    std::string data(n, fill);
    auto msg = protocol::EncodeChunk(
        id, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    filesTestAccess::Deliver(*session, msg, true);
  }

  std::string WriteLocal(const std::string& rel, size_t size) {
    fs::path p = local / rel;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    for (size_t i = 0; i < size; ++i)
      out.put(static_cast<char>(i * 13));
    return p.string();
  }

  static std::vector<std::string> Names(const fs::path& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<Listing> Listings() {
    std::lock_guard lock(mu);
    return listings;
  }

  // Where the session's callbacks run; outlives every session of the test.
  base::Sequence owner{"owner"};
  std::mutex mu;
  std::vector<std::string> logs;  // under mu
  std::vector<Listing> listings;  // under mu
  std::atomic<int> notified{0};
  fs::path root, local, saved;
  std::shared_ptr<Session> session;
  std::shared_ptr<FakeChannel> ch;
};

TEST_F(ViewerFilesTest, WithoutAChannelOrASink) {
  session = Session::New(Cfg(false));
  EXPECT_FALSE(session->Files());
  std::string file = WriteLocal("a.txt", 3);
  auto err = [](const base::Status& st) { return st ? std::string("ok") : st.error().Message(); };
  EXPECT_EQ(err(session->List("/")), "viewer: the file channel is not open");
  EXPECT_EQ(session->Path(), "/");
  EXPECT_EQ(err(session->Get("/x")), "viewer: no download destination configured");
  EXPECT_EQ(err(session->Put(file)), "viewer: the file channel is not open");
  EXPECT_TRUE(base::Is(session->Put(file).error(), errNoFiles));
  auto withSink = Session::New(Cfg(true));
  EXPECT_EQ(err(withSink->Get("/x")), "viewer: the file channel is not open");
}

TEST_F(ViewerFilesTest, UploadRefusals) {
  Start(Cfg());
  fs::create_directories(local / "Photos");
  fs::create_directories(local / "Empty" / "sub" / "deeper");
  auto err = [](const base::Status& st) { return st ? std::string("ok") : st.error().Message(); };
  const std::pair<base::Status, std::string> cases[] = {
      {session->Put((local / "Photos").string()), "Photos is a folder; use Send folder"},
      {session->Put((local / "Photos/").string()), "Photos is a folder; use Send folder"},
      {session->Put((local / "missing").string()),
       "stat " + (local / "missing").string() + ": No such file or directory"},
      {session->PutFolder("/"), "choose a folder rather than a whole drive"},
      {session->PutFolder((local / "missing").string()),
       "stat " + (local / "missing").string() + ": No such file or directory"},
  };
  for (const auto& [st, want] : cases)
    EXPECT_EQ(err(st), want);
  EXPECT_TRUE(session->Transfers().empty());
  // A folder is walked on the upload worker: one with nothing to send fails
  // a line of its own.
  ASSERT_TRUE(session->PutFolder((local / "Empty").string()));
  ASSERT_TRUE(Eventually([&] { return !session->Transfers().empty(); }));
  auto t = session->Transfers();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].Name, "Empty");
  EXPECT_EQ(t[0].State, TransferStateFailed);
  EXPECT_EQ(t[0].Detail, "Empty has no files in it");
  EXPECT_TRUE(ch->Messages().empty());
}

TEST_F(ViewerFilesTest, FolderFileLimit) {
  Start(Cfg());
  fs::create_directories(local / "Many");
  for (int i = 0; i < FolderFileLimit; ++i)
    std::ofstream(local / "Many" / ("f" + std::to_string(i)));
  ASSERT_EQ(std::distance(fs::directory_iterator(local / "Many"), fs::directory_iterator()),
            FolderFileLimit);
  // One more file anywhere in the tree is too many: nothing is sent.
  fs::create_directories(local / "Many" / "sub");
  std::ofstream(local / "Many" / "sub" / "extra");
  ASSERT_TRUE(session->PutFolder((local / "Many").string()));
  ASSERT_TRUE(Eventually([&] { return !session->Transfers().empty(); }));
  auto refused = session->Transfers();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].Name, "Many");
  EXPECT_EQ(refused[0].Detail, "Many holds more than 2000 files; send it as a zip instead");
  EXPECT_TRUE(ch->Messages().empty());

  // The refusal's line took number 1.
  fs::remove_all(local / "Many" / "sub");
  ASSERT_TRUE(session->PutFolder((local / "Many").string()));
  ASSERT_TRUE(WaitRecord(
      *ch, [](const protocol::FileMsg& m) { return m.Op == "end" && m.ID == 2001; }, 60s));
  int starts = 0;
  for (auto& r : FileRecords(*ch))
    starts += r.Op == "put-start";
  EXPECT_EQ(starts, FolderFileLimit);
  EXPECT_EQ(session->Transfers().size(), maxTransfers);
}

TEST_F(ViewerFilesTest, UploadOfAFileAndItsAcknowledgement) {
  Start(Cfg());
  std::string file = WriteLocal("report.pdf", 40000);
  ASSERT_TRUE(session->Put(file));
  ASSERT_TRUE(WaitRecord(*ch, [](const protocol::FileMsg& m) { return m.Op == "end"; }));
  auto msgs = ch->Messages();
  ASSERT_EQ(msgs.size(), 5u);
  auto r = FileRecords(*ch);
  EXPECT_EQ(r[0],
            (protocol::FileMsg{.Op = "put-start", .ID = 1, .Name = "report.pdf", .Size = 40000}));
  EXPECT_EQ(r[1], (protocol::FileMsg{.Op = "end", .ID = 1}));
  std::vector<size_t> sizes;
  for (auto& m : msgs) {
    if (m.binary) sizes.push_back(m.data.size());
  }
  EXPECT_THAT(sizes, ElementsAre(16388u, 16388u, 7236u));
  auto t = session->Transfers();
  ASSERT_EQ(t.size(), 1u);
  // Sent, but only complete once acknowledged.
  EXPECT_EQ(t[0].State, TransferStateRunning);
  EXPECT_EQ(t[0].Moved, 40000);
  EXPECT_EQ(t[0].Dir, DirectionOutgoing);
  Deliver({.Op = "end",
           .ID = 1,
           .Path = "/home/ann/Downloads/BrenvoConnect/report (1).pdf",
           .Size = 40000});
  t = session->Transfers();
  EXPECT_EQ(t[0].State, TransferStateComplete);
  EXPECT_EQ(t[0].Detail, "sent to report (1).pdf");
}

TEST_F(ViewerFilesTest, FolderUploadDepthFirstInNameOrder) {
  Start(Cfg());
  WriteLocal("Photos/sub/b.txt", 2);
  WriteLocal("Photos/a.txt", 1);
  WriteLocal("Photos/c.txt", 0);
  WriteLocal("Photos/B/z.txt", 1);
  fs::create_symlink(local / "Photos" / "a.txt", local / "Photos" / "link");
  ASSERT_TRUE(session->PutFolder((local / "Photos").string() + "/"));
  ASSERT_TRUE(WaitRecord(
      *ch, [](const protocol::FileMsg& m) { return m.Op == "end" && m.Rel.empty() && m.ID == 5; }));
  std::vector<std::string> rels;
  for (auto& r : FileRecords(*ch)) {
    if (r.Op == "put-start") {
      rels.push_back(r.Rel);
      EXPECT_EQ(r.Name, fs::path(r.Rel).filename().string());
    }
  }
  EXPECT_THAT(rels,
              ElementsAre("Photos/B/z.txt", "Photos/a.txt", "Photos/c.txt", "Photos/sub/b.txt"));
  auto t = session->Transfers();
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t[0].Name, "Photos/sub/b.txt");
  EXPECT_EQ(t[0].ID, 5u);
  // The note of the skipped link came first and took number 1.
  EXPECT_EQ(t[4].Name, "Photos");
  EXPECT_EQ(t[4].ID, 1u);
  EXPECT_EQ(t[4].State, TransferStateFailed);
  EXPECT_EQ(t[4].Detail, "1 item(s) skipped: unreadable, or not a regular file");
  // A refused file of the folder fails its own line only.
  Deliver({.Op = "error", .ID = 3, .Msg = "invalid path \"Photos/a.txt\""});
  t = session->Transfers();
  EXPECT_EQ(t[2].Name, "Photos/a.txt");
  EXPECT_EQ(t[2].State, TransferStateFailed);
  EXPECT_EQ(t[2].Detail, "invalid path \"Photos/a.txt\"");
  EXPECT_EQ(t[1].State, TransferStateRunning);
}

TEST_F(ViewerFilesTest, Downloads) {
  Start(Cfg());
  { std::ofstream(saved / "taken.txt") << "old"; }
  for (const char* path : {"/srv/any.bin", "/srv/half.bin", "C:\\srv\\taken.txt", "/x", "/"})
    Ask(path);
  // An empty file: size 0 and no chunk.
  Deliver({.Op = "get-start", .ID = 1, .Path = "/srv/any.bin", .Name = "any.bin"});
  Deliver({.Op = "end", .ID = 1, .Name = "any.bin"});
  // 2048 announced, 1024 received: failed, nothing kept.
  Deliver({.Op = "get-start", .ID = 2, .Path = "/srv/half.bin", .Name = "half.bin", .Size = 2048});
  Chunk(2, 1024);
  Deliver({.Op = "end", .ID = 2, .Name = "half.bin", .Size = 2048});
  // A taken name gets a number, shown in the line.
  Deliver({.Op = "get-start",
           .ID = 3,
           .Path = "C:\\srv\\taken.txt",
           .Name = "taken.txt",
           .Size = 16385});
  Chunk(3, 16384, 'a');
  Chunk(3, 1, 'b');
  Deliver({.Op = "end", .ID = 3, .Name = "taken.txt", .Size = 16385});
  // A hostile name keeps only its last element.
  Deliver({.Op = "get-start", .ID = 4, .Path = "/x", .Name = "../../.bashrc", .Size = 1});
  Chunk(4, 1);
  Deliver({.Op = "end", .ID = 4, .Size = 1});
  // A name that cannot be used: cancelled at once, with a failed line.
  Deliver({.Op = "get-start", .ID = 5, .Path = "/", .Name = "..", .Size = 1});
  // An error without id is a line of its own.
  Deliver({.Op = "error", .Msg = "open /nope: No such file or directory"});

  auto t = session->Transfers();
  ASSERT_EQ(t.size(), 6u);
  EXPECT_EQ(t[5].Name, "any.bin");
  EXPECT_EQ(t[5].State, TransferStateComplete);
  EXPECT_EQ(t[5].Detail, "saved to you/Downloads/BrenvoConnect");
  EXPECT_EQ(t[5].Moved, 0);
  EXPECT_EQ(t[4].State, TransferStateFailed);
  EXPECT_EQ(t[4].Detail, "incomplete: 1.0 KB of 2.0 KB");
  EXPECT_EQ(t[3].Name, "taken (1).txt");
  EXPECT_EQ(t[3].State, TransferStateComplete);
  EXPECT_EQ(t[2].Name, ".bashrc");
  EXPECT_EQ(t[1].Name, "..");
  EXPECT_EQ(t[1].State, TransferStateFailed);
  EXPECT_EQ(t[1].Detail, "invalid file name \"..\"");
  EXPECT_EQ(t[0].Name, "Could not open that file");
  EXPECT_EQ(t[0].Dir, DirectionIncoming);
  EXPECT_EQ(t[0].Detail, "open /nope: No such file or directory");
  EXPECT_THAT(Names(saved), ElementsAre(".bashrc", "any.bin", "taken (1).txt", "taken.txt"));
  std::ifstream in(saved / "taken (1).txt", std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(data, std::string(16384, 'a') + "b");
  auto r = Answers();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], (protocol::FileMsg{.Op = "cancel", .ID = 5}));
}

// A download is the answer to an ask, and brings what its start announced:
// starts nobody asked for make no file and no line (and draw no answer: a
// cancel names no direction, and could stop an upload of the same number),
// and a file bigger than announced is cut off, removed and cancelled.
TEST_F(ViewerFilesTest, DownloadsNobodyAskedForOrBiggerThanAnnounced) {
  struct Case {
    const char* name;
    std::vector<std::string> asks;
    protocol::FileMsg start;
    std::vector<size_t> chunks;  // bytes of each chunk for the start's id
    bool line;                   // the start makes a line in the list
    TransferState state;         // the line's state after the chunks and the end
    std::string detail;
    std::vector<std::string> files;  // in the download folder afterwards
    std::vector<protocol::FileMsg> answers;
  };
  const Case cases[] = {
      {"not asked for",
       {},
       {.Op = "get-start", .ID = 1, .Path = "/a", .Name = "a", .Size = 3},
       {3},
       false},
      {"another path than asked for",
       {"/b"},
       {.Op = "get-start", .ID = 1, .Path = "/a", .Name = "a", .Size = 3},
       {3},
       false},
      {"id 0", {"/a"}, {.Op = "get-start", .Path = "/a", .Name = "a", .Size = 3}, {}, false},
      {"asked for",
       {"/a"},
       {.Op = "get-start", .ID = 1, .Path = "/a", .Name = "a", .Size = 3},
       {3},
       true,
       TransferStateComplete,
       "saved to you/Downloads/BrenvoConnect",
       {"a"}},
      {"empty file with data",
       {"/a"},
       {.Op = "get-start", .ID = 1, .Path = "/a", .Name = "a"},
       {1},
       true,
       TransferStateFailed,
       "more data than the 0 B announced",
       {},
       {{.Op = "cancel", .ID = 1}}},
      {"one byte over",
       {"/a"},
       {.Op = "get-start", .ID = 1, .Path = "/a", .Name = "a", .Size = 20000},
       {16384, 3617},
       true,
       TransferStateFailed,
       "more data than the 20 KB announced",
       {},
       {{.Op = "cancel", .ID = 1}}},
      {"a negative size",
       {"/a"},
       {.Op = "get-start", .ID = 1, .Path = "/a", .Name = "a", .Size = -1},
       {1},
       true,
       TransferStateFailed,
       "the remote machine announced -1 bytes",
       {},
       {{.Op = "cancel", .ID = 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(saved);
    fs::create_directories(saved);
    Start(Cfg());
    for (auto& a : c.asks)
      Ask(a);
    Deliver(c.start);
    for (size_t n : c.chunks)
      Chunk(c.start.ID, n);
    Deliver({.Op = "end", .ID = c.start.ID, .Name = c.start.Name, .Size = c.start.Size});
    auto t = session->Transfers();
    ASSERT_EQ(t.size(), c.line ? 1u : 0u);
    if (c.line) {
      EXPECT_EQ(t[0].State, c.state);
      EXPECT_EQ(t[0].Detail, c.detail);
    }
    EXPECT_EQ(Names(saved), c.files);
    EXPECT_EQ(Answers(), c.answers);
    session->Close();
    session.reset();
  }
}

// An ask is answered once: a second start for the same path is dropped, and
// only the newest MaxWaitingGets asks wait for their start.
TEST_F(ViewerFilesTest, EachAskStartsOneDownload) {
  Start(Cfg());
  Ask("/a");
  Deliver({.Op = "get-start", .ID = 1, .Path = "/a", .Name = "a", .Size = 1});
  Deliver({.Op = "get-start", .ID = 2, .Path = "/a", .Name = "a", .Size = 1});
  for (size_t i = 0; i <= MaxWaitingGets; ++i)
    Ask("/many/" + std::to_string(i));
  Deliver({.Op = "get-start", .ID = 3, .Path = "/many/0", .Name = "0", .Size = 1});
  Deliver({.Op = "get-start", .ID = 4, .Path = "/many/1", .Name = "1", .Size = 1});
  auto t = session->Transfers();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].ID, 4u);
  EXPECT_EQ(t[1].ID, 1u);
  EXPECT_THAT(Names(saved), ElementsAre("1.part", "a.part"));
}

// A download folder that does not exist yet (or was deleted meanwhile) is
// made, parents included, when a file arrives.
TEST_F(ViewerFilesTest, DownloadsIntoAMissingFolder) {
  const fs::path cases[] = {saved / "fresh", root / "new" / "deeper" / "dl"};
  Config c = Cfg();
  std::string folder;
  c.CreateDownload = [&folder](const std::string& name) { return DownloadInto(folder, name); };
  Start(std::move(c));
  uint32_t id = 0;
  for (const auto& dir : cases) {
    folder = dir.string();
    ASSERT_FALSE(fs::exists(dir));
    ++id;
    Ask("/srv/a.txt");
    Deliver({.Op = "get-start", .ID = id, .Path = "/srv/a.txt", .Name = "a.txt", .Size = 3});
    Chunk(id, 3, 'z');
    Deliver({.Op = "end", .ID = id, .Name = "a.txt", .Size = 3});
    auto t = session->Transfers();
    ASSERT_EQ(t.size(), id);
    EXPECT_EQ(t[0].State, TransferStateComplete) << dir << ": " << t[0].Detail;
    EXPECT_THAT(Names(dir), ElementsAre("a.txt"));
    std::ifstream in(dir / "a.txt", std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(data, "zzz") << dir;
  }
  EXPECT_TRUE(Answers().empty());
}

TEST_F(ViewerFilesTest, DownloadWithoutASinkIsDroppedQuietly) {
  Start(Cfg(false));
  // Nothing can be asked for without a place to save it, so no start is an
  // answer.
  EXPECT_FALSE(session->Get("/a"));
  Deliver({.Op = "get-start", .ID = 7, .Path = "/a", .Name = "a", .Size = 1});
  EXPECT_TRUE(FileRecords(*ch).empty());
  EXPECT_TRUE(session->Transfers().empty());
}

TEST_F(ViewerFilesTest, IgnoredMessagesAndListings) {
  Start(Cfg());
  Ask("/a");
  Deliver({.Op = "get-start", .ID = 1, .Path = "/a", .Name = "a.txt", .Size = 3});
  const uint8_t three[] = {0, 0, 1};
  filesTestAccess::Deliver(*session, three, true);
  Chunk(9, 4);
  for (std::string_view text : {"{bad", "[]", R"({"op":"shout"})", R"({"op":"end","id":-1})"}) {
    filesTestAccess::Deliver(
        *session, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), false);
  }
  Deliver({.Op = "end", .ID = 77});
  auto t = session->Transfers();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].Moved, 0);
  EXPECT_EQ(t[0].State, TransferStateRunning);
  EXPECT_TRUE(Answers().empty());
  // The opening asks for the roots; a listing reaches OnListing and leaves
  // the current path alone.
  filesTestAccess::Open(*session);
  EXPECT_EQ(Answers(), (std::vector<protocol::FileMsg>{{.Op = "list"}}));
  ASSERT_TRUE(session->List("/home"));
  Deliver({.Op = "list-result", .Path = "/etc", .Entries = {{.Name = "hosts", .Size = 12}}});
  Deliver({.Op = "list-result", .Drives = {"/", "/home/ann"}});
  EXPECT_EQ(session->Path(), "/home");
  ASSERT_TRUE(Eventually([&] { return Listings().size() == 2; }));
  auto l = Listings();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].Path, "/etc");
  EXPECT_EQ(l[0].Entries[0].Name, "hosts");
  EXPECT_THAT(l[1].Drives, ElementsAre("/", "/home/ann"));
}

TEST_F(ViewerFilesTest, TheListKeepsTheNewestTwelve) {
  Start(Cfg());
  for (int i = 1; i <= 13; ++i)
    session->Note("n" + std::to_string(i), "why");
  auto t = session->Transfers();
  ASSERT_EQ(t.size(), 12u);
  EXPECT_EQ(t.front().Name, "n13");
  EXPECT_EQ(t.front().ID, 13u);
  EXPECT_EQ(t.back().Name, "n2");
  EXPECT_EQ(t.front().Dir, DirectionOutgoing);
  EXPECT_EQ(t.front().State, TransferStateFailed);
  EXPECT_TRUE(Eventually([&] { return notified.load() == 13; }));
}

TEST_F(ViewerFilesTest, UploadFlowControlAndTheSessionsEnd) {
  Start(Cfg());
  std::string file = WriteLocal("big.bin", 100000);
  // Exactly at the mark the first chunk goes; one byte more and the upload waits.
  ch->buffered = uploadHighWater;
  ch->bufferedAfterSend = uploadHighWater + 1;
  ASSERT_TRUE(session->Put(file));
  // The start and one chunk went, and the upload looked at the amount again:
  // from here only a low-water notification lets it send.
  ASSERT_TRUE(
      Eventually([&] { return ch->Messages().size() == 2 && ch->bufferedReads.load() >= 2; }));
  EXPECT_EQ(ch->lowThreshold.load(), uploadHighWater);
  EXPECT_EQ(ch->Messages().size(), 2u);
  // Room again: the next chunk goes.
  ch->buffered = uploadHighWater;
  filesTestAccess::Drained(*session);
  ASSERT_TRUE(Eventually([&] { return ch->Messages().size() == 3; }));

  // A download in progress and the waiting upload both end with the session.
  Ask("/d");
  Deliver({.Op = "get-start", .ID = 1, .Path = "/d", .Name = "d.bin", .Size = 10});
  Chunk(1, 4);
  ASSERT_TRUE(Eventually([&] { return Names(saved).size() == 1; }));
  EXPECT_EQ(Names(saved)[0], "d.bin.part");
  // The upload is still waiting for room: the close ends the wait itself.
  session->Close();
  ASSERT_TRUE(Eventually([&] {
    auto t = session->Transfers();
    return t.size() == 2 && t[0].State == TransferStateFailed && t[1].State == TransferStateFailed;
  }));
  auto t = session->Transfers();
  EXPECT_EQ(t[0].Detail, "the session ended before this finished");
  EXPECT_EQ(t[1].Detail, "session ended");
  EXPECT_TRUE(Names(saved).empty());
  EXPECT_TRUE(
      WaitRecord(*ch, [](const protocol::FileMsg& m) { return m.Op == "cancel" && m.ID == 1; }));
  // A start after the end makes no file.
  Deliver({.Op = "get-start", .ID = 2, .Path = "/e", .Name = "e.bin", .Size = 10});
  EXPECT_TRUE(Names(saved).empty());
}

TEST_F(ViewerFilesTest, AChunkRefusedBecauseTheSessionClosedReadsAsItsEnd) {
  Start(Cfg());
  std::string file = WriteLocal("big.bin", 100000);
  // The close lands between the room check and the send, as it can when
  // the technician closes the window mid-upload.
  ch->beforeBinary = [this]() -> base::Status {
    session->Close();
    return base::Fail(base::Errorf("channel files is not open"));
  };
  ASSERT_TRUE(session->Put(file));
  ASSERT_TRUE(Eventually([&] {
    auto t = session->Transfers();
    return t.size() == 1 && t[0].State == TransferStateFailed;
  }));
  EXPECT_EQ(session->Transfers()[0].Detail, "session ended");
}

// A listing too large for one message comes in parts for the same path, each
// announcing the folder's number of entries; the owner receives one Listing
// once they are all in. Anything else drops what was gathered.
TEST_F(ViewerFilesTest, ListingsInParts) {
  struct Step {
    std::optional<std::string> ask;  // the window lists this path here
    protocol::FileMsg msg;
  };
  // Entries from..from+n-1 of a listing of path announcing size entries.
  auto part = [](const std::string& path, int64_t size, int from, int n) {
    protocol::FileMsg m{.Op = "list-result", .Path = path, .Size = size};
    for (int i = from; i < from + n; ++i)
      m.Entries.push_back({.Name = "f" + std::to_string(i), .Size = i});
    return Step{.msg = m};
  };
  auto ask = [](const std::string& path) { return Step{.ask = path}; };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::pair<std::string, int>> want;  // path, entries f0..fN-1
  };
  const Case cases[] = {
      {"one message without a size", {part("/a", 0, 0, 3)}, {{"/a", 3}}},
      {"one part holding everything", {part("/a", 2, 0, 2)}, {{"/a", 2}}},
      {"three parts",
       {part("/big", 5, 0, 2), part("/big", 5, 2, 2), part("/big", 5, 4, 1)},
       {{"/big", 5}}},
      {"two listings in parts, one after the other",
       {part("/a", 2, 0, 1), part("/a", 2, 1, 1), part("/b", 3, 0, 2), part("/b", 3, 2, 1)},
       {{"/a", 2}, {"/b", 3}}},
      {"another path's part drops the partial listing",
       {part("/a", 4, 0, 2), part("/b", 2, 0, 2), part("/a", 4, 2, 2)},
       {{"/b", 2}}},
      {"a whole listing in between drops it too",
       {part("/a", 4, 0, 2), part("/b", 0, 0, 1), part("/a", 4, 2, 2)},
       {{"/b", 1}}},
      {"a list request drops it, and the rest of it is not taken for the new answer",
       {part("/a", 4, 0, 2), ask("/a"), part("/a", 4, 2, 1), part("/a", 4, 3, 1),
        part("/a", 4, 0, 3), part("/a", 4, 3, 1)},
       {{"/a", 4}}},
      {"a list request for another folder",
       {part("/a", 4, 0, 2), ask("/b"), part("/a", 4, 2, 2), part("/b", 2, 0, 2)},
       {{"/b", 2}}},
      {"a list request after which the rest never comes",
       {part("/a", 4, 0, 2), ask("/b"), part("/b", 2, 0, 2)},
       {{"/b", 2}}},
      {"a new announced size starts over", {part("/a", 4, 0, 2), part("/a", 3, 0, 3)}, {{"/a", 3}}},
      {"more entries than announced", {part("/a", 3, 0, 2), part("/a", 3, 2, 2)}, {}},
      {"an announced size no folder has",
       {part("/a", MaxListingEntries + 1, 0, 2), part("/a", MaxListingEntries + 1, 2, 2)},
       {}},
      {"a negative size", {part("/a", -1, 0, 2)}, {}},
      {"parts never finished", {part("/a", 10, 0, 2), part("/a", 10, 2, 2)}, {}},
  };
  for (const auto& c : cases) {
    if (session) session.reset();
    Start(Cfg());
    {
      std::lock_guard lock(mu);
      listings.clear();
    }
    for (const auto& step : c.steps) {
      if (step.ask) {
        ASSERT_TRUE(session->List(*step.ask)) << c.name;
      } else {
        Deliver(step.msg);
      }
    }
    owner.Flush();  // the listings delivered so far have reached the owner
    auto got = Listings();
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Path, c.want[i].first) << c.name;
      std::vector<std::string> names;
      for (auto& e : got[i].Entries)
        names.push_back(e.Name);
      std::vector<std::string> wantNames;
      for (int n = 0; n < c.want[i].second; ++n)
        wantNames.push_back("f" + std::to_string(n));
      EXPECT_EQ(names, wantNames) << c.name;
    }
  }
}

// What the close tests watch. Shared with the callbacks, which the session
// may still hold when a failed assertion ends a test early.
struct closeWatch {
  std::atomic<bool> returned{false};  // a Close has returned
  std::atomic<int> calls{0};          // transfer reports received
  std::atomic<int> late{0};           // reports that ran once a Close had returned
  std::atomic<bool> onOwner{true};    // every report ran on the owner's executor
  std::atomic<int> chunks{0};         // chunks the channel was handed
  std::atomic<bool> closing{false};   // the closes have begun
};

// An upload waiting for room when the owner closes the session from inside a
// transfer callback ends as "session ended", and the owner hears no more.
TEST_F(ViewerFilesTest, CloseFromInsideACallbackWhileAnUploadWaits) {
  auto w = std::make_shared<closeWatch>();
  Config c = Cfg();
  c.OnTransfers = [this, w] {
    if (!owner.IsCurrent()) w->onOwner = false;
    if (w->returned) ++w->late;
    // The second report is the first chunk's: the upload then waits.
    if (++w->calls == 2) {
      session->Close();
      w->returned = true;
    }
  };
  Start(std::move(c));
  std::string file = WriteLocal("big.bin", 100000);
  ch->bufferedAfterSend = uploadHighWater + 1;
  ASSERT_TRUE(session->Put(file));
  ASSERT_TRUE(Eventually([&] {
    auto t = session->Transfers();
    return !t.empty() && t[0].State == TransferStateFailed;
  }));
  EXPECT_EQ(session->Transfers()[0].Detail, "session ended");
  EXPECT_TRUE(
      WaitRecord(*ch, [](const protocol::FileMsg& m) { return m.Op == "cancel" && m.ID == 1; }));
  owner.Flush();
  EXPECT_TRUE(w->returned);
  EXPECT_EQ(w->calls.load(), 2);
  EXPECT_EQ(w->late.load(), 0);
  EXPECT_TRUE(w->onOwner);
}

// Several threads close at once while an upload streams progress reports:
// after any Close returned, no report runs.
TEST_F(ViewerFilesTest, CloseFromSeveralThreadsWhileAnUploadReports) {
  auto w = std::make_shared<closeWatch>();
  Config c = Cfg();
  c.OnTransfers = [w] {
    if (w->returned) ++w->late;
    ++w->calls;
    std::this_thread::yield();
    if (w->returned) ++w->late;
  };
  Start(std::move(c));
  // The upload holds its sixth chunk until the closes begin, so they meet
  // it running.
  ch->beforeBinary = [w]() -> base::Status {
    if (++w->chunks == 6) {
      while (!w->closing)
        std::this_thread::yield();
    }
    return {};
  };
  std::string file = WriteLocal("big.bin", 4 << 20);
  ASSERT_TRUE(session->Put(file));
  if (!Eventually([&] { return w->chunks.load() >= 6; })) {
    w->closing = true;  // lets the upload go before failing
    FAIL() << "the upload did not reach its sixth chunk";
  }
  std::vector<std::thread> closers;
  for (int i = 0; i < 4; ++i) {
    closers.emplace_back([&] {
      w->closing = true;
      session->Close();
      w->returned = true;
    });
  }
  for (auto& t : closers)
    t.join();
  const int atClose = w->calls.load();
  // The upload ends with the session; its last reports never arrive.
  ASSERT_TRUE(Eventually([&] {
    auto t = session->Transfers();
    return !t.empty() && t[0].State == TransferStateFailed;
  }));
  EXPECT_EQ(session->Transfers()[0].Detail, "session ended");
  owner.Flush();
  EXPECT_EQ(w->late.load(), 0);
  EXPECT_EQ(w->calls.load(), atClose);
}

}  // namespace
}  // namespace viewer
