// The fixed pool of profile sections.
#include "firmware/motion/SectPool.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <new>

#include "firmware/motion/MotAxis.h"
#include "firmware/motion/SpdPatt.h"

// Sections come from a fixed pool sized for the 64 axes, so that neither the
// planners nor the 1 ms cycle touch the heap. A slot holds the list node and
// the section it carries. The free slots form a lock-free stack (an index
// with a change counter against reuse races): the command threads plan while
// the cycle and the MainTaskThread release. Only when the pool has run dry,
// which the axes' own motions never do (long queues of list-motion steps
// can), does a section outside the motion cycle come from the heap; inside
// the cycle an empty pool is a failed allocation.

namespace {

struct TSectSlot {
  TFwListNode node;
  TProfSect sect;
};

constexpr std::uint32_t kPoolSize = static_cast<std::uint32_t>(SECT_POOL_SIZE);
constexpr std::uint32_t kNoSlot = 0xFFFFFFFFu;
// Sections a plan takes ahead: enough for the usual plan (a larger one takes
// the rest one by one).
constexpr std::uint32_t kReserveCount = 8;

// The free stack as built at load: every slot, in order.
constexpr std::array<std::uint32_t, kPoolSize> FirstFreeChain() {
  std::array<std::uint32_t, kPoolSize> a{};
  for (std::uint32_t i = 0; i < kPoolSize; ++i) a[i] = (i + 1 < kPoolSize) ? i + 1 : kNoSlot;
  return a;
}

TSectSlot g_sectPool[kPoolSize];
constinit std::array<std::uint32_t, kPoolSize> g_sectNext = FirstFreeChain();
// Low 32 bits: index of the first free slot (kNoSlot when none); high 32
// bits: change counter.
constinit std::atomic<std::uint64_t> g_sectFree{0};
constinit std::atomic<std::uint32_t> g_sectInUse{0};

std::uint64_t PackFree(std::uint64_t nOld, std::uint32_t nIndex) {
  return (((nOld >> 32) + 1) << 32) | nIndex;
}

// Takes up to nWant slots off the free stack in one step; the count taken,
// their chain from *pFirst. A walk is valid when the head did not change
// meanwhile (every change counts up the counter), so the CAS checks it.
std::uint32_t PopChain(std::uint32_t nWant, std::uint32_t* pFirst, std::uint32_t* pLast) {
  std::uint64_t nOld = g_sectFree.load(std::memory_order_acquire);
  for (;;) {
    const std::uint32_t nHead = static_cast<std::uint32_t>(nOld);
    std::uint32_t nRest = nHead;
    std::uint32_t nLast = kNoSlot;
    std::uint32_t n = 0;
    while (n < nWant && nRest != kNoSlot) {
      nLast = nRest;
      nRest = std::atomic_ref<std::uint32_t>(g_sectNext[nRest]).load(std::memory_order_relaxed);
      ++n;
    }
    if (n == 0) return 0;
    if (g_sectFree.compare_exchange_weak(nOld, PackFree(nOld, nRest), std::memory_order_acq_rel)) {
      g_sectInUse.fetch_add(n, std::memory_order_relaxed);
      *pFirst = nHead;
      *pLast = nLast;
      return n;
    }
  }
}

// Slots a planning thread took ahead (TSectReserve).
struct TReserve {
  std::uint32_t nFirst = kNoSlot;
  std::uint32_t nLast = kNoSlot;
  std::uint32_t nCount = 0;
  std::uint32_t nDepth = 0;
};

thread_local TReserve t_reserve;

TSectSlot* PopSlot() {
  TReserve& r = t_reserve;
  std::uint32_t i = kNoSlot;
  if (r.nCount > 0) {
    i = r.nFirst;
    r.nFirst = g_sectNext[i];
    --r.nCount;
  } else if (std::uint32_t nLast = kNoSlot; PopChain(1, &i, &nLast) == 0) {
    return nullptr;
  }
  return &g_sectPool[i];
}

bool IsPoolSlot(const TSectSlot* p) {
  const auto n = reinterpret_cast<std::uintptr_t>(p);
  return n >= reinterpret_cast<std::uintptr_t>(&g_sectPool[0]) &&
         n < reinterpret_cast<std::uintptr_t>(&g_sectPool[kPoolSize]);
}

// Returns the chain of pool slots nFirst .. nLast (already linked through
// g_sectNext) to the free stack in one step.
void PushChain(std::uint32_t nFirst, std::uint32_t nLast, std::uint32_t nCount) {
  std::uint64_t nOld = g_sectFree.load(std::memory_order_acquire);
  for (;;) {
    std::atomic_ref<std::uint32_t>(g_sectNext[nLast]).store(static_cast<std::uint32_t>(nOld),
                                                           std::memory_order_relaxed);
    if (g_sectFree.compare_exchange_weak(nOld, PackFree(nOld, nFirst), std::memory_order_acq_rel)) break;
  }
  g_sectInUse.fetch_sub(nCount, std::memory_order_relaxed);
}

// Releases every slot of a chain of nodes: pool slots back to the pool, the
// ones taken from the heap to the heap.
void ReleaseNodes(TFwListNode* pNode) {
  std::uint32_t nFirst = kNoSlot;
  std::uint32_t nLast = kNoSlot;
  std::uint32_t nCount = 0;
  while (pNode != nullptr) {
    TFwListNode* pNext = pNode->pNext;
    auto* pSlot = reinterpret_cast<TSectSlot*>(pNode);
    if (!IsPoolSlot(pSlot)) {
      delete pSlot;  // taken from the heap when the pool had run dry
    } else {
      const auto i = static_cast<std::uint32_t>(pSlot - &g_sectPool[0]);
      if (nLast == kNoSlot) {
        nFirst = i;
      } else {
        std::atomic_ref<std::uint32_t>(g_sectNext[nLast]).store(i, std::memory_order_relaxed);
      }
      nLast = i;
      ++nCount;
    }
    pNode = pNext;
  }
  if (nCount > 0) PushChain(nFirst, nLast, nCount);
}

}  // namespace

TFwListNode* SectPool_Take() {
  TSectSlot* p = PopSlot();
  if (p == nullptr && std::atomic_ref<std::uint8_t>(g_inMotCycle).load() == 0) p = new (std::nothrow) TSectSlot;
  if (p == nullptr) return nullptr;
  p->node.pPrev = nullptr;
  p->node.pNext = nullptr;
  p->node.pData = &p->sect;
  p->sect = TProfSect{};
  return &p->node;
}

void SectPool_Release(TFwListNode* pChain) { ReleaseNodes(pChain); }

TSectReserve::TSectReserve() {
  TReserve& r = t_reserve;
  if (r.nDepth++ == 0) r.nCount = PopChain(kReserveCount, &r.nFirst, &r.nLast);
}

TSectReserve::~TSectReserve() {
  TReserve& r = t_reserve;
  if (--r.nDepth != 0 || r.nCount == 0) return;
  PushChain(r.nFirst, r.nLast, r.nCount);  // the rest of the chain still ends at its last slot
  r.nFirst = kNoSlot;
  r.nCount = 0;
}

std::uint32_t ProfSect_PoolInUse() { return g_sectInUse.load(std::memory_order_relaxed); }

