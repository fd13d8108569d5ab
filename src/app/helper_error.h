#pragma once
// The one error type every operation raises. Raising writes nothing: errors
// are written where they are caught. It is a std::exception, so a handler
// written for "any error" cannot let it pass by.

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "app/json.h"

namespace tavrin {

class HelperError : public std::exception {
 public:
  // The order fixes the exit status: index + 2.
  enum class Kind { badArgs, noProcess, osStatus, badUUID, permission, engine };

  static HelperError badArgs(std::string message);
  static HelperError noProcess(std::vector<std::int32_t> pids);
  static HelperError osStatus(std::string op, std::int32_t status);
  static HelperError badUUID(std::string text);
  static HelperError permission(std::string op, std::int32_t status);
  static HelperError engine(std::string message);

  Kind kind() const { return kind_; }
  // badArgs/engine: the message; badUUID: the rejected text; osStatus/permission: the op.
  const std::string& text() const { return text_; }
  std::int32_t status() const { return status_; }
  const std::vector<std::int32_t>& pids() const { return pids_; }

  Json payload() const;
  // The payload's "op": the failing step ("parse" for argument errors).
  std::string op() const;
  int exitCode() const { return static_cast<int>(kind_) + 2; }
  // The payload's "message".
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  HelperError(Kind kind, std::string text, std::int32_t status, std::vector<std::int32_t> pids);
  Kind kind_;
  std::string text_;
  std::int32_t status_;
  std::vector<std::int32_t> pids_;
  std::string message_;
};

// 'nope' becomes permission(op, status); every other status osStatus(op, status).
HelperError classify(std::string op, std::int32_t status);

// "'abcd' (1633837924)" when all four bytes are printable ASCII, else the decimal.
std::string fourCC(std::int32_t status);

}  // namespace tavrin
