// For the ThreadSanitizer run only (scripts/tsan.sh), never linked into the
// daemon: Qt splits the conversion and scaling of large images over its global
// thread pool and waits for the pieces with its own futex-based primitives,
// inside libraries the sanitizer cannot see into. Every such image then shows
// up as a race between Qt's pool threads and whichever of our functions made
// or freed the image. Qt does the same work on the calling thread whenever it
// finds no global pool (as while the pool is being destroyed at exit); this
// preload makes it find none, so the run sees the work where it is asked for.
class QThreadPool {
 public:
  static QThreadPool* globalInstance();
};

QThreadPool* QThreadPool::globalInstance() { return nullptr; }
