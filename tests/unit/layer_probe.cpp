// Compiled with one layer's include path and one header: it builds only when that layer may see
// the header.
#include VK_PROBE_HEADER
