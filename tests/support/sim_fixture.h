// A run of the updater in-process: the scripted console, the simulated recorder and the sample
// images, reset for every test.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "protocol/step_failure.h"
#include "sim/recorder.h"
#include "sim/sim_run.h"
#include "tests/support/console_texts.h"
#include "tests/support/fake_host.h"
#include "tests/support/sample_images.h"
#include "update/step_report.h"

// What a run prints up to the first prompt with a freshly reset simulated recorder: boot loader
// 1.0, firmware 1.3, serial ABCDE12345.
inline const std::string kIdentified = kBanner + Identification("1.0", "1.3", "ABCDE12345");

// Sets up a run in-process: the scripted console with the images as the program's own, the model
// reading them as the updater will (a model without whole images confirms no storage boot loader),
// the recorder behind the simulated driver steps. Each read of the fake clock moves it on by
// msPerClockRead, so that loops that never pause still reach their bounds.
// The run is the caller's, and lent to the model until it ends or another is wired.
FakeHost& StartInProcessRun(SimRun* run, SimRecorder* recorder, const ImageSet& images,
                            uint64_t msPerClockRead);
// A plain image with the given version fields, scrambled as the program stores it.
std::vector<uint8_t> MakeScrambledFirmware(uint16_t offered, uint16_t required);

// The storage page record that the updater sends for these pages.
std::vector<uint8_t> PageRecord(uint32_t firstPage, uint32_t pageCount);

// Requests of the recorder's log, in order, as (code, value) pairs; bulk transfers as 0x100 + pipe.
std::vector<std::pair<int, int>> RequestLog(const SimRecorder& recorder);
int CountRequests(const SimRecorder& recorder, uint8_t request);

// The exchanges of the active simulated recorder so far (a mark for FakeHost::onHoldEvent).
size_t ActiveSimExchangeCount();
// Shows a step's outcome as the dialogue does ("OK" or "Failed" on the console), for a step run
// on its own.
void ShowOutcomeOnConsole(bool ok, const StepReport& report);
// The recorder as a run identifies a freshly reset simulated one, with this boot loader.
RecorderIdentity IdentityAt(VersionWord bootLoader);

class SimFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Types the keys (characters) for the run's prompts.
  void Keys(const std::string& keys);

  FakeHost* host_ = nullptr;
  std::unique_ptr<SimRecorder> recorder_;
  // The test's run against the model; it ends before the recorder does.
  SimRun run_;
  // The record of the step that a test drives through the procedures directly.
  StepFailure failure_ = kNoStepFailure;
  // What a step that a test drives directly reported.
  StepReport report_ = kNoStepReport;
};
