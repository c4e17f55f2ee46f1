// The agent's end-to-end tests of file transfers: the live fixture plus a
// technician's session (tech) and the folders both sides move files between,
// all inside the test's home folder: received (where the sharing side stores
// uploads, made on demand), shared (what it offers), saved (the technician's
// downloads) and local (what the technician uploads).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/live_agent_fixture.h"
#include "base/testing/eventually.h"
#include "viewer/session.h"

namespace agent::testing {

class LiveFilesFixture : public LiveAgentFixture {
 protected:
  // Call from SetUp with ASSERT_NO_FATAL_FAILURE, like StartLive.
  void StartFiles(const std::string& name) {
    AgentFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartLive(name, 320, 240));
    received = home / "Downloads" / "BrenvoConnect";
    shared = home / "shared";
    saved = home / "viewer-saved";
    local = home / "viewer-local";
    for (auto& d : {shared, saved, local})
      std::filesystem::create_directories(d);
  }

  // The technician's session: dials the test's service, saves downloads in
  // saved and records listings.
  viewer::Config TechConfig() {
    return {
        .ServerURL = server->URL(),
        .SessionID = "123456789",
        .Name = "Ann",
        .CreateDownload =
            [this](const std::string& name) { return viewer::DownloadInto(saved.string(), name); },
        .DownloadLabel = "Downloads/BrenvoConnect",
        .OnListing =
            [this](const viewer::Listing& l) {
              std::lock_guard lock(mu);
              listings.push_back(l);
            },
    };
  }

  // Starts tech with cfg, approves it on the ready agent and waits until the
  // files channel has listed the roots.
  void ApproveTechnician(viewer::Config cfg) {
    tech = viewer::Session::New(std::move(cfg));
    tech->Start();
    ASSERT_TRUE(WaitPhase(PhaseConsent));
    agent->Approve(agent->State().RequestID);
    ASSERT_TRUE(WaitPhase(PhaseLive));
    // The opening of the channel asks for the roots.
    ASSERT_TRUE(Eventually([&] { return !Listings().empty(); }))
        << ::testing::PrintToString(Logs());
  }

  std::vector<viewer::Listing> Listings() {
    std::lock_guard lock(mu);
    return listings;
  }

  // Closes the technician's session and waits until it is gone.
  void CloseTechnician() {
    if (!tech) return;
    tech->Close();
    std::weak_ptr<viewer::Session> weak = tech;
    tech.reset();
    // Transfer tasks hold the session until they have finished.
    EXPECT_TRUE(Eventually([&] { return weak.expired(); }));
  }

  // The line with this id and direction, if shown.
  std::optional<viewer::Transfer> Line(uint32_t id, viewer::Direction dir) {
    for (auto& t : tech->Transfers()) {
      if (t.ID == id && t.Dir == dir) return t;
    }
    return std::nullopt;
  }
  // Waits for the line to leave Running. Fails only when it stops moving
  // for `timeout`: a slow build (a sanitizer's) moves a big file slowly but
  // steadily.
  viewer::Transfer Finished(uint32_t id, viewer::Direction dir,
                            std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    int64_t moved = -1;
    for (;;) {
      const bool changed = Eventually(
          [&] {
            auto t = Line(id, dir);
            return t && (t->State != viewer::Running || t->Moved != moved);
          },
          timeout);
      auto t = Line(id, dir);
      EXPECT_TRUE(changed) << "the transfer stalled";
      if (!changed || !t || t->State != viewer::Running) return t.value_or(viewer::Transfer{});
      moved = t->Moved;
    }
  }

  // Writes size bytes drawn from seed to p (making its folder) and returns them.
  static std::string MakeFile(const std::filesystem::path& p, size_t size, uint32_t seed) {
    std::filesystem::create_directories(p.parent_path());
    std::string data(size, '\0');
    std::mt19937 rng(seed);
    for (size_t i = 0; i < size; i += 4) {
      uint32_t v = rng();
      for (size_t k = 0; k < 4 && i + k < size; ++k)
        data[i + k] = static_cast<char>(v >> (8 * k));
    }
    std::ofstream(p, std::ios::binary)
        .write(data.data(), static_cast<std::streamsize>(data.size()));
    return data;
  }
  // A file far too large to finish moving while a test looks at it mid-way,
  // yet costing no disk: tests of stopping must catch transfers running.
  static void MakeEndless(const std::filesystem::path& p) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).close();
    std::filesystem::resize_file(p, uintmax_t{16} << 30);
  }
  static std::string ReadAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Every file below dir, relative to it, sorted.
  static std::vector<std::string> Tree(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    if (!std::filesystem::exists(dir)) return out;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      if (!e.is_directory()) out.push_back(std::filesystem::relative(e.path(), dir).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::filesystem::path received, shared, saved, local;
  std::shared_ptr<viewer::Session> tech;  // the technician's session
  std::vector<viewer::Listing> listings;  // under mu
};

}  // namespace agent::testing
