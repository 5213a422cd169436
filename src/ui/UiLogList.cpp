/*
 * Routes log lines to the debug output when no list is set, straight into the list on the list's
 * own thread, and through a queued call from other threads. AppendLine makes this choice under the
 * mutex in Shared. Attach and Detach take the same mutex, so the pointer cannot change halfway
 * through the choice.
 */
#include "ui/UiLogList.h"

#include <QListWidget>
#include <QMetaObject>
#include <QPointer>
#include <QString>
#include <QThread>

#include <mutex>

#include "platform/debug_output.h"

struct CUiLogList::Shared {
  std::mutex lock;  // guards list; held only to look at it and to post, never across a wait
  QPointer<QListWidget> list;
};

CUiLogList::CUiLogList(QListWidget* list) : m_shared(std::make_shared<Shared>()) {
  m_shared->list = list;
}

CUiLogList::~CUiLogList() { Detach(); }

void CUiLogList::Attach(QListWidget* list) {
  std::lock_guard<std::mutex> guard(m_shared->lock);
  m_shared->list = list;
}

void CUiLogList::Detach() {
  std::lock_guard<std::mutex> guard(m_shared->lock);
  m_shared->list = nullptr;
}

bool CUiLogList::TrimList(QListWidget* list) {
  if (list->count() < kLogListTrimLines) return false;
  list->clear();
  return true;
}

void CUiLogList::AddToList(QListWidget* list, const QString& line, bool select) {
  QString text = line;
  while (text.endsWith(QLatin1Char('\n')) || text.endsWith(QLatin1Char('\r'))) text.chop(1);
  // Trimming comes before the add so that the new line survives: at 1000 lines the list is emptied
  // and then holds this one.
  TrimList(list);
  list->addItem(text);
  if (select) list->setCurrentRow(list->count() - 1);
}

void CUiLogList::AppendLine(const std::string& line) {
  std::unique_lock<std::mutex> guard(m_shared->lock);
  QListWidget* list = m_shared->list.data();
  if (list == nullptr) {
    guard.unlock();
    plat::DebugOutput(line);
    return;
  }
  const QString text = QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
  if (QThread::currentThread() == list->thread()) {
    // The mutex is not recursive, so it is released first: a slot run by the selection change
    // could log again.
    guard.unlock();
    AddToList(list, text);
    return;
  }
  // Posted with the list as context: a list destroyed before the call runs
  // drops it.
  QMetaObject::invokeMethod(
      list, [list, text]() { AddToList(list, text); }, Qt::QueuedConnection);
}
