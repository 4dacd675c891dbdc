/*
 * Reads the simulator's command line into SimOptions with CLI11, then ConfigureSimRecorder checks
 * the option texts and sets up the SimRecorder: its versions and serial, bus slots, an optional
 * second recorder, injected failures and canned replies, and where the program images come from.
 * The recorder can also be loaded from and saved to a JSON state file, and written out as a JSON
 * report of its exchanges. Files are read through ReadRegularFile, which refuses non-regular and
 * oversized files, and written through ReplaceFile, which goes through a temporary file and a
 * rename. gImagesDir is shared by SetSimImagesDir and ReadImageFile, so it must be set before any
 * image is read from a folder.
 */
#include "sim/sim_program.h"

#include <CLI/CLI.hpp>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>

#if defined(_WIN32)
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "link/records.h"
#include "platform/byte_order.h"
#include "protocol/command_set.h"
#include "sim/run_files.h"

namespace {

using Json = nlohmann::ordered_json;

// The folder that ReadImageFile joins with each image name; it stays empty until SetSimImagesDir
// sets it, and a name is then looked up as "/" followed by the name.
std::string gImagesDir;

// The latest arrival that --plug-after-ms takes: a day.
constexpr unsigned long kMaxPlugAfterMs = 24UL * 60 * 60 * 1000;
// The slowest exchange that --exchange-ms takes: a second.
constexpr unsigned long kMaxExchangeMs = 1000;

// Absent versions print as "none"; otherwise the major and minor parts are printed as decimals
// joined by a dot.
std::string VersionText(bool present, uint16_t version) {
  if (!present) return "none";
  return std::to_string(MajorOf(version)) + "." + std::to_string(MinorOf(version));
}

// Each byte becomes two lowercase digits, high nibble first; for example the bytes 0x3A 0x05 give
// "3a05". A size of 0 gives an empty string.
std::string ToHex(const uint8_t* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return text;
}

// The text must hold exactly two digits per byte, in either case; "0A1f" with size 2 gives 0x0a
// 0x1f. A bad digit returns false, but the bytes before it have already been stored.
bool FromHex(const std::string& text, uint8_t* bytes, size_t size) {
  if (text.size() != size * 2) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < size; ++i) {
    const int high = nibble(text[2 * i]);
    const int low = nibble(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    bytes[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return true;
}

// Decimal, or hexadecimal after "0x"; a leading zero does not make it octal.
bool ParseNumber(const std::string& text, unsigned long max, unsigned long* value) {
  // Hex needs at least one character after "0x". "0x" alone falls through to decimal, where
  // strtoul stops at the 'x' and the end check rejects it.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  // Requiring a digit first rejects the leading spaces, signs and "-1" that strtoul would
  // otherwise accept; "-1" would wrap to a huge value.
  if (digits.empty() || !std::isxdigit(static_cast<unsigned char>(digits[0]))) return false;
  char* end = nullptr;
  // errno is cleared so that only this call's ERANGE is seen. Overflow, trailing text and values
  // above max all fail; "0x1F" with max 255 gives 31.
  errno = 0;
  const unsigned long parsed = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
  if (errno != 0 || *end != 0 || parsed > max) return false;
  *value = parsed;
  return true;
}

// --- Files -----------------------------------------------------------------------------------

enum class FileRead { kOk, kMissing, kNotRegular, kTooLarge, kFailed };

// Reads a whole regular file of at most maxSize bytes. A FIFO or a device is refused before
// anything is read from it, so the program never waits on one.
FileRead ReadRegularFile(const std::string& path, size_t maxSize, std::string* content,
                         int* errorNumber) {
  // Cleared first so that a caller never sees content or an error number left over from an earlier
  // call.
  content->clear();
  *errorNumber = 0;
#if defined(_WIN32)
  // On Windows the file is stat'ed by name before it is opened, so a device or FIFO is rejected
  // before fopen.
  struct _stat64 info;
  if (_stat64(path.c_str(), &info) != 0) {
    *errorNumber = errno;
    return errno == ENOENT ? FileRead::kMissing : FileRead::kFailed;
  }
  if ((info.st_mode & _S_IFMT) != _S_IFREG) return FileRead::kNotRegular;
  // The size is compared as 64-bit so that a large file is not truncated into a small size_t
  // value.
  if (static_cast<uint64_t>(info.st_size) > maxSize) return FileRead::kTooLarge;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *errorNumber = errno;
    return errno == ENOENT ? FileRead::kMissing : FileRead::kFailed;
  }
  char chunk[65536];
  size_t got = 0;
  // Reading stops once the content passes maxSize; the final check then reports kTooLarge.
  while ((got = std::fread(chunk, 1, sizeof(chunk), file)) > 0) {
    content->append(chunk, got);
    if (content->size() > maxSize) break;
  }
  // ferror tells a read error apart from end of file, which also ends the loop.
  const bool failed = std::ferror(file) != 0;
  if (failed) *errorNumber = errno;
  std::fclose(file);
  if (failed) return FileRead::kFailed;
#else
  // O_NONBLOCK lets opening a FIFO with no writer return at once instead of blocking. fstat on the
  // descriptor checks the same file that is then read.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *errorNumber = errno;
    return errno == ENOENT ? FileRead::kMissing : FileRead::kFailed;
  }
  struct stat info;
  if (fstat(fd, &info) != 0) {
    *errorNumber = errno;
    close(fd);
    return FileRead::kFailed;
  }
  if (!S_ISREG(info.st_mode)) {
    close(fd);
    return FileRead::kNotRegular;
  }
  if (static_cast<uint64_t>(info.st_size) > maxSize) {
    close(fd);
    return FileRead::kTooLarge;
  }
  char chunk[65536];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof(chunk));
    // A read interrupted by a signal is retried rather than reported as a failure.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *errorNumber = errno;
      close(fd);
      return FileRead::kFailed;
    }
    if (got == 0) break;
    content->append(chunk, static_cast<size_t>(got));
    if (content->size() > maxSize) break;  // it grew since fstat
  }
  close(fd);
#endif
  // The result rests on the bytes actually read, so a file that grew after the size check is still
  // refused.
  return content->size() > maxSize ? FileRead::kTooLarge : FileRead::kOk;
}

// Falls back to a generic text when the failing call recorded no errno.
std::string ErrorText(int errorNumber) {
  return errorNumber != 0 ? std::strerror(errorNumber) : "read error";
}

// Writes content to a new file beside path, flushes it to the disk and renames it over path: a
// reader sees the old file or the new one, never a part. An existing path that is not a regular
// file (a FIFO, a device) is not replaced; a symbolic link stays, and the file it names gets the
// content.
bool ReplaceFile(const std::string& givenPath, const std::string& content, std::string* error) {
  // Builds the message and returns false, so each failure path is a single return.
  auto fail = [&](const std::string& why) {
    *error = "cannot write " + givenPath + ": " + why;
    return false;
  };
  // The stat check, the temporary file and the rename all use the resolved path, so they act on
  // the file itself and not on the link.
  const std::string path = FollowLinks(givenPath);
#if defined(_WIN32)
  struct _stat64 info;
  // A failed stat is allowed here because the file may not exist yet; only an existing non-regular
  // file is refused.
  if (_stat64(path.c_str(), &info) == 0 && (info.st_mode & _S_IFMT) != _S_IFREG)
    return fail("not a regular file");
  // A fixed name beside the target; opening it with "wb" truncates any file already there under
  // that name.
  const std::string temporary = path + ".tmp";
  FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) return fail(std::strerror(errno));
  // Each step is evaluated before "&& ok", so flush, commit and close all run even after an
  // earlier step has failed, and the file is always closed.
  bool ok = std::fwrite(content.data(), 1, content.size(), file) == content.size();
  ok = std::fflush(file) == 0 && ok;
  ok = _commit(_fileno(file)) == 0 && ok;
  ok = std::fclose(file) == 0 && ok;
  if (!ok) {
    std::remove(temporary.c_str());
    return fail("the file could not be written whole");
  }
  // REPLACE_EXISTING lets the move overwrite the target; WRITE_THROUGH makes the call return only
  // after the move has been flushed.
  if (!MoveFileExA(temporary.c_str(), path.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    std::remove(temporary.c_str());
    return fail("cannot replace it");
  }
  return true;
#else
  struct stat info;
  if (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) return fail("not a regular file");
  // A short name of its own, so that it fits beside a file whose name is as long as a name can
  // be.
  const std::string folder = FolderOf(path);
  std::string temporary = folder + "/.vkupdate-sim-XXXXXX";
  // mkostemp replaces the Xs to make a unique name and creates the file with mode 0600.
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  // The umask can only be read by setting it, so it is set to 0 and then restored at once.
  const mode_t mask = umask(0);
  umask(mask);
  // Gives the new file 0666 minus the umask, as a plain open would, instead of mkostemp's 0600.
  int problem = fchmod(fd, 0666 & ~mask) == 0 ? 0 : errno;
  size_t written = 0;
  // write may write fewer bytes than asked, so the loop goes on from where it stopped until
  // everything is written or an error is recorded.
  while (problem == 0 && written < content.size()) {
    const ssize_t n = write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) problem = errno;
    if (n > 0) written += static_cast<size_t>(n);
  }
  // fsync comes before the rename, so the name never points at content that has not reached the
  // disk.
  if (problem == 0 && fsync(fd) != 0) problem = errno;
  // A failed close still counts, because it can report a write error that was delayed.
  if (close(fd) != 0 && problem == 0) problem = errno;
  // rename replaces the target in one step; readers see either the old file or the new one.
  if (problem == 0 && rename(temporary.c_str(), path.c_str()) != 0) problem = errno;
  if (problem != 0) {
    // The temporary file is removed on any failure, so no stray file is left in the folder.
    unlink(temporary.c_str());
    return fail(std::strerror(problem));
  }
  // The rename itself reaches the disk with the folder.
  const int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Failing to open or fsync the folder does not fail the call, since the new content is already
  // in place.
  if (folderFd >= 0) {
    fsync(folderFd);
    close(folderFd);
  }
  return true;
#endif
}

// --- State file values -----------------------------------------------------------------------

// Each reader names the field that is wrong; nothing is taken from a value of the wrong kind or
// out of its field's range.
struct StateReader {
  // A reference to the parsed JSON, which must outlive the reader. problem holds the message for
  // the field that failed; because the reads are chained with &&, that is always the first
  // failure.
  const Json& state;
  std::string problem;

  const Json* Field(const char* key) {
    const auto found = state.find(key);
    if (found == state.end()) {
      // A missing key is reported by name; each typed reader below stops on the null that is
      // returned.
      problem = std::string(key) + ": missing";
      return nullptr;
    }
    return &*found;
  }
  bool Bool(const char* key, bool* value) {
    const Json* field = Field(key);
    if (field == nullptr) return false;
    // Only JSON true or false is accepted; 0, 1 and "true" are refused.
    if (!field->is_boolean()) {
      problem = std::string(key) + ": expected true or false";
      return false;
    }
    *value = field->get<bool>();
    return true;
  }
  template <typename T>
  bool Unsigned(const char* key, T* value) {
    const Json* field = Field(key);
    if (field == nullptr) return false;
    // The limit comes from T: for uint8_t, 255 is accepted and 256 refused. Negative and
    // fractional numbers fail is_number_unsigned.
    const uint64_t max = std::numeric_limits<T>::max();
    if (!field->is_number_unsigned() || field->get<uint64_t>() > max) {
      problem = std::string(key) + ": expected an integer from 0 to " + std::to_string(max);
      return false;
    }
    *value = static_cast<T>(field->get<uint64_t>());
    return true;
  }
  bool Hex(const char* key, uint8_t* bytes, size_t size) {
    const Json* field = Field(key);
    if (field == nullptr) return false;
    // The size is checked against the target buffer, so a string of the wrong length is refused;
    // on a bad digit, earlier bytes may already have been written.
    if (!field->is_string() || !FromHex(field->get_ref<const std::string&>(), bytes, size)) {
      problem = std::string(key) + ": expected " + std::to_string(size * 2) + " hex digits";
      return false;
    }
    return true;
  }
  template <size_t N>
  bool Bools(const char* key, bool (&values)[N]) {
    const Json* field = Field(key);
    if (field == nullptr) return false;
    // The whole array is checked before any value is stored, so values stays as it was on failure.
    bool ok = field->is_array() && field->size() == N;
    for (size_t i = 0; ok && i < N; ++i) ok = (*field)[i].is_boolean();
    if (!ok) {
      problem = std::string(key) + ": expected " + std::to_string(N) + " times true or false";
      return false;
    }
    for (size_t i = 0; i < N; ++i) values[i] = (*field)[i].get<bool>();
    return true;
  }
};

// The inverse of StateReader::Bools, keeping the same element order.
template <size_t N>
Json BoolArray(const bool (&values)[N]) {
  Json array = Json::array();
  for (bool value : values) array.push_back(value);
  return array;
}

// --- Images ----------------------------------------------------------------------------------

ResourceResult ReadImageFile(const char* name, uint8_t* image, size_t size, bool tell) {
  const std::string path = gImagesDir + "/" + name;
  std::string content;
  int errorNumber = 0;
  // The limit is the larger of the expected size and kMaxImageFileSize, so an expected image is
  // never refused for its own length.
  const size_t limit = size > kMaxImageFileSize ? size : kMaxImageFileSize;
  const FileRead read = ReadRegularFile(path, limit, &content, &errorNumber);
  // Only non-regular and oversized files get a message here, and only when tell is set; missing or
  // unreadable files are reported through the result.
  const char* why = read == FileRead::kNotRegular ? "is not a regular file"
                    : read == FileRead::kTooLarge ? "is longer than 16384 bytes"
                                                  : nullptr;
  if (why != nullptr && tell) {
    const std::string message = "vkupdate-sim: " + path + " " + why + "\n";
    Host().writeError(message.data(), message.size());
  }
  switch (read) {
    case FileRead::kOk:
      break;
    case FileRead::kMissing:
      return ResourceResult::kMissing;
    default:
      return ResourceResult::kUnreadable;
  }
  // A shorter file is kShort; a longer one within the limit has only its first size bytes copied.
  if (content.size() < size) return ResourceResult::kShort;
  std::memcpy(image, content.data(), size);
  return ResourceResult::kOk;
}

// The same files for the model's own use, without a word: the updater's reads tell the user.
ResourceResult ReadImageQuietly(const char*, const char* name, uint8_t* image, size_t size) {
  // The first argument is ignored; the parameter list matches Host().readResource, so either one
  // can be passed to LoadSimProgramImages.
  return ReadImageFile(name, image, size, false);
}

bool ParseHexOption(const std::string& text, const char* option, uint8_t* bytes, size_t size,
                    std::string* error) {
  // An empty option leaves the recorder's bytes as they are. "01000000" for a 4-byte reply gives
  // 01 00 00 00, in that order.
  if (text.empty()) return true;
  if (!FromHex(text, bytes, size)) {
    *error = std::string(option) + ": expected " + std::to_string(size * 2) +
             " hex digits (the reply's bytes in order), not '" + text + "'";
    return false;
  }
  return true;
}

// The versions and serial number of one recorder, from the options that start with prefix.
bool ConfigureDevice(const std::string& bootLoader, const std::string& firmware,
                     const std::string& serial, const std::string& prefix, SimRecorder* recorder,
                     std::string* error) {
  bool present = false;
  uint16_t version = 0;
  // present and version are reused for both parses; the boot loader's values are stored before the
  // firmware text is parsed.
  if (!ParseVersionOption(bootLoader, &present, &version)) {
    *error = prefix + "boot-loader: expected MAJOR.MINOR (each 0 to 255) or none, not '" +
             bootLoader + "'";
    return false;
  }
  recorder->bootLoaderAnswers = present;
  recorder->bootLoaderVersion = version;
  if (!ParseVersionOption(firmware, &present, &version)) {
    *error =
        prefix + "firmware: expected MAJOR.MINOR (each 0 to 255) or none, not '" + firmware + "'";
    return false;
  }
  SetSimFirmware(recorder, present, version);
  // A NUL inside the serial is refused because SetSimSerial takes a C string, which would end at
  // that byte.
  if (serial.size() > static_cast<size_t>(kSerialNumberSize) ||
      serial.find('\0') != std::string::npos) {
    *error = prefix + "serial: at most 21 characters";
    return false;
  }
  SetSimSerial(recorder, serial.c_str());
  return true;
}

bool ConfigureSecondRecorder(const SimOptions& options, SimRecorder* recorder, std::string* error) {
  // The main recorder and the other devices must already be in their slots, so that this check
  // sees them; ConfigureSimRecorder calls this only after placing them.
  if (recorder->slots[options.secondSlot] != SimSlot::kEmpty) {
    *error = "--second-recorder-at: slot " + std::to_string(options.secondSlot) +
             " is taken by another device";
    return false;
  }
  unsigned long arrivesAfter = 0;
  // With no option, arrivesAfter stays 0 and the second recorder is there from the start; a given
  // value must be 1 or more.
  if (!options.secondArrivesAfter.empty() &&
      (!ParseNumber(options.secondArrivesAfter, UINT32_MAX, &arrivesAfter) || arrivesAfter == 0)) {
    *error = "--second-arrives-after: expected N from 1 (the N-th exchange of the run), not '" +
             options.secondArrivesAfter + "'";
    return false;
  }
  SimRecorder* second =
      AddSimSecondRecorder(recorder, options.secondSlot, static_cast<uint32_t>(arrivesAfter));
  return ConfigureDevice(options.secondBootLoader, options.secondFirmware, options.secondSerial,
                         "--second-", second, error);
}

}  // namespace

bool ParseVersionOption(const std::string& text, bool* present, uint16_t* version) {
  // "none" means absent, with version 0.
  if (text == "none") {
    *present = false;
    *version = 0;
    return true;
  }
  const size_t dot = text.find('.');
  // Splits at the first dot; "1.2.3" fails because its minor part "2.3" contains a non-digit.
  if (dot == std::string::npos || dot == 0 || dot + 1 == text.size()) return false;
  const std::string major = text.substr(0, dot);
  const std::string minor = text.substr(dot + 1);
  for (char c : major + minor)
    if (c < '0' || c > '9') return false;
  // At most three digits each, so stoul cannot throw and the range check below sees at most 999;
  // leading zeros such as "001.003" are accepted.
  if (major.size() > 3 || minor.size() > 3) return false;
  const unsigned long high = std::stoul(major);
  const unsigned long low = std::stoul(minor);
  if (high > UINT8_MAX || low > UINT8_MAX) return false;
  *present = true;
  // The version word as the recorder sends it: the minor version first.
  const uint8_t bytes[sizeof(VersionWord)] = {static_cast<uint8_t>(low),
                                              static_cast<uint8_t>(high)};
  *version = ReadLittleEndian16(bytes);
  return true;
}

bool ParseSimOptions(int argc, char** argv, SimOptions* options, std::string* error,
                     bool* exitEarly, int* exitCode) {
  // Each add_option binds a flag to a SimOptions field that CLI11 fills during parse; options not
  // given keep the defaults set in SimOptions.
  CLI::App app{"The firmware updater, run against a simulated recorder."};
  app.add_option("--boot-loader", options->bootLoader,
                 "Boot-loader version the recorder reports: MAJOR.MINOR or none (default 1.0)");
  app.add_option("--firmware", options->firmware,
                 "Firmware version the recorder reports: MAJOR.MINOR or none (default 1.3)");
  app.add_option("--serial", options->serial, "Serial number, up to 21 characters");
  // CLI::Range rejects slots outside 0 to kSimSlotCount - 1 at parse time; for --other-device-at
  // it checks each value given.
  app.add_option("--slot", options->slot, "Slot that the recorder takes, 0 to 9")
      ->check(CLI::Range(0, kSimSlotCount - 1));
  app.add_option("--other-device-at", options->otherDevices, "A device with other ids at slot N")
      ->check(CLI::Range(0, kSimSlotCount - 1));
  app.add_option("--plug-after-ms", options->plugAfterMs,
                 "The recorder arrives after MS milliseconds, or never");
  app.add_option("--fail", options->fails,
                 "CODE[:N]: the N-th vendor request with CODE fails (every one without :N)");
  app.add_option("--state", options->stateFile, "Read the recorder from FILE and write it back");
  app.add_option("--images", options->imagesDir, "Take FWC, BRC and BRC20 from DIR");
  app.add_option("--report", options->reportFile, "Write the recorder and every exchange as JSON");
  app.add_option("--restart-absent-polls", options->restartAbsentPolls,
                 "Presence tests a restarting recorder stays away (default 3)");
  app.add_option("--restart-linger-polls", options->restartLingerPolls,
                 "Presence tests a restarting recorder stays on the bus before it leaves "
                 "(default 0)");
  app.add_option("--exchange-ms", options->exchangeMs,
                 "Each request and transfer takes MS milliseconds, as on a slow bus (default 0)");
  app.add_option("--no-restart", options->noRestart,
                 "N: the N-th restart of the run does not happen; the recorder stays on the bus");
  app.add_option("--erase-status", options->eraseStatus,
                 "Status byte that StorageGetStatus reports after an erase (default 0)");
  app.add_option("--erase-page-reply", options->erasePageReply,
                 "The 2 bytes EraseCodePage replies, as 4 hex digits (default 0000)");
  app.add_option("--load-done-reply", options->loadDoneReply,
                 "The 4 bytes FirmwareLoadDone replies, as 8 hex digits (default 00000000)");
  app.add_option("--post-update-reply", options->postUpdateReply,
                 "The 4 bytes PostUpdateRequest replies, as 8 hex digits (default 01000000)");
  // Kept so that the --second-* options can name it in needs(); giving one of them without
  // --second-recorder-at makes parse fail.
  CLI::Option* second =
      app.add_option("--second-recorder-at", options->secondSlot,
                     "A second recorder at slot N, 0 to 9 (boot loader 2.1, firmware 1.3, "
                     "serial SECOND0001 unless told otherwise)")
          ->check(CLI::Range(0, kSimSlotCount - 1));
  app.add_option("--second-boot-loader", options->secondBootLoader,
                 "The second recorder's boot-loader version: MAJOR.MINOR or none (default 2.1)")
      ->needs(second);
  app.add_option("--second-firmware", options->secondFirmware,
                 "The second recorder's firmware version: MAJOR.MINOR or none (default 1.3)")
      ->needs(second);
  app.add_option("--second-serial", options->secondSerial,
                 "The second recorder's serial number, up to 21 characters (default SECOND0001)")
      ->needs(second);
  app.add_option("--second-arrives-after", options->secondArrivesAfter,
                 "N: the second recorder is absent at start and arrives right after the N-th "
                 "exchange of the run")
      ->needs(second);
  // --help prints to stdout and ends the run with code 0. Parse errors and any other exception
  // become the message in error; exitEarly is set only on success or help.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    std::printf("%s", app.help().c_str());
    *exitEarly = true;
    *exitCode = 0;
    return true;
  } catch (const CLI::ParseError& parseError) {
    *error = parseError.what();
    return false;
  } catch (const std::exception& other) {
    *error = other.what();
    return false;
  }
  *exitEarly = false;
  return true;
}

bool ConfigureSimRecorder(const SimOptions& options, SimRecorder* recorder, std::string* error) {
  // The main recorder is configured first, so that an error in its values is reported before any
  // slot is changed.
  if (!ConfigureDevice(options.bootLoader, options.firmware, options.serial, "--", recorder, error))
    return false;

  // All slots are cleared first, so only the devices named by these options are on the bus; the
  // second recorder is added after them.
  for (SimSlot& slot : recorder->slots) slot = SimSlot::kEmpty;
  for (int other : options.otherDevices) recorder->slots[other] = SimSlot::kOtherDevice;
  recorder->recorderSlot = options.slot;
  recorder->slots[options.slot] = SimSlot::kRecorder;
  recorder->restartAbsentOpens = options.restartAbsentPolls;
  if (options.secondSlot >= 0 && !ConfigureSecondRecorder(options, recorder, error)) return false;

  // Any --plug-after-ms starts the recorder unplugged. "never" never plugs it; otherwise it
  // arrives at the current time plus ms, capped at a day, so 500 gives now + 500.
  if (!options.plugAfterMs.empty()) {
    unsigned long ms = 0;
    recorder->plugged = false;
    if (options.plugAfterMs == "never") {
      recorder->plugAtMs = kSimNever;
    } else if (ParseNumber(options.plugAfterMs, kMaxPlugAfterMs, &ms)) {
      recorder->plugAtMs = Host().nowMs() + ms;
    } else {
      *error = "--plug-after-ms: expected milliseconds or never, not '" + options.plugAfterMs + "'";
      return false;
    }
  }

  for (const std::string& fail : options.fails) {
    // Splits at the first colon; without one the whole text is the code and nth stays 0. "0x26:2"
    // gives code 0x26 and N 2, "38" gives code 38 for every request, and "0x26:" fails on the
    // empty N.
    const size_t colon = fail.find(':');
    unsigned long code = 0;
    unsigned long nth = 0;
    const bool codeOk = ParseNumber(fail.substr(0, colon), UINT8_MAX, &code);
    const bool nthOk = colon == std::string::npos ||
                       (ParseNumber(fail.substr(colon + 1), UINT32_MAX, &nth) && nth > 0);
    if (!codeOk || !nthOk) {
      *error =
          "--fail: expected CODE[:N] (CODE 0 to 255, hex like 0x26 or decimal; N from 1), not '" +
          fail + "'";
      return false;
    }
    recorder->failRules.push_back({static_cast<uint8_t>(code), static_cast<uint32_t>(nth)});
  }

  // number is reused by each of the optional counts below; each one is range-checked before it is
  // narrowed.
  unsigned long number = 0;
  if (!options.restartLingerPolls.empty()) {
    if (!ParseNumber(options.restartLingerPolls, UINT32_MAX, &number)) {
      *error = "--restart-linger-polls: expected a count, not '" + options.restartLingerPolls + "'";
      return false;
    }
    recorder->restartLingerOpens = static_cast<uint32_t>(number);
  }
  if (!options.exchangeMs.empty()) {
    if (!ParseNumber(options.exchangeMs, kMaxExchangeMs, &number)) {
      *error = "--exchange-ms: expected 0 to " + std::to_string(kMaxExchangeMs) +
               " milliseconds, not '" + options.exchangeMs + "'";
      return false;
    }
    recorder->exchangeMs = static_cast<uint32_t>(number);
  }
  if (!options.noRestart.empty()) {
    // 0 is refused because the recorder's own noRestartAt 0 means every restart happens.
    if (!ParseNumber(options.noRestart, UINT32_MAX, &number) || number == 0) {
      *error =
          "--no-restart: expected N from 1 (the N-th restart), not '" + options.noRestart + "'";
      return false;
    }
    recorder->noRestartAt = static_cast<uint32_t>(number);
  }
  if (!options.eraseStatus.empty()) {
    if (!ParseNumber(options.eraseStatus, UINT8_MAX, &number)) {
      *error = "--erase-status: expected 0 to 255, not '" + options.eraseStatus + "'";
      return false;
    }
    recorder->eraseStatusReply = static_cast<uint8_t>(number);
  }
  // The || stops at the first bad reply, so error names that option and later replies stay
  // unchanged.
  if (!ParseHexOption(options.erasePageReply, "--erase-page-reply", recorder->erasePageReply,
                      sizeof(recorder->erasePageReply), error) ||
      !ParseHexOption(options.loadDoneReply, "--load-done-reply", recorder->loadDoneReply,
                      sizeof(recorder->loadDoneReply), error) ||
      !ParseHexOption(options.postUpdateReply, "--post-update-reply", recorder->postUpdateReply,
                      sizeof(recorder->postUpdateReply), error)) {
    return false;
  }

  // The model confirms only the boot loader that the updater's own images give; it reads them as
  // the updater will. Images that cannot be read stop the updater itself, with its own message.
  if (!options.imagesDir.empty()) {
    // A folder that is not there is the option's fault, not the program's images'.
    struct stat folder;
    // stat checks the folder itself, so a missing folder is reported with its system error before
    // any image is looked for.
    if (stat(options.imagesDir.c_str(), &folder) != 0) {
      *error = "--images " + options.imagesDir + ": " + std::strerror(errno);
      return false;
    }
    if ((folder.st_mode & S_IFMT) != S_IFDIR) {
      *error = "--images " + options.imagesDir + ": not a folder";
      return false;
    }
    // This must come before LoadSimProgramImages, because ReadImageQuietly builds its paths from
    // gImagesDir.
    SetSimImagesDir(options.imagesDir);
    LoadSimProgramImages(ReadImageQuietly, "");
  } else {
    // Static storage keeps the path valid after this function returns.
    static char path[4096];
    if (Host().getProgramPath(path, sizeof(path))) {
      LoadSimProgramImages(Host().readResource, path);
    } else {
      // Without a program path there is nowhere to read images from, so the model gets none.
      ClearSimProgramImages();
    }
  }
  return true;
}

namespace {

// A missing or empty file leaves the recorder as the options set it. Fields are read in a fixed
// order; if one fails, the fields before it have already been written into r. bad_alloc is passed
// up to LoadSimState.
bool ReadSimState(const std::string& path, SimRecorder* r, std::string* error) {
  std::string content;
  int errorNumber = 0;
  switch (ReadRegularFile(path, kMaxStateFileSize, &content, &errorNumber)) {
    case FileRead::kOk:
      if (content.empty()) return true;  // made by a run that never wrote it: no state yet
      break;
    case FileRead::kMissing:
      return true;  // no state yet: the options define the recorder
    case FileRead::kNotRegular:
      *error = "state file " + path + ": not a regular file";
      return false;
    case FileRead::kTooLarge:
      *error = "state file " + path + ": larger than " + std::to_string(kMaxStateFileSize) +
               " bytes, not a state file";
      return false;
    default:
      *error = "state file " + path + ": " + ErrorText(errorNumber);
      return false;
  }
  try {
    // A parse error throws a std::exception that the handler below turns into a message.
    const Json state = Json::parse(content);
    if (!state.is_object()) {
      *error = "state file " + path + ": not a JSON object";
      return false;
    }
    StateReader read{state, ""};
    // The keys and their order must stay in step with SaveSimState, which writes the same fields.
    const bool ok = read.Bool("bootLoaderAnswers", &r->bootLoaderAnswers) &&
                    read.Unsigned("bootLoaderVersion", &r->bootLoaderVersion) &&
                    read.Bool("firmwareValid", &r->firmwareValid) &&
                    read.Bool("inBootLoader", &r->inBootLoader) &&
                    read.Bool("loadAcknowledged", &r->loadAcknowledged) &&
                    read.Unsigned("pendingBootLoaderVersion", &r->pendingBootLoaderVersion) &&
                    read.Unsigned("eraseStatus", &r->eraseStatus) &&
                    read.Bool("bricked", &r->bricked) && read.Bools("pageErased", r->pageErased) &&
                    read.Bools("chunkWritten", r->chunkWritten) &&
                    read.Hex("codeMemory", r->codeMemory, sizeof(r->codeMemory)) &&
                    read.Hex("storage", r->storage, sizeof(r->storage)) &&
                    read.Hex("bootBlock", r->bootBlock, sizeof(r->bootBlock));
    if (!ok) {
      *error = "state file " + path + ": " + read.problem;
      return false;
    }
  } catch (const std::bad_alloc&) {
    throw;  // not a fault of the file
  } catch (const std::exception& exception) {
    *error = "state file " + path + ": " + exception.what();
    return false;
  }
  // A bricked recorder is never plugged in, whatever --plug-after-ms said.
  if (r->bricked) {
    r->plugged = false;
    r->plugAtMs = kSimNever;
  }
  return true;
}

}  // namespace

bool LoadSimState(const std::string& path, SimRecorder* recorder, std::string* error) {
  try {
    // Turns an out-of-memory during loading into an ordinary failure with a message.
    return ReadSimState(path, recorder, error);
  } catch (const std::bad_alloc&) {
    // Said as it is: the file may well be a good state.
    *error = "state file " + path + ": out of memory while reading it";
    return false;
  }
}

bool SaveSimState(const std::string& path, const SimRecorder& r, std::string* error) {
  std::string ignored;
  // error may be null; the message then goes to a local string and is dropped.
  std::string* message = error != nullptr ? error : &ignored;
  std::string text;
  try {
    // ordered_json keeps the keys in insertion order, so the file lists them in the order they are
    // set here.
    Json state;
    state["bootLoaderAnswers"] = r.bootLoaderAnswers;
    state["bootLoaderVersion"] = r.bootLoaderVersion;
    state["firmwareValid"] = r.firmwareValid;
    state["inBootLoader"] = r.inBootLoader;
    state["loadAcknowledged"] = r.loadAcknowledged;
    state["pendingBootLoaderVersion"] = r.pendingBootLoaderVersion;
    state["eraseStatus"] = r.eraseStatus;
    state["bricked"] = r.bricked;
    state["pageErased"] = BoolArray(r.pageErased);
    state["chunkWritten"] = BoolArray(r.chunkWritten);
    state["codeMemory"] = ToHex(r.codeMemory, sizeof(r.codeMemory));
    state["storage"] = ToHex(r.storage, sizeof(r.storage));
    state["bootBlock"] = ToHex(r.bootBlock, sizeof(r.bootBlock));
    // Compact JSON with a trailing newline.
    text = state.dump() + "\n";
  } catch (const std::exception& exception) {
    *message = "cannot write " + path + ": " + exception.what();
    return false;
  }
  // ReplaceFile can throw while it builds strings; the exception is turned into a failure message
  // here.
  try {
    return ReplaceFile(path, text, message);
  } catch (const std::exception& exception) {
    *message = "cannot write " + path + ": " + exception.what();
    return false;
  }
}

namespace {

// The serial as text, any byte that is not UTF-8 replaced; all 21 bytes as they are beside it.
Json DeviceJson(const SimRecorder& r) {
  // SimSerialText fills the serial plus a terminating NUL. std::string(serial) stops at the first
  // NUL, while serialHex keeps all kSerialNumberSize bytes.
  char serial[kSerialNumberSize + 1];
  SimSerialText(r, serial);
  uint8_t serialBytes[kSerialNumberSize];
  std::memcpy(serialBytes, serial, kSerialNumberSize);
  const uint16_t firmware = SimFirmwareVersion(r);
  // The firmware version shows as "none" while the firmware is not valid or the recorder is in its
  // boot loader.
  return {{"bootLoaderVersion", VersionText(r.bootLoaderAnswers, r.bootLoaderVersion)},
          {"firmwareVersion", VersionText(r.firmwareValid && !r.inBootLoader, firmware)},
          {"serial", std::string(serial)},
          {"serialHex", ToHex(serialBytes, kSerialNumberSize)},
          {"bricked", r.bricked}};
}

Json ExchangesJson(const SimRecorder& r) {
  Json exchanges = Json::array();
  for (const SimExchange& e : r.exchanges) {
    Json item;
    // Vendor requests list their setup fields; bulk transfers list the pipe and the byte count
    // actually done.
    if (e.op == SimExchange::kVendor) {
      item = {{"op", "vendor"},
              {"direction", e.direction == kDirectionIn ? "in" : "out"},
              {"request", e.request},
              {"value", e.value},
              {"index", e.index},
              {"length", e.length},
              {"ok", e.ok}};
    } else {
      item = {{"op", e.op == SimExchange::kBulkRead ? "bulk-read" : "bulk-write"},
              {"pipe", e.pipe},
              {"length", e.length},
              {"done", e.done},
              {"ok", e.ok}};
    }
    // A reason is added only to failed exchanges that have one.
    if (!e.ok && e.reason != nullptr) item["reason"] = e.reason;
    exchanges.push_back(std::move(item));
  }
  return exchanges;
}

}  // namespace

std::string SimReportJson(const SimRecorder& r) {
  try {
    Json report;
    report["recorder"] = DeviceJson(r);
    report["exchanges"] = ExchangesJson(r);
    report["presenceTests"] = r.presenceTests;
    // The second recorder appears only when one was added, with its own exchanges nested under it.
    if (r.second) {
      Json second = DeviceJson(*r.second);
      second["exchanges"] = ExchangesJson(*r.second);
      report["second"] = std::move(second);
    }
    // One-space indent with non-ASCII output kept as it is; the replace handler swaps invalid
    // UTF-8, such as odd serial bytes, for U+FFFD instead of throwing.
    return report.dump(1, ' ', false, Json::error_handler_t::replace) + "\n";
  } catch (...) {
    // Any exception gives an empty string, which WriteSimReport treats as a failure.
    return std::string();
  }
}

// Unlike SaveSimState, error is written on every failure, so it must not be null.
bool WriteSimReport(const std::string& path, const SimRecorder& recorder, std::string* error) {
  try {
    const std::string report = SimReportJson(recorder);
    if (report.empty()) {
      *error = "cannot write " + path + ": the report could not be built";
      return false;
    }
    return ReplaceFile(path, report, error);
  } catch (...) {
    error->assign("cannot write the report: out of memory");
    return false;
  }
}

void SetSimImagesDir(const std::string& dir) {
  // Read by ReadImageFile for every image read afterwards.
  gImagesDir = dir;
}

// tell is set, so the user is told why a file was refused; the first argument is ignored, as in
// ReadImageQuietly.
ResourceResult ReadImageFromDir(const char*, const char* name, uint8_t* image, size_t size) {
  return ReadImageFile(name, image, size, true);
}
