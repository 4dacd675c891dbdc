// Runs a program in a pseudo-terminal under umockdev's preload, on an emulated bus: types keys
// when the expected text has appeared and unplugs and replugs the recorder whenever the model
// restarts.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/usb/emulated_bus.h"

// A cue: keys typed (and an action run) once a text has appeared.
struct Cue {
  std::string await;             // text of standard output, as written by the program
  std::string keys;              // typed once it has appeared
  std::function<void()> action;  // run once it has appeared, before the keys
};

struct RunOptions {
  std::vector<std::string> environment;  // NAME=VALUE added to the program's environment
  std::vector<std::string> args;         // the program's arguments
  int offBusMs = 150;                    // how long a restarting recorder stays unplugged
  // Run once while the recorder is off the bus for its first restart.
  std::function<void()> whileFirstRestart;
  int timeoutMs = 60000;
};

// What a run on the emulated bus left: how it ended, its output and errors, its time, and what went
// wrong when the run did not go as scripted.
struct BusRun {
  bool ended = false;
  int exitCode = -1;
  std::string output;  // standard output, as the program wrote it (line ends as written)
  std::string errors;  // standard error
  double seconds = 0;
  std::string failure;  // what went wrong, when the run did not go as scripted
  // The files that vkupdate left in its data folder (a folder of the run's own, given as
  // XDG_STATE_HOME unless the environment names one), by name, with their content.
  std::map<std::string, std::string> dataFiles;
  std::string dataFolder;  // its path, as the program names it
};

BusRun RunOnBus(EmulatedBus* bus, const std::string& program, const std::vector<Cue>& cues,
                const RunOptions& options = RunOptions());
