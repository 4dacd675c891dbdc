// What the runs of vkupdate-sim in a terminal share (the end-to-end tests and the kernel stage's
// scenarios): the keys they type, the exchanges that the recorder must see, the report, and a run
// driven by keys typed at given texts. The console's
// messages come from tests/support/console_texts.h.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/console_texts.h"
#include "tests/support/pty_session.h"

// Generous bounds: they only keep a broken program from hanging the test run.
inline constexpr int kWaitMs = 20000;

// Keys that the tests type.
inline const std::string kEsc = "\x1b";
inline const std::string kCtrlC = "\x03";
inline const std::string kF1Xterm = "\x1bOP";
inline const std::string kF1Vt = "\x1b[11~";
inline const std::string kF1LinuxConsole = "\x1b[[A";
inline const std::string kUp = "\x1b[A";
inline const std::string kUnknownSequence = "\x1b[99~";

// One exchange with the recorder, as the report lists it.
struct Exchange {
  std::string what;  // "in 0xC6 value=0x0000 index=0 length=2" or "bulk-read pipe=2 ..."
  bool ok = true;
};
using Exchanges = std::vector<Exchange>;

Exchange VendorIn(int request, int value, int length);
Exchange VendorOut(int request, int value, int length);
Exchange BulkRead(int length);  // moved all it asked for
Exchange BulkWrite(int length);
Exchange Failed(Exchange exchange, int bulkDone = 0);

void Append(Exchanges* to, const Exchanges& more);
// GetFirmwareVersion, GetBootLoaderVersion, GetSerialNumber, all answered.
Exchanges IdentificationExchanges();
// Whole-block read in nine transfers, erase and status, 64 page writes, 63 page reads, and the
// confirmation when the read-back matched.
Exchanges StorageMethodExchanges(bool confirmed);
// Erase of code page 0x0200 and the restart.
Exchanges EnterBootLoaderExchanges();
// 21 pages: the erase, then eight 64-byte writes each; 189 requests.
Exchanges ProgrammingExchanges();
// Entering the boot loader, programming, the load acknowledgement, restart, the post-update
// request, the serial number when due, and the last restart.
Exchanges FirmwareReplacementExchanges(bool serialSent);
// Marks the nth (from 1) exchange whose text begins with prefix as failed; returns its place,
// or -1 when there is none.
int FailNth(Exchanges* exchanges, const std::string& prefix, int nth);

struct Report {
  bool read = false;
  std::string bootLoaderVersion;
  std::string firmwareVersion;
  std::string serial;
  std::string serialHex;  // the recorder's 21 bytes as they are
  Exchanges exchanges;
  // The second recorder, when the run had one.
  bool hasSecond = false;
  std::string secondSerial;
  Exchanges secondExchanges;
};
Report ReadReport(const std::string& path);
// Equal lists, or the first place where they part.
testing::AssertionResult SameExchanges(const Exchanges& expected, const Exchanges& actual);

// The program's own terminal settings: no line mode, no echo, no output flow control.
inline bool ProgramModes(const struct termios& modes) {
  return (modes.c_lflag & (ICANON | ECHO)) == 0 && (modes.c_iflag & IXON) == 0;
}

// A folder of its own for each test, removed at the end with its data folder.
std::string MakeTempDir();
void RemoveTempDir(const std::string& dir);
// The data folder (--data-dir) that a run in a terminal gets unless its arguments name one: beside
// the test's folder, so that the folder's own files stay what a test expects.
std::string DataDirOf(const std::string& dir);

// A fixture that gives each test its own folder, dir_.
class TempDirTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir();
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { RemoveTempDir(dir_); }
  std::string dir_;
};
// The program under test and the sample-image maker, as the build placed them.
std::string SimProgram();
std::string ImageMakerProgram();

// A cue: keys typed once the output shows waitFor (given as the program prints it; empty: at once).
// Unless told otherwise the program must still be waiting when the key is typed.
struct Cue {
  std::string waitFor;
  std::string keys;
  bool mustBeWaiting = true;
};

// The whole update of the simulated recorder as it starts by default (boot loader 1.0, firmware
// 1.3): the storage method, then the firmware, and the keys that answer it.
inline const std::string kDefaultUpdateRun = kBanner + Identification("1.0", "1.3", "ABCDE12345") +
                                             kOffer + kWarning + kLoadPrompt + kUpgradeNeeded +
                                             BootLoaderPrompt("1.0", "2.1") + kReplacingBootLoader +
                                             kStepOk + kReplacingFirmware + kStepOk + kPressAnyKey;
inline const std::vector<Cue> kDefaultUpdateKeys = {
    {kOffer, "Y"}, {kLoadPrompt, "L"}, {BootLoaderPrompt("1.0", "2.1"), "Y"}, {kPressAnyKey, "x"}};

// What a run in a terminal left: its output, the terminal's, its errors, how it ended, its report.
struct TerminalRun {
  bool ended = false;    // the program ended within the bound
  std::string output;    // standard output: what the terminal (or the file) received
  std::string terminal;  // everything that the terminal received
  std::string errors;    // standard error
  int exitCode = -1;
  int signal = 0;
  Report report;
};

// Runs vkupdate-sim in a terminal with args plus --report (and --data-dir), types the keys cue by
// cue and collects everything until it ends. Records a test failure when a cue's text never comes.
TerminalRun RunInTerminal(const std::string& dir, const std::vector<std::string>& args,
                          const std::vector<Cue>& cues, const PtyOptions& extra = PtyOptions());
// The same with another copy of vkupdate-sim.
TerminalRun RunProgramInTerminal(const std::string& program, const std::string& dir,
                                 const std::vector<std::string>& args, const std::vector<Cue>& cues,
                                 const PtyOptions& extra = PtyOptions());
