// Copies of storage block 0 on the host, kept in the program's data folder before the storage
// method erases the block: page 0 of that block is the recorder's own data, and the block as read
// is the only other copy of it. A copy is named after the recorder and the time,
// "block0-<serial>-<YYYYMMDDTHHMMSSZ>.bin" ("-2", "-3", ... before ".bin" when that name is
// taken). In the name every byte of the serial number outside A-Z, a-z, 0-9 and '-' is '_', so no
// serial number can name a path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/command_set.h"
#include "update/step_report.h"

// The record of updates in the same folder: one line of JSON for each run that changed the
// recorder. The two fields by which a copy is tied to the serial number whose name it carries
// (that name may stand for more than one serial number).
inline constexpr char kJournalName[] = "journal.jsonl";
inline constexpr char kJournalSerialHexField[] = "\"serialHex\":\"";
inline constexpr char kJournalCopyField[] = "\"copy\":\"";

// The serial number's own bytes (up to its first zero byte, at most 21) as the name shows them.
void SerialForFileName(const SerialNumber& serial, char name[kSerialNumberSize + 1]);
// The serial number's own bytes in hexadecimal, as the record of updates holds them.
void SerialHex(const SerialNumber& serial, char hex[2 * kSerialNumberSize + 1]);

// Keeps block (one storage block, as read) in the data folder under a name of its own, named in
// note->copyName. False when it could not be written whole: nothing of it is left, and note->why
// holds the system's reason.
bool KeepBlockCopy(const uint8_t* block, const SerialNumber& serial, BlockCopyNote* note);

// page holds page 0 as read from the recorder. When it lacks what an earlier copy of this
// recorder's block holds (every byte erased or as in the copy, and some erased where the copy
// holds data), page takes that copy's page 0, from the newest such copy, whose name goes to from.
// False, page unchanged, when there is none. A serial number whose name may stand for another one
// (a byte was replaced) counts only the copies that the record of updates ties to it.
bool FindLostPageZero(uint8_t* page, const SerialNumber& serial, char from[kDataFileNameSize]);
