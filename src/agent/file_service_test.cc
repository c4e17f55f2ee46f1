// The file service against a channel of the test's own. The channel is the
// fake of rtc/testing (a peer::DataChannel that records what is sent and
// whose buffered amount the test sets), because the cases here need a
// buffered amount held at an exact value, which a real connection cannot be
// made to hold. The agent, its audit log, the file system and the
// received-files folder are real; peer_session_files_test.cc runs the same
// service over real sessions.

#include "agent/file_service.h"

#include <sys/stat.h>

#include "agent/agent_test_fixture.h"
#include "base/strings.h"
#include "protocol/files.h"
#include "rtc/testing/fake_channel.h"

namespace agent::testing {
namespace {

namespace fs = std::filesystem;

using peer::testing::FakeChannel;
using Sent = FakeChannel::Sent;

// A text message the service sent, as a control record.
protocol::FileMsg Msg(std::string_view text) {
  auto m = protocol::DecodeFileMsg(text);
  EXPECT_TRUE(m) << "not a control record";
  return m ? *m : protocol::FileMsg{};
}
protocol::FileMsg Msg(const Sent& s) {
  return Msg(std::string_view(reinterpret_cast<const char*>(s.data.data()), s.data.size()));
}

// Control records only.
std::vector<protocol::FileMsg> FileRecords(const FakeChannel& ch) {
  std::vector<protocol::FileMsg> out;
  for (auto& text : ch.Texts())
    out.push_back(Msg(text));
  return out;
}

class FileServiceTest : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    root = fs::temp_directory_path() /
           ("file_service_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    downloads = root / "received";
    shared = root / "shared";
    fs::create_directories(downloads);
    fs::create_directories(shared);
    Config c = Cfg("ws://127.0.0.1:1/ws");
    c.OnFileActivity = [this](const FileActivity& a) {
      std::lock_guard lock(mu);
      activities.push_back(a);
    };
    c.OnFileReceived = [this](const std::string& path) {
      std::lock_guard lock(mu);
      received.push_back(path);
    };
    c.Executor = &owner;
    agent = Agent::New(std::move(c));
    Make();
  }

  void TearDown() override {
    if (svc) svc->Stop();
    svc.reset();
    AgentFixture::TearDown();
    fs::remove_all(root);
  }

  void Make(uint64_t highWater = fileBufferHighWater, size_t queueLimit = MaxQueuedBytes) {
    if (svc) svc->Stop();
    ch = std::make_shared<FakeChannel>("files");
    svc = fileService::New(ch, downloads.string(), *agent, "Ann", highWater, queueLimit);
  }

  void Send(const protocol::FileMsg& m) {
    std::string text = protocol::EncodeFileMsg(m);
    svc->OnMessage(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), false);
  }
  void SendRaw(std::string_view text) {
    svc->OnMessage(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), false);
  }
  void Chunk(uint32_t id, std::string_view data) {
    auto msg = protocol::EncodeChunk(
        id, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    svc->OnMessage(msg, true);
  }
  // Everything sent before it has been handled once the listing of shared
  // arrives: messages are handled in order.
  void Sync() {
    size_t before = ch->Messages().size();
    Send({.Op = "list", .Path = shared.string()});
    ASSERT_TRUE(ch->WaitCount(before + 1));
    EXPECT_EQ(Msg(ch->Messages().back()).Op, "list-result");
  }

  // Like Sync, while downloads or answers may still be on their way: waits for
  // the listing itself rather than for a count of messages.
  void Settle() {
    auto listings = [&] {
      size_t n = 0;
      for (auto& text : ch->Texts())
        n += Msg(text).Op == "list-result";
      return n;
    };
    size_t before = listings();
    Send({.Op = "list", .Path = shared.string()});
    ASSERT_TRUE(ch->WaitUntil([&] { return listings() > before; }));
  }

  std::string WriteFile(const std::string& name, size_t size) {
    fs::path p = shared / name;
    std::ofstream out(p, std::ios::binary);
    for (size_t i = 0; i < size; ++i)
      out.put(static_cast<char>((i * 7 + i / 251) & 0xff));
    return p.string();
  }

  static std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // Names in the received-files folder, recursively, relative to it.
  std::vector<std::string> Received() {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(downloads)) {
      if (!e.is_directory()) out.push_back(fs::relative(e.path(), downloads).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The audit records of one kind.
  std::vector<nlohmann::json> Records(const std::string& kind) {
    std::vector<nlohmann::json> out;
    for (auto& r : AuditRecords()) {
      if (r["kind"] == kind) out.push_back(r);
    }
    return out;
  }

  // The callbacks reported before the channel message the test waited for
  // (they are queued for the owner before the service answers).
  std::vector<FileActivity> Activities() {
    owner.Flush();
    std::lock_guard lock(mu);
    return activities;
  }
  std::vector<std::string> ReceivedPaths() {
    owner.Flush();
    std::lock_guard lock(mu);
    return received;
  }

  base::Sequence owner{"owner"};  // where the agent's callbacks run
  fs::path root, downloads, shared;
  std::shared_ptr<FakeChannel> ch;
  std::shared_ptr<fileService> svc;
  std::vector<FileActivity> activities;  // under mu
  std::vector<std::string> received;     // under mu
};

TEST_F(FileServiceTest, Listings) {
  fs::create_directories(shared / "empty");
  fs::create_directories(shared / "full" / "Zeta");
  WriteFile("full/b.txt", 3);

  Send({.Op = "list"});
  Send({.Op = "list", .Path = "   "});
  Send({.Op = "list", .Path = (shared / "empty").string()});
  Send({.Op = "list", .Path = (shared / "full").string()});
  Send({.Op = "list", .Path = (shared / "missing").string()});
  ASSERT_TRUE(ch->WaitCount(5));
  auto r = FileRecords(*ch);

  // The roots: drives, no path, no entries.
  EXPECT_EQ(r[0].Op, "list-result");
  EXPECT_EQ(r[0].Path, "");
  ASSERT_FALSE(r[0].Drives.empty());
  EXPECT_EQ(r[0].Drives[0], "/");
  EXPECT_TRUE(r[0].Entries.empty());
  EXPECT_EQ(r[1].Path, "   ");
  EXPECT_FALSE(r[1].Drives.empty());
  // An empty folder: its path and no entries.
  EXPECT_EQ(r[2].Op, "list-result");
  EXPECT_EQ(r[2].Path, (shared / "empty").string());
  EXPECT_TRUE(r[2].Entries.empty());
  EXPECT_TRUE(r[2].Drives.empty());
  ASSERT_EQ(r[3].Entries.size(), 2u);
  EXPECT_EQ(r[3].Entries[0].Name, "Zeta");
  EXPECT_TRUE(r[3].Entries[0].Dir);
  EXPECT_EQ(r[3].Entries[1].Size, 3);
  // A folder that cannot be read: "error" without id.
  EXPECT_EQ(r[4].Op, "error");
  EXPECT_EQ(r[4].ID, 0u);
  EXPECT_NE(r[4].Msg.find("No such file or directory"), std::string::npos) << r[4].Msg;

  auto listed = Records("file.directory_listed");
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_FALSE(listed[0].contains("path"));
  EXPECT_EQ(listed[0]["actor"], "Ann");
  EXPECT_EQ(listed[0]["session"], "123456789");
  EXPECT_EQ(listed[2]["path"], (shared / "empty").string());
  auto acts = Activities();
  ASSERT_EQ(acts.size(), 4u);
  EXPECT_EQ(acts[0].Kind, FolderBrowsed);
  EXPECT_EQ(acts[0].Name, "This PC");
  EXPECT_EQ(acts[0].Path, "");
  EXPECT_EQ(acts[3].Name, (shared / "full").string());
  EXPECT_NE(WaitLog("files: transfer 0: open "), "");
}

// A folder whose listing is longer than one message may be goes in parts of
// at most MaxListingMessage bytes, each for the same path and with the size of
// the whole folder, the entries in their usual order across them; an ordinary
// folder's listing stays one message without a size.
TEST_F(FileServiceTest, LargeListingsGoInParts) {
  fs::path big = shared / "big";
  fs::create_directories(big);
  for (int i = 0; i < 10000; ++i) {
    std::ofstream(big / fmt::format("a rather long file name, number {:05}.txt", i)) << "x";
  }
  auto want = fileops::List(big.string());
  ASSERT_TRUE(want);
  ASSERT_EQ(want->Entries.size(), 10000u);
  ASSERT_GT(
      protocol::EncodeFileMsg({.Op = "list-result", .Path = big.string(), .Entries = want->Entries})
          .size(),
      size_t{262144})
      << "not over the channel's message limit";

  Send({.Op = "list", .Path = big.string()});
  std::vector<protocol::FileEntry> got;
  ASSERT_TRUE(ch->WaitUntil(
      [&] {
        got.clear();
        for (auto& text : ch->Texts()) {
          auto m = Msg(text);
          got.insert(got.end(), m.Entries.begin(), m.Entries.end());
        }
        return got.size() >= 10000;
      },
      120s));  // 10,000 entries take a while under the sanitizers
  auto texts = ch->Texts();
  EXPECT_GT(texts.size(), 1u);
  for (auto& text : texts) {
    EXPECT_LE(text.size(), MaxListingMessage);
    auto m = Msg(text);
    EXPECT_EQ(m.Op, "list-result");
    EXPECT_EQ(m.Path, big.string());
    EXPECT_EQ(m.Size, 10000);
    EXPECT_FALSE(m.Entries.empty());
  }
  ASSERT_EQ(got.size(), want->Entries.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].Name, want->Entries[i].Name) << i;
    ASSERT_EQ(got[i].Size, want->Entries[i].Size) << i;
  }
  // One listing in the activity list and the audit log.
  ASSERT_EQ(Records("file.directory_listed").size(), 1u);

  // An ordinary folder: one message, no size key.
  WriteFile("one.txt", 1);
  size_t before = ch->Messages().size();
  Send({.Op = "list", .Path = shared.string()});
  ASSERT_TRUE(ch->WaitCount(before + 1));
  auto last = ch->Texts().back();
  EXPECT_EQ(last.find("\"size\":2"), std::string::npos);
  EXPECT_EQ(Msg(last).Entries.size(), 2u);
  EXPECT_EQ(Msg(last).Size, 0);
}

TEST_F(FileServiceTest, DownloadsInChunks) {
  struct Case {
    size_t size;
    std::vector<size_t> chunks;
  };
  const Case cases[] = {
      {0, {}}, {1, {1}}, {16384, {16384}}, {16385, {16384, 1}}, {40000, {16384, 16384, 7232}},
  };
  uint32_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Make();
    std::string path = WriteFile("f" + std::to_string(c.size) + ".bin", c.size);
    Send({.Op = "get", .Path = path});
    ASSERT_TRUE(ch->WaitCount(c.chunks.size() + 2));
    auto msgs = ch->Messages();
    ASSERT_EQ(msgs.size(), c.chunks.size() + 2);
    ++id;
    auto start = Msg(msgs.front());
    // Each new service numbers its downloads from 1.
    EXPECT_EQ(start, (protocol::FileMsg{.Op = "get-start",
                                        .ID = 1,
                                        .Path = path,
                                        .Name = "f" + std::to_string(c.size) + ".bin",
                                        .Size = static_cast<int64_t>(c.size)}));
    std::string data;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      const Sent& s = msgs[i + 1];
      ASSERT_TRUE(s.binary);
      EXPECT_EQ(s.data.size(), c.chunks[i] + 4);
      auto chunk = protocol::DecodeChunk(s.data);
      ASSERT_TRUE(chunk);
      EXPECT_EQ(chunk->ID, 1u);
      data.append(chunk->Data.begin(), chunk->Data.end());
    }
    EXPECT_EQ(data, ReadAll(path));
    EXPECT_EQ(Msg(msgs.back()), (protocol::FileMsg{.Op = "end",
                                                   .ID = 1,
                                                   .Name = "f" + std::to_string(c.size) + ".bin",
                                                   .Size = static_cast<int64_t>(c.size)}));
    ASSERT_NE(WaitLog("complete", id - 1), "");
  }
  // A 0-byte file's records carry no size key at all.
  auto sent = Records("file.sent_to_technician");
  ASSERT_EQ(sent.size(), std::size(cases));
  EXPECT_FALSE(sent[0].contains("bytes"));
  EXPECT_EQ(sent[4]["bytes"], 40000);
  auto acts = Activities();
  ASSERT_EQ(acts.size(), std::size(cases));
  EXPECT_EQ(acts[4].Kind, FileTaken);
  EXPECT_EQ(acts[4].Name, "f40000.bin");
  EXPECT_EQ(acts[4].Bytes, 40000);
}

TEST_F(FileServiceTest, GetsThatFailUseNoID) {
  fs::create_directories(shared / "folder");
  std::string file = WriteFile("ok.txt", 5);
  Send({.Op = "get", .Path = (shared / "folder").string()});
  ASSERT_TRUE(ch->WaitCount(1));
  Send({.Op = "get", .Path = (shared / "missing.txt").string()});
  ASSERT_TRUE(ch->WaitCount(2));
  Send({.Op = "get", .Path = file});
  ASSERT_TRUE(ch->WaitCount(5));
  auto r = FileRecords(*ch);
  EXPECT_EQ(r[0], (protocol::FileMsg{.Op = "error",
                                     .Msg = (shared / "folder").string() + " is a directory"}));
  EXPECT_EQ(r[1].Op, "error");
  EXPECT_EQ(r[1].ID, 0u);
  EXPECT_EQ(r[2].Op, "get-start");
  EXPECT_EQ(r[2].ID, 1u);
  ASSERT_NE(WaitLog("files: transfer 1 complete"), "");
  EXPECT_EQ(Records("file.sent_to_technician").size(), 1u);
}

TEST_F(FileServiceTest, Uploads) {
  // An existing name gets a numbered one.
  fs::create_directories(downloads / "Photos");
  { std::ofstream(downloads / "taken.txt") << "old"; }

  struct Case {
    std::string name;
    protocol::FileMsg start;
    std::vector<std::string> chunks;
    std::string stored;  // relative to the received-files folder; "" when refused
    std::string error;
  };
  const Case cases[] = {
      {"plain", {.ID = 1, .Name = "a.txt", .Size = 5}, {"hello"}, "a.txt", ""},
      {"size 0 takes anything", {.ID = 2, .Name = "any.bin"}, {"abc", "defg"}, "any.bin", ""},
      {"empty file", {.ID = 3, .Name = "empty.txt"}, {}, "empty.txt", ""},
      {"id 258", {.ID = 258, .Name = "id258.txt", .Size = 2}, {"hi"}, "id258.txt", ""},
      {"numbered on a clash",
       {.ID = 4, .Name = "taken.txt", .Size = 3},
       {"new"},
       "taken (1).txt",
       ""},
      {"folder part dropped", {.ID = 5, .Name = "../../x.txt", .Size = 1}, {"x"}, "x.txt", ""},
      {"tree",
       {.ID = 6, .Rel = "Photos/sub/b.txt", .Name = "b.txt", .Size = 1},
       {"b"},
       "Photos/sub/b.txt",
       ""},
      {"incomplete",
       {.ID = 7, .Name = "short.txt", .Size = 10},
       {"1234"},
       "",
       "incomplete upload: expected 10 bytes, received 4"},
      {"too long",
       {.ID = 8, .Name = "long.txt", .Size = 2},
       {"123"},
       "",
       "incomplete upload: expected 2 bytes, received 3"},
      {"bad name", {.ID = 9, .Name = ".."}, {"x"}, "", "invalid file name \"..\""},
      {"bad rel",
       {.ID = 10, .Rel = "Photos/../b.txt", .Name = "b.txt"},
       {"x"},
       "",
       "invalid path \"Photos/../b.txt\""},
      {"backslash rel",
       {.ID = 11, .Rel = "Photos\\b.txt", .Name = "b.txt"},
       {"x"},
       "",
       "invalid path \"Photos\\\\b.txt\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = ch->Messages().size();
    auto start = c.start;
    start.Op = "put-start";
    Send(start);
    for (const auto& chunk : c.chunks)
      Chunk(c.start.ID, chunk);
    Send({.Op = "end", .ID = c.start.ID});
    ASSERT_TRUE(ch->WaitCount(before + 1));
    Sync();
    auto msgs = ch->Messages();
    // One answer, then the listing of Sync.
    ASSERT_EQ(msgs.size(), before + 2);
    auto reply = Msg(msgs[before]);
    if (c.stored.empty()) {
      EXPECT_EQ(reply, (protocol::FileMsg{.Op = "error", .ID = c.start.ID, .Msg = c.error}));
      continue;
    }
    std::string want = (downloads / c.stored).string();
    std::string content;
    for (auto& chunk : c.chunks)
      content += chunk;
    EXPECT_EQ(reply, (protocol::FileMsg{.Op = "end",
                                        .ID = c.start.ID,
                                        .Path = want,
                                        .Size = static_cast<int64_t>(content.size())}));
    EXPECT_EQ(ReadAll(want), content);
  }
  // Nothing but the stored files: no partial or refused file stays.
  EXPECT_THAT(Received(),
              ::testing::ElementsAre("Photos/sub/b.txt", "a.txt", "any.bin", "empty.txt",
                                     "id258.txt", "taken (1).txt", "taken.txt", "x.txt"));
  auto stored = Records("file.received_from_technician");
  ASSERT_EQ(stored.size(), 7u);
  EXPECT_EQ(stored[4]["path"], (downloads / "taken (1).txt").string());
  EXPECT_EQ(stored[4]["bytes"], 3);
  EXPECT_EQ(stored[4]["actor"], "Ann");
  EXPECT_FALSE(stored[2].contains("bytes"));
  EXPECT_EQ(ReceivedPaths().size(), 7u);
  EXPECT_EQ(ReceivedPaths()[4], (downloads / "taken (1).txt").string());
  std::vector<FileActivity> acts;
  for (auto& a : Activities()) {
    if (a.Kind == FileArrived) acts.push_back(a);
  }
  ASSERT_EQ(acts.size(), 7u);
  EXPECT_EQ(acts[4].Name, "taken (1).txt");
  EXPECT_EQ(acts[4].Bytes, 3);
  EXPECT_NE(WaitLog("files: receiving \"a.txt\" (5 bytes) -> " +
                    base::Quote((downloads / "a.txt").string())),
            "");
}

TEST_F(FileServiceTest, UploadsDoNotFollowLinksInTheReceivedFolder) {
  fs::path outside = root / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, downloads / "Photos");
  fs::create_symlink(outside / "target.txt", downloads / "link.txt");

  Send({.Op = "put-start", .ID = 1, .Rel = "Photos/b.txt", .Name = "b.txt", .Size = 1});
  Chunk(1, "b");
  Send({.Op = "end", .ID = 1});
  // A link under the file's own name is a taken name, never written through.
  Send({.Op = "put-start", .ID = 2, .Name = "link.txt", .Size = 1});
  Chunk(2, "l");
  Send({.Op = "end", .ID = 2});
  ASSERT_TRUE(ch->WaitCount(2));
  Sync();
  auto r = FileRecords(*ch);
  EXPECT_EQ(r[0].Op, "error");
  EXPECT_EQ(r[0].ID, 1u);
  EXPECT_EQ(r[0].Msg, (downloads / "Photos").string() + " is a symbolic link");
  EXPECT_EQ(r[1].Op, "end");
  EXPECT_EQ(r[1].Path, (downloads / "link (1).txt").string());
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(FileServiceTest, IgnoredMessagesDrawNoAnswer) {
  Send({.Op = "put-start", .ID = 1, .Name = "kept.txt"});
  const uint8_t three[] = {0, 0, 1};
  svc->OnMessage(three, true);
  Chunk(99, "stray");
  SendRaw("{not json");
  SendRaw("[1,2]");
  SendRaw(R"({"op":"list","id":"one"})");
  Send({.Op = "delete", .Path = shared.string()});
  Send({.Op = "end", .ID = 42});
  Send({.Op = "cancel", .ID = 43});
  Send({.Op = "end", .ID = 1});
  ASSERT_TRUE(ch->WaitCount(1));
  Sync();
  auto r = FileRecords(*ch);
  ASSERT_EQ(r.size(), 2u);
  // The upload in progress took none of the stray bytes.
  EXPECT_EQ(r[0],
            (protocol::FileMsg{.Op = "end", .ID = 1, .Path = (downloads / "kept.txt").string()}));
  EXPECT_EQ(ReadAll(downloads / "kept.txt"), "");
}

// The rule: a chunk goes when the buffered amount is at most the mark, and
// waits while it is above, for either mark, until the channel reports the
// amount fell to the mark (its low threshold is the mark).
TEST_F(FileServiceTest, FlowControlAtTheHighWaterMark) {
  for (uint64_t mark : {uint64_t{524288}, fileBufferHighWater}) {
    SCOPED_TRACE(::testing::Message() << "mark " << mark);
    Make(mark);
    EXPECT_EQ(ch->lowThreshold, mark);
    std::string path = WriteFile("two.bin", 16385);
    ch->buffered = mark;
    ch->bufferedAfterSend = mark + 1;
    int readsBefore = ch->bufferedReads;
    Send({.Op = "get", .Path = path});
    // Exactly at the mark: the first chunk goes at once; one byte more and
    // the second waits: the sender has looked at the amount a second time.
    ASSERT_TRUE(ch->WaitCount(2));
    ASSERT_TRUE(Eventually([&] { return ch->bufferedReads >= readsBefore + 2; }));
    EXPECT_EQ(ch->Messages().size(), 2u) << "sent above the mark";
    ch->bufferedAfterSend = 0;
    ch->buffered = 0;
    svc->OnBufferedAmountLow();
    ASSERT_TRUE(ch->WaitCount(4));
    auto msgs = ch->Messages();
    EXPECT_TRUE(msgs[2].binary);
    EXPECT_EQ(msgs[2].data.size(), 5u);
    EXPECT_EQ(Msg(msgs[3]).Op, "end");
  }
}

TEST_F(FileServiceTest, CancelStopsADownloadAndAnUploadOfTheSameID) {
  std::string path = WriteFile("big.bin", 100000);
  ch->buffered = fileBufferHighWater + 1;
  Send({.Op = "put-start", .ID = 1, .Name = "up.bin", .Size = 10});
  Chunk(1, "12345");
  Send({.Op = "get", .Path = path});
  // The download sent its start, read its first block and waits for room.
  ASSERT_TRUE(ch->WaitCount(1));
  ASSERT_TRUE(Eventually([&] { return ch->bufferedReads > 0; }));
  Send({.Op = "cancel", .ID = 1});
  ASSERT_NE(WaitLog("files: upload 1 cancelled, discarded " +
                    base::Quote((downloads / "up.bin").string())),
            "");
  ch->buffered = 0;
  svc->OnBufferedAmountLow();
  ASSERT_NE(WaitLog("files: transfer 1 cancelled by viewer"), "");
  // Later chunks and the end of the cancelled upload are ignored.
  Chunk(1, "67890");
  Send({.Op = "end", .ID = 1});
  Sync();
  auto msgs = ch->Messages();
  int chunks = 0;
  for (auto& m : msgs) {
    if (m.binary) {
      ++chunks;
      continue;
    }
    auto rec = Msg(m);
    EXPECT_TRUE(rec.Op == "get-start" || rec.Op == "list-result") << rec.Op;
  }
  // The download was waiting for room when it was cancelled: nothing of it
  // goes after the cancel.
  EXPECT_EQ(chunks, 0);
  EXPECT_TRUE(Received().empty());
  EXPECT_TRUE(Records("file.sent_to_technician").empty());
  EXPECT_TRUE(Records("file.received_from_technician").empty());
  // The download still shows as taken.
  auto acts = Activities();
  ASSERT_EQ(acts.size(), 2u);  // FileTaken and Sync's listing
  EXPECT_EQ(acts[0].Kind, FileTaken);
}

TEST_F(FileServiceTest, SessionEndStopsEverythingAndLeavesNoPartialFile) {
  std::string path = WriteFile("big.bin", 100000);
  ch->buffered = fileBufferHighWater + 1;
  Send({.Op = "put-start", .ID = 1, .Name = "up.bin", .Size = 10});
  Chunk(1, "12345");
  Send({.Op = "get", .Path = path});
  ASSERT_TRUE(ch->WaitCount(1));
  ASSERT_TRUE(Eventually([&] { return ch->bufferedReads > 0; }));
  // The upload's temporary file exists until the end.
  ASSERT_TRUE(Eventually([&] { return Received().size() == 1; }));
  EXPECT_EQ(Received()[0], "up.bin.part");
  svc->Stop();
  ASSERT_NE(WaitLog("files: upload 1 ended with the session, discarded " +
                    base::Quote((downloads / "up.bin").string())),
            "");
  // Messages after the end do nothing.
  Chunk(1, "67890");
  Send({.Op = "end", .ID = 1});
  Send({.Op = "list"});
  // The waiting download ends without a message: nothing else would wake it.
  svc->Wait();
  auto msgs = ch->Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(Msg(msgs[0]).Op, "get-start");
  EXPECT_TRUE(Received().empty());
}

TEST_F(FileServiceTest, FailedChunkSendEndsTheDownload) {
  std::string path = WriteFile("f.bin", 10);
  ch->beforeBinary = []() -> base::Status {
    return base::Fail("channel files: send buffer full or channel closing");
  };
  Send({.Op = "get", .Path = path});
  ASSERT_TRUE(ch->WaitCount(2));
  auto r = FileRecords(*ch);
  EXPECT_EQ(r[1], (protocol::FileMsg{.Op = "error",
                                     .ID = 1,
                                     .Msg = "channel files: send buffer full or channel closing"}));
  EXPECT_TRUE(Records("file.sent_to_technician").empty());
}

// Every download that started leaves an audit record when it ends, with the
// bytes that went: a cancelled, cut or failed one as well as a complete one.
TEST_F(FileServiceTest, EveryStartedDownloadIsAudited) {
  enum End { Complete, Cancel, SessionEnd, SendFails };
  struct Case {
    const char* name;
    End end;
    std::string kind;
    int64_t bytes;
    std::string detail;
  };
  const Case cases[] = {
      {"complete", Complete, "file.sent_to_technician", 100000, ""},
      {"cancelled", Cancel, "file.partly_sent_to_technician", 16384,
       "cancelled by the technician after 16384 of 100000 bytes"},
      {"session end", SessionEnd, "file.partly_sent_to_technician", 16384,
       "cut by the session's end after 16384 of 100000 bytes"},
      {"send fails", SendFails, "file.partly_sent_to_technician", 0,
       "failed after 0 of 100000 bytes: no room"},
  };
  std::string path = WriteFile("big.bin", 100000);
  auto ends = [&] {
    std::vector<nlohmann::json> out;
    for (auto& r : AuditRecords()) {
      if (r["kind"] == "file.sent_to_technician" || r["kind"] == "file.partly_sent_to_technician")
        out.push_back(r);
    }
    return out;
  };
  size_t ended = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make();
    if (c.end == SendFails) {
      ch->beforeBinary = []() -> base::Status { return base::Fail("no room"); };
    } else if (c.end != Complete) {
      // The first chunk goes, the second waits for room.
      ch->bufferedAfterSend = fileBufferHighWater + 1;
    }
    Send({.Op = "get", .Path = path});
    if (c.end == Cancel || c.end == SessionEnd) {
      ASSERT_TRUE(ch->WaitCount(2));
      ASSERT_TRUE(Eventually([&] { return ch->bufferedReads >= 2; }));
      if (c.end == Cancel) {
        Send({.Op = "cancel", .ID = 1});
        Sync();
        ch->bufferedAfterSend = 0;
        ch->buffered = 0;
        svc->OnBufferedAmountLow();
      } else {
        svc->Stop();
        svc->Wait();
      }
    }
    ++ended;
    ASSERT_TRUE(Eventually([&] { return ends().size() == ended; }));
    auto r = ends().back();
    EXPECT_EQ(r["kind"], c.kind);
    EXPECT_EQ(r["path"], path);
    EXPECT_EQ(r.value("bytes", int64_t{0}), c.bytes);
    EXPECT_EQ(r.value("detail", std::string()), c.detail);
    EXPECT_EQ(r["actor"], "Ann");
  }
}

// What the technician can make the service hold is bounded: uploads open at
// once, downloads running and waiting, and the bytes of messages queued. What
// is over a limit draws an "error" and the service carries on.
TEST_F(FileServiceTest, LimitsRefuseWhatIsOverThem) {
  auto threads = [] {
    return std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator{});
  };
  auto errors = [&](std::string_view text) {
    std::vector<uint32_t> ids;
    for (auto& m : FileRecords(*ch)) {
      if (m.Op == "error" && m.Msg.find(text) != std::string::npos) ids.push_back(m.ID);
    }
    return ids;
  };

  // Uploads: the ones over MaxOpenUploads are refused with their id; one
  // that ends makes room.
  const uint32_t uploads = MaxOpenUploads + 4;
  for (uint32_t id = 1; id <= uploads; ++id)
    Send({.Op = "put-start", .ID = id, .Name = fmt::format("up{}.bin", id)});
  Settle();
  std::vector<uint32_t> over;
  for (uint32_t id = MaxOpenUploads + 1; id <= uploads; ++id)
    over.push_back(id);
  EXPECT_EQ(errors("too many uploads at once: at most 16 may be open"), over);
  EXPECT_EQ(Received().size(), MaxOpenUploads);
  Send({.Op = "end", .ID = 1});
  Send({.Op = "put-start", .ID = 100, .Name = "later.bin"});
  Send({.Op = "end", .ID = 100});
  Settle();
  EXPECT_TRUE(fs::exists(downloads / "later.bin"));
  EXPECT_EQ(errors("too many uploads").size(), over.size());

  // Downloads: with no room on the channel the running ones wait; the rest
  // wait in the queue up to its length or are refused. The workers are the
  // only threads added.
  const auto before = threads();
  std::string path = WriteFile("d.bin", 20000);
  ch->buffered = fileBufferHighWater + 1;
  constexpr size_t gets = 200;
  for (size_t i = 0; i < gets; ++i)
    Send({.Op = "get", .Path = path});
  Settle();
  const auto during = threads();
  size_t refused = errors("too many downloads at once: 4 are running and 32 waiting").size();
  size_t accepted = gets - refused;
  // Workers may take downloads off the queue while it fills.
  EXPECT_GE(accepted, MaxWaitingDownloads);
  EXPECT_LE(accepted, MaxWaitingDownloads + MaxRunningDownloads);
  EXPECT_LE(during - before, static_cast<long>(MaxRunningDownloads));
  std::cout << "threads: " << before << " before, " << during << " with " << gets << " gets\n";
  // All that were taken are served once there is room.
  ch->buffered = 0;
  svc->OnBufferedAmountLow();
  ASSERT_TRUE(Eventually([&] { return Records("file.sent_to_technician").size() == accepted; }));

  // The queue of messages: one over the limit is refused; a chunk's upload
  // ends with an "error" carrying its id, a control record draws one without.
  Make(fileBufferHighWater, 4096);
  Send({.Op = "put-start", .ID = 7, .Name = "flood.bin"});
  Chunk(7, std::string(8000, 'x'));
  Send({.Op = "end", .ID = 7});
  Send({.Op = "list", .Path = std::string(5000, '/')});
  Settle();
  auto r = FileRecords(*ch);
  ASSERT_EQ(r.size(), 3u);
  // The refused record is answered at once, the chunk's upload in its turn.
  EXPECT_THAT(std::vector(r.begin(), r.begin() + 2),
              ::testing::UnorderedElementsAre(
                  protocol::FileMsg{.Op = "error",
                                    .Msg = "the sharing machine is busy and dropped a request; "
                                           "try again shortly"},
                  protocol::FileMsg{
                      .Op = "error",
                      .ID = 7,
                      .Msg = "upload dropped: it came faster than flood.bin could be written"}));
  EXPECT_EQ(r[2].Op, "list-result");
  EXPECT_FALSE(fs::exists(downloads / "flood.bin"));
  EXPECT_FALSE(fs::exists(downloads / "flood.bin.part"));
}

// Names and paths from the technician reach the log quoted: a newline cannot
// forge a line, an escape cannot reach a terminal showing the log.
TEST_F(FileServiceTest, TechnicianNamesAreLoggedEscaped) {
  const std::string odd = "a\n2026-01-01 00:00:00 agent: forged\x1b[2J.txt";
  std::string path = WriteFile(odd, 3);
  Send({.Op = "get", .Path = path});
  Send({.Op = "get", .Path = path + ".missing"});
  Send({.Op = "put-start", .ID = 1, .Name = odd, .Size = 1});
  Chunk(1, "x");
  Send({.Op = "end", .ID = 1});
  ASSERT_NE(WaitLog("files: transfer 1 complete"), "");
  Settle();
  EXPECT_NE(WaitLog("files: sending " + base::Quote(path) + " (3 bytes) as transfer 1"), "");
  EXPECT_NE(WaitLog("files: receiving " + base::Quote(odd) + " (1 bytes) -> " +
                    base::Quote((downloads / odd).string())),
            "");
  EXPECT_NE(WaitLog("files: received " + base::Quote((downloads / odd).string()) + " (1 bytes)"),
            "");
  // The error text carries the path as the system gave it; the log line
  // still shows it escaped.
  EXPECT_NE(WaitLog("files: transfer 0: open " + shared.string() +
                    "/a\\n2026-01-01 00:00:00 agent: forged\\x1b[2J.txt.missing: "),
            "");
  for (const auto& line : Logs()) {
    EXPECT_EQ(line.find_first_of("\n\x1b"), std::string::npos) << line;
    EXPECT_FALSE(line.starts_with("agent: forged")) << line;
  }
}

}  // namespace
}  // namespace agent::testing
