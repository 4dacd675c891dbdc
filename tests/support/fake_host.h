// A scripted console for in-process tests: keys typed in advance, output captured, and a clock
// that moves only when the program pauses (or when a test moves it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/host_services.h"

// The program's data folder, in memory: its files, and how it fails.
struct FakeDataFolder {
  // Empty: the system names no folder, and nothing can be written.
  std::string path = "/home/user/.local/state/vkupdate";
  std::map<std::string, std::vector<uint8_t>> files;
  // Non-empty: every write and every line added fails with this reason, nothing changed.
  std::string refusal;
  // Bytes that the folder takes in all: a write past it fails with "No space left on device"
  // and leaves nothing of itself.
  size_t capacity = SIZE_MAX;
  int writes = 0;  // files written and lines added, successful or not
};

struct FakeHost {
  std::string output;
  std::string errors;
  std::deque<uint16_t> keyCodes;  // console codes; a key without a character is 0 then its code
  uint16_t codeWhenNoKeys = 27;   // what a read returns when the script has run out
  int keyReads = 0;
  GuardResult guard = GuardResult::kCreated;
  std::string programPath = "/opt/vkupdate/vkupdate";
  uint64_t nowMs = 0;
  uint64_t msPerClockRead = 0;  // lets time pass in loops that never pause
  std::map<std::string, std::vector<uint8_t>> resources;
  // The record of the images' digests. Empty: made from resources when it is read, as the build
  // makes it from the images it puts in; a test that damages an image after the build sets it.
  std::string digestRecord;
  bool digestRecordMissing = false;
  bool resourcesUnreadable = false;
  std::set<std::string> resourcePaths;  // every program path that a resource was read from
  // Called at every pause, with the fake time; lets a test act during the connection wait.
  void (*onPause)(uint64_t nowMs) = nullptr;
  // Called at every key read, before the key is taken.
  void (*onKeyRead)() = nullptr;
  // Every take (hold) and give-back (release) of the write hold, with
  // the console output so far and what onHoldEvent gives (a test counts exchanges with it).
  struct HoldEvent {
    bool hold;
    std::string outputSoFar;
    size_t mark;
  };
  std::vector<HoldEvent> holdEvents;
  size_t (*onHoldEvent)() = nullptr;
  // Whether the console closes with the program (a Windows console of its own).
  bool consoleClosesAtEnd = false;
  FakeDataFolder data;
  int64_t utcSeconds = 1797120000;  // 2026-12-13 00:00:00 UTC
};

// Installs a fake host as the program's services and returns it, cleared.
FakeHost& InstallFakeHost();
FakeHost& TheFakeHost();
// Key helpers: a character key, and a key without a character (F1 is 0x3B).
void TypeKey(char key);
void TypeSpecialKey(uint8_t secondCode);
