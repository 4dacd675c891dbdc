// Prints the exchanges of a whole update on the simulated recorder for each boot-loader path and
// the time they take on a full-speed bus (bench/wire_model.h). With --path NAME it runs only that
// path, once: the run that the instruction counts under callgrind are taken from. With --dump it
// prints every exchange of each path and the driver's counts, to compare the recorder's view of
// two builds.
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/bench_host.h"
#include "bench/bench_update.h"
#include "bench/wire_model.h"

namespace {

void PrintHeader() {
  std::printf("%-14s %8s %10s %6s %9s %10s %9s %7s %7s %11s\n", "path", "control", "ctrl_data",
              "bulk", "bulk_data", "wire_bytes", "wire_ms", "opens", "calls", "+descr_ms");
}

void PrintRow(const UpdatePathInfo& info, const WireTally& tally, const SimRecorder& recorder) {
  std::printf("%-14s %8u %10llu %6u %9llu %10llu %9.3f %7llu %7llu %11.3f\n", info.name,
              tally.controlTransfers, static_cast<unsigned long long>(tally.controlDataBytes),
              tally.bulkTransfers, static_cast<unsigned long long>(tally.bulkDataBytes),
              static_cast<unsigned long long>(tally.wireBytes), tally.wireUs / 1000.0,
              static_cast<unsigned long long>(recorder.log.opens),
              static_cast<unsigned long long>(recorder.log.driverCalls),
              tally.descriptorWireUs / 1000.0);
}

uint32_t Fnv1a(const std::vector<uint8_t>& bytes) {
  uint32_t hash = 2166136261u;
  for (uint8_t byte : bytes) hash = (hash ^ byte) * 16777619u;
  return hash;
}

void DumpExchanges(const UpdatePathInfo& info, const SimRecorder& recorder) {
  for (const SimExchange& e : recorder.log.exchanges) {
    std::printf(
        "%s op=%d dir=%u req=0x%02X value=0x%04X index=%u length=%u pipe=%u done=%u ok=%d "
        "data=%zu:%08X\n",
        info.name, static_cast<int>(e.op), e.direction, e.request, e.value, e.index, e.length,
        e.pipe, e.done, e.ok ? 1 : 0, e.data.size(), Fnv1a(e.data));
  }
  std::printf("%s opens=%llu descriptor_reads=%llu driver_calls=%llu\n", info.name,
              static_cast<unsigned long long>(recorder.log.opens),
              static_cast<unsigned long long>(recorder.log.descriptorReads),
              static_cast<unsigned long long>(recorder.log.driverCalls));
}

}  // namespace

int main(int argc, char** argv) {
  const char* only = nullptr;
  bool dump = false;
  if (argc == 3 && std::strcmp(argv[1], "--path") == 0) {
    only = argv[2];
  } else if (argc == 2 && std::strcmp(argv[1], "--dump") == 0) {
    dump = true;
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: %s [--path storage|code_memory|firmware_only | --dump]\n",
                 argv[0]);
    return 2;
  }
  auto recorder = std::make_unique<SimRecorder>();
  InstallBenchHost(false);
  bool found = false;
  if (only == nullptr && !dump) PrintHeader();
  for (int i = 0; i < kUpdatePathCount; ++i) {
    const UpdatePathInfo& info = PathInfo(i);
    if (only != nullptr && std::strcmp(only, info.name) != 0) continue;
    found = true;
    PrepareUpdate(recorder.get(), info);
    const int exitCode = RunWholeUpdate();
    if (!UpdateSucceeded(*recorder, exitCode)) {
      std::fprintf(stderr, "%s: the update did not complete\n", info.name);
      return 1;
    }
    if (dump) {
      DumpExchanges(info, *recorder);
    } else if (only == nullptr) {
      PrintRow(info, TallyExchanges(recorder->log.exchanges, recorder->log.descriptorReads),
               *recorder);
    }
  }
  if (!found) {
    std::fprintf(stderr, "unknown path %s\n", only);
    return 2;
  }
  return 0;
}
