// The agent's end-to-end tests: the agent fixture plus what a real session
// runs against — a home folder of the test's own (HOME and XDG_CONFIG_HOME
// point into it, so received files and settings land there), a private
// Xvfb named by DISPLAY for the screen stream, and the real signalling
// service on a loopback port.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "agent/agent_test_fixture.h"
#include "capture/testing/xvfb.h"
#include "server/testing/signal_server_process.h"

namespace agent::testing {

class LiveAgentFixture : public AgentFixture {
 protected:
  // Call from SetUp with ASSERT_NO_FATAL_FAILURE; name keeps the home
  // folders of different test programs apart.
  void StartLive(const std::string& name, int screenW, int screenH) {
    home = std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    auto x = capture::testing::Xvfb::Start(screenW, screenH);
    ASSERT_TRUE(x) << x.error().Message();
    xvfb = std::move(*x);
    // The agent captures and injects on the display DISPLAY names.
    setenv("DISPLAY", xvfb->Display().c_str(), 1);
    auto s = brenvo::testing::SignalServerProcess::Start();
    ASSERT_TRUE(s) << s.error().Message();
    server = std::move(*s);
  }

  // Call from TearDown once the sessions and the agent have ended.
  void StopLive() {
    server.reset();
    unsetenv("DISPLAY");
    xvfb.reset();
    std::filesystem::remove_all(home);
  }

  std::filesystem::path home;
  std::unique_ptr<capture::testing::Xvfb> xvfb;
  std::unique_ptr<brenvo::testing::SignalServerProcess> server;
};

}  // namespace agent::testing
