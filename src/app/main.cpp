#include <cstdlib>

#include "app/entry.h"
#include "startup/standard_descriptors.h"

int main(int argc, char** argv) {
  // Nowhere to report this: the descriptors a report would go to are the missing ones.
  if (!startup::openMissingStandardDescriptors()) return 4;
  tavrin::helperMain(argc, argv);
}
