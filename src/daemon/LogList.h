// The log list that socket objects and servers append their lines to.
//
// The main window's log list box stands behind this interface; without a window
// (headless) the lines go to the debug output. AppendLine may be called from any
// thread, including one that holds the transaction lock: an implementation must
// never wait for the user-interface thread (it queues the line and returns).
#pragma once

#include <string>

class ILogList {
 public:
  virtual ~ILogList() = default;
  virtual void AppendLine(const std::string& line) = 0;
};
