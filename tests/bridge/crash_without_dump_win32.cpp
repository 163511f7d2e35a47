// The other process of the crash-dump test on Windows: keeps itself out of crash
// dumps as the bridge does (unless the argument is "as-it-is"), then writes
// through a null pointer. Nothing may be printed about the crash.
#include <cstring>

#include "bridge/service.h"

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "as-it-is") != 0) velmorad::bridge::keep_out_of_core_dumps();
  volatile int* nowhere = nullptr;
  *nowhere = 1;
  return 0;
}
