/*
 * Turns a failure into one JSON error line and an exit status. Known errors supply both
 * themselves, while other exceptions are wrapped in a payload of the same basic shape with the
 * internal code.
 */
#include "app/failure_report.h"

#include <exception>
#include <string_view>

#include "app/helper_error.h"
#include "app/json_line.h"
#include "app/utf8.h"

namespace tavrin {

namespace {

constexpr int kInternalExit = 4;

int internalFailure(std::string_view description) {
  // The description may carry outside text; keep the line writable.
  emitErr(Json{{"error", Json{{"code", "internal"},
                              {"op", "unknown"},
                              {"osstatus", 0},
                              {"message", decodeUtf8Lossy(description)}}}});
  return kInternalExit;
}

}  // namespace

int reportError(const HelperError& error) {
  emitErr(Json{{"error", error.payload()}});
  return error.exitCode();
}

int reportFailure() {
  try {
    // Rethrows the exception being handled so its type can be sorted out here; with none active,
    // this would end the process through std::terminate.
    throw;
  } catch (const HelperError& error) {
    return reportError(error);
  } catch (const std::exception& error) {
    return internalFailure(error.what());
  } catch (...) {
    return internalFailure("unknown failure");
  }
}

}  // namespace tavrin
