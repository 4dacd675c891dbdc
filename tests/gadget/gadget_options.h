// The gadget's own options, taken out of the command line before the rest goes to the simulated
// recorder's option parser, which knows only vkupdate-sim's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct GadgetOptions {
  std::string ffsDir = "/dev/ffs-vk";  // where the FunctionFS instance is mounted
  std::string udcFile = "/sys/kernel/config/usb_gadget/vk/UDC";
  std::string udc = "dummy_udc.0";  // the device controller the recorder is plugged into
  uint32_t pollMs = 50;             // how long one presence test of the model lasts on the bus
  uint32_t silentFrom = 0;          // from this exchange on (1-based) nothing is answered; 0: never
  uint32_t unplugAt = 0;            // unplugged for good at this exchange (1-based); 0: never
  uint32_t goneAfterRestart = 0;    // this restart (1-based) leaves the bus for good; 0: none
  uint32_t markAt = 0;  // once this many exchanges are answered, the file markFile is made
  std::string markFile;
};

// Takes --ffs DIR, --udc-file FILE, --udc NAME, --poll-ms MS, --silent-from N, --unplug-at N,
// --gone-after-restart N, --mark-at N and --mark FILE out of argv; the program name and the rest go
// to simArgs (null-ended). False with a message on a bad value.
bool TakeGadgetOptions(int argc, char** argv, GadgetOptions* options, std::vector<char*>* simArgs,
                       std::string* error);
