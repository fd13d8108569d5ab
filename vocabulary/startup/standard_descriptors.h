#pragma once
// A program started with standard input, output or error closed would hand
// those numbers to the first file or socket it opens, and its output lines
// would then land there. Call first thing in main.

namespace startup {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is not open. False
// when one could not be opened (the program should not go on).
bool openMissingStandardDescriptors();

}  // namespace startup
