#include "protocol/command_set.h"

#include "link/driver_link.h"
#include "link/records.h"

namespace {

// The reply buffer is cleared first, so a short or failed reply never shows stale bytes.
bool QueryVersion(uint8_t request, VersionWord* version) {
  uint8_t reply[2] = {0, 0};
  const bool ok = SendVendorRequest(kDirectionIn, request, 0, 0, sizeof(reply), reply);
  *version = ReadLittleEndian16(reply);
  return ok;
}

}  // namespace

VersionWord QueryFirmwareVersion() {
  VersionWord version = 0;
  return QueryVersion(kGetFirmwareVersion, &version) ? version : 0;
}

VersionWord QueryBootLoaderVersion() {
  VersionWord version = 0;
  if (QueryVersion(kGetBootLoaderVersion, &version)) return version;
  return QueryFirmwareVersion() != 0 ? kFallbackBootLoaderVersion : 0;
}
