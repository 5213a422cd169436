// For the ThreadSanitizer run only (scripts/tsan.sh), never linked into the
// daemon: a call posted to the window's thread with
// QMetaObject::invokeMethod(..., Qt::QueuedConnection) travels through Qt's
// event queue, which Qt guards with its own futex-based mutex inside
// libraries the sanitizer cannot see into. The posted call's captures, made on
// the posting thread and read on the window's thread, would then look like a
// race. This preload tells the sanitizer what Qt guarantees: everything the
// poster did before posting happens before every event delivered afterwards.
// It wraps the two ends where our code meets Qt through the dynamic linker:
// the post (QMetaObject::invokeMethodImpl, called from our templates) and the
// delivery (QObject::event, called by the widget classes for the posted call).
#include <dlfcn.h>

// Weak: the preload is loaded into every process of the run, also those that
// carry no sanitizer runtime (ctest itself, programs the tests start).
extern "C" __attribute__((weak)) void __tsan_acquire(void* addr);
extern "C" __attribute__((weak)) void __tsan_release(void* addr);

class QObject;
class QEvent;
namespace QtPrivate {
class QSlotObjectBase;
}
namespace Qt {
enum ConnectionType : int;
}

namespace {

char g_queueHandover;  // the one address both ends name

template <class Fn>
Fn Next(const char* szMangled) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, szMangled));
}

}  // namespace

class QMetaObject {
 public:
  static bool invokeMethodImpl(QObject* object, QtPrivate::QSlotObjectBase* slot, Qt::ConnectionType type, void* ret);
};

class QObject {
 public:
  bool event(QEvent* e);
};

bool QMetaObject::invokeMethodImpl(QObject* object, QtPrivate::QSlotObjectBase* slot, Qt::ConnectionType type,
                                   void* ret) {
  using Fn = bool (*)(QObject*, QtPrivate::QSlotObjectBase*, Qt::ConnectionType, void*);
  static const Fn real =
      Next<Fn>("_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv");
  if (__tsan_release != nullptr) __tsan_release(&g_queueHandover);
  return real(object, slot, type, ret);
}

bool QObject::event(QEvent* e) {
  using Fn = bool (*)(QObject*, QEvent*);
  static const Fn real = Next<Fn>("_ZN7QObject5eventEP6QEvent");
  if (__tsan_acquire != nullptr) __tsan_acquire(&g_queueHandover);
  return real(this, e);
}
