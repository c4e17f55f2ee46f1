// Start-up without the display: the session number, the received-files
// folder, the remembered connections, and the configurations of the main
// window and of the agent, made in the order the program starts.
#pragma once

#include <functional>
#include <string>

#include "agent/agent.h"
#include "app/command_line.h"
#include "app/main_model.h"
#include "app/store.h"
#include "fileops/fileops.h"

namespace app {

struct Prepared {
  Settings Saved;         // the settings as saved after the session number was settled
  std::string SessionID;  // the number of this run (-id, else the saved one)
  MainConfig Main;
  // The agent's configuration without its callbacks, which the main window
  // supplies; what is left zero takes the agent's defaults.
  agent::Config Agent;
};

// Loads the settings and settles the session number (made with generate and
// saved on the first run; -id holds for this run only), loads the recents,
// and fills both configurations. upload is the received-files folder.
Prepared Prepare(const Options& opts, const Store& store, const fileops::Location& upload,
                 const std::function<std::string()>& generate);

// Overwrites the values of -password in the process's own argument strings
// with "*", so other users of the machine do not read the session password
// in the process list (ps shows /proc/<pid>/cmdline). Call after parsing.
void HideSecretArguments(int argc, char** argv);

}  // namespace app
