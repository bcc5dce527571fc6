#include "tools/safe_write.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "tools/image_io.h"
#include "tools/image_io_internal.h"

namespace larch::tool::detail {
namespace {

// ------------------------------------------------ temporary files and signals
//
// A signal that ends the process during a write must not leave the temporary
// file behind. The handler may only call async-signal-safe functions, so the
// names live in fixed slots that it can read at any moment: a slot's name is
// complete before its state says it is in use.

constexpr int kSlots = 32;
struct Slot {
  std::atomic<int> used{0};
  char name[PATH_MAX] = "";
};
Slot slots[kSlots];
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the slots");

// Every signal whose default action ends the process and that can be
// caught. The faults (SIGSEGV, SIGBUS, SIGILL, SIGFPE) end it at the faulting
// instruction: the handler returns to it, and it faults again under the
// restored action, which then sees the fault as it happened.
bool endsTheProcess(int signal) {
  switch (signal) {
    case SIGHUP: case SIGINT: case SIGQUIT: case SIGILL: case SIGTRAP: case SIGABRT: case SIGBUS:
    case SIGFPE: case SIGUSR1: case SIGSEGV: case SIGUSR2: case SIGPIPE: case SIGALRM: case SIGTERM:
    case SIGXCPU: case SIGXFSZ: case SIGVTALRM: case SIGPROF: case SIGSYS:
#ifdef SIGSTKFLT
    case SIGSTKFLT:
#endif
#ifdef SIGPOLL
    case SIGPOLL:
#endif
#ifdef SIGPWR
    case SIGPWR:
#endif
      return true;
    default:
      return signal >= SIGRTMIN && signal <= SIGRTMAX;
  }
}

bool isFault(int signal) {
  return signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE;
}

// Indexed by signal number; installed[s] is true while our handler stands in
// for previous[s].
struct sigaction previous[NSIG];
bool installed[NSIG] = {};
int activeWrites = 0;
std::mutex handlerMutex;

void onSignal(int signal, siginfo_t* info, void*) {
  for (Slot& slot : slots)
    if (slot.used.load() == 1) unlink(slot.name);
  // The signal takes the course it would have taken without us.
  if (installed[signal]) sigaction(signal, &previous[signal], nullptr);
  if (isFault(signal) && info && info->si_code > 0) return;  // the kernel's: it comes again
  raise(signal);
}

// The signals the handler stands for, blocked while a temporary file is made
// and recorded. The faults stay open: blocking them would end the process
// without a handler.
sigset_t guardedSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s = 1; s < NSIG; ++s)
    if (endsTheProcess(s) && !isFault(s)) sigaddset(&set, s);
  return set;
}

// Only a signal left to its default action ends the process: an ignored one
// (nohup) stays ignored, and one the program handles is the program's to
// handle, with the write going on.
void startGuard() {
  std::lock_guard<std::mutex> lock(handlerMutex);
  if (activeWrites++ > 0) return;
  for (int s = 1; s < NSIG; ++s) {
    if (!endsTheProcess(s)) continue;
    struct sigaction now;
    if (sigaction(s, nullptr, &now) != 0) continue;
    if ((now.sa_flags & SA_SIGINFO) || now.sa_handler != SIG_DFL) continue;
    struct sigaction ours {};
    ours.sa_sigaction = onSignal;
    ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ours.sa_mask = guardedSignals();
    if (sigaction(s, &ours, &previous[s]) == 0) installed[s] = true;
  }
}

void endGuard() {
  std::lock_guard<std::mutex> lock(handlerMutex);
  if (--activeWrites > 0) return;
  for (int s = 1; s < NSIG; ++s)
    if (installed[s]) {
      sigaction(s, &previous[s], nullptr);
      installed[s] = false;
    }
}

int claimSlot(const std::string& name) {
  if (name.size() >= PATH_MAX) return -1;
  for (int k = 0; k < kSlots; ++k) {
    int expected = 0;
    if (slots[k].used.compare_exchange_strong(expected, 2)) {  // 2: being filled
      std::memcpy(slots[k].name, name.c_str(), name.size() + 1);
      slots[k].used.store(1);
      return k;
    }
  }
  return -1;  // more writes at once than slots: the name is not guarded
}

void releaseSlot(int slot) {
  if (slot >= 0) slots[slot].used.store(0);
}

// Signals are held back between creating the temporary file and recording
// its name, so that no signal finds a file it does not know of.
struct BlockSignals {
  sigset_t old;
  BlockSignals() {
    const sigset_t set = guardedSignals();
    pthread_sigmask(SIG_BLOCK, &set, &old);
  }
  ~BlockSignals() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
};

// --------------------------------------------------------------- names

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// Follows symbolic links to the name that is really written; a link to a
// missing file leads to a new file there, as a shell's redirection does.
std::string resolveLinks(const std::string& path) {
  std::string name = path;
  for (int hop = 0; hop < 40; ++hop) {
    struct stat info;
    if (lstat(name.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return name;
    std::string link(PATH_MAX, '\0');
    const ssize_t n = readlink(name.c_str(), link.data(), link.size());
    if (n < 0) throw ImageError(systemError("cannot write"));
    link.resize(static_cast<std::size_t>(n));
    name = link[0] == '/' ? link : folderOf(name) + link;
  }
  errno = ELOOP;
  throw ImageError(systemError("cannot write"));
}

// ".NAME.larch-XXXXXX" beside the target, NAME shortened so that the whole
// fits the folder's longest name.
std::string temporaryTemplate(const std::string& target) {
  const std::string folder = folderOf(target);
  const std::string base = target.substr(folder.size());
  long nameMax = pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  if (nameMax <= 0) nameMax = 255;
  const std::string suffix = ".larch-XXXXXX";
  const std::size_t room = static_cast<std::size_t>(nameMax) - 1 - suffix.size();
  return folder + "." + base.substr(0, std::min(base.size(), room)) + suffix;
}

// The kernel reports the umask without changing it; setting and restoring it
// would let another thread's new file slip through with no mask at all.
mode_t currentUmask() {
  if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, status)) found = std::sscanf(line, "Umask: %o", &mask) == 1;
    std::fclose(status);
    if (found) return static_cast<mode_t>(mask);
  }
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

}  // namespace

std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

void writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw ImageError(systemError("cannot write"));
    done += static_cast<std::size_t>(n);
  }
}

OutputTarget::OutputTarget(const std::string& path) {
  if (path == "-") {
    target_ = "standard output";
    fd_ = STDOUT_FILENO;
    return;
  }
  target_ = resolveLinks(path);
  struct stat info;
  const bool exists = stat(target_.c_str(), &info) == 0;
  if (exists && S_ISDIR(info.st_mode)) {
    errno = EISDIR;
    throw ImageError(systemError("cannot write"));
  }
  if (exists && !S_ISREG(info.st_mode)) {
    // A device, FIFO or socket is written where it is; replacing it by a
    // file would break it for everyone else.
    fd_ = open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) throw ImageError(systemError("cannot write"));
    ownsFd_ = true;
    return;
  }
  std::string name = temporaryTemplate(target_);
  startGuard();
  {
    BlockSignals block;
    fd_ = mkostemp(name.data(), O_CLOEXEC);
    if (fd_ >= 0) slot_ = claimSlot(name);
  }
  if (fd_ < 0) {
    const std::string message = systemError("cannot write");
    endGuard();
    throw ImageError(message);
  }
  temporary_ = name;
  ownsFd_ = true;
  // The replacement keeps the permissions and, where allowed, the owner of
  // the file it replaces, but not its set-user-ID, set-group-ID or sticky
  // bits: new content must not run with privileges granted to the old, which
  // is why writing to a file clears them too. The owner goes first, since a
  // change of owner also clears the set-ID bits. A new file gets what the
  // umask leaves; mkstemp's 0600 is for the temporary only.
  if (exists) {
    if (fchown(fd_, info.st_uid, info.st_gid) != 0) {
      // Not the owner: the file becomes the writer's, as any new file would.
    }
    fchmod(fd_, info.st_mode & 0777);
  } else {
    fchmod(fd_, 0666 & ~currentUmask());
  }
}

void OutputTarget::commit() {
  if (ownsFd_) {
    const int fd = fd_;
    fd_ = -1;
    ownsFd_ = false;
    // The content reaches the disk before the name points at it, so that a
    // crash leaves the old file or the new one, never an empty one.
    if (!temporary_.empty() && fsync(fd) != 0) {
      const std::string message = systemError("cannot write");
      close(fd);
      discard();
      throw ImageError(message);
    }
    if (close(fd) != 0) {
      const std::string message = systemError("cannot write");
      discard();
      throw ImageError(message);
    }
  }
  if (temporary_.empty()) return;
  if (std::rename(temporary_.c_str(), target_.c_str()) != 0) {
    const std::string message = systemError("cannot write");
    discard();
    throw ImageError(message);
  }
  temporary_.clear();
  releaseSlot(slot_);
  slot_ = -1;
  endGuard();
  // And the rename itself, which lives in the folder. A folder this user may
  // not read cannot be synced by it, and a file system that cannot sync a
  // folder says EINVAL: their renames are as durable as the system makes them.
  const std::string folder = folderOf(target_);
  const int dir = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  const int synced = fsync(dir);
  const int error = errno;
  close(dir);
  if (synced != 0 && error != EINVAL) {
    errno = error;
    throw ImageError(systemError("written, but cannot make the folder's entry durable"));
  }
}

void OutputTarget::discard() {
  if (ownsFd_) close(fd_);
  ownsFd_ = false;
  fd_ = -1;
  if (!temporary_.empty()) {
    unlink(temporary_.c_str());
    temporary_.clear();
    releaseSlot(slot_);
    slot_ = -1;
    endGuard();
  }
}

OutputTarget::~OutputTarget() { discard(); }

}  // namespace larch::tool::detail
