// vkupdate against the recorder model served as a USB gadget, through the real kernel, udevd and
// libusb of a guest booted by scripts/test.d/kernel.sh: each scenario is judged like the umockdev
// tests (console bytes, exit status, the model's end state and exchanges). Runs only there: it
// needs the device controller and the gadget prepared by the guest's init.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/console_texts.h"
#include "tests/support/pty_session.h"
#include "tests/support/terminal_run.h"

namespace {

const std::string kUpdater = "/usr/bin/vkupdate";
const std::string kSim = "/usr/bin/vkupdate-sim";
const std::string kGadgetProgram = "/usr/bin/vkupdate-gadget";
const std::string kGadgetDir = "/sys/kernel/config/usb_gadget/vk";
// This program starts another one as the user 1000 when called as: kSelf kRunAsUser PROGRAM.
const std::string kSelf = "/usr/bin/kernel_scenarios";
const std::string kRunAsUser = "--run-as-user";
constexpr uid_t kUser = 1000;
const std::string kHint =
    "vkupdate: the recorder is connected but access to it was denied; install the udev rule "
    "60-vkupdate.rules (see vkupdate(1)) and plug the recorder in again.\n";
const std::string kHeldLine =
    "vkupdate: the recorder is being written; the program ends when this step is done. Send "
    "the signal again to end it at once.\n";
// Bounds that only keep a broken run from hanging the boot; the restart wait alone is 60 s.
constexpr int kCueWaitMs = 150000;

double NowSeconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double ChildCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::trunc);
  file << text;
  return static_cast<bool>(file);
}

// The bus as udev keeps it: the device nodes of the recorder's ids, once udev has handled them.
int RecorderDevicesOnBus(const std::string& product = "4511") {
  int found = 0;
  DIR* folder = opendir("/sys/bus/usb/devices");
  if (folder == nullptr) return 0;
  while (dirent* entry = readdir(folder)) {
    const std::string base = std::string("/sys/bus/usb/devices/") + entry->d_name;
    const std::string vendor = ReadWholeFile(base + "/idVendor");
    const std::string id = ReadWholeFile(base + "/idProduct");
    if (vendor == "10c4\n" && id == product + "\n") ++found;
  }
  closedir(folder);
  return found;
}

// The device node of the first device with the recorder's vendor and the given product id.
std::string NodeOfDevice(const std::string& product = "4511") {
  std::string node;
  DIR* folder = opendir("/sys/bus/usb/devices");
  if (folder == nullptr) return node;
  while (dirent* entry = readdir(folder)) {
    const std::string base = std::string("/sys/bus/usb/devices/") + entry->d_name;
    if (ReadWholeFile(base + "/idVendor") != "10c4\n" ||
        ReadWholeFile(base + "/idProduct") != product + "\n")
      continue;
    char name[32];
    std::snprintf(name, sizeof(name), "/dev/bus/usb/%03d/%03d",
                  std::atoi(ReadWholeFile(base + "/busnum").c_str()),
                  std::atoi(ReadWholeFile(base + "/devnum").c_str()));
    node = name;
  }
  closedir(folder);
  return node;
}

int Shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool WaitForRecorder(bool present, const std::string& product = "4511") {
  for (int i = 0; i < 3000; ++i) {
    if ((RecorderDevicesOnBus(product) > 0) == present) {
      Shell("udevadm settle");
      return true;
    }
    usleep(10000);
  }
  return false;
}

// One udev property of a device node, "(none)" when udev gave it none.
std::string UdevProperty(const std::string& node, const std::string& key) {
  FILE* pipe = popen(("udevadm info --query=property " + node).c_str(), "r");
  std::string result = "(none)";
  char line[512];
  while (pipe != nullptr && std::fgets(line, sizeof(line), pipe) != nullptr) {
    std::string text = line;
    if (text.rfind(key + "=", 0) != 0) continue;
    result = text.substr(key.size() + 1);
    while (!result.empty() && result.back() == '\n') result.pop_back();
  }
  if (pipe != nullptr) pclose(pipe);
  return result;
}

// The recorder model on the bus: vkupdate-gadget with the model's options.
class Gadget {
 public:
  bool Start(const std::string& dir, const std::vector<std::string>& args, bool waitOnBus = true) {
    report_ = dir + "/gadget-report.json";
    std::vector<std::string> all = {kGadgetProgram, "--report", report_};
    all.insert(all.end(), args.begin(), args.end());
    log_ = dir + "/gadget-stderr.txt";
    const std::string log = log_;
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) dup2(fd, 2);
      std::vector<char*> argv;
      for (std::string& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    if (pid_ < 0) return false;
    return !waitOnBus || WaitForRecorder(true);
  }
  // Plugs an unplugged recorder in again (a power cycle of the model).
  void Replug() { kill(pid_, SIGUSR1); }
  // Waits until the gadget has said text on standard error.
  bool Said(const std::string& text) {
    for (int i = 0; i < 3000; ++i) {
      if (ReadWholeFile(log_).find(text) != std::string::npos) return true;
      usleep(10000);
    }
    return false;
  }
  // Ends the gadget (the recorder leaves the bus) and reads its report.
  nlohmann::json Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      // A gadget that does not end is a failure, not a hang of the whole boot.
      bool ended = false;
      for (int i = 0; i < 1000 && !ended; ++i) {
        ended = waitpid(pid_, &status, WNOHANG) == pid_;
        if (!ended) usleep(10000);
      }
      if (!ended) {
        ADD_FAILURE() << "the gadget did not end within 10 s of SIGTERM";
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
      pid_ = -1;
      WaitForRecorder(false);
    }
    std::ifstream file(report_);
    nlohmann::json json = nlohmann::json::parse(file, nullptr, false);
    return json;
  }
  ~Gadget() { Stop(); }
  const std::string& report() const { return report_; }

 private:
  pid_t pid_ = -1;
  std::string report_;
  std::string log_;
};

// A cue: keys typed (and an action run) once a text has appeared.
struct Cue {
  std::string await;  // standard output's text, as the program writes it
  std::string keys;
  std::function<void(PtySession*)> action;  // once the text has come, before the keys
};

struct ProgramRun {
  bool ended = false;
  std::string output;  // standard output, byte for byte
  std::string errors;
  int exitCode = -1;
  int signal = 0;
  double seconds = 0;
  double cpuSeconds = 0;
  std::vector<double> cueSeconds;  // when each awaited text came, from the start
};

// Seconds from the awaited text of cue from to that of cue to; -1 when either never came.
bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

double Between(const ProgramRun& run, size_t from, size_t to) {
  if (to >= run.cueSeconds.size() || from > to) return -1;
  return run.cueSeconds[to] - run.cueSeconds[from];
}

ProgramRun RunProgram(const std::string& dir, const std::string& program,
                      const std::vector<std::string>& args, const std::vector<Cue>& cues,
                      const std::string& name) {
  ProgramRun run;
  PtyOptions options;
  options.args = args;
  options.stdoutFile = dir + "/" + name + "-stdout.txt";
  options.stderrFile = dir + "/" + name + "-stderr.txt";
  // udevd's announcements, by which libusb learns of arrivals, reach only the machine's network
  // namespace; nothing else in the guest holds the single-instance guard.
  options.networkNamespace = kMachineNetworkNamespace;
  PtySession session;
  const double cpuBefore = ChildCpuSeconds();
  const double start = NowSeconds();
  if (!StartPtySession(&session, program, options)) {
    ADD_FAILURE() << "cannot start " << program;
    return run;
  }
  bool cueMissed = false;
  for (const Cue& cue : cues) {
    if (!cue.await.empty() && !WaitForText(&session, cue.await, kCueWaitMs)) {
      ADD_FAILURE() << name << ": never saw \"" << Visible(cue.await) << "\"; output so far:\n"
                    << Visible(ReadWholeFile(options.stdoutFile));
      cueMissed = true;
      break;
    }
    run.cueSeconds.push_back(NowSeconds() - start);
    if (cue.action) cue.action(&session);
    if (!cue.keys.empty() && !TypeKeys(&session, cue.keys))
      ADD_FAILURE() << "cannot type " << Visible(cue.keys);
  }
  run.ended = !cueMissed && WaitForExit(&session, kCueWaitMs);
  run.seconds = NowSeconds() - start;
  if (!cueMissed && !run.ended) ADD_FAILURE() << name << ": the program did not end";
  StopPtySession(&session);
  run.cpuSeconds = ChildCpuSeconds() - cpuBefore;
  run.output = ReadWholeFile(options.stdoutFile);
  run.errors = ReadWholeFile(options.stderrFile);
  run.exitCode = ExitCode(session);
  run.signal = EndingSignal(session);
  return run;
}

ProgramRun RunUpdater(const std::string& dir, const std::vector<Cue>& cues,
                      const std::string& name = "vkupdate") {
  return RunProgram(dir, kUpdater, {}, cues, name);
}

// The model's report, in the shape the end-to-end tests compare.
Report ReportOf(const Gadget& gadget) {
  return ReadReport(gadget.report());
}

std::string Text(const nlohmann::json& json, const char* key) {
  return json.contains("recorder") ? json["recorder"].value(key, "?") : "(no report)";
}

void Measure(const std::string& what, const ProgramRun& run) {
  std::printf("measure: %s: %.2f s wall, vkupdate %.2f s CPU\n", what.c_str(), run.seconds,
              run.cpuSeconds);
  std::fflush(stdout);
}

std::vector<Cue> WholeUpdateCues(bool upgrade, const std::string& bootLoader) {
  std::vector<Cue> cues = {{kOffer, "y", nullptr}, {kLoadPrompt, "l", nullptr}};
  if (upgrade) cues.push_back({BootLoaderPrompt(bootLoader, "2.1"), "y", nullptr});
  cues.push_back({kPressAnyKey, " ", nullptr});
  return cues;
}

std::string UpToLoad(const std::string& bootLoader, const std::string& firmware,
                     const std::string& serial) {
  return kBanner + Identification(bootLoader, firmware, serial) + kOffer + kWarning + kLoadPrompt;
}

std::string Upgrade(const std::string& bootLoader) {
  return kUpgradeNeeded + BootLoaderPrompt(bootLoader, "2.1");
}

class Kernel : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir();
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    gadget_.Stop();
    if (HasFailure()) {
      // What the gadget and the kernel said, for the stage's log.
      std::printf("--- the gadget's messages:\n%s--- the kernel's last messages:\n",
                  ReadWholeFile(dir_ + "/gadget-stderr.txt").c_str());
      std::fflush(stdout);
      Shell("dmesg | tail -n 30");
    }
    RemoveTempDir(dir_);
  }
  std::string dir_;
  Gadget gadget_;
};

// ---- Identification and the three whole updates ---------------------------------------------

TEST_F(Kernel, Identification) {
  ASSERT_TRUE(gadget_.Start(dir_, {}));
  const ProgramRun run = RunUpdater(dir_, {{kOffer, "n", nullptr}});
  EXPECT_EQ(kBanner + Identification("1.0", "1.3", "ABCDE12345") + kOffer, run.output);
  EXPECT_EQ("", run.errors);
  EXPECT_EQ(0, run.exitCode);
  gadget_.Stop();
  const Report report = ReportOf(gadget_);
  EXPECT_TRUE(SameExchanges(IdentificationExchanges(), report.exchanges));
}

struct UpdateCase {
  const char* name;
  const char* bootLoader;
  Exchanges (*exchanges)();
};

void PrintTo(const UpdateCase& c, std::ostream* os) {
  *os << c.name;
}

Exchanges StorageUpdate() {
  Exchanges list = IdentificationExchanges();
  Append(&list, StorageMethodExchanges(true));
  Append(&list, FirmwareReplacementExchanges(true));
  return list;
}

Exchanges CodeMemoryUpdate() {
  Exchanges list = IdentificationExchanges();
  Append(&list, EnterBootLoaderExchanges());
  Append(&list, ProgrammingExchanges());
  list.push_back(VendorIn(0x23, 0, 0));
  Append(&list, FirmwareReplacementExchanges(true));
  return list;
}

Exchanges FirmwareOnlyUpdate() {
  Exchanges list = IdentificationExchanges();
  Append(&list, FirmwareReplacementExchanges(true));
  return list;
}

class WholeUpdate : public Kernel, public testing::WithParamInterface<UpdateCase> {};

// The program's own data folder under root's home in the guest, as vkupdate finds it.
std::string GuestDataFolder() {
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "/root") + "/.local/state/vkupdate";
}

// The storage method leaves the block as it read it, and each whole update a line of the record.
void CheckDataFolder(const std::string& folder, bool storageMethod) {
  size_t copies = 0;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("block0-ABCDE12345-", 0) != 0) continue;
    ++copies;
    EXPECT_EQ(std::filesystem::file_size(entry.path(), ignored), 135168u) << name;
  }
  EXPECT_EQ(copies, storageMethod ? 1u : 0u);
  const std::string record = ReadWholeFile(folder + "/journal.jsonl");
  ASSERT_EQ(std::count(record.begin(), record.end(), '\n'), 1) << record;
  const nlohmann::json line = nlohmann::json::parse(record);
  EXPECT_EQ(line["firmwareAfter"], "1.5");
  EXPECT_EQ(line["copy"].is_string(), storageMethod);
  std::printf("measure: data folder %s: %zu copy, record %s", folder.c_str(), copies,
              record.c_str());
}

TEST_P(WholeUpdate, EndsAtTheNewVersionsWithTheUsualExchanges) {
  const UpdateCase& c = GetParam();
  const bool upgrade = std::string(c.bootLoader) != "2.1";
  std::error_code ignored;
  std::filesystem::remove_all(GuestDataFolder(), ignored);
  ASSERT_TRUE(gadget_.Start(dir_, {"--boot-loader", c.bootLoader}));
  const ProgramRun run = RunUpdater(dir_, WholeUpdateCues(upgrade, c.bootLoader));
  CheckDataFolder(GuestDataFolder(), std::string(c.bootLoader) == "1.0");
  std::string expected = UpToLoad(c.bootLoader, "1.3", "ABCDE12345");
  if (upgrade) expected += Upgrade(c.bootLoader) + kReplacingBootLoader + kStepOk;
  EXPECT_EQ(expected + kReplacingFirmware + kStepOk + kPressAnyKey, run.output);
  EXPECT_EQ("", run.errors);
  EXPECT_EQ(0, run.exitCode);
  const nlohmann::json json = gadget_.Stop();
  EXPECT_EQ("2.1", Text(json, "bootLoaderVersion"));
  EXPECT_EQ("1.5", Text(json, "firmwareVersion"));
  EXPECT_EQ("ABCDEW12345", Text(json, "serial"));
  EXPECT_TRUE(SameExchanges(c.exchanges(), ReportOf(gadget_).exchanges));
  Measure(std::string("whole update, ") + c.name, run);
}

INSTANTIATE_TEST_SUITE_P(Kernel, WholeUpdate,
                         testing::Values(UpdateCase{"StorageMethod", "1.0", StorageUpdate},
                                         UpdateCase{"CodeMemoryMethod", "2.0", CodeMemoryUpdate},
                                         UpdateCase{"FirmwareOnly", "2.1", FirmwareOnlyUpdate}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// ---- A real hotplug ends the wait -----------------------------------------------------------

TEST_F(Kernel, HotplugEndsTheWait) {
  bool plugged = false;
  const ProgramRun run = RunUpdater(dir_, {{kNotConnected, "",
                                            [&](PtySession* session) {
                                              // Still waiting a while later; then plugged in.
                                              EXPECT_TRUE(StillRunningAfter(session, 1500));
                                              plugged = gadget_.Start(dir_, {}, false);
                                            }},
                                           {kOffer, "n", nullptr}});
  EXPECT_TRUE(plugged);
  EXPECT_EQ(kBanner + kNotConnected + Identification("1.0", "1.3", "ABCDE12345") + kOffer,
            run.output);
  EXPECT_EQ("", run.errors);
  EXPECT_EQ(0, run.exitCode);
  gadget_.Stop();
  EXPECT_TRUE(SameExchanges(IdentificationExchanges(), ReportOf(gadget_).exchanges));
}

// ---- A refused request: a real stall, the verdict of the in-process model, a rerun mends ------

struct RefusalCase {
  const char* name;
  const char* bootLoader;
  const char* fail;  // the model's --fail rule
  std::string failedStep;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.name;
}

class RefusedRequest : public Kernel, public testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedRequest, SameVerdictAsInProcessAndARerunMends) {
  const RefusalCase& c = GetParam();
  const bool upgrade = std::string(c.bootLoader) != "2.1";
  const std::string state = dir_ + "/state.json";
  std::vector<Cue> cues = WholeUpdateCues(upgrade, c.bootLoader);
  ASSERT_TRUE(
      gadget_.Start(dir_, {"--boot-loader", c.bootLoader, "--fail", c.fail, "--state", state}));
  const ProgramRun run = RunUpdater(dir_, cues);
  const nlohmann::json left = gadget_.Stop();
  const Report kernel = ReportOf(gadget_);

  // The simulated recorder in-process, with the same options and keys.
  const std::string simReport = dir_ + "/sim-report.json";
  const ProgramRun sim = RunProgram(
      dir_, kSim, {"--boot-loader", c.bootLoader, "--fail", c.fail, "--report", simReport}, cues,
      "vkupdate-sim");
  const Report inProcess = ReadReport(simReport);
  std::string expected = UpToLoad(c.bootLoader, "1.3", "ABCDE12345");
  if (upgrade) expected += Upgrade(c.bootLoader);
  EXPECT_EQ(expected + c.failedStep + kPressAnyKey, run.output);
  EXPECT_EQ(sim.output, run.output);
  // The same reason line, under the program's own name.
  std::string simErrors = sim.errors;
  const std::string simName = "vkupdate-sim: ";
  for (size_t at = simErrors.find(simName); at != std::string::npos; at = simErrors.find(simName))
    simErrors.replace(at, simName.size(), "vkupdate: ");
  EXPECT_NE("", simErrors);
  EXPECT_EQ(simErrors, run.errors);
  EXPECT_EQ(0, run.exitCode);
  ASSERT_TRUE(kernel.read && inProcess.read);
  // The same exchanges, but for a bulk transfer that follows the refused set-up: in-process the
  // model refuses it; on the bus the recorder has no transfer queued for it, so the host's
  // transfer runs out of time without reaching it.
  Exchanges reached;
  for (const Exchange& e : inProcess.exchanges)
    if (e.ok || e.what.rfind("bulk", 0) != 0) reached.push_back(e);
  EXPECT_TRUE(SameExchanges(reached, kernel.exchanges));
  int refused = 0;
  for (const Exchange& e : kernel.exchanges) refused += e.ok ? 0 : 1;
  EXPECT_EQ(1, refused) << "the refused request, and nothing else";

  // The rerun, on the recorder as the failed run left it.
  ASSERT_TRUE(gadget_.Start(dir_, {"--state", state}));
  const std::string firmwareBefore = Text(left, "firmwareVersion");
  const std::string bootBefore = Text(left, "bootLoaderVersion");
  const bool firmwareShown = firmwareBefore != "none";
  const bool upgradeAgain = bootBefore != "2.1";
  const ProgramRun rerun = RunUpdater(dir_, WholeUpdateCues(upgradeAgain, bootBefore), "rerun");
  std::string mended =
      kBanner + Identification(bootBefore, firmwareShown ? firmwareBefore : "", "ABCDE12345") +
      kOffer + kWarning + kLoadPrompt;
  if (upgradeAgain) mended += Upgrade(bootBefore) + kReplacingBootLoader + kStepOk;
  EXPECT_EQ(mended + kReplacingFirmware + kStepOk + kPressAnyKey, rerun.output);
  EXPECT_EQ(0, rerun.exitCode);
  const nlohmann::json after = gadget_.Stop();
  EXPECT_EQ("2.1", Text(after, "bootLoaderVersion"));
  EXPECT_EQ("1.5", Text(after, "firmwareVersion"));
  EXPECT_EQ("ABCDEW12345", Text(after, "serial"));
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, RefusedRequest,
    testing::Values(
        // The fifth page write of block 0: an OUT request, stalled before its data stage.
        RefusalCase{"StoragePageWrite", "1.0", "0xE1:5", kReplacingBootLoader + kStepFailed},
        // The third code page erase (page 0x0200 on entry, then pages 0 and 1): an IN request.
        RefusalCase{"CodeMemoryPageErase", "2.0", "0x22:3", kReplacingBootLoader + kStepFailed},
        // A chunk of the firmware: an OUT request with data.
        RefusalCase{"FirmwareChunkWrite", "2.1", "0x21:50", kReplacingFirmware + kStepFailed}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// ---- Unplugged for good in the middle of a write ----------------------------------------------

TEST_F(Kernel, UnpluggedDuringStoragePageWritesBricksAsTheSafetyRulesSay) {
  // Exchange 36: the eleventh page write's set-up (identification 3, block read 10, erase and
  // status 2, then a set-up and a transfer per page).
  ASSERT_TRUE(gadget_.Start(dir_, {"--boot-loader", "1.0", "--unplug-at", "36"}));
  const ProgramRun run = RunUpdater(dir_, WholeUpdateCues(true, "1.0"));
  EXPECT_EQ(UpToLoad("1.0", "1.3", "ABCDE12345") + Upgrade("1.0") + kReplacingBootLoader +
                kStepFailed + kPressAnyKey,
            run.output);
  // The step's first failure: the request that met the unplug; the requests after it found the
  // recorder gone, whatever error the kernel gave for the first.
  EXPECT_EQ(0u, run.errors.rfind("vkupdate: StorageWritePages (storage page 10) failed: ", 0))
      << run.errors;
  EXPECT_TRUE(EndsWith(run.errors, kPlugInAndRunAgain)) << run.errors;
  EXPECT_EQ(0, run.exitCode);
  const double failedAfter = Between(run, 2, 3);
  EXPECT_TRUE(failedAfter >= 0 && failedAfter < 20.0)
      << "\"Failed\" soon after the unplug: " << failedAfter;
  // Plugged in again: block 0 is half written, so the recorder never starts; a rerun waits.
  gadget_.Replug();
  EXPECT_TRUE(gadget_.Said("the recorder does not start (bricked)"));
  EXPECT_EQ(0, RecorderDevicesOnBus());
  const ProgramRun rerun = RunUpdater(
      dir_,
      {{kNotConnected, "", [](PtySession* s) { EXPECT_TRUE(StillRunningAfter(s, 2000)); }},
       {"", "\x1b", nullptr}},
      "rerun");
  EXPECT_EQ(kBanner + kNotConnected, rerun.output);
  const nlohmann::json json = gadget_.Stop();
  EXPECT_EQ(true, json["recorder"].value("bricked", false));
  std::printf("measure: unplugged in the storage method's page writes: Failed after %.2f s\n",
              failedAfter);
}

TEST_F(Kernel, UnpluggedDuringFirmwareProgrammingAndARerunMends) {
  // Exchange 55: a chunk write in the seventh page of the firmware.
  ASSERT_TRUE(gadget_.Start(dir_, {"--boot-loader", "2.1", "--unplug-at", "55"}));
  const ProgramRun run = RunUpdater(dir_, WholeUpdateCues(false, "2.1"));
  EXPECT_EQ(UpToLoad("2.1", "1.3", "ABCDE12345") + kReplacingFirmware + kStepFailed + kPressAnyKey,
            run.output);
  EXPECT_EQ(0u, run.errors.rfind("vkupdate: WriteCodeMemory (code page ", 0)) << run.errors;
  EXPECT_TRUE(EndsWith(run.errors, kPlugInAndRunAgain)) << run.errors;
  const double failedAfter = Between(run, 1, 2);
  EXPECT_TRUE(failedAfter >= 0 && failedAfter < 20.0) << failedAfter;
  gadget_.Replug();
  ASSERT_TRUE(WaitForRecorder(true));
  // Back in its boot loader without firmware; the serial number is read from code memory.
  const ProgramRun rerun = RunUpdater(dir_, WholeUpdateCues(false, "2.1"), "rerun");
  EXPECT_EQ(kBanner + Identification("2.1", "", "ABCDE12345") + kOffer + kWarning + kLoadPrompt +
                kReplacingFirmware + kStepOk + kPressAnyKey,
            rerun.output);
  const nlohmann::json json = gadget_.Stop();
  EXPECT_EQ("1.5", Text(json, "firmwareVersion"));
  EXPECT_EQ("ABCDEW12345", Text(json, "serial"));
  std::printf("measure: unplugged in the firmware's programming: Failed after %.2f s\n",
              failedAfter);
}

// ---- A recorder that stops answering, one that does not come back ----------------------------

// Both stop after the identification and the entry to the boot loader for the firmware (5
// exchanges): one stops answering in the firmware's programming (every request runs out of time
// in the kernel), the other leaves for the restart into the boot loader and never comes back.
struct StuckCase {
  const char* name;
  std::vector<std::string> gadgetOptions;
  double atLeast;  // seconds from the load prompt to the end
  double below;
  const char* why;
  std::string errorsStart;  // standard error holds the first and ends with the second
  std::string errorsEnd;
};

void PrintTo(const StuckCase& c, std::ostream* os) {
  *os << c.name;
}

class StuckRecorder : public Kernel, public testing::WithParamInterface<StuckCase> {};

TEST_P(StuckRecorder, StepFailsWithinItsBoundAndNothingMoreIsSent) {
  const StuckCase& c = GetParam();
  std::vector<std::string> options = {"--boot-loader", "2.1"};
  options.insert(options.end(), c.gadgetOptions.begin(), c.gadgetOptions.end());
  ASSERT_TRUE(gadget_.Start(dir_, options));
  const ProgramRun run = RunUpdater(dir_, WholeUpdateCues(false, "2.1"));
  EXPECT_EQ(UpToLoad("2.1", "1.3", "ABCDE12345") + kReplacingFirmware + kStepFailed + kPressAnyKey,
            run.output);
  EXPECT_NE(std::string::npos, run.errors.find(c.errorsStart)) << run.errors;
  EXPECT_TRUE(run.errors.size() >= c.errorsEnd.size() &&
              run.errors.compare(run.errors.size() - c.errorsEnd.size(), std::string::npos,
                                 c.errorsEnd) == 0)
      << run.errors;
  const double took = Between(run, 1, 2);
  EXPECT_GE(took, c.atLeast) << c.why;
  EXPECT_LT(took, c.below);
  gadget_.Stop();
  Exchanges expected = IdentificationExchanges();
  Append(&expected, EnterBootLoaderExchanges());
  EXPECT_TRUE(SameExchanges(expected, ReportOf(gadget_).exchanges));
  std::printf("measure: %s: Failed after %.2f s\n", c.name, took);
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, StuckRecorder,
    testing::Values(
        // README's table: at most about 66 s from the first unanswered request to the end.
        StuckCase{"SilentInTheProgramming",
                  {"--silent-from", "6"},
                  5.0,
                  66.0,
                  "the first request is waited for in full",
                  "vkupdate: EraseCodePage (code page 0) failed: timed out. " + kRunAgain,
                  kRunAgain},
        // After 5 s of the restart wait the program says that it waits.
        StuckCase{"GoneAfterItsRestart",
                  {"--gone-after-restart", "1"},
                  60.0,
                  75.0,
                  "the restart wait's second half gives up after 60 s",
                  kRestartNoticeStart,
                  "vkupdate: the recorder did not come back within 60 s of its restart. " +
                      kPlugInAndRunAgain}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// ---- SIGTERM during a real write ---------------------------------------------------------------

TEST_F(Kernel, SigtermDuringTheWriteIsHeldUntilTheStepsOutcome) {
  const std::string mark = dir_ + "/mark";
  // The gadget leaves a mark once the 30th exchange (in the firmware's programming) is answered.
  ASSERT_TRUE(gadget_.Start(dir_, {"--boot-loader", "2.1", "--mark-at", "30", "--mark", mark}));
  pid_t updater = -1;
  const ProgramRun run =
      RunUpdater(dir_, {{kOffer, "y", nullptr},
                        {kLoadPrompt, "l", [&](PtySession* s) { updater = s->pid; }},
                        {kReplacingFirmware, "", [&](PtySession*) {
                           struct stat info {};
                           for (int i = 0; i < 3000 && stat(mark.c_str(), &info) != 0; ++i)
                             usleep(10000);
                           EXPECT_EQ(0, stat(mark.c_str(), &info));
                           EXPECT_EQ(0, kill(updater, SIGTERM));
                         }}});
  EXPECT_EQ(UpToLoad("2.1", "1.3", "ABCDE12345") + kReplacingFirmware + kStepOk, run.output);
  EXPECT_EQ(SIGTERM, run.signal);
  EXPECT_EQ(kHeldLine, run.errors);
  const nlohmann::json json = gadget_.Stop();
  EXPECT_EQ("1.5", Text(json, "firmwareVersion"));
  EXPECT_TRUE(SameExchanges(FirmwareOnlyUpdate(), ReportOf(gadget_).exchanges));
}

// ---- Permissions and the shipped udev rule ---------------------------------------------------

TEST_F(Kernel, ShippedRuleTagsTheRecorderOnly) {
  ASSERT_TRUE(gadget_.Start(dir_, {}));
  EXPECT_EQ(":uaccess:", UdevProperty(NodeOfDevice(), "TAGS"));
  gadget_.Stop();
  ASSERT_TRUE(WriteText(kGadgetDir + "/idProduct", "0x7a00"));
  ASSERT_TRUE(gadget_.Start(dir_, {}, false));
  EXPECT_TRUE(WaitForRecorder(true, "7a00"));
  EXPECT_EQ("(none)", UdevProperty(NodeOfDevice("7a00"), "TAGS"));
  gadget_.Stop();
  WaitForRecorder(false, "7a00");
  EXPECT_TRUE(WriteText(kGadgetDir + "/idProduct", "0x4511"));
}

TEST_F(Kernel, DeniedUserIsToldOnceAndGoesOnWhenARuleGrantsAccess) {
  // As a Debian system without the rule: the node is root's alone.
  const std::string privateRule = "/etc/udev/rules.d/55-usb-private.rules";
  const std::string grantRule = "/etc/udev/rules.d/61-grant.rules";
  ASSERT_TRUE(
      WriteText(privateRule, "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", MODE=\"0600\"\n"));
  Shell("udevadm control --reload-rules");
  ASSERT_TRUE(gadget_.Start(dir_, {}));
  struct stat node {};
  ASSERT_EQ(0, stat(NodeOfDevice().c_str(), &node));
  EXPECT_EQ(0600u, node.st_mode & 0777u);
  std::string errorsWhileWaiting;
  const ProgramRun run = RunProgram(
      dir_, kSelf, {kRunAsUser, kUpdater},
      {{kNotConnected, "",
        [&](PtySession* s) {
          // A while of waiting first: the hint must come once, and the program must wait.
          EXPECT_TRUE(StillRunningAfter(s, 2000));
          errorsWhileWaiting = ReadWholeFile(dir_ + "/user-stderr.txt");
          // A rule with the shipped rule's match and a mode that grants access; udev applies it.
          WriteText(grantRule,
                    "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"10c4\", "
                    "ATTR{idProduct}==\"4511\", MODE=\"0666\"\n");
          Shell(
              "udevadm control --reload-rules && udevadm trigger --action=change "
              "--subsystem-match=usb && udevadm settle");
        }},
       {kOffer, "n", nullptr}},
      "user");
  unlink(grantRule.c_str());
  unlink(privateRule.c_str());
  Shell("udevadm control --reload-rules");
  EXPECT_EQ(kHint, errorsWhileWaiting);
  EXPECT_EQ(kBanner + kNotConnected + Identification("1.0", "1.3", "ABCDE12345") + kOffer,
            run.output);
  EXPECT_EQ(kHint, run.errors) << "once";
  EXPECT_EQ(0, run.exitCode);
}

// Each scenario's verdict on a line of its own, for the stage script.
class VerdictPrinter : public testing::EmptyTestEventListener {
  void OnTestEnd(const testing::TestInfo& info) override {
    std::printf("scenario %s.%s: %s\n", info.test_suite_name(), info.name(),
                info.result()->Passed() ? "passed" : "failed");
    std::fflush(stdout);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && argv[1] == kRunAsUser) {
    const gid_t group = kUser;
    if (setgroups(1, &group) != 0 || setgid(kUser) != 0 || setuid(kUser) != 0) return 126;
    execv(argv[2], argv + 2);
    return 127;
  }
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new VerdictPrinter);
  return RUN_ALL_TESTS();
}
