// The one error type of the host's libraries.
#pragma once

#include <stdexcept>

namespace host {

// Every failure the host reports to a user: one message naming the file and the place.
class HostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace host
