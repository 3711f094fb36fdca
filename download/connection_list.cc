// The task's list of Connection records, and cutting a connection off.
//
// No thread is ever killed: a connection is cut off by asking it to stop,
// shutting its sockets down so that a blocked call returns at once, and
// joining its thread. Only the task thread creates, cuts off and removes
// connections, so a record never goes away under another thread's feet.
#include <vector>

#include "download/task.h"
#include "platform/clock.h"

namespace dl {

namespace {

// A cut-off first only asks: a worker notices within one 10 ms wait step.
// Its sockets are shut down only when it has not ended after this grace,
// because it is then blocked in a call that no stop request reaches (a
// send without time-out, a name look-up).
constexpr int kAskSteps = 20;
// After that the request is repeated with the shut-down for a while, since a
// worker that registers late would otherwise never hear it; then it is
// joined whatever it does.
constexpr int kShutdownSteps = 30;

void AskToStop(Connection* connection) {
  int32_t expected = kRunRunning;
  connection->runState.compare_exchange_strong(expected, kRunAskedToStop);
}

// A thread id of 0 means the worker has not registered yet: it may still go
// to running and must hear the request then.
bool HasEnded(const Connection* connection) {
  return connection->runState.load() == kRunEnded && connection->threadId.load() != 0;
}

void CutOff(Connection* connection) {
  if (!connection->thread.joinable()) return;
  for (int step = 0; step < kAskSteps + kShutdownSteps && !HasEnded(connection); ++step) {
    AskToStop(connection);
    if (step >= kAskSteps) ShutdownConnectionSockets(connection);
    platform::SleepMs(10);
  }
  connection->thread.join();
}

std::vector<Connection*> Snapshot(ConnectionList& list) {
  std::vector<Connection*> all;
  std::lock_guard<std::mutex> guard(list.lock);
  for (Connection* c = list.head; c != nullptr; c = c->next) all.push_back(c);
  return all;
}

void FreeConnection(Connection* connection) {
  CutOff(connection);
  ReleaseConnection(connection);
  delete connection;
}

}  // namespace

Connection* NewConnection(ConnectionList* list, int32_t rangeStart, int32_t rangeLength) {
  auto* connection = new Connection;
  connection->runState = kRunEnded;
  connection->rangeStart = rangeStart;
  connection->rangeLength = rangeLength;
  if (list != nullptr) {
    // Always under the lock: StopAllConnections may walk the list from the
    // caller's thread at the same moment.
    std::lock_guard<std::mutex> guard(list->lock);
    connection->next = list->head;
    list->head = connection;
  }
  return connection;
}

void ShutdownConnectionSockets(Connection* connection) {
  if (connection == nullptr) return;
  std::lock_guard<std::mutex> guard(connection->socketLock);
  if (connection->dataSocket != nullptr) ShutdownSocket(connection->dataSocket);
  if (connection->controlSocket != nullptr) ShutdownSocket(connection->controlSocket);
  if (connection->listenSocket != nullptr) ShutdownSocket(connection->listenSocket);
}

void ReplaceConnectionSocket(Connection* connection, Socket*& field, Socket* replacement) {
  std::lock_guard<std::mutex> guard(connection->socketLock);
  if (field != nullptr && field != replacement) CloseSocket(field);
  field = replacement;
}

void ReleaseConnection(Connection* connection) {
  if (connection == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(connection->socketLock);
    CloseSocket(connection->controlSocket);
    connection->controlSocket = nullptr;
    CloseSocket(connection->dataSocket);
    connection->dataSocket = nullptr;
    // A listening socket left open would outlive the task.
    CloseSocket(connection->listenSocket);
    connection->listenSocket = nullptr;
  }
  delete[] connection->buffer;
  connection->buffer = nullptr;
  connection->bufferSize = 0;
  connection->response = HttpResponseInfo{};
}

int RemoveConnection(ConnectionList& list, Connection* connection) {
  {
    std::lock_guard<std::mutex> guard(list.lock);
    Connection** link = &list.head;
    while (*link != nullptr && *link != connection) link = &(*link)->next;
    if (*link == nullptr) return 0;
    *link = connection->next;
  }
  FreeConnection(connection);
  return 1;
}

int HasConnection(ConnectionList& list, Connection* connection) {
  std::lock_guard<std::mutex> guard(list.lock);
  for (Connection* c = list.head; c != nullptr; c = c->next) {
    if (c == connection) return 1;
  }
  return 0;
}

void StopAllConnections(ConnectionList& list) {
  std::lock_guard<std::mutex> guard(list.lock);
  for (Connection* c = list.head; c != nullptr; c = c->next) AskToStop(c);
}

void KillConnectionThread(ConnectionList& list, Connection* connection) {
  if (HasConnection(list, connection)) CutOff(connection);
}

void KillAllConnections(DownloadTask* task, ConnectionList& list) {
  // The list is walked under its lock, but the joins happen outside it, so
  // that a worker on its way out can never wait for the lock we hold.
  for (Connection* c : Snapshot(list)) {
    if (!c->thread.joinable() || c->runState.load() == kRunEnded) continue;
    CutOff(c);
    int32_t position = 0;
    if (task != nullptr && !task->segments.Empty()) {
      Segment s = task->segments.At(c->segmentIndex);
      position = s.start + s.done;
    }
    RaiseEvent(task, ConnectionEnded, reinterpret_cast<intptr_t>(c), position, 0);
  }
}

void InitConnectionList(ConnectionList& list) {
  std::lock_guard<std::mutex> guard(list.lock);
  list.head = nullptr;
  std::lock_guard<std::mutex> count(list.countLock);
  list.active = 0;
  list.starting = 0;
}

void ReleaseConnectionList(ConnectionList& list) {
  for (;;) {
    Connection* head;
    {
      std::lock_guard<std::mutex> guard(list.lock);
      head = list.head;
      if (head == nullptr) return;
      list.head = head->next;
    }
    FreeConnection(head);
  }
}

// Cuts off every connection that still has a thread, whatever its state.
void JoinAllConnections(ConnectionList& list) {
  for (Connection* c : Snapshot(list)) CutOff(c);
}

}  // namespace dl
