// Named shared memory: Windows lifetime on top of POSIX objects.
#include "platform/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "child.h"
#include "platform/name_policy.h"
#include "support/test_env.h"

namespace {

using platformtest::Child;

// 2,894,368 bytes, which is not a multiple of a 4 KiB page.
constexpr std::size_t kSize = 8 * 361'796;  // the client mapping: eight device blocks
constexpr int kChildTimeoutMs = 10'000;

// Opens without O_CREAT, so the probe cannot create what it looks for. Closing the descriptor
// leaves the name in place.
bool ObjectExists(const std::string& name) {
  const int fd = shm_open(name.c_str(), O_RDONLY, 0);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool AllZero(const void* p, std::size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

class SharedMemoryTest : public ::testing::Test {
 protected:
  // Removes the name even if a test failed halfway. The result is ignored because the name is
  // normally gone by now.
  void TearDown() override { shm_unlink(m_name.c_str()); }
  // Must stay above m_name: members are initialised in declaration order, and the object name
  // takes its prefix from this environment.
  tavitest::IsolatedEnv m_env;
  std::string m_name = plat::ShmObjectName("TaviStanaloneECatMaster_GM");
};

TEST_F(SharedMemoryTest, NameCarriesTheTestPrefix) {
  EXPECT_EQ(m_name, "/" + m_env.Prefix() + "TaviStanaloneECatMaster_GM");
}

TEST_F(SharedMemoryTest, FirstOpenCreatesZeroedSecondSharesTheBytes) {
  plat::SharedMemory a;
  bool created = false;
  ASSERT_EQ(a.Open(m_name, kSize, &created), 0);
  EXPECT_TRUE(created);
  ASSERT_TRUE(a.IsOpen());
  EXPECT_EQ(a.Size(), kSize);
  EXPECT_TRUE(AllZero(a.Data(), kSize));
  std::memset(a.Data(), 0x5A, kSize);

  plat::SharedMemory b;
  // The flag is still true from the first open, so the check below also proves that joining an
  // object writes false into it.
  ASSERT_EQ(b.Open(m_name, kSize, &created), 0);
  EXPECT_FALSE(created) << "a held object must not be zeroed again";
  // Two separate mappings in one process, so the matching bytes below come from the shared object
  // and not from a shared pointer.
  EXPECT_NE(a.Data(), b.Data());
  const auto* bytes = static_cast<const unsigned char*>(b.Data());
  EXPECT_EQ(bytes[0], 0x5A);
  EXPECT_EQ(bytes[kSize - 1], 0x5A);
  static_cast<unsigned char*>(b.Data())[100] = 0x11;
  EXPECT_EQ(static_cast<unsigned char*>(a.Data())[100], 0x11);
}

TEST_F(SharedMemoryTest, LastHolderUnlinksEarlierHoldersDoNot) {
  plat::SharedMemory a;
  plat::SharedMemory b;
  ASSERT_EQ(a.Open(m_name, kSize), 0);
  ASSERT_EQ(b.Open(m_name, kSize), 0);
  // The creator closes first, which shows that removing the name depends on who is last, not on
  // who created it.
  a.Close();
  EXPECT_FALSE(a.IsOpen());
  EXPECT_TRUE(ObjectExists(m_name)) << "still held by b";
  b.Close();
  EXPECT_FALSE(ObjectExists(m_name)) << "the last holder removes the name";
}

TEST_F(SharedMemoryTest, WrongSizeOfALiveObjectIsRefusedNeverMappedShort) {
  plat::SharedMemory holder;
  ASSERT_EQ(holder.Open(m_name, 4096), 0);
  static_cast<char*>(holder.Data())[0] = 7;
  // 4095 bytes would fit in the same 4 KiB page as the held 4096, so sizes must be compared
  // exactly; a successful mmap proves nothing.
  for (std::size_t wrong : {std::size_t{4095}, std::size_t{8192}, kSize}) {
    plat::SharedMemory other;
    EXPECT_EQ(other.Open(m_name, wrong), -EINVAL) << wrong;
    EXPECT_FALSE(other.IsOpen());
    EXPECT_EQ(other.Data(), nullptr);
  }
  EXPECT_EQ(static_cast<char*>(holder.Data())[0], 7) << "a refused open leaves the holder's bytes alone";
}

TEST_F(SharedMemoryTest, BadArgumentsAreRefused) {
  struct Case {
    std::string name;
    std::size_t size;
  } cases[] = {
      {"", 64}, {"/", 64}, {"noslash", 64}, {"/a/b", 64}, {m_name, 0},
  };
  for (const Case& c : cases) {
    plat::SharedMemory shm;
    EXPECT_LT(shm.Open(c.name, c.size), 0) << "'" << c.name << "' size " << c.size;
    EXPECT_FALSE(shm.IsOpen());
  }
  plat::SharedMemory once;
  ASSERT_EQ(once.Open(m_name, 64), 0);
  EXPECT_EQ(once.Open(m_name, 64), -EBUSY) << "an open object is not silently re-mapped";
}

// A process writes into the object and is then killed (or kept alive): the
// next opener must zero a stale object and keep a live one.
TEST_F(SharedMemoryTest, StaleObjectOfAKilledProcessIsZeroedLiveOneIsKept) {
  // Both rounds use the same name, so the first must end with it removed or the second would not
  // start fresh.
  for (const bool killFirst : {true, false}) {
    SCOPED_TRACE(killFirst ? "holder killed" : "holder alive");
    Child child;
    const std::string name = m_name;
    ASSERT_TRUE(child.Start([&name](const Child::Link& link) {
      plat::SharedMemory shm;
      if (shm.Open(name, kSize) != 0) return 1;
      // The pattern is written before Ready(), so the parent cannot look at the object too early.
      // WaitGo() then keeps the mapping held.
      std::memset(shm.Data(), 0xA5, kSize);
      link.Ready();
      link.WaitGo();
      return 0;
    }));
    ASSERT_TRUE(child.WaitReady(kChildTimeoutMs));
    if (killFirst) child.Kill();
    EXPECT_TRUE(ObjectExists(name)) << "POSIX keeps the object after its process";

    plat::SharedMemory shm;
    bool created = false;
    ASSERT_EQ(shm.Open(name, kSize, &created), 0);
    // After a kill nobody holds the object, although its name remains, so the opener counts as its
    // creator. With the child alive it merely joins.
    EXPECT_EQ(created, killFirst);
    const auto* bytes = static_cast<const unsigned char*>(shm.Data());
    if (killFirst) {
      EXPECT_TRUE(AllZero(bytes, kSize));
    } else {
      EXPECT_EQ(bytes[0], 0xA5);
      EXPECT_EQ(bytes[kSize - 1], 0xA5);
    }
    // The live child must exit before shm.Close(); otherwise the parent would not be the last
    // holder and the name would remain.
    if (!killFirst) {
      child.Go();
      EXPECT_EQ(child.WaitExit(kChildTimeoutMs), 0);
    }
    shm.Close();
    EXPECT_FALSE(ObjectExists(name));
  }
}

// A stale object of another size (an older layout) is set up afresh rather
// than refused: nobody can be using it.
TEST_F(SharedMemoryTest, StaleObjectOfAnotherSizeIsRecreatedAtTheRequestedSize) {
  // Made with plain POSIX calls and closed again, so the object has a name and 100 bytes but no
  // holder. That is what separates it from the wrong-size case above, where a live holder makes
  // Open refuse.
  const int fd = shm_open(m_name.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 100), 0);
  close(fd);
  plat::SharedMemory shm;
  bool created = false;
  ASSERT_EQ(shm.Open(m_name, kSize, &created), 0);
  EXPECT_TRUE(created);
  EXPECT_TRUE(AllZero(shm.Data(), kSize));
}

}  // namespace
