// The update images ride in the executable as sections named ".vkimage.<name>", beside them the
// record of their digests; they are read back from the file at run time by name, as resources are
// on Windows.
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/linux_host.h"

namespace {

constexpr char kSectionPrefix[] = ".vkimage.";

// Reads exactly size bytes at offset with pread, which leaves the descriptor's own position alone.
// It retries after EINTR and goes on after short reads, and returns false on an error or an end of
// file before size bytes.
bool ReadAt(int fd, uint64_t offset, void* buffer, size_t size) {
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    const ssize_t got = pread(fd, bytes, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

// Finds the section ".vkimage.<name>": kOk with its header, kMissing, or kUnreadable when the file
// is not an ELF file that can be read.
ResourceResult FindSection(int fd, const char* name, Elf64_Shdr* found) {
  Elf64_Ehdr header;
  if (!ReadAt(fd, 0, &header, sizeof(header))) return ResourceResult::kUnreadable;
  // Only a 64-bit ELF file with standard-sized section headers is searched, and its name-table
  // index must fall inside the header table.
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shstrndx >= header.e_shnum) {
    return ResourceResult::kUnreadable;
  }
  Elf64_Shdr names;
  // The header of the section-name string table, at e_shoff plus its index times the header size.
  if (!ReadAt(fd, header.e_shoff + uint64_t{header.e_shstrndx} * sizeof(Elf64_Shdr), &names,
              sizeof(names))) {
    return ResourceResult::kUnreadable;
  }
  char wanted[64];
  // The prefix has 9 characters, so a name of up to 54 characters fits with its terminator; a
  // longer name cannot be present and is reported kMissing.
  if (std::strlen(kSectionPrefix) + std::strlen(name) + 1 > sizeof(wanted)) {
    return ResourceResult::kMissing;
  }
  // Both fit: their lengths are checked just above.
  std::strcpy(wanted, kSectionPrefix);  // NOLINT(clang-analyzer-security.insecureAPI.strcpy)
  std::strcat(wanted, name);            // NOLINT(clang-analyzer-security.insecureAPI.strcpy)
  // The length counts the terminating NUL, so ".vkimage.foo" never matches a section named
  // ".vkimage.foobar".
  const size_t wantedLength = std::strlen(wanted) + 1;
  for (uint16_t i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr section;
    if (!ReadAt(fd, header.e_shoff + uint64_t{i} * sizeof(Elf64_Shdr), &section, sizeof(section))) {
      return ResourceResult::kUnreadable;
    }
    // Skips a section whose name offset lies outside the string table or leaves fewer than
    // wantedLength bytes before its end.
    if (section.sh_name >= names.sh_size || names.sh_size - section.sh_name < wantedLength) {
      continue;
    }
    char candidate[64];
    // A name that cannot be read skips that section instead of ending the search.
    if (!ReadAt(fd, names.sh_offset + section.sh_name, candidate, wantedLength)) continue;
    if (std::memcmp(candidate, wanted, wantedLength) != 0) continue;
    *found = section;
    return ResourceResult::kOk;
  }
  return ResourceResult::kMissing;
}

}  // namespace

ResourceResult ReadElfResourceFrom(int fd, const char* name, uint8_t* image, size_t size) {
  if (fd < 0) return ResourceResult::kUnreadable;
  Elf64_Shdr section;
  const ResourceResult found = FindSection(fd, name, &section);
  if (found != ResourceResult::kOk) return found;
  // A SHT_NOBITS section has no bytes in the file. A section shorter than size gives kShort, and a
  // longer one is read only up to size.
  if (section.sh_type == SHT_NOBITS || section.sh_size < size) return ResourceResult::kShort;
  return ReadAt(fd, section.sh_offset, image, size) ? ResourceResult::kOk
                                                    : ResourceResult::kUnreadable;
}

ResourceResult ReadElfRecordFrom(int fd, const char* name, char* text, size_t capacity,
                                 size_t* length) {
  *length = 0;
  if (fd < 0) return ResourceResult::kUnreadable;
  Elf64_Shdr section;
  const ResourceResult found = FindSection(fd, name, &section);
  if (found != ResourceResult::kOk) return found;
  // The whole section must fit in capacity; a larger record is kUnreadable, not cut.
  if (section.sh_type == SHT_NOBITS || section.sh_size > capacity) {
    return ResourceResult::kUnreadable;
  }
  const size_t size = static_cast<size_t>(section.sh_size);
  if (!ReadAt(fd, section.sh_offset, text, size)) return ResourceResult::kUnreadable;
  *length = size;
  return ResourceResult::kOk;
}

ResourceResult LinuxReadElfResource(const char* programPath, const char* name, uint8_t* image,
                                    size_t size) {
  // Opens the file for this one read and closes it before passing the result on.
  const int fd = open(programPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ResourceResult::kUnreadable;
  const ResourceResult result = ReadElfResourceFrom(fd, name, image, size);
  close(fd);
  return result;
}

ResourceResult LinuxReadElfDigestRecord(const char* programPath, char* text, size_t capacity,
                                        size_t* length) {
  *length = 0;
  const int fd = open(programPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ResourceResult::kUnreadable;
  const ResourceResult result = ReadElfRecordFrom(fd, kDigestRecordName, text, capacity, length);
  close(fd);
  return result;
}
