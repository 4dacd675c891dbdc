// Boot-loader replacement: by rewriting storage block 0 (boot loader below 2.0) or by
// programming code memory (2.0 and later).
#pragma once

#include <cstdint>

[[nodiscard]] bool ReplaceBootLoaderInStorage(const uint8_t* bootLoaderImage);
[[nodiscard]] bool ReplaceBootLoaderInCodeMemory(const uint8_t* bootLoaderImage);
