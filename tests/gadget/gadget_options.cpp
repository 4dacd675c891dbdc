/*
 * Takes the gadget's own options out of argv into GadgetOptions. Every other argument, program
 * name first, goes to simArgs in its original order, and simArgs ends with a null pointer. Text
 * options copy their next argument unchanged, and count options must parse as decimals.
 */
#include "tests/gadget/gadget_options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Succeeds only when the whole string is a base-10 number that fits 32 bits: "50" gives 50, while
// "50ms" or "" fails and leaves value untouched.
bool ParseCount(const char* text, uint32_t* value) {
  char* end = nullptr;
  // Cleared so that only an ERANGE from this strtoul call counts.
  errno = 0;
  const unsigned long parsed = std::strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != 0 || parsed > UINT32_MAX) return false;
  *value = static_cast<uint32_t>(parsed);
  return true;
}

}  // namespace

bool TakeGadgetOptions(int argc, char** argv, GadgetOptions* options, std::vector<char*>* simArgs,
                       std::string* error) {
  struct Text {
    const char* name;
    std::string* value;
  };
  struct Count {
    const char* name;
    uint32_t* value;
  };
  const Text texts[] = {{"--ffs", &options->ffsDir},
                        {"--udc-file", &options->udcFile},
                        {"--udc", &options->udc},
                        {"--mark", &options->markFile}};
  const Count counts[] = {{"--poll-ms", &options->pollMs},
                          {"--silent-from", &options->silentFrom},
                          {"--unplug-at", &options->unplugAt},
                          {"--gone-after-restart", &options->goneAfterRestart},
                          {"--mark-at", &options->markAt}};
  simArgs->clear();
  for (int i = 0; i < argc; ++i) {
    bool taken = false;
    for (const Text& t : texts) {
      // Index 0 is the program name and is never taken as an option.
      if (i == 0 || std::strcmp(argv[i], t.name) != 0) continue;
      if (i + 1 >= argc) {
        *error = std::string(t.name) + ": a value is missing";
        return false;
      }
      *t.value = argv[++i];
      taken = true;
    }
    for (const Count& c : counts) {
      // After a text option, argv[i] is its value; taken stops a value such as "--poll-ms" from
      // being parsed again.
      if (taken || i == 0 || std::strcmp(argv[i], c.name) != 0) continue;
      if (i + 1 >= argc || !ParseCount(argv[i + 1], c.value)) {
        *error = std::string(c.name) + ": expected a number";
        return false;
      }
      ++i;
      taken = true;
    }
    if (!taken) simArgs->push_back(argv[i]);
  }
  // The trailing null lets simArgs->data() serve as an argv array.
  simArgs->push_back(nullptr);
  return true;
}
