// The main window's log list as the daemon core sees it (ILogList).
//
// AppendLine may be called from any thread. On the user-interface thread the
// line is added at once; from any other thread it is posted to the
// user-interface thread (a queued call) and the caller returns at once, so a
// thread that holds the transaction lock never waits for the window. Each line
// becomes the last item of the list and is selected, so the list scrolls to it.
//
// The list is bounded however long the window stays closed (its 1 s tick,
// which also trims it, stops then): a line that finds kLogListTrimLines lines
// or more empties the list first, the same rule as the tick's.
//
// Detach() ends the hand-over (lines then go to the debug output); it is safe
// against callers on other threads, so the object may stay registered with the
// servers for the life of the process.
#pragma once

#include <memory>
#include <string>

#include "daemon/LogList.h"

class QListWidget;
class QString;

// A log list that holds this many lines or more is emptied.
inline constexpr int kLogListTrimLines = 1000;

class CUiLogList final : public ILogList {
 public:
  explicit CUiLogList(QListWidget* list);
  ~CUiLogList() override;
  CUiLogList(const CUiLogList&) = delete;
  CUiLogList& operator=(const CUiLogList&) = delete;

  void AppendLine(const std::string& line) override;
  // Points the hand-over at a list (nullptr: the debug output).
  void Attach(QListWidget* list);
  void Detach();

  // Adds one line on the user-interface thread (line ends are dropped), after
  // emptying a list that holds kLogListTrimLines lines or more; with select,
  // the new line is selected, so the list scrolls to it.
  static void AddToList(QListWidget* list, const QString& line, bool select = true);
  // Empties a list that holds kLogListTrimLines lines or more; true if it did.
  static bool TrimList(QListWidget* list);

 private:
  struct Shared;
  std::shared_ptr<Shared> m_shared;
};
