#pragma once
// Exceptions of the hard-link code. Both carry a text that what() returns.

#include <stdexcept>
#include <string>

// A failed hard-link operation: the operation is given up and the hard-link
// feature may be disabled, but the job can go on.
class HardLinkManagerBaseException : public std::runtime_error {
 public:
  explicit HardLinkManagerBaseException(const std::string& text) : std::runtime_error(text) {}
  ~HardLinkManagerBaseException() override {}
};

// A failure after which the hard-link feature must be disabled and the
// phase or job must fail.
class HardLinkManagerCriticalException : public HardLinkManagerBaseException {
 public:
  explicit HardLinkManagerCriticalException(const std::string& text) : HardLinkManagerBaseException(text) {}
  ~HardLinkManagerCriticalException() override {}
};
