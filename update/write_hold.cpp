/*
 * Takes the host's write hold on construction and gives it back on destruction.
 */
#include "update/write_hold.h"

#include "platform/host_services.h"

WriteHold::WriteHold() {
  Host().takeWriteHold();
}

WriteHold::~WriteHold() {
  Host().giveBackWriteHold();
}
