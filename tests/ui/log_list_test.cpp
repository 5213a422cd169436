// The log list as other threads append to it: a line posted while the
// user-interface thread is busy (even waiting for the poster's lock) never
// makes the poster wait, and every line arrives, in order, once the
// user-interface thread runs again.

#include <gtest/gtest.h>

#include <QListWidget>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/debug_output.h"
#include "ui/LogListBox.h"
#include "ui/UiLogList.h"
#include "ui_support.h"

namespace {

class LogListTest : public ::testing::Test {
 protected:
  void SetUp() override { uitest::EnsureQtApp(); }
};

TEST_F(LogListTest, PosterHoldingALockNeverWaitsForTheUiThreadWaitingOnThatLock) {
  QListWidget list;
  CUiLogList sink(&list);
  constexpr int kLines = 200;
  std::timed_mutex transactLock;  // stands for the lock of a master exchange
  std::atomic<bool> holding{false};
  std::atomic<bool> posted{false};
  std::thread poster([&] {
    std::lock_guard<std::timed_mutex> guard(transactLock);
    holding = true;
    // Give the UI thread time to block on the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int i = 0; i < kLines; ++i) sink.AppendLine("line " + std::to_string(i) + "\r\n");
    posted = true;
  });
  while (!holding) std::this_thread::yield();
  // The UI thread blocks here without running its event loop; a poster that
  // waited for it would never let the lock go.
  const bool got = transactLock.try_lock_for(std::chrono::seconds(30));
  ASSERT_TRUE(got) << "the poster waited for the user-interface thread";
  transactLock.unlock();
  poster.join();
  EXPECT_TRUE(posted);
  EXPECT_EQ(list.count(), 0);  // nothing ran on the UI thread yet
  ASSERT_TRUE(uitest::WaitFor([&] { return list.count() == kLines; }, 10000));
  for (int i = 0; i < kLines; ++i) EXPECT_EQ(list.item(i)->text().toStdString(), "line " + std::to_string(i));
  // The newest line is selected, so the list scrolls to it.
  EXPECT_EQ(list.currentRow(), kLines - 1);
}

TEST_F(LogListTest, LinesOfManyThreadsAllArriveAndEachThreadKeepsItsOrder) {
  QListWidget list;
  CUiLogList sink(&list);
  constexpr int kThreads = 6;
  constexpr int kPerThread = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&sink, t] {
      for (int i = 0; i < kPerThread; ++i) sink.AppendLine(std::to_string(t) + ":" + std::to_string(i));
    });
  }
  // A line from the UI thread itself goes in at once.
  sink.AppendLine("ui");
  EXPECT_GE(list.count(), 1);
  for (std::thread& th : threads) th.join();
  ASSERT_TRUE(uitest::WaitFor([&] { return list.count() == kThreads * kPerThread + 1; }, 10000));
  std::vector<int> next(kThreads, 0);
  for (int row = 0; row < list.count(); ++row) {
    const std::string text = list.item(row)->text().toStdString();
    if (text == "ui") continue;
    const int t = std::stoi(text.substr(0, text.find(':')));
    const int i = std::stoi(text.substr(text.find(':') + 1));
    EXPECT_EQ(i, next[t]) << text;
    next[t] = i + 1;
  }
}

TEST_F(LogListTest, AListNobodyTrimsStaysBoundedAndKeepsTheNewestLine) {
  // The window is closed: no tick trims the list, lines keep coming.
  QListWidget list;
  CUiLogList sink(&list);
  constexpr int kLines = 5004;
  std::thread poster([&] {
    for (int i = 0; i < kLines; ++i) sink.AppendLine("line " + std::to_string(i));
  });
  int most = 0;
  while (list.count() == 0 || list.item(list.count() - 1)->text() != QStringLiteral("line %1").arg(kLines - 1)) {
    uitest::Pump(1);
    most = std::max(most, list.count());
  }
  poster.join();
  EXPECT_LE(most, kLogListTrimLines);
  // Each thousandth line found the list full and emptied it first.
  EXPECT_EQ(list.count(), kLines % kLogListTrimLines);

  // The rule at the edge: 999 lines take one more; 1000 are emptied first.
  struct TCase {
    int before;
    int after;
  };
  for (const TCase c : {TCase{998, 999}, TCase{999, 1000}, TCase{1000, 1}, TCase{1500, 1}}) {
    SCOPED_TRACE(c.before);
    list.clear();
    for (int i = 0; i < c.before; ++i) list.addItem(QString::number(i));
    CUiLogList::AddToList(&list, QStringLiteral("new\r\n"), /*select=*/false);
    EXPECT_EQ(list.count(), c.after);
    EXPECT_EQ(list.item(list.count() - 1)->text(), "new");
  }
}

TEST_F(LogListTest, TheLastLineCanBecomeTheTopLine) {
  CLogListBox list;
  list.resize(300, 120);
  list.show();
  for (int i = 0; i < 50; ++i) list.addItem(QString::number(i));
  struct TCase {
    int index;
    int top;
  };
  for (const TCase c : {TCase{49, 49}, TCase{0, 0}, TCase{20, 20}, TCase{80, 49}, TCase{-3, 0}}) {
    SCOPED_TRACE(c.index);
    list.SetTopIndex(c.index);
    EXPECT_EQ(list.TopIndex(), c.top);
    EXPECT_EQ(list.indexAt(QPoint(5, 2)).row(), c.top);
  }
  // Lines that all fit do not scroll (and the view settles: it once laid
  // itself out without end here).
  CLogListBox few;
  few.resize(300, 400);
  few.show();
  for (int i = 0; i < 3; ++i) few.addItem(QString::number(i));
  few.SetTopIndex(2);
  uitest::Pump(50);
  EXPECT_EQ(few.TopIndex(), 0);
  EXPECT_EQ(few.indexAt(QPoint(5, 2)).row(), 0);

  // The top line stays while more lines arrive below it.
  list.SetTopIndex(49);
  for (int i = 50; i < 60; ++i) list.addItem(QString::number(i));
  uitest::Pump(20);
  EXPECT_EQ(list.TopIndex(), 49);
}

TEST_F(LogListTest, DetachedOrDestroyedListSendsLinesToTheDebugOutput) {
  struct TCapture {
    std::mutex lock;
    std::string text;
  } capture;
  plat::SetDebugSink(
      [](std::string_view text, void* ctx) {
        auto* c = static_cast<TCapture*>(ctx);
        std::lock_guard<std::mutex> guard(c->lock);
        c->text.append(text);
      },
      &capture);
  auto list = std::make_unique<QListWidget>();
  CUiLogList sink(list.get());
  // Posted, then the list goes before the user-interface thread runs: the
  // queued line is dropped with the list instead of touching it.
  std::thread([&] { sink.AppendLine("to a list about to go"); }).join();
  list.reset();
  uitest::Pump(50);
  sink.AppendLine("after the list\n");
  sink.Detach();
  std::thread([&] { sink.AppendLine("after detach\n"); }).join();
  plat::SetDebugSink(nullptr, nullptr);
  EXPECT_NE(capture.text.find("after the list\n"), std::string::npos);
  EXPECT_NE(capture.text.find("after detach\n"), std::string::npos);

  // Attached again, lines reach the new list.
  QListWidget other;
  sink.Attach(&other);
  std::thread([&] { sink.AppendLine("again"); }).join();
  ASSERT_TRUE(uitest::WaitFor([&] { return other.count() == 1; }, 10000));
  EXPECT_EQ(other.item(0)->text(), "again");
}

}  // namespace
