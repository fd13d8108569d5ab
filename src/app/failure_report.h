#pragma once
// The one place a failure becomes an error line.

namespace tavrin {

class HelperError;

// Writes {"error": payload} on standard error and returns the exit status.
int reportError(const HelperError& error);

// Call inside a catch block: writes the failure being handled as an error
// line on standard error and returns its exit status (HelperError: its own;
// anything else: "internal", 4).
int reportFailure();

}  // namespace tavrin
