/*
 * Builds lists of expected driver exchanges as text, reads the program's JSON report into the same
 * form, compares the two, and runs a program in a pseudo-terminal through a script of cues. Each
 * Exchange is one line of text plus an ok flag, so expected and reported exchanges are compared as
 * strings. RunProgramInTerminal adds the report and data-folder arguments and plays the cues
 * through a PtySession. It then gathers the output, the error text, the exit status and the parsed
 * report.
 */
#include "tests/support/terminal_run.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

namespace {

std::string Hex(int value, int digits) {
  char text[16];
  // %0*X zero-pads to the given digit count: Hex(0x200, 4) gives "0x0200".
  std::snprintf(text, sizeof(text), "0x%0*X", digits, value);
  return text;
}

std::string VendorText(const char* direction, int request, int value, int index, int length) {
  return std::string(direction) + " " + Hex(request, 2) + " value=" + Hex(value, 4) +
         " index=" + std::to_string(index) + " length=" + std::to_string(length);
}

std::string BulkText(const char* op, int pipe, int length, int done) {
  return std::string(op) + " pipe=" + std::to_string(pipe) + " length=" + std::to_string(length) +
         " done=" + std::to_string(done);
}

std::string Describe(const Exchange& exchange) {
  return exchange.what + (exchange.ok ? " ok" : " FAILED");
}

}  // namespace

Exchange VendorIn(int request, int value, int length) {
  // Expected vendor requests always have index 0.
  return {VendorText("in", request, value, 0, length), true};
}

Exchange VendorOut(int request, int value, int length) {
  return {VendorText("out", request, value, 0, length), true};
}

Exchange BulkRead(int length) {
  // Expected bulk reads use pipe 2 and bulk writes pipe 1, and both move their full length.
  return {BulkText("bulk-read", 2, length, length), true};
}
Exchange BulkWrite(int length) {
  return {BulkText("bulk-write", 1, length, length), true};
}

Exchange Failed(Exchange exchange, int bulkDone) {
  exchange.ok = false;
  const size_t done = exchange.what.find(" done=");
  // Only bulk texts contain " done=", and that field is rewritten. A vendor text keeps its words
  // and only loses ok. For example, "bulk-read pipe=2 length=16384 done=16384" with bulkDone 0
  // ends in "done=0".
  if (done != std::string::npos) {
    exchange.what = exchange.what.substr(0, done) + " done=" + std::to_string(bulkDone);
  }
  return exchange;
}

void Append(Exchanges* to, const Exchanges& more) {
  to->insert(to->end(), more.begin(), more.end());
}

Exchanges IdentificationExchanges() {
  return {VendorIn(0xC6, 0, 2), VendorIn(0x24, 0, 2), VendorIn(0xC1, 0, 21)};
}

Exchanges StorageMethodExchanges(bool confirmed) {
  constexpr int kPage = 2112;
  Exchanges list;
  list.push_back(VendorOut(0xE0, 0, 19));  // the whole of block 0: 135168 bytes
  // 64 pages of 2112 bytes make 135168 bytes, read as eight 16384-byte transfers and a last one of
  // 135168 - 131072 = 4096.
  for (int i = 0; i < 8; ++i) list.push_back(BulkRead(16384));
  list.push_back(BulkRead(135168 - 8 * 16384));
  list.push_back(VendorOut(0xD1, 0, 5));
  list.push_back(VendorIn(0xD2, 0, 1));
  for (int page = 0; page < 64; ++page) {
    list.push_back(VendorOut(0xE1, 0, 19));
    list.push_back(BulkWrite(kPage));
  }
  // All 64 pages are written, but only pages 1 to 63 are read back, which gives 63 reads.
  for (int page = 1; page < 64; ++page) {
    list.push_back(VendorOut(0xE0, 0, 19));
    list.push_back(BulkRead(kPage));
  }
  if (confirmed) list.push_back(VendorIn(0xC5, 0, 1));
  return list;
}

Exchanges EnterBootLoaderExchanges() {
  return {VendorIn(0x22, 0x0200, 2), VendorIn(0x23, 0, 0)};
}

Exchanges ProgrammingExchanges() {
  Exchanges list;
  // There are 21 pages. Each page starts with a vendor-in at page * 512, followed by eight 64-byte
  // vendor-outs at page * 512 + chunk * 64. Page 1 writes at 512, 576 and so on up to 960, which
  // makes 189 exchanges in all.
  for (int page = 0; page < 21; ++page) {
    list.push_back(VendorIn(0x22, page * 512, 2));
    for (int chunk = 0; chunk < 8; ++chunk)
      list.push_back(VendorOut(0x21, page * 512 + chunk * 64, 64));
  }
  return list;
}

Exchanges FirmwareReplacementExchanges(bool serialSent) {
  // The order of the appended groups is the order in which the exchanges are compared.
  Exchanges list = EnterBootLoaderExchanges();
  Append(&list, ProgrammingExchanges());
  list.push_back(VendorIn(0x26, 0, 4));
  list.push_back(VendorIn(0x23, 0, 0));
  list.push_back(VendorIn(0xB1, 0, 4));
  if (serialSent) list.push_back(VendorOut(0xC2, 0, 21));
  list.push_back(VendorIn(0x23, 0, 0));
  return list;
}

int FailNth(Exchanges* exchanges, const std::string& prefix, int nth) {
  int seen = 0;
  for (size_t i = 0; i < exchanges->size(); ++i) {
    Exchange& exchange = (*exchanges)[i];
    // rfind(prefix, 0) == 0 tests whether the text starts with prefix. nth counts from 1, so nth 2
    // with "bulk-read" fails the second bulk read and returns its index. nth of 0 or less never
    // matches, and the result is then -1.
    if (exchange.what.rfind(prefix, 0) == 0 && ++seen == nth) {
      exchange = Failed(exchange);
      return static_cast<int>(i);
    }
  }
  return -1;
}

namespace {

Exchanges ReadExchanges(const nlohmann::json& list) {
  Exchanges exchanges;
  for (const nlohmann::json& item : list) {
    Exchange exchange;
    // Missing fields become "?" or -1, so a malformed item still yields a line; it simply differs
    // from any expected one. An unknown op is formatted as a bulk transfer.
    const std::string op = item.value("op", "?");
    if (op == "vendor") {
      exchange.what =
          VendorText(item.value("direction", "?").c_str(), item.value("request", -1),
                     item.value("value", -1), item.value("index", -1), item.value("length", -1));
    } else {
      exchange.what = BulkText(op.c_str(), item.value("pipe", -1), item.value("length", -1),
                               item.value("done", -1));
    }
    // An item without "ok" counts as failed.
    exchange.ok = item.value("ok", false);
    exchanges.push_back(exchange);
  }
  return exchanges;
}

}  // namespace

Report ReadReport(const std::string& path) {
  Report report;
  std::ifstream file(path);
  // An unreadable file, unparsable JSON, or a report lacking recorder or exchanges all give a
  // Report whose read stays false. Parsing with exceptions off returns a discarded value instead
  // of throwing.
  if (!file) return report;
  const nlohmann::json json = nlohmann::json::parse(file, nullptr, false);
  if (json.is_discarded() || !json.contains("recorder") || !json.contains("exchanges"))
    return report;
  const nlohmann::json& recorder = json["recorder"];
  report.bootLoaderVersion = recorder.value("bootLoaderVersion", "?");
  report.firmwareVersion = recorder.value("firmwareVersion", "?");
  report.serial = recorder.value("serial", "?");
  report.serialHex = recorder.value("serialHex", "?");
  report.exchanges = ReadExchanges(json["exchanges"]);
  // The second recorder part is optional, and hasSecond records whether it was present.
  if (json.contains("second") && json["second"].contains("exchanges")) {
    report.hasSecond = true;
    report.secondSerial = json["second"].value("serial", "?");
    report.secondExchanges = ReadExchanges(json["second"]["exchanges"]);
  }
  report.read = true;
  return report;
}

testing::AssertionResult SameExchanges(const Exchanges& expected, const Exchanges& actual) {
  const size_t common = expected.size() < actual.size() ? expected.size() : actual.size();
  // The common prefix is checked first, so the message names the first differing exchange
  // (counting from 1) before any length mismatch is mentioned.
  for (size_t i = 0; i < common; ++i) {
    if (Describe(expected[i]) != Describe(actual[i])) {
      return testing::AssertionFailure()
             << "exchange " << i + 1 << " of " << actual.size() << " is '" << Describe(actual[i])
             << "', expected '" << Describe(expected[i]) << "' (" << expected.size()
             << " expected in all)";
    }
  }
  if (expected.size() != actual.size()) {
    auto failure = testing::AssertionFailure();
    failure << actual.size() << " exchanges instead of " << expected.size() << "; ";
    // With 3 expected and 5 actual, common is 3 and actual[3] is named as the first extra
    // exchange.
    if (actual.size() > common) {
      failure << "the first extra one is '" << Describe(actual[common]) << "'";
    } else {
      failure << "the first missing one is '" << Describe(expected[common]) << "'";
    }
    return failure;
  }
  return testing::AssertionSuccess();
}

std::string MakeTempDir() {
  char pattern[] = "/tmp/vkupdate-e2e.XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array. On failure the
  // result is an empty string.
  const char* made = mkdtemp(pattern);
  return made != nullptr ? made : "";
}

void RemoveTempDir(const std::string& dir) {
  // An empty folder would otherwise send "-data", a relative path, to remove_all.
  if (dir.empty()) return;
  std::error_code ignored;
  // The error_code overload keeps a folder that is already gone from throwing.
  std::filesystem::remove_all(dir, ignored);
  std::filesystem::remove_all(DataDirOf(dir), ignored);
}

std::string DataDirOf(const std::string& dir) {
  return dir + "-data";
}

std::string SimProgram() {
  return VKUPDATE_SIM_PROGRAM;
}
std::string ImageMakerProgram() {
  return VKUPDATE_IMAGE_MAKER_PROGRAM;
}

TerminalRun RunInTerminal(const std::string& dir, const std::vector<std::string>& args,
                          const std::vector<Cue>& cues, const PtyOptions& extra) {
  return RunProgramInTerminal(SimProgram(), dir, args, cues, extra);
}

TerminalRun RunProgramInTerminal(const std::string& program, const std::string& dir,
                                 const std::vector<std::string>& args, const std::vector<Cue>& cues,
                                 const PtyOptions& extra) {
  TerminalRun result;
  PtyOptions options = extra;
  options.args = args;
  // The report path is always added after the caller's arguments.
  options.args.push_back("--report");
  options.args.push_back(dir + "/report.json");
  // The copies of block 0 and the record of updates go beside the test's folder, not into it.
  if (std::find(args.begin(), args.end(), "--data-dir") == args.end()) {
    options.args.push_back("--data-dir");
    options.args.push_back(DataDirOf(dir));
  }
  // Errors go to a file in the folder unless the caller names one, so result.errors always has a
  // file to read.
  if (options.stderrFile.empty()) options.stderrFile = dir + "/stderr.txt";
  const bool toFile = !options.stdoutFile.empty();

  PtySession session;
  if (!StartPtySession(&session, program, options)) {
    ADD_FAILURE() << "cannot start " << program;
    return result;
  }
  bool cueMissed = false;
  for (const Cue& cue : cues) {
    // On a terminal the cue is matched as OnTerminal renders it, while a file or pipe is matched
    // as written. An empty waitFor types the keys without waiting.
    const std::string text = toFile || options.noTerminal ? cue.waitFor : OnTerminal(cue.waitFor);
    if (!text.empty() && !WaitForText(&session, text, kWaitMs)) {
      // WaitForText has told of a guard's refusal itself.
      const std::string sofar = toFile ? ReadWholeFile(options.stdoutFile) : session.output;
      if (!session.metGuard) {
        ADD_FAILURE() << "never saw \"" << Visible(cue.waitFor) << "\"; the output so far:\n"
                      << Visible(sofar);
      }
      cueMissed = true;
      break;
    }
    if (cue.mustBeWaiting && !text.empty()) {
      // A moment for a program that does not wait to end; a waiting one is still there.
      if (!StillRunningAfter(&session, 40)) {
        ADD_FAILURE() << "the program ended instead of waiting for a key after \""
                      << Visible(cue.waitFor) << "\"";
        cueMissed = true;
        break;
      }
    }
    // A failed write is recorded, and the remaining cues still run.
    if (!TypeKeys(&session, cue.keys)) ADD_FAILURE() << "cannot type " << Visible(cue.keys);
  }
  // After a missed cue, WaitForExit is skipped; StopPtySession then ends the program.
  result.ended = !cueMissed && WaitForExit(&session, kWaitMs);
  if (!cueMissed && !result.ended) {
    ADD_FAILURE() << "the program did not end; output:\n" << Visible(session.output);
  }
  // Stopping first means the program has ended before its files and report are read.
  StopPtySession(&session);
  result.output = toFile ? ReadWholeFile(options.stdoutFile) : session.output;
  // terminal always holds the bytes read from the session, even when output comes from a file.
  result.terminal = session.output;
  result.errors = ReadWholeFile(options.stderrFile);
  result.exitCode = ExitCode(session);
  result.signal = EndingSignal(session);
  // A report that the program never wrote comes back with read false.
  result.report = ReadReport(dir + "/report.json");
  return result;
}
