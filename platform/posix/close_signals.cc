#include "platform/close_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace platform {

namespace {

// The self-pipe: the handler may only write, everything else happens on the
// thread that watches the reading end.
int pipeEnds[2] = {-1, -1};
std::atomic<int> writeEnd{-1};
// The signals that ask to close: Ctrl-C, kill, and the terminal going away
// (a closed terminal window, a dropped ssh session).
constexpr int kCloseSignals[] = {SIGINT, SIGTERM, SIGHUP};

void OnCloseSignal(int) {
  int saved = errno;
  int fd = writeEnd.load();
  if (fd >= 0) {
    char byte = 'c';
    ssize_t ignored = write(fd, &byte, 1);
    (void)ignored;
  }
  errno = saved;
}

}  // namespace

int StartCloseRequestWatch() {
  if (pipeEnds[0] >= 0) return pipeEnds[0];
  if (pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) {
    pipeEnds[0] = pipeEnds[1] = -1;
    return -1;
  }
  writeEnd = pipeEnds[1];
  struct sigaction action {};
  action.sa_handler = OnCloseSignal;
  sigemptyset(&action.sa_mask);
  // Restarted reads keep a prompt that waits for an answer intact; the
  // request is taken when the prompt has been answered.
  action.sa_flags = SA_RESTART;
  for (int signal : kCloseSignals) sigaction(signal, &action, nullptr);
  return pipeEnds[0];
}

bool TakeCloseRequests() {
  if (pipeEnds[0] < 0) return false;
  bool any = false;
  char buffer[64];
  for (;;) {
    ssize_t n = read(pipeEnds[0], buffer, sizeof buffer);
    if (n > 0) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  return any;
}

void StopCloseRequestWatch() {
  if (pipeEnds[0] < 0) return;
  // Straight from the handler to ignoring, with no moment of the default
  // action between them.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int signal : kCloseSignals) sigaction(signal, &ignore, nullptr);
  writeEnd = -1;
  close(pipeEnds[0]);
  close(pipeEnds[1]);
  pipeEnds[0] = pipeEnds[1] = -1;
}

void IgnoreBrokenPipes() {
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace platform
