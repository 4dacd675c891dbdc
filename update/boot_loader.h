// Boot-loader replacement: by rewriting storage block 0 (boot loader below 2.0) or by
// programming code memory (2.0 and later), then the start of the new boot loader.
#pragma once

#include <cstdint>

#include "protocol/command_set.h"
#include "update/images.h"
#include "update/write_hold.h"

enum class BootLoaderMethod : uint8_t { kStorage, kCodeMemory };

// The one place where the running boot loader decides the method, and so the image it installs.
BootLoaderMethod BootLoaderMethodFor(VersionWord currentBootLoaderVersion);

// Replaces the boot loader by the method that the recorder's current one needs, with
// images.bootLoaderImage (loaded for that version), shows the outcome, and after "OK" starts the
// new boot loader where the method needs it. The write is held from the first change to the
// recorder until then. The storage method keeps a copy of block 0 on the host before its erase
// (and fails before it when it cannot), and writes page 0 back from an earlier copy when an
// earlier run lost it; report says what became of page 0.
[[nodiscard]] bool ReplaceBootLoader(const UpdateImages& images, const RecorderIdentity& identity,
                                     ShowStepOutcome showOutcome, StepReport* report);
// Waits until the recorder is back from its restart into the new boot loader; false, with the
// cause kept in failure, when it did not leave the bus or did not come back.
[[nodiscard]] bool AwaitNewBootLoader(StepFailure* failure);
