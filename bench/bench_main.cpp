// Benchmarks of the updater's host side: descrambling, the images' digest check, whole updates on
// the simulated recorder for each boot-loader path (with their bus time from the wire model), the
// link's search, and one presence test with nothing on the bus (the cost of every poll of the
// waits).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "bench/bench_host.h"
#include "bench/bench_update.h"
#include "bench/wire_model.h"
#include "link/driver_link.h"
#include "link/records.h"
#include "platform/host_services.h"
#include "platform/sha256.h"
#include "protocol/command_set.h"
#include "sim/recorder.h"
#include "sim/sim_run.h"
#include "update/images.h"

namespace {

void BM_DescrambleImage(benchmark::State& state) {
  static UpdateImage image;
  for (size_t i = 0; i < kImageSize; ++i) image.bytes[i] = static_cast<uint8_t>(i * 31 + 7);
  for (auto _ : state) {
    DescrambleImage(image.bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kImageSize));
}

// One SHA-256 digest of a 16384-byte image (the system's implementation: nettle on Linux).
void BM_Sha256Image(benchmark::State& state) {
  static UpdateImage image;
  for (size_t i = 0; i < kImageSize; ++i) image.bytes[i] = static_cast<uint8_t>(i * 31 + 7);
  Sha256Digest digest;
  for (auto _ : state) {
    if (!ComputeSha256(image.bytes, kImageSize, &digest)) {
      state.SkipWithError("no digest");
      return;
    }
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kImageSize));
}

// The check before the first prompt: the record and the three images read from the program's own
// file, as the updater reads them, and each image's digest compared with the record's; with
// digests:0 the same reads without a record (as a --images folder without SHA256SUMS), so that the
// difference is the cost of the digests alone.
void BM_CheckImageResources(benchmark::State& state) {
  static HostServices host;
  InstallBenchHost(false);
  host = Host();
  if (state.range(0) == 0) host.readDigestRecord = nullptr;
  SetHostServices(&host);
  char path[kProgramPathSize];
  if (!Host().getProgramPath(path, sizeof(path))) {
    state.SkipWithError("no program path");
    return;
  }
  static UpdateImages images;
  for (auto _ : state) {
    if (!CheckImageResources(path, &images)) {
      state.SkipWithError("the images did not pass the check");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kImageCount * kImageSize));
}

// One whole update per iteration; the time is that of RunUpdater alone (manual time), which
// includes the simulated recorder's own work behind the driver steps.
void BM_WholeUpdate(benchmark::State& state, int pathIndex) {
  const UpdatePathInfo& info = PathInfo(pathIndex);
  auto recorder = std::make_unique<SimRecorder>();
  InstallBenchHost(false);
  double hostSeconds = 0;
  WireTally wire{};
  for (auto _ : state) {
    PrepareUpdate(recorder.get(), info);
    const auto start = std::chrono::steady_clock::now();
    const int exitCode = RunWholeUpdate();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(elapsed.count());
    hostSeconds += elapsed.count();
    if (!UpdateSucceeded(*recorder, exitCode)) {
      state.SkipWithError("the update did not complete");
      return;
    }
    if (wire.controlTransfers == 0)
      wire = TallyExchanges(recorder->log.exchanges, recorder->log.descriptorReads);
  }
  // Every run of a path makes the same calls, so the last run's counts are the counts per run.
  state.counters["driver_calls"] = static_cast<double>(recorder->log.driverCalls);
  state.counters["opens"] = static_cast<double>(recorder->log.opens);
  state.counters["exchanges"] = static_cast<double>(recorder->log.exchanges.size());
  state.counters["wire_ms"] = wire.wireUs / 1000.0;
  const double hostUsPerRun = hostSeconds * 1e6 / static_cast<double>(state.iterations());
  state.counters["host_per_wire"] = hostUsPerRun / wire.wireUs;
  state.SetLabel(info.description);
}

// One SendVendorRequest with the recorder at the given slot behind other devices in every slot
// before it: the link's search opens and reads the descriptor of each of them first.
void BM_SendVendorRequest(benchmark::State& state) {
  const int slot = static_cast<int>(state.range(0));
  auto recorder = std::make_unique<SimRecorder>();
  InstallBenchHost(false);
  ResetSimRecorder(recorder.get());
  for (int i = 0; i < slot; ++i) recorder->bus.slots[i] = SimSlot::kOtherDevice;
  recorder->bus.slots[slot] = SimSlot::kRecorder;
  recorder->bus.recorderSlot = slot;
  SimRun run;
  WireSimRun(&run, {.recorder = recorder.get()});
  uint8_t reply[2] = {};
  uint64_t opens = 0;
  for (auto _ : state) {
    if (!Succeeded(
            SendVendorRequest(kDirectionIn, kGetFirmwareVersion, 0, 0, sizeof(reply), reply))) {
      state.SkipWithError("the request failed");
      return;
    }
    if (recorder->log.exchanges.size() >= 4096) {
      state.PauseTiming();
      opens += recorder->log.opens;
      recorder->log.opens = 0;
      recorder->log.exchanges.clear();
      state.ResumeTiming();
    }
  }
  opens += recorder->log.opens;
  state.counters["opens_per_request"] =
      static_cast<double>(opens) / static_cast<double>(state.iterations());
}

// One presence test with no device under any name: what each poll of the connection wait and of
// WaitForRestart costs on the simulated driver.
void BM_PresenceTestAbsent(benchmark::State& state) {
  auto recorder = std::make_unique<SimRecorder>();
  InstallBenchHost(false);
  ResetSimRecorder(recorder.get());
  recorder->presence.plugged = false;
  recorder->presence.plugAtMs = kSimNever;
  SimRun run;
  WireSimRun(&run, {.recorder = recorder.get()});
  for (auto _ : state) {
    benchmark::DoNotOptimize(IsRecorderPresent());
  }
}

}  // namespace

BENCHMARK(BM_DescrambleImage);
BENCHMARK(BM_Sha256Image);
BENCHMARK(BM_CheckImageResources)->Arg(0)->Arg(1)->ArgName("digests");
BENCHMARK(BM_SendVendorRequest)->Arg(0)->Arg(8)->ArgName("slot");
BENCHMARK(BM_PresenceTestAbsent);

int main(int argc, char** argv) {
  for (int i = 0; i < kUpdatePathCount; ++i) {
    const std::string name = std::string("BM_WholeUpdate/") + PathInfo(i).name;
    benchmark::RegisterBenchmark(name.c_str(), BM_WholeUpdate, i)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
